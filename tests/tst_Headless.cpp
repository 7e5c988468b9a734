#include "support/EncryptHelper.h"
#include "support/IniHelper.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "tests/TestSupport.h"

using namespace TestSupport;

namespace {

struct Result
{
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the real executable, as cron or a shell would.
Result duelark(const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark")));
    process.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(env);
    process.start();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        qFatal("duelark did not finish");
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

QStringList withDir(const QTemporaryDir &dir, QStringList args)
{
    return QStringList{QStringLiteral("--config-dir"), dir.path()} + args;
}

} // namespace

class TestHeadless : public QObject
{
    Q_OBJECT

private slots:
    void configRoundTrip_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("scrambled");
        QTest::newRow("mail host") << "MailServer" << "Host" << "smtp.example.org" << true;
        QTest::newRow("names without case") << "mailserver" << "adminemail" << "a@example.org, b@example.org" << true;
        QTest::newRow("empty value") << "sybase" << "Database" << "" << true;
        QTest::newRow("plain key") << "Main" << "PreDates" << "5" << false;
        QTest::newRow("new plain key") << "mssql" << "Driver" << "sqlite" << false;
    }

    void configRoundTrip()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, scrambled);
        QTemporaryDir dir;
        const Result set = duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), section, key, value}));
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(set.out, QString());
        const QString stored = ReadConfigString(dir.path(), section, key, QStringLiteral("<absent>"));
        if (scrambled) {
            QCOMPARE(stored.size(), 2 + 2 * value.size());
            QCOMPARE(DecryptPassword(stored, dir.path()), value);
        } else {
            QCOMPARE(stored, value);
        }
        const Result get = duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("get"), section, key}));
        QCOMPARE(get.exitCode, 0);
        QCOMPARE(get.out, value + QLatin1Char('\n'));
    }

    void passwordFromStandardInputAndHidden()
    {
        QTemporaryDir dir;
        const QStringList set = {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("MailServer"),
                                 QStringLiteral("Password"), QStringLiteral("-")};
        QCOMPARE(duelark(withDir(dir, set), "pa;ss}word\n").exitCode, 0);
        QVERIFY(!readFile(dir.filePath(QStringLiteral("config.ini"))).contains("pa;ss"));
        const QStringList get = {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("MailServer"),
                                 QStringLiteral("Password")};
        const Result hidden = duelark(withDir(dir, get));
        QCOMPARE(hidden.exitCode, 0);
        QVERIFY(!hidden.out.contains(QStringLiteral("pa;ss")));
        QCOMPARE(duelark(withDir(dir, get + QStringList{QStringLiteral("--reveal")})).out, QStringLiteral("pa;ss}word\n"));
    }

    // Usage errors: exit 2, one message on stderr, nothing written.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")} << "frobnicate";
        QTest::newRow("unknown option") << QStringList{QStringLiteral("run"), QStringLiteral("--fast")} << "--fast";
        QTest::newRow("config-dir without value") << QStringList{QStringLiteral("--config-dir")} << "--config-dir";
        QTest::newRow("config without action") << QStringList{QStringLiteral("config")} << "config";
        QTest::newRow("unknown key lists the known")
            << QStringList{QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Main"),
                           QStringLiteral("Colour"), QStringLiteral("red")}
            << "SaveHistory";
        QTest::newRow("unknown section") << QStringList{QStringLiteral("config"), QStringLiteral("get"),
                                                        QStringLiteral("Other"), QStringLiteral("Host")}
                                         << "MailServer";
        QTest::newRow("set without value") << QStringList{QStringLiteral("config"), QStringLiteral("set"),
                                                          QStringLiteral("Main"), QStringLiteral("PreDates")}
                                           << "config set";
    }

    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const Result result = duelark(withDir(dir, args));
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(result.out, QString());
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    void unreadableConfigDirIsUsageError()
    {
        QTemporaryDir dir;
        const Result result = duelark({QStringLiteral("--config-dir"), dir.filePath(QStringLiteral("missing")),
                                       QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("Main"),
                                       QStringLiteral("PreDates")});
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.contains(QStringLiteral("missing")));
        QVERIFY(!QDir(dir.filePath(QStringLiteral("missing"))).exists());
    }

    void helpAndVersion()
    {
        const Result help = duelark({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains(QStringLiteral("history FROM TO")));
        const Result version = duelark({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QStringLiteral("duelark " DUELARK_VERSION "\n"));
    }
};

QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_Headless.moc"
