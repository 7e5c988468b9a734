// The production databases on the wire: the real FreeTDS ODBC driver against the project's TDS test server
// (tests/tds/tds_server.py), TDS 5.0 as Sybase ASE speaks it for the library and TDS 7.4 as SQL Server speaks it
// for the history.
#include "DialogTestSupport.h"
#include "app/DueLoanQuery.h"
#include "app/ReminderGrid.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "cli/ServerChecks.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/SULServerFrm.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/ReferenceVersions.h"
#include "tests/SmtpFixture.h"
#include "tests/TdsFixture.h"

#include <QComboBox>
#include <QDateEdit>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using MessageBox::Kind;

namespace
{

const QString Password = QStringLiteral("s3cret;pw");

// Loans as the library holds them: 王堃 (GBK has 堃, GB2312 does not), a reader without an address, a title with
// its responsibility part after "／".
QJsonArray libraryRows()
{
    const QDate today = QDate::currentDate();
    const auto day = [&](int offset, const char *time) {
        return today.addDays(offset).toString(QStringLiteral("yyyy-MM-dd ")) + QLatin1String(time);
    };
    return {TdsServer::loan(QStringLiteral("王堃"), QStringLiteral("C001"), QStringLiteral("wk@example.org"),
                            QStringLiteral("数据库系统概论／王珊著"), day(-20, "09:15:00"), day(2, "00:00:00")),
            TdsServer::loan(QStringLiteral("王堃"), QStringLiteral("C001"), QStringLiteral("wk@example.org"),
                            QStringLiteral("Qt 6 编程"), day(-10, "16:40:05"), day(-1, "23:59:59")),
            TdsServer::loan(QStringLiteral("李四"), QStringLiteral("C002"), QJsonValue::Null, QStringLiteral("红楼梦"),
                            day(-30, "10:00:00"), day(3, "10:00:00"))};
}

// The library section pointing at the server; the history section too when it is a TDS 7.4 one.
void pointAt(const QString &configDir, const QString &kind, const TdsServer &server, const QString &password = Password)
{
    DatabaseFixture::writeDbSection(configDir, kind, {}, server.dataSource(), QStringLiteral("circulation"),
                                    server.options().user, password);
}

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result duelark(const QStringList &args)
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark")));
    process.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    process.setProcessEnvironment(env);
    process.start();
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        qFatal("duelark did not finish");
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

QString serverText(const TdsServer &server)
{
    return QStringLiteral("127.0.0.1:%1").arg(server.port());
}

} // namespace

class TestTdsDatabase : public QObject
{
    Q_OBJECT

private slots:
    // The due-loan query as the window runs it (one row per loan) and as the headless query runs it (one per reader),
    // over TDS 5.0 from a server whose character set is cp936 or utf8.
    void dueLoanQuery_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<bool>("merged");
        QTest::newRow("cp936, per loan") << "cp936" << false;
        QTest::newRow("cp936, per reader") << "cp936" << true;
        QTest::newRow("utf8, per loan") << "utf8" << false;
        QTest::newRow("utf8, per reader") << "utf8" << true;
    }

    void dueLoanQuery()
    {
        QFETCH(QString, charset);
        QFETCH(bool, merged);
        TdsServer server({QStringLiteral("5.0"), charset, QStringLiteral("circ"), Password, libraryRows()});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("sybase"), server);

        ReminderGrid grid;
        const int loans =
            merged ? SearchAndCombineBooks(Settings(dir.path()), grid).loans : SearchBooks(Settings(dir.path()), grid);
        QCOMPARE(loans, 3);
        QCOMPARE(grid.dataRowCount(), merged ? 2 : 3);
        QCOMPARE(grid.cell(ReminderGrid::ColName, 1), QStringLiteral("王堃"));
        QCOMPARE(grid.cell(ReminderGrid::ColCardNo, 1), QStringLiteral("C001"));
        QCOMPARE(grid.cell(ReminderGrid::ColEmail, 1), QStringLiteral("wk@example.org"));
        const int li = merged ? 2 : 3;
        QCOMPARE(grid.cell(ReminderGrid::ColName, li), QStringLiteral("李四"));
        QCOMPARE(grid.cell(ReminderGrid::ColEmail, li), QStringLiteral("空")); // isnull(Email,"空") on the server
        // Dates arrive as dates: the loan line shows them as yyyy-MM-dd, the title cut at "／".
        const QDate today = QDate::currentDate();
        const QString first = BuildLoanLine(u"数据库系统概论", today.addDays(-20).toString(u"yyyy-MM-dd"),
                                            today.addDays(2).toString(u"yyyy-MM-dd"));
        const QString second = BuildLoanLine(u"Qt 6 编程", today.addDays(-10).toString(u"yyyy-MM-dd"),
                                             today.addDays(-1).toString(u"yyyy-MM-dd"));
        QCOMPARE(grid.cell(ReminderGrid::ColLoans, 1), merged ? first + second : first);

        // The session is set before the library SQL, on the same connection.
        const QStringList log = server.sqlLog();
        const qsizetype select = log.indexOf(QRegularExpression(QStringLiteral("^ select PName.*from C_Loan.*"),
                                                                QRegularExpression::DotMatchesEverythingOption));
        QVERIFY2(select > 0, qPrintable(log.join(u'\n')));
        QCOMPARE(log.at(select - 1), QStringLiteral("SET QUOTED_IDENTIFIER OFF"));
        QVERIFY(log.at(select).contains(QStringLiteral("isnull(Email,\"空\")")));
    }

    // The values as the driver hands them over: text as text, the two date columns as date-times.
    void datesReadAsDates()
    {
        TdsServer server(
            {QStringLiteral("5.0"), QStringLiteral("cp936"), QStringLiteral("circ"), Password, libraryRows()});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("sybase"), server);
        const auto cursor = OpenQuery(Settings(dir.path()).database(QStringLiteral("sybase")),
                                      BuildDueLoanSql(1, 3, 3, QDateTime::currentDateTime()));
        QVERIFY(cursor->next());
        QCOMPARE(cursor->value(0).toString(), QStringLiteral("王堃"));
        QCOMPARE(cursor->value(4).metaType().id(), int(QMetaType::QDateTime));
        QCOMPARE(cursor->value(4).toDateTime(), QDateTime(QDate::currentDate().addDays(-20), QTime(9, 15)));
        QCOMPARE(cursor->value(5).toDateTime(), QDateTime(QDate::currentDate().addDays(2), QTime(0, 0)));
    }

    void headlessQuery()
    {
        TdsServer server(
            {QStringLiteral("5.0"), QStringLiteral("cp936"), QStringLiteral("circ"), Password, libraryRows()});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("sybase"), server);
        const Result r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("query")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("王堃\tC001\twk@example.org\t2\n李四\tC002\t空\t1\n"));
    }

    // Reminders recorded and searched over TDS 7.4: by the run's writer and by SaveSendSuccess, found by the
    // headless listing and the history window, Chinese text and a long loan detail intact.
    void historyOverTds74_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::newRow("cp936") << "cp936";
        QTest::newRow("utf8") << "utf8";
    }

    void historyOverTds74()
    {
        QFETCH(QString, charset);
        TdsServer server({QStringLiteral("7.4"), charset, QStringLiteral("hist"), Password, {}});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server);

        QString longLoans;
        for (int i = 0; i < 60; ++i)
            longLoans += BuildLoanLine(QStringLiteral("第%1本书").arg(i), u"2026-01-01", u"2026-02-01");
        QVERIFY(longLoans.size() > 4000); // beyond nvarchar(4000)
        const QDateTime now = QDateTime::currentDateTime();
        {
            HistoryWriter writer(Settings(dir.path()), QDir(dir.path()).filePath(QStringLiteral("unsaved.tsv")));
            QString error;
            const ReminderGrid::Row row{
                QStringLiteral("王堃"), QStringLiteral("C001"), QStringLiteral("wk@example.org"), longLoans, {}, {}};
            QCOMPARE(writer.record(row, now, &error), SaveStatus::Saved);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        ReminderGrid grid;
        grid.setDataRowCount(1);
        grid.setCell(ReminderGrid::ColName, 1, QStringLiteral("李四"));
        grid.setCell(ReminderGrid::ColCardNo, 1, QStringLiteral("C002"));
        grid.setCell(ReminderGrid::ColEmail, 1, QStringLiteral("li@example.org"));
        grid.setCell(ReminderGrid::ColLoans, 1, BuildLoanLine(u"红楼梦", u"2026-01-01", u"2026-02-01"));
        QVERIFY(SaveSendSuccess(Settings(dir.path()), grid, 1));
        QCOMPARE(grid.cell(ReminderGrid::ColSaveStatus, 1), QStringLiteral("成功"));

        const QDate today = QDate::currentDate();
        auto found = SearchSendHistory(Settings(dir.path()), today, today, QStringLiteral(" 王堃 "));
        QCOMPARE(found->recordCount(), 1);
        const QStringList texts = found->recordTexts(0);
        QCOMPARE(texts.value(0), now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        QCOMPARE(texts.mid(1), (QStringList{QStringLiteral("王堃"), QStringLiteral("C001"),
                                            QStringLiteral("wk@example.org"), longLoans}));
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QString())->recordCount(), 2);
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QStringLiteral("第59本"))->recordCount(), 1);
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QStringLiteral("li@example"))->recordCount(), 0);
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today.addDays(1), today.addDays(2), QString())->recordCount(),
                 0);

        const QString day = today.toString(QStringLiteral("yyyy-MM-dd"));
        const Result r = duelark(
            {QStringLiteral("--config-dir"), dir.path(), QStringLiteral("history"), day, day, QStringLiteral("李四")});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains(QStringLiteral("\t李四\tC002\tli@example.org\t")), qPrintable(r.out + r.err));
        QCOMPARE(r.out.count(u'\n'), 1);

        BoxRecorder boxes;
        TFrmHistory w(dir.path());
        w.show();
        w.edKeyword->setText(QStringLiteral("王"));
        QSignalSpy done(&w, &TFrmHistory::searchFinished);
        QTest::mouseClick(w.btnSearch, Qt::LeftButton);
        QVERIFY(done.wait(30000));
        QVERIFY2(done.first().at(0).toBool(), qPrintable(boxes.texts().join(u'|')));
        QCOMPARE(w.lblRecordCount->text(), QStringLiteral("1"));
        QCOMPARE(w.result()->recordTexts(0).value(1), QStringLiteral("王堃"));
        QVERIFY(boxes.boxes.isEmpty());

        // Everything went through as statements with bound values, the keyword never spliced into the SQL.
        for (const QString &sql : server.sqlLog())
            QVERIFY2(!sql.contains(QStringLiteral("王")), qPrintable(sql));
    }

    // `duelark check` and the library and history windows' "测试连接": a good login passes; a wrong one is a clear
    // Chinese error naming the section and the server, and the password shows nowhere.
    void loginChecks_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("rightPassword");
        QTest::newRow("sybase, right password") << "sybase" << true;
        QTest::newRow("sybase, wrong password") << "sybase" << false;
        QTest::newRow("mssql, right password") << "mssql" << true;
        QTest::newRow("mssql, wrong password") << "mssql" << false;
    }

    void loginChecks()
    {
        QFETCH(QString, kind);
        QFETCH(bool, rightPassword);
        const bool sybase = kind == QLatin1String("sybase");
        TdsServer server({sybase ? QStringLiteral("5.0") : QStringLiteral("7.4"), QStringLiteral("cp936"),
                          QStringLiteral("circ"), Password, libraryRows()});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        const QString typed = rightPassword ? Password : QStringLiteral("Wr0ng;guess");
        QTemporaryDir dir;
        pointAt(dir.path(), kind, server, typed);

        QString detail;
        QCOMPARE(TryDatabase(Settings(dir.path()), kind, &detail), rightPassword);
        if (!rightPassword) {
            for (const QString &part :
                 {QStringLiteral("无法登录数据库 [%1]").arg(kind), serverText(server),
                  QStringLiteral("用户名或密码错误"), QStringLiteral("circ"), QStringLiteral("Login failed")})
                QVERIFY2(detail.contains(part), qPrintable(detail));
        }
        QVERIFY2(!detail.contains(QStringLiteral("Wr0ng")) && !detail.contains(Password), qPrintable(detail));

        // The whole command: its line for this database.
        if (sybase) {
            const Result r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("check")});
            const QString line = r.out.section(QStringLiteral("图书馆数据库"), 1).section(u'\n', 0, 0);
            QVERIFY2(r.out.contains(
                         (rightPassword ? QStringLiteral("通过\t图书馆数据库") : QStringLiteral("失败\t图书馆数据库"))),
                     qPrintable(r.out));
            QVERIFY2(rightPassword || line.contains(serverText(server)), qPrintable(line));
            QVERIFY(!r.out.contains(QStringLiteral("Wr0ng")) && !r.err.contains(QStringLiteral("Wr0ng")));
        }

        // The window, with the values typed and not saved.
        QTemporaryDir empty;
        BoxRecorder boxes;
        std::unique_ptr<QDialog> w;
        ConnectionTestRunner *runner = nullptr;
        QPushButton *button = nullptr;
        const auto type = [&](auto *frm) {
            frm->show();
            frm->edDataSource->setText(server.dataSource());
            frm->edDatabase->setText(QStringLiteral("circulation"));
            frm->edUserID->setText(QStringLiteral("circ"));
            frm->edPassword->setText(typed);
            runner = frm->connectionTest;
            button = frm->btnTest;
        };
        if (sybase) {
            auto *frm = new TFrmSULServer(empty.path());
            w.reset(frm);
            type(frm);
        } else {
            auto *frm = new TFrmMSSQLServer(empty.path());
            w.reset(frm);
            type(frm);
        }
        boxes.clear();
        QSignalSpy done(runner, &ConnectionTestRunner::finished);
        button->click();
        QVERIFY(done.wait(30000));
        QCOMPARE(done.first().at(0).toBool(), rightPassword);
        const QString text = boxes.single(Kind::Notice);
        if (rightPassword) {
            QVERIFY2(text.contains(QStringLiteral("连接成功")), qPrintable(text));
        } else {
            for (const QString &part :
                 {QStringLiteral("[%1]").arg(kind), serverText(server), QStringLiteral("用户名或密码错误")})
                QVERIFY2(text.contains(part), qPrintable(text));
        }
        QVERIFY2(!text.contains(QStringLiteral("Wr0ng")) && !text.contains(Password), qPrintable(text));
    }

    // A server that accepts the connection and never answers the login: the limit holds over TDS 5.0 too (where
    // the driver's own limit never returns), and the error names the section and the server.
    void loginNeverAnswered_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("sybase over TDS 5.0") << "sybase";
        QTest::newRow("mssql over TDS 7.4") << "mssql";
    }

    void loginNeverAnswered()
    {
        QFETCH(QString, kind);
        TdsServer::Options options;
        options.tds = kind == QLatin1String("sybase") ? QStringLiteral("5.0") : QStringLiteral("7.4");
        options.delayLogin = 3600;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), kind, server);
        const ConnectionSettings settings = Settings(dir.path()).database(kind);

        QElapsedTimer clock;
        clock.start();
        QString error;
        QVERIFY(!TestDatabaseConnection(settings, &error, 2));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // What happened: the port answered, the login did not finish within the limit (as `check` says it).
        for (const QString &part : {QStringLiteral("[%1]").arg(kind), serverText(server), QStringLiteral("2 秒"),
                                    QStringLiteral("超时"), QStringLiteral("端口有应答")})
            QVERIFY2(error.contains(part), qPrintable(error));
        QVERIFY(!error.contains(Password));

        // The windows' 测试连接 leads with the same, not with a port it could not reach.
        const QString typed = ConnectionTestText(TestTypedConnection(settings, 2), {});
        const QString sentence = typed.section(QStringLiteral("（"), 0, 0);
        QVERIFY2(sentence.contains(QStringLiteral("的 %1 端口有应答，但登录没有在 2 秒内完成").arg(server.port())) &&
                     !typed.contains(QStringLiteral("连不上")),
                 qPrintable(typed));

        // Again, on the same server: nothing was left behind that keeps the next attempt from being bounded.
        clock.restart();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, DbSession(settings, DbOpenOptions{2, false}));
        QVERIFY(clock.elapsed() < 10000);
    }

    // A server that logs in and never answers the query: QueryTimeout bounds the library query and the history
    // search, and the error says which server and which setting.
    void queryNeverAnswered_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("library query over TDS 5.0") << "sybase";
        QTest::newRow("history search over TDS 7.4") << "mssql";
    }

    void queryNeverAnswered()
    {
        QFETCH(QString, kind);
        const bool sybase = kind == QLatin1String("sybase");
        TdsServer::Options options;
        options.tds = sybase ? QStringLiteral("5.0") : QStringLiteral("7.4");
        options.rows = libraryRows();
        options.delayQuery = 3600;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), kind, server);
        QVERIFY(WriteConfigString(dir.path(), kind, QStringLiteral("QueryTimeout"), QStringLiteral("2")));

        QElapsedTimer clock;
        clock.start();
        try {
            ReminderGrid grid;
            if (sybase)
                SearchAndCombineBooks(Settings(dir.path()), grid);
            else
                SearchSendHistory(Settings(dir.path()), QDate::currentDate(), QDate::currentDate(), QString());
            QFAIL("no error");
        } catch (const DatabaseError &e) {
            for (const QString &part :
                 {QStringLiteral("[%1]").arg(kind), serverText(server), QStringLiteral("2 秒内没有答复"),
                  QStringLiteral("[%1] QueryTimeout").arg(kind)})
                QVERIFY2(e.text().contains(part), qPrintable(e.text()));
        }
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    }

    // A run whose library server never answers the query fails (exit 1) naming the server, mails no one, and the
    // next run, once the server answers, goes through.
    void runHittingALimitFailsAndMayBeRepeated()
    {
        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        TdsServer::Options options;
        options.tds = QStringLiteral("5.0");
        options.rows = libraryRows();
        options.delayQuery = 3600;
        TdsServer hung(options);
        QVERIFY2(hung.isRunning(), qPrintable(hung.error()));
        QTemporaryDir dir;
        InstallationFixture::writeLibraryInstallation(dir.path(), smtp.port());
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("sybase"), QStringLiteral("Driver"), QString()));
        pointAt(dir.path(), QStringLiteral("sybase"), hung);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("sybase"), QStringLiteral("QueryTimeout"),
                                  QStringLiteral("2")));

        const QStringList run{QStringLiteral("--config-dir"), dir.path(), QStringLiteral("run")};
        Result r = duelark(run);
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(serverText(hung)) && r.err.contains(QStringLiteral("[sybase] QueryTimeout")),
                 qPrintable(r.err));
        // No reader was mailed: only the administrator's failure notice went out.
        const QList<QJsonObject> notice = smtp.messages();
        QCOMPARE(notice.size(), 1);
        QVERIFY2(ReadableBody(notice.first()).contains(QStringLiteral("[sybase] QueryTimeout")),
                 qPrintable(ReadableBody(notice.first())));
        QVERIFY(smtp.reset());

        options.delayQuery = 0;
        TdsServer answering(options);
        QVERIFY2(answering.isRunning(), qPrintable(answering.error()));
        pointAt(dir.path(), QStringLiteral("sybase"), answering);
        r = duelark(run);
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QCOMPARE(smtp.messages().size(), 2); // 王堃, then the summary; 李四 has no address
    }
};

QTEST_MAIN(TestTdsDatabase)
#include "tst_TdsDatabase.moc"
