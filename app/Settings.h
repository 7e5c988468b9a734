#pragma once

#include "support/ADOHelper.h"
#include "support/IniHelper.h"
#include "support/MailSession.h"

#include <QByteArray>
#include <QString>

// The configuration directory as the program uses it: config.ini, the scramble key file and MailContent.xml. This
// unit alone knows the directory's layout; everything below it takes values or file paths.

// config.ini in configDir, matching an existing file name without regard to case.
QString ConfigFilePath(const QString &configDir);
QString MailContentFilePath(const QString &configDir);
// The key that replaces the built-in scrambling key when present.
QString ScrambleKeyFilePath(const QString &configDir);
QByteArray ScrambleKey(const QString &configDir);

// One key per call, one read or write of config.ini each; none of them throws. For single reads and writes (a
// setting changed in a window, `config get`); a job reads a Settings value once instead.
// The default when the file, section or key is absent; the empty text when the file cannot be read.
QString ReadConfigString(const QString &configDir, const QString &section, const QString &key,
                         const QString &defaultValue);
// The value as a whole number; the default when absent or not a whole number; -1 when the file cannot be read.
int ReadConfigInteger(const QString &configDir, const QString &section, const QString &key, int defaultValue);
// False when the write fails (read-only file, missing or protected directory); the file then keeps its content.
bool WriteConfigString(const QString &configDir, const QString &section, const QString &key, const QString &value);
// Scrambling with the directory's key.
QString EncryptPassword(const QString &plain, const QString &configDir);
QString DecryptPassword(const QString &scrambled, const QString &configDir);

// The mail server settings, unscrambled, plus the plain transport keys Port, Security, ConnectTimeout, Timeout,
// DataTimeout, DeferralBudget, ReuseConnection, CAFile and HeloName of section "MailServer" (absent or empty: port 25,
// opportunistic STARTTLS, 30 s, 120 s, 600 s, 1800 s, one connection for the run's mails, the system's certificate
// store, the machine's qualified name or the local address).
struct MailSettings {
    QString Host;
    QString SenderMail;
    QString Username;
    QString Password;
    QString AuthType;
    QString AdminEmail;
    MailTransport transport;
};

struct MailTexts {
    QString MailSubject;
    QString MailContentHead;
    QString MailContentTail;
};

// The fixed text between the greeting and the loan lines.
QString MailContentHeadText();

// [Main] QueryType, PreDates and SufDates as stored (the day counts are checked where they are used).
struct QuerySettings {
    int queryType = 1; // -1 when config.ini cannot be read
    QString preDates;
    QString sufDates;
};

// [Main] SaveHistory: on only for exactly "True" or when the key is absent. Anything else is off; a value that is
// neither "True" nor "False" is likely a mistake, and warning() says so.
struct SaveHistorySetting {
    bool on = true;
    bool mistaken = false; // neither "True" nor "False"
    QString value;         // as stored
    QString file;          // config.ini, for the warning

    // Empty unless mistaken: names the file and the value, and ends with how to switch saving on (`fix`).
    QString warning(const QString &fix) const;
};

// config.ini and the scramble key, read once when the value is made (at the start of a job or a window's action).
// Reading never throws; each part throws when it is asked for and does not read as meant, as a job would meet it.
class Settings
{
public:
    explicit Settings(const QString &configDir);

    const QString &configDir() const { return m_dir; }
    const QString &configFilePath() const { return m_ini.fileName(); }
    QString mailContentFilePath() const { return MailContentFilePath(m_dir); }
    const IniFile &ini() const { return m_ini; }
    const QByteArray &scrambleKey() const { return m_scrambleKey; }

    // The plain or scrambled form with this directory's key; unscramble throws ConvertError.
    QString scramble(const QString &plain) const;
    QString unscramble(const QString &scrambled) const;

    // Throws ConvertError when one of the six scrambled keys is absent (its label default does not unscramble) or
    // malformed, DuelarkError naming the key when a transport key holds an unusable value.
    MailSettings mailServer() const;
    // As ReadConnectionSettings, a SQLite file relative to the configuration directory.
    ConnectionSettings database(const QString &kind) const;
    ConnectionSettings library() const { return database(QString::fromUtf16(KindSybase)); }
    ConnectionSettings history() const { return database(QString::fromUtf16(KindMssql)); }
    QuerySettings query() const;
    SaveHistorySetting saveHistory() const;
    // Subject and closing text from MailContent.xml by position (read now); throws MailContentError.
    MailTexts mailTexts() const;

    // Several keys in one write (IniFile::writeStrings), after which this value holds the file as written. Throws
    // IniError.
    void write(const QList<IniFile::Entry> &entries);

private:
    QString m_dir;
    IniFile m_ini;
    QByteArray m_scrambleKey;
};
