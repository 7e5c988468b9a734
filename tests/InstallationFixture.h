#pragma once

#include "tests/DatabaseFixture.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <optional>

// A whole installation in a configuration directory, written in-process: the one way the tests make one. The
// defaults are the library installation: a SQLite library of four readers (two, one without an address, three
// loans due, and one whose loan is not due yet), a SQLite history file, the shipped mail texts with the library's
// subject, and an unauthenticated plain mail server on 127.0.0.1 at smtpPort.
namespace InstallationFixture
{

inline const QString Sender = QStringLiteral("library@example.org");
inline const QString Admin = QStringLiteral("admin@example.org");
inline const QString LibrarySubject = QStringLiteral("示例大学图书馆图书催还通知");

// The four readers of the library installation.
QList<DatabaseFixture::Loan> LibraryLoans();

// What an installation holds; a test changes what its behaviour needs.
struct Spec {
    int smtpPort = 0;
    // The library file ([sybase], Driver sqlite) with these loans; none: no library at all.
    std::optional<QList<DatabaseFixture::Loan>> loans = LibraryLoans();
    QString libraryFile = QStringLiteral("library.db");
    QString historyFile = QStringLiteral("history.db"); // [mssql], Driver sqlite
    QString sender = Sender;
    QString admin = Admin;
    QString user; // with a user, AuthType satDefault and the password
    QString password;
    QString security = QStringLiteral("none"); // empty: the key is left out
    int connectTimeout = 5;
    int timeout = 20;
    QMap<QString, QString> main; // [Main] keys, plain
    // MailContent.xml: the shipped file with subject (empty: the shipped placeholder), or, when content is given,
    // a UTF-8 file of subject and content.
    QString subject = LibrarySubject;
    QString content;
};

void writeInstallation(const QString &configDir, const Spec &spec);
void writeLibraryInstallation(const QString &configDir, int smtpPort);
// One key of section MailServer, scrambled as the program stores it.
void writeMailKey(const QString &configDir, const QString &key, const QString &plain);

// An installation in a temporary directory of its own.
class Installation
{
public:
    explicit Installation(const Spec &spec);
    virtual ~Installation() = default;
    Installation(const Installation &) = delete;
    Installation &operator=(const Installation &) = delete;

    QString dir() const { return m_dir.path(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }
    QString historyFile() const { return m_dir.filePath(m_historyFile); }
    // A key scrambled as the program stores it, or written as it stands.
    void write(const QString &section, const QString &key, const QString &plain);
    void writePlain(const QString &section, const QString &key, const QString &value);

private:
    QTemporaryDir m_dir;
    QString m_historyFile;
};

} // namespace InstallationFixture
