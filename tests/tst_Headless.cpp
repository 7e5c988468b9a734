#include "app/ReminderJob.h"
#include "cli/HeadlessCommands.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"

#include <QDir>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>

#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/SmtpFixture.h"
#include "tests/TestSupport.h"

#include <QDate>
#include <QJsonArray>

using namespace TestSupport;

namespace
{

struct Result {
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

void writeLibraryConfig(const QTemporaryDir &dir, int port)
{
    InstallationFixture::writeLibraryInstallation(dir.path(), port);
}

QStringList recipientsOf(const QList<QJsonObject> &messages)
{
    QStringList all;
    for (const QJsonObject &message : messages)
        all += JsonStrings(message.value(QStringLiteral("rcpt_tos")));
    all.sort();
    return all;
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
        QTest::newRow("mail host") << "MailServer"
                                   << "Host"
                                   << "smtp.example.org" << true;
        QTest::newRow("names without case") << "mailserver"
                                            << "adminemail"
                                            << "a@example.org, b@example.org" << true;
        QTest::newRow("empty value") << "sybase"
                                     << "Database"
                                     << "" << true;
        QTest::newRow("plain key") << "Main"
                                   << "PreDates"
                                   << "5" << false;
        QTest::newRow("new plain key") << "mssql"
                                       << "Driver"
                                       << "sqlite" << false;
    }

    void configRoundTrip()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, scrambled);
        QTemporaryDir dir;
        const Result set =
            duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), section, key, value}));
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
        QCOMPARE(duelark(withDir(dir, get + QStringList{QStringLiteral("--reveal")})).out,
                 QStringLiteral("pa;ss}word\n"));
    }

    // A value the scrambling cannot carry: exit 1 naming the key and the character, nothing stored.
    void configSetRefusesWhatCannotBeScrambled_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("character");
        QTest::newRow("sender name in Chinese")
            << "SenderMail" << QStringLiteral("图书馆流通部 <lib@example.org>") << QStringLiteral("“图” (U+56FE)");
        QTest::newRow("beyond the first character")
            << "Host" << QStringLiteral("smtp.例.org") << QStringLiteral("“例” (U+4F8B)");
    }

    void configSetRefusesWhatCannotBeScrambled()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, character);
        QTemporaryDir dir;
        const Result set = duelark(
            withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("MailServer"), key, value}));
        QCOMPARE(set.exitCode, 1);
        QVERIFY2(set.err.contains(QStringLiteral("[MailServer] ") + key), qPrintable(set.err));
        QVERIFY2(set.err.contains(character), qPrintable(set.err));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("config.ini"))));
        // A plain key takes the same text as it stands.
        QCOMPARE(duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Main"),
                                       QStringLiteral("PreDates"), value}))
                     .exitCode,
                 0);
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
        const Result result =
            duelark({QStringLiteral("--config-dir"), dir.filePath(QStringLiteral("missing")), QStringLiteral("config"),
                     QStringLiteral("get"), QStringLiteral("Main"), QStringLiteral("PreDates")});
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.contains(QStringLiteral("missing")));
        QVERIFY(!QDir(dir.filePath(QStringLiteral("missing"))).exists());
    }

    void queryListsReaders()
    {
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        const Result result = duelark(withDir(dir, {QStringLiteral("query")}));
        QCOMPARE(result.err, QString());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, QStringLiteral("王甲\tA001\ta@example.org\t2\n"
                                            "李乙\tB001\t空\t1\n"
                                            "张丙\tC001\tc@example.org\t3\n"
                                            "查询结果: 6  合并结果: 3\n"));
    }

    void runMailsEveryReaderOnce()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines.at(0), QStringLiteral("王甲\tA001\ta@example.org\t成功\t成功"));
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("李乙\tB001\t空\t电子邮箱错误\t不保存\t")),
                 qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QStringLiteral("张丙\tC001\tc@example.org\t成功\t成功"));
        QCOMPARE(lines.at(3),
                 QStringLiteral("查询结果: 6  合并结果: 3  发送邮件失败: 1  发送邮件成功: 2  保存发送记录: 2"));
        // Each reader with an address once, then the summary.
        QCOMPARE(recipientsOf(server.messages()),
                 (QStringList{QStringLiteral("a@example.org"), QStringLiteral("admin@example.org"),
                              QStringLiteral("c@example.org")}));

        // The history of that run, with its loan details as plain text.
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const Result history = duelark(withDir(dir, {QStringLiteral("history"), today, today}));
        QCOMPARE(history.exitCode, 0);
        const QStringList records = history.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(records.size(), 2);
        const QStringList first = records.at(0).split(QLatin1Char('\t'));
        QCOMPARE(first.size(), 5);
        QVERIFY(first.at(0).startsWith(today + QLatin1Char(' ')));
        QCOMPARE(first.mid(1, 3),
                 (QStringList{QStringLiteral("王甲"), QStringLiteral("A001"), QStringLiteral("a@example.org")}));
        QVERIFY2(first.at(4).startsWith(QStringLiteral("《红楼梦》 借书时间")), qPrintable(first.at(4)));
        const Result keyword = duelark(withDir(dir, {QStringLiteral("history"), today, today, QStringLiteral("围城")}));
        QCOMPARE(keyword.out.count(QLatin1Char('\n')), 1);
        QVERIFY(keyword.out.startsWith(today));
        QVERIFY(keyword.out.contains(QStringLiteral("\t张丙\t")));
    }

    // A run killed while the server keeps it waiting after a mail was accepted (here: never answering QUIT)
    // has recorded that mail already.
    void killedWhileWaitingForQuit_acceptedMailIsRecorded()
    {
        SmtpServer server({QStringLiteral("--no-quit")});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("ReuseConnection"),
                                  QStringLiteral("false")));
        QProcess run;
        run.start(qEnvironmentVariable("DUELARK_EXE"), withDir(dir, {QStringLiteral("run")}));
        QVERIFY(run.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!server.messages().isEmpty(), 20000);
        QTest::qWait(500); // the run now waits for the QUIT reply that never comes
        run.kill();
        QVERIFY(run.waitForFinished());
        const QList<QJsonObject> accepted = server.messages();
        const QList<QVariantList> records = DatabaseFixture::selectSqlite(
            dir.filePath(QStringLiteral("history.db")), QStringLiteral("select Email from tb_SendHistory"));
        QCOMPARE(records.size(), accepted.size());
        QCOMPARE(records.value(0).value(0).toString(),
                 JsonStrings(accepted.value(0).value(QStringLiteral("rcpt_tos"))).value(0));
    }

    void runTestSendsToTheAdministrator()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const Result result = duelark(withDir(dir, {QStringLiteral("run"), QStringLiteral("--test")}));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.out.contains(QStringLiteral("王甲\tA001\tadmin@example.org\t成功")));
        QVERIFY(result.out.contains(QStringLiteral("李乙\tB001\t空\t电子邮箱错误")));
        QCOMPARE(recipientsOf(server.messages()), QStringList(3, QStringLiteral("admin@example.org")));
    }

    void runWithoutMailSettingsSendsNothing()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        QByteArray ini = readFile(dir.filePath(QStringLiteral("config.ini")));
        ini.replace("AdminEmail=", "AdminMail=");
        writeFile(dir.filePath(QStringLiteral("config.ini")), ini);
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, 1);
        QVERIFY(!result.err.isEmpty());
        QVERIFY(!result.out.contains(QStringLiteral("成功")));
        QVERIFY(server.messages().isEmpty());
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("history.db"))));
    }

    void secondRunOnTheSameSettingsIsRefused()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        QLockFile running(RunLockPath(dir.path()));
        QVERIFY(running.tryLock(0));
        const Result refused = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("正在运行")), qPrintable(refused.err));
        QVERIFY(server.messages().isEmpty());
        running.unlock();
        QCOMPARE(duelark(withDir(dir, {QStringLiteral("run")})).exitCode, 0);
        QCOMPARE(server.messages().size(), 3);
    }

    void badHistoryDates_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("month 13") << QStringList{QStringLiteral("history"), QStringLiteral("2026-13-01"),
                                                 QStringLiteral("2026-12-31")};
        QTest::newRow("not a date") << QStringList{QStringLiteral("history"), QStringLiteral("2026-01-01"),
                                                   QStringLiteral("yesterday")};
        QTest::newRow("other pattern") << QStringList{QStringLiteral("history"), QStringLiteral("01/02/2026"),
                                                      QStringLiteral("2026-12-31")};
        QTest::newRow("one date") << QStringList{QStringLiteral("history"), QStringLiteral("2026-01-01")};
    }

    void badHistoryDates()
    {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        const Result result = duelark(withDir(dir, args));
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QString());
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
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
