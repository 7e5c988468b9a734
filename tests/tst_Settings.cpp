/*
 * Tests Settings against configuration directories built in temporary folders. Each test writes
 * INI values through WriteConfigString and the DatabaseFixture helpers, builds a Settings for that
 * folder, and checks what its accessors return. The tests cover four things: values are fixed when
 * a Settings is constructed, how the SaveHistory value is judged and warned about, relative file
 * names resolved against the configuration directory, and the names of the files the directory
 * holds.
 */
#include "app/Settings.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "tests/DatabaseFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace DatabaseFixture;

namespace
{

// Overwrites the whole file. If the open fails, QVERIFY records the failure and returns from this
// helper only, so the calling test keeps running.
void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    // One read: what a job goes on with is the file as it was when the value was made.
    void readOnceWhenMade()
    {
        QTemporaryDir dir;
        writeDbSection(dir.path(), QStringLiteral("sybase"), QStringLiteral("sqlite"), QStringLiteral("lib.db"),
                       QStringLiteral("d"), QStringLiteral("u"), QStringLiteral("p"));
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("5")));
        // Reads PreDates as 5 and decodes the user id with the key file present at this moment.
        const Settings settings(dir.path());
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("9")));
        // Replacing the key file changes how any later Settings decodes the stored library values.
        writeFile(ScrambleKeyFilePath(dir.path()), "another key\n");
        QCOMPARE(settings.query().preDates, QStringLiteral("5"));
        QCOMPARE(settings.library().userId, QStringLiteral("u"));
        // A new Settings built after the rewrite sees 9, while the earlier instance still reports
        // 5.
        QCOMPARE(Settings(dir.path()).query().preDates, QStringLiteral("9"));
        QVERIFY(Settings(dir.path()).library().userId != QStringLiteral("u")); // the new key reads other values
    }

    // The window and the command line take SaveHistory by one rule, and warn in one wording.
    void saveHistoryRule_data()
    {
        QTest::addColumn<QString>("value"); // null: the key is absent
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("mistaken");
        // With no key, saving is on and no warning is given.
        QTest::newRow("absent") << QString() << true << false;
        QTest::newRow("True") << "True" << true << false;
        QTest::newRow("False") << "False" << false << false;
        // Only the exact strings True and False are accepted. Lower-case true turns saving off and
        // marks the value as mistaken.
        QTest::newRow("true") << "true" << false << true;
        QTest::newRow("yes") << "yes" << false << true;
        QTest::newRow("empty") << "" << false << true;
    }

    void saveHistoryRule()
    {
        QFETCH(QString, value);
        QFETCH(bool, on);
        QFETCH(bool, mistaken);
        QTemporaryDir dir;
        // A null value writes nothing, which leaves the key absent for the first row.
        if (!value.isNull())
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"), value));
        const SaveHistorySetting saveHistory = Settings(dir.path()).saveHistory();
        QCOMPARE(saveHistory.on, on);
        QCOMPARE(saveHistory.mistaken, mistaken);
        // The argument is placed at the end of the fixed wording, after the file path and the
        // offending value.
        const QString warning = saveHistory.warning(QStringLiteral("FIX"));
        // The warning is empty exactly when the value was not mistaken.
        QCOMPARE(warning.isEmpty(), !mistaken);
        if (mistaken)
            QCOMPARE(warning, QStringLiteral("配置文件 %1 的 [Main] SaveHistory 的值“%2”既不是 True 也不是 False: "
                                             "本次不保存发送记录。要保存, FIX")
                                  .arg(ConfigFilePath(dir.path()), value));
    }

    // Files named relative to the configuration directory are found there, wherever the program runs.
    void relativeFilesFromTheConfigurationDirectory()
    {
        QTemporaryDir dir;
        // The history database is named by a path relative to the directory.
        writeDbSection(dir.path(), QStringLiteral("mssql"), QStringLiteral("sqlite"), QStringLiteral("h/history.db"),
                       QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
        writeFile(QDir(dir.path()).filePath(QStringLiteral("ca.pem")), "x");
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("CAFile"),
                                  QStringLiteral("ca.pem")));
        // Each of these MailServer keys gets the string v, encrypted with this directory's key, so
        // the section read by mailServer() is complete alongside CAFile.
        for (const char *key : {"Host", "SenderMail", "Username", "Password", "AuthType", "AdminEmail"})
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QString::fromLatin1(key),
                                      EncryptPassword(QStringLiteral("v"), dir.path())));
        const Settings settings(dir.path());
        // The result is joined to the configuration directory, not to the current working
        // directory.
        QCOMPARE(settings.history().dataSource, QDir(dir.path()).filePath(QStringLiteral("h/history.db")));
        QCOMPARE(settings.mailServer().transport.caFile, QDir(dir.path()).filePath(QStringLiteral("ca.pem")));
    }

    // What the configuration directory holds, by name; config.ini in any case, as an installation from Windows has it.
    void layout()
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        // When no file exists yet, the expected name is lower-case config.ini.
        QCOMPARE(ConfigFilePath(dir.path()), d.filePath(QStringLiteral("config.ini")));
        writeFile(d.filePath(QStringLiteral("Config.INI")), "[Main]\nPreDates=7\n");
        // An existing file whose name differs only in case is returned and read.
        QCOMPARE(ConfigFilePath(dir.path()), d.filePath(QStringLiteral("Config.INI")));
        QCOMPARE(Settings(dir.path()).query().preDates, QStringLiteral("7"));
        QCOMPARE(MailContentFilePath(dir.path()), d.filePath(QStringLiteral("MailContent.xml")));
        QCOMPARE(ScrambleKeyFilePath(dir.path()), d.filePath(QStringLiteral("scramble.key")));
        // Without a scramble.key file, ScrambleKey falls back to DefaultScrambleKey.
        QCOMPARE(ScrambleKey(dir.path()), QByteArray(DefaultScrambleKey));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_Settings.moc"
