#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// Two error styles, each in its place:
// - Failures inside the core (settings, files, databases) are these exceptions; they propagate to the boundary (the
//   job call, the command line, the window), which turns them into results: JobResult, an exit status, an error
//   box. Stopping on the operator's request is never an exception: it is a result everywhere
//   (SearchResult::cancelled, RunOutcome::Cancelled).
// - Expected outcomes of one step are results: a mail is a MailResult, a history record a SaveStatus, and the small
//   checks and file operations at the edges return bool with the reason in a `QString *error` (WriteConfigString,
//   SaveFileAtomically, FileLock::lock, DayLedger::note); those never throw.
// The text is what the operator reads; it never carries a secret.
class DuelarkError : public std::exception
{
public:
    explicit DuelarkError(QString text) : m_text(std::move(text)), m_utf8(m_text.toUtf8()) {}
    const QString &text() const noexcept { return m_text; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_text;
    QByteArray m_utf8;
};

// A stored value that cannot be unscrambled.
class ConvertError : public DuelarkError
{
    using DuelarkError::DuelarkError;
};

// config.ini could not be written.
class IniError : public DuelarkError
{
    using DuelarkError::DuelarkError;
};

// MailContent.xml missing, unreadable or not of the expected shape.
class MailContentError : public DuelarkError
{
    using DuelarkError::DuelarkError;
};

// A database connection or statement failed; carries the driver's own text.
class DatabaseError : public DuelarkError
{
    using DuelarkError::DuelarkError;
};

// The server's port answered, but the login did not finish within its time limit.
class LoginTimeoutError : public DatabaseError
{
    using DatabaseError::DatabaseError;
};
