#include "app/Settings.h"
#include "tests/InstallationFixture.h"

#include "support/EncryptHelper.h"
#include "support/IniHelper.h"
#include "support/MailContentFile.h"
#include "tests/DatabaseFixture.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QtTest>

namespace InstallationFixture
{

void writeMailKey(const QString &configDir, const QString &key, const QString &plain)
{
    if (!WriteConfigString(configDir, QStringLiteral("MailServer"), key, EncryptPassword(plain, configDir)))
        qFatal("cannot write config.ini in %s", qPrintable(configDir));
}

void writeLibraryInstallation(const QString &configDir, int smtpPort)
{
    using DatabaseFixture::day;
    const auto loan = [](const char16_t *name, const char16_t *card, const QVariant &email, const char16_t *title,
                         int loaned, int due) {
        return DatabaseFixture::Loan{QString::fromUtf16(name), QString::fromUtf16(card), email,
                                     QString::fromUtf16(title), day(loaned), day(due), {}};
    };
    const QVariant noAddress;
    DatabaseFixture::writeLibrary(QDir(configDir).filePath(QStringLiteral("library.db")),
                                  {
                                      loan(u"王甲", u"A001", QStringLiteral("a@example.org"), u"红楼梦／曹雪芹", -30, 1),
                                      loan(u"王甲", u"A001", QStringLiteral("a@example.org"), u"三国演义", -20, -3),
                                      loan(u"李乙", u"B001", noAddress, u"水浒传", -25, 2),
                                      loan(u"张丙", u"C001", QStringLiteral("c@example.org"), u"西游记", -40, 0),
                                      loan(u"张丙", u"C001", QStringLiteral("c@example.org"), u"围城", -39, 3),
                                      loan(u"张丙", u"C001", QStringLiteral("c@example.org"), u"呐喊", -38, -2),
                                      loan(u"赵丁", u"D001", QStringLiteral("d@example.org"), u"家", -1, 20),
                                  });
    DatabaseFixture::writeDbSection(configDir, QStringLiteral("sybase"), QStringLiteral("sqlite"),
                                    QStringLiteral("library.db"), QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
    DatabaseFixture::writeDbSection(configDir, QStringLiteral("mssql"), QStringLiteral("sqlite"),
                                    QStringLiteral("history.db"), QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
    TestSupport::copyFixture(QStringLiteral("../../MailContent.xml"), configDir);
    // An installation names its library: the shipped placeholder subject fails `check`.
    WriteMailContentPart(MailContentFilePath(configDir), MailContentPart::Subject, LibrarySubject);
    const auto plain = [&](const QString &key, const QString &value) {
        if (!WriteConfigString(configDir, QStringLiteral("MailServer"), key, value))
            qFatal("cannot write config.ini in %s", qPrintable(configDir));
    };
    plain(QStringLiteral("Port"), QString::number(smtpPort));
    plain(QStringLiteral("Security"), QStringLiteral("none"));
    plain(QStringLiteral("ConnectTimeout"), QStringLiteral("5"));
    plain(QStringLiteral("Timeout"), QStringLiteral("20"));
    writeMailKey(configDir, QStringLiteral("Host"), QStringLiteral("127.0.0.1"));
    writeMailKey(configDir, QStringLiteral("SenderMail"), Sender);
    writeMailKey(configDir, QStringLiteral("Username"), QStringLiteral(""));
    writeMailKey(configDir, QStringLiteral("Password"), QStringLiteral(""));
    writeMailKey(configDir, QStringLiteral("AuthType"), QStringLiteral("satNone"));
    writeMailKey(configDir, QStringLiteral("AdminEmail"), Admin);
}

} // namespace InstallationFixture
