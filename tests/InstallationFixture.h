#pragma once

#include <QString>

// A whole installation in a configuration directory, written in-process: a SQLite library of four readers (two,
// one without an address, three loans due, and one whose loan is not due yet), a SQLite history file, the
// shipped mail texts and an unauthenticated plain mail server on 127.0.0.1 at smtpPort.
namespace InstallationFixture
{

inline const QString Sender = QStringLiteral("library@example.org");
inline const QString Admin = QStringLiteral("admin@example.org");

void writeLibraryInstallation(const QString &configDir, int smtpPort);
// One key of section MailServer, scrambled as the program stores it.
void writeMailKey(const QString &configDir, const QString &key, const QString &plain);

} // namespace InstallationFixture
