#pragma once

#include <QString>

// A whole installation in a configuration directory, written in-process: a SQLite library of four readers (two,
// one without an address, three loans due, and one whose loan is not due yet), a SQLite history file, the
// shipped mail texts with the library's subject, and an unauthenticated plain mail server on 127.0.0.1 at smtpPort.
namespace InstallationFixture
{

inline const QString Sender = QStringLiteral("library@example.org");
inline const QString Admin = QStringLiteral("admin@example.org");
inline const QString LibrarySubject = QStringLiteral("示例大学图书馆图书催还通知");

void writeLibraryInstallation(const QString &configDir, int smtpPort);
// One key of section MailServer, scrambled as the program stores it.
void writeMailKey(const QString &configDir, const QString &key, const QString &plain);

} // namespace InstallationFixture
