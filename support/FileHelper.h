#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// A file that exists and may not be written: no write permission bit at all (a Windows read-only file), or
// not writable for this user. Root opens read-only files anyway, so the bits are checked by hand.
bool IsReadOnlyFile(const QString &path);

// Replaces the file's content through a temporary file in the same directory and a rename, so a failure never
// leaves it half written. An existing file keeps its permissions; a new one gets newFilePermissions.
// On failure returns false with the reason in *error and leaves the old file as it was.
bool SaveFileAtomically(const QString &path, const QByteArray &content, QFileDevice::Permissions newFilePermissions,
                        QString *error);
