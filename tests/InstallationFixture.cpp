/*
 * Writes a complete installation into a configuration directory from a Spec: an optional SQLite
 * library file with its [sybase] section, the [mssql] history section, plain [Main] keys,
 * MailContent.xml and the [MailServer] keys. writeInstallation does all of the writing.
 * writeLibraryInstallation and the Installation constructor only build or pass a Spec, and the
 * constructor aims it at its own temporary directory. Every config.ini write goes through
 * writeKey, so a failed write ends the run instead of leaving a half-written installation.
 */
#include "app/Settings.h"
#include "tests/InstallationFixture.h"

#include "support/EncryptHelper.h"
#include "support/IniHelper.h"
#include "support/MailContentFile.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QtTest>

namespace InstallationFixture
{

namespace
{

// qFatal aborts the whole process. One caller is a constructor, where a test macro's early return
// would go unnoticed and leave a broken installation in use.
void writeKey(const QString &configDir, const QString &section, const QString &key, const QString &value)
{
    if (!WriteConfigString(configDir, section, key, value))
        qFatal("cannot write config.ini in %s", qPrintable(configDir));
}

} // namespace

// Dates are relative to today: day(-30) is thirty days ago at 10:00:00. A001 has two loans and
// C001 three, so the seven rows merge by card number into four readers. B001 has no address, and
// dateRetu is null for every loan.
QList<DatabaseFixture::Loan> LibraryLoans()
{
    using DatabaseFixture::day;
    // Builds one Loan from UTF-16 literals, turning the loaned and due day offsets into stored
    // text through day().
    const auto loan = [](const char16_t *name, const char16_t *card, const QVariant &email, const char16_t *title,
                         int loaned, int due) {
        return DatabaseFixture::Loan{QString::fromUtf16(name),
                                     QString::fromUtf16(card),
                                     email,
                                     QString::fromUtf16(title),
                                     day(loaned),
                                     day(due),
                                     {}};
    };
    // A default-constructed QVariant is null, and the Loan's email field reads null as no address.
    const QVariant noAddress;
    return {
        loan(u"王甲", u"A001", QStringLiteral("a@example.org"), u"红楼梦／曹雪芹", -30, 1),
        loan(u"王甲", u"A001", QStringLiteral("a@example.org"), u"三国演义", -20, -3),
        loan(u"李乙", u"B001", noAddress, u"水浒传", -25, 2),
        loan(u"张丙", u"C001", QStringLiteral("c@example.org"), u"西游记", -40, 0),
        loan(u"张丙", u"C001", QStringLiteral("c@example.org"), u"围城", -39, 3),
        loan(u"张丙", u"C001", QStringLiteral("c@example.org"), u"呐喊", -38, -2),
        loan(u"赵丁", u"D001", QStringLiteral("d@example.org"), u"家", -1, 20),
    };
}

void writeMailKey(const QString &configDir, const QString &key, const QString &plain)
{
    writeKey(configDir, QStringLiteral("MailServer"), key, EncryptPassword(plain, configDir));
}

void writeInstallation(const QString &configDir, const Spec &spec)
{
    // Without loans, neither the library file nor the [sybase] section is written.
    if (spec.loans) {
        DatabaseFixture::writeLibrary(QDir(configDir).filePath(spec.libraryFile), *spec.loans);
        // Empty strings rather than null QStrings, since writeDbSection leaves out a key given as
        // null; these write the three keys with empty values.
        DatabaseFixture::writeDbSection(configDir, QStringLiteral("sybase"), QStringLiteral("sqlite"), spec.libraryFile,
                                        QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
    }
    // The history section is always written, but its database file is not created here.
    DatabaseFixture::writeDbSection(configDir, QStringLiteral("mssql"), QStringLiteral("sqlite"), spec.historyFile,
                                    QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
    for (auto it = spec.main.begin(); it != spec.main.end(); ++it)
        writeKey(configDir, QStringLiteral("Main"), it.key(), it.value());
    // Empty content selects the shipped MailContent.xml, copied from two directories up. Given
    // content replaces it with a file built from the subject and the content.
    if (spec.content.isEmpty()) {
        TestSupport::copyFixture(QStringLiteral("../../MailContent.xml"), configDir);
        // An installation names its library: the shipped placeholder subject fails `check`.
        if (!spec.subject.isEmpty())
            WriteMailContentPart(MailContentFilePath(configDir), MailContentPart::Subject, spec.subject);
    } else {
        // Both placeholders are filled in one arg() call, so a "%1" inside the subject is not
        // substituted again with the content.
        TestSupport::writeFile(QDir(configDir).filePath(QStringLiteral("MailContent.xml")),
                               QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MailContent>\n"
                                              "  <Subject>%1</Subject>\n  <Content><![CDATA[%2]]></Content>\n"
                                              "</MailContent>\n")
                                   .arg(spec.subject, spec.content)
                                   .toUtf8());
    }
    const QString mail = QStringLiteral("MailServer");
    // Port, Security and the two timeouts are written plain. Host and the account keys below are
    // scrambled through writeMailKey.
    writeKey(configDir, mail, QStringLiteral("Port"), QString::number(spec.smtpPort));
    if (!spec.security.isEmpty())
        writeKey(configDir, mail, QStringLiteral("Security"), spec.security);
    writeKey(configDir, mail, QStringLiteral("ConnectTimeout"), QString::number(spec.connectTimeout));
    writeKey(configDir, mail, QStringLiteral("Timeout"), QString::number(spec.timeout));
    writeMailKey(configDir, QStringLiteral("Host"), QStringLiteral("127.0.0.1"));
    writeMailKey(configDir, QStringLiteral("SenderMail"), spec.sender);
    writeMailKey(configDir, QStringLiteral("Username"), spec.user);
    writeMailKey(configDir, QStringLiteral("Password"), spec.password);
    // AuthType follows the user: an empty user gives satNone, any other gives satDefault. Username
    // and Password are written either way, empty when unused.
    writeMailKey(configDir, QStringLiteral("AuthType"),
                 spec.user.isEmpty() ? QStringLiteral("satNone") : QStringLiteral("satDefault"));
    writeMailKey(configDir, QStringLiteral("AdminEmail"), spec.admin);
}

void writeLibraryInstallation(const QString &configDir, int smtpPort)
{
    Spec spec;
    spec.smtpPort = smtpPort;
    writeInstallation(configDir, spec);
}

// m_dir is a member, so the temporary directory exists before the body fills it. m_historyFile
// keeps only the name, and historyFile() joins it to the directory.
Installation::Installation(const Spec &spec) : m_historyFile(spec.historyFile)
{
    writeInstallation(m_dir.path(), spec);
}

void Installation::write(const QString &section, const QString &key, const QString &plain)
{
    // The same scrambling as writeMailKey, for any section.
    writeKey(dir(), section, key, EncryptPassword(plain, dir()));
}

void Installation::writePlain(const QString &section, const QString &key, const QString &value)
{
    writeKey(dir(), section, key, value);
}

} // namespace InstallationFixture
