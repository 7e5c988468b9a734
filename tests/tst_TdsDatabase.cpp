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
#include "support/ConfigKeys.h"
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
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using MessageBox::Kind;
using namespace Qt::StringLiterals;

namespace
{

// The password every test server is started with and written into the config. Its ';' is the ODBC
// connection-string separator, so a login succeeds only if the whole value reaches the driver. The
// login checks also assert that it never shows up in error text.
const QString Password = QStringLiteral("s3cret;pw");

// Loans as the library holds them: 王堃 (GBK has 堃, GB2312 does not), a reader without an address, a title with
// its responsibility part after "／".
QJsonArray libraryRows()
{
    // Taken once so that all three loans are placed relative to the same day.
    const QDate today = QDate::currentDate();
    // Builds the server's date-time text, for example day(-20, "09:15:00") gives the date 20 days
    // ago followed by " 09:15:00".
    const auto day = [&](int offset, const char *time) {
        return today.addDays(offset).toString(QStringLiteral("yyyy-MM-dd ")) + QLatin1String(time);
    };
    // Three loans with due dates of +2, -1 and +3 days: two for 王堃 on card C001 and one for 李四,
    // whose Email is null. The per-loan grid therefore gets three rows, and the per-reader grid
    // gets two.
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
    // The first argument is left empty. The database is always "circulation" and the user comes
    // from the server's options. The password parameter lets the login checks write a wrong one.
    DatabaseFixture::writeDbSection(configDir, kind, {}, server.dataSource(), QStringLiteral("circulation"),
                                    server.options().user, password);
}

// Everything a command run left behind. exitCode stays -1 when the process did not exit normally.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the real command-line binary, taken from DUELARK_EXE when that is set and otherwise from
// the build directory. It returns its exit code and both output streams decoded as UTF-8.
Result duelark(const QStringList &args)
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark")));
    process.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // With DISPLAY removed, the command has to work without a display, just as a scheduled run
    // would.
    env.remove(QStringLiteral("DISPLAY"));
    process.setProcessEnvironment(env);
    process.start();
    // Closing stdin makes any read by the command see end of input at once instead of waiting
    // forever.
    process.closeWriteChannel();
    // Two minutes is far beyond any limit tested here. A hang aborts the whole test run rather
    // than only this slot.
    if (!process.waitForFinished(120000))
        qFatal("duelark did not finish");
    // A crash or kill reports -1, so it can never pass as exit code 0 or 1.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

QString serverText(const TdsServer &server)
{
    return QStringLiteral("127.0.0.1:%1").arg(server.port());
}

// An SQLite file for the test server to serve, made from SQL statements.
QString makeDatabase(const QString &path, const QStringList &statements)
{
    // The connection name comes from the path, so databases built at different paths never share a
    // Qt connection.
    const QString name = QStringLiteral("make-") + path;
    {
        // The inner block ends the QSqlDatabase handle's life before removeDatabase. Removing a
        // connection that is still referenced makes Qt warn and leaves it in use.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        if (!db.open())
            qFatal("cannot open %s", qPrintable(path));
        for (const QString &statement : statements) {
            QSqlQuery query(db);
            // Any statement that fails stops the run and prints the statement together with
            // SQLite's error.
            if (!query.exec(statement))
                qFatal("%s: %s", qPrintable(statement), qPrintable(query.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return path;
}

// The library's tables as SULCMIS declares them (widths in the server's bytes).
QStringList librarySchema()
{
    // These widths are what the text-length tests fill exactly. The server-error test drops the
    // third table to cause an unknown-table error.
    return {QStringLiteral("create table C_Patron (ID int, PName varchar(10), CardNo varchar(12), Email varchar(60))"),
            QStringLiteral("create table C_Loan (ID int, CtrlNo int, DateLoan datetime, DateDue datetime, "
                           "DateRetu datetime)"),
            QStringLiteral("create table B_Brief (CtrlNo int, F200 varchar(200))")};
}

QString dayText(int offset, const char *time = "10:00:00")
{
    // The same date-time text as in libraryRows, with a default time of 10:00:00.
    return QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd ")) + QLatin1String(time);
}

// One loan of reader `id`, loaned and due `loaned`/`due` days from today, returned when `returned`.
QStringList loanRows(int id, int ctrlNo, const QString &title, int loaned, int due, bool returned = false)
{
    // Gives two inserts, the loan and its title keyed by ctrlNo. A returned loan gets yesterday as
    // DateRetu, and an open one gets SQL null. For example, loanRows(1, 11, t, -20, 2) lends book
    // 11 to reader 1 twenty days ago and makes it due in two days.
    return {QStringLiteral("insert into C_Loan values (%1, %2, '%3', '%4', %5)")
                .arg(id)
                .arg(ctrlNo)
                .arg(dayText(loaned), dayText(due), returned ? u'\'' + dayText(-1) + u'\'' : QStringLiteral("null")),
            QStringLiteral("insert into B_Brief values (%1, '%2')").arg(ctrlNo).arg(title)};
}

// A TDS 5.0 server with the library's character set, cp936 unless the caller asks for another,
// serving the SQLite file `db`.
TdsServer::Options libraryServer(const QString &db, const QString &charset = QStringLiteral("cp936"))
{
    TdsServer::Options options;
    options.tds = QStringLiteral("5.0");
    options.charset = charset;
    options.password = Password;
    options.db = db;
    return options;
}

// A waiting file of the history writer naming the server's database, holding `count` records sent today.
QList<QStringList> writeWaitingFile(const QString &path, const TdsServer &server, int count)
{
    // The file starts with a "# server <dataSource>/circulation" line, followed by one
    // tab-separated record per line. The records are also returned so the caller can check them
    // against what the server stores.
    QList<QStringList> records;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(QStringLiteral("# server %1/circulation\n").arg(server.dataSource()).toUtf8());
    for (int i = 0; i < count; ++i) {
        // left(17) keeps "yyyy-MM-dd 08:00:" and the index is appended as two-digit seconds, so
        // record 3 is sent at 08:00:03. Each record therefore has its own send time, which stays
        // the same when the file is written again later.
        const QStringList record{dayText(0, "08:00:00").left(17) + QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')),
                                 QStringLiteral("读者%1 외국인𠮷").arg(i), QStringLiteral("C%1").arg(100 + i),
                                 QStringLiteral("r%1@example.org").arg(i), QStringLiteral("《书%1》").arg(i)};
        // The name mixes Chinese, Hangul and 𠮷, a character outside the BMP, so the stored text
        // also has to survive characters that GBK cannot hold.
        records.append(record);
        file.write(record.join(u'\t').toUtf8() + '\n');
    }
    return records;
}

} // namespace

// Each slot starts its own TdsServer and temporary config directory. The server stops when the
// slot returns, so no state carries over between slots.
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
        // The fields are, in order: TDS version, character set, user, password and the rows to
        // serve.
        TdsServer server({QStringLiteral("5.0"), charset, QStringLiteral("circ"), Password, libraryRows()});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("sybase"), server);

        ReminderGrid grid;
        // The window's search fills one grid row per loan and returns the loan count. The
        // per-reader search merges rows and returns a result whose loans field holds the count.
        const int loans =
            merged ? SearchAndCombineBooks(Settings(dir.path()), grid).loans : SearchBooks(Settings(dir.path()), grid);
        // Three loans either way. The per-reader grid has two rows because 王堃's two loans fold
        // into one.
        QCOMPARE(loans, 3);
        QCOMPARE(grid.dataRowCount(), merged ? 2 : 3);
        QCOMPARE(grid.cell(ReminderGrid::ColName, 1), QStringLiteral("王堃"));
        QCOMPARE(grid.cell(ReminderGrid::ColCardNo, 1), QStringLiteral("C001"));
        QCOMPARE(grid.cell(ReminderGrid::ColEmail, 1), QStringLiteral("wk@example.org"));
        // 李四 follows 王堃: in row 2 when merged, and in row 3 per loan because 王堃 takes rows 1 and
        // 2.
        const int li = merged ? 2 : 3;
        QCOMPARE(grid.cell(ReminderGrid::ColName, li), QStringLiteral("李四"));
        QCOMPARE(grid.cell(ReminderGrid::ColEmail, li), QStringLiteral("空")); // isnull(Email,"空") on the server
        // Dates arrive as dates: the loan line shows them as yyyy-MM-dd, the title cut at "／".
        const QDate today = QDate::currentDate();
        const QString first = BuildLoanLine(u"数据库系统概论", today.addDays(-20).toString(u"yyyy-MM-dd"),
                                            today.addDays(2).toString(u"yyyy-MM-dd"));
        const QString second = BuildLoanLine(u"Qt 6 编程", today.addDays(-10).toString(u"yyyy-MM-dd"),
                                             today.addDays(-1).toString(u"yyyy-MM-dd"));
        // Merged, 王堃's cell holds both loan lines one after the other, the one from 20 days ago
        // first. Per loan, it holds only that first line.
        QCOMPARE(grid.cell(ReminderGrid::ColLoans, 1), merged ? first + second : first);

        // The session is set before the library SQL, on the same connection.
        const QStringList log = server.sqlLog();
        // The library's select appears in the server's log with a leading space.
        // DotMatchesEverything lets the pattern span its line breaks.
        const qsizetype select = log.indexOf(QRegularExpression(QStringLiteral("^ select PName.*from C_Loan.*"),
                                                                QRegularExpression::DotMatchesEverythingOption));
        QVERIFY2(select > 0, qPrintable(log.join(u'\n')));
        // Searching backward from the select finds the nearest SET QUOTED_IDENTIFIER OFF. The
        // check then makes sure no ON falls between the two, because only with OFF is the
        // double-quoted "空" a string and not a column name.
        const qsizetype set = log.lastIndexOf(QStringLiteral("SET QUOTED_IDENTIFIER OFF"), select);
        QVERIFY2(set >= 0 && !log.mid(set + 1, select - set - 1).contains(QStringLiteral("SET QUOTED_IDENTIFIER ON")),
                 qPrintable(log.join(u'\n')));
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
        // Columns 4 and 5 are the loan and due dates. Reading them as QDateTime, not as text,
        // shows the driver hands them over typed.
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
        // The headless query prints one line per reader: name, card, email and loan count. The
        // null email comes back as "空" from the server's isnull.
        const Result r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("query")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QStringLiteral("王堃\tC001\twk@example.org\t2\n李四\tC002\t空\t1\n"));
    }

    // Reminders recorded and searched over TDS 7.4: by the writers of two runs, found by the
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
        // The history server starts with no rows, so each record it finds was written by this
        // test.
        TdsServer server({QStringLiteral("7.4"), charset, QStringLiteral("hist"), Password, {}});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server);

        QString longLoans;
        // Sixty loan lines go past nvarchar(4000). Storing and reading them back whole means the
        // column and the binding are not cut at 4000 characters.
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
        {
            // The next run's writer, on a connection of its own.
            HistoryWriter writer(Settings(dir.path()), QDir(dir.path()).filePath(QStringLiteral("unsaved.tsv")));
            QString error;
            const ReminderGrid::Row row{QStringLiteral("李四"),
                                        QStringLiteral("C002"),
                                        QStringLiteral("li@example.org"),
                                        BuildLoanLine(u"红楼梦", u"2026-01-01", u"2026-02-01"),
                                        {},
                                        {}};
            // StatusText turns the saved status into the word shown to the operator, "成功".
            QCOMPARE(StatusText(writer.record(row, now, &error)), QStringLiteral("成功"));
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }

        const QDate today = QDate::currentDate();
        // The keyword has spaces on both sides and still finds exactly 王堃's record.
        auto found = SearchSendHistory(Settings(dir.path()), today, today, QStringLiteral(" 王堃 "));
        QCOMPARE(found->recordCount(), 1);
        const QStringList texts = found->recordTexts(0);
        // The first field is the send time to the second, so it must equal `now` in that format.
        QCOMPARE(texts.value(0), now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
        QCOMPARE(texts.mid(1), (QStringList{QStringLiteral("王堃"), QStringLiteral("C001"),
                                            QStringLiteral("wk@example.org"), longLoans}));
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QString())->recordCount(), 2);
        // "第59本" occurs only near the end of the long loan text, past character 4000, and is still
        // found.
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QStringLiteral("第59本"))->recordCount(), 1);
        // The test expects a keyword that appears only in a stored email to match nothing.
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QStringLiteral("li@example"))->recordCount(), 0);
        // A date range that starts tomorrow finds neither record sent today.
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today.addDays(1), today.addDays(2), QString())->recordCount(),
                 0);

        const QString day = today.toString(QStringLiteral("yyyy-MM-dd"));
        // The headless history listing with the same day as start and end and 李四 as keyword must
        // print exactly one tab-separated line.
        const Result r = duelark(
            {QStringLiteral("--config-dir"), dir.path(), QStringLiteral("history"), day, day, QStringLiteral("李四")});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains(QStringLiteral("\t李四\tC002\tli@example.org\t")), qPrintable(r.out + r.err));
        QCOMPARE(r.out.count(u'\n'), 1);

        // BoxRecorder records message boxes instead of showing them, so that a failing search can
        // report their texts.
        BoxRecorder boxes;
        TFrmHistory w(dir.path());
        w.show();
        w.edKeyword->setText(QStringLiteral("王"));
        // The spy is attached before the click so that a search finishing quickly cannot emit
        // before anyone listens.
        QSignalSpy done(&w, &TFrmHistory::searchFinished);
        QTest::mouseClick(w.btnSearch, Qt::LeftButton);
        QVERIFY(done.wait(30000));
        // The signal's first argument is true on success. On failure, the recorded box texts
        // explain why.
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
        // The library kind talks TDS 5.0 and the history kind TDS 7.4. Both are served the same
        // rows and user.
        const bool sybase = kind == QLatin1String("sybase");
        TdsServer server({sybase ? QStringLiteral("5.0") : QStringLiteral("7.4"), QStringLiteral("cp936"),
                          QStringLiteral("circ"), Password, libraryRows()});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        // The wrong password also contains a ';', so the failure comes from the value and not from
        // how it is quoted.
        const QString typed = rightPassword ? Password : QStringLiteral("Wr0ng;guess");
        QTemporaryDir dir;
        pointAt(dir.path(), kind, server, typed);

        QString detail;
        QCOMPARE(TryDatabase(Settings(dir.path()), kind, &detail), rightPassword);
        if (!rightPassword) {
            // A failed login must name the section, the server address, the Chinese reason, the
            // user "circ" and the server's own "Login failed" text.
            for (const QString &part :
                 {QStringLiteral("无法登录数据库 [%1]").arg(kind), serverText(server),
                  QStringLiteral("用户名或密码错误"), QStringLiteral("circ"), QStringLiteral("Login failed")})
                QVERIFY2(detail.contains(part), qPrintable(detail));
        }
        // Neither the typed password nor the real one may appear in the detail, whether the login
        // passed or failed.
        QVERIFY2(!detail.contains(QStringLiteral("Wr0ng")) && !detail.contains(Password), qPrintable(detail));

        // The whole command: its line for this database.
        if (sybase) {
            const Result r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("check")});
            // Takes the rest of the output line after "图书馆数据库", the part that can carry the server
            // address.
            const QString line = r.out.section(QStringLiteral("图书馆数据库"), 1).section(u'\n', 0, 0);
            QVERIFY2(r.out.contains(
                         (rightPassword ? QStringLiteral("通过\t图书馆数据库") : QStringLiteral("失败\t图书馆数据库"))),
                     qPrintable(r.out));
            // Only a failed line is required to name the server.
            QVERIFY2(rightPassword || line.contains(serverText(server)), qPrintable(line));
            QVERIFY(!r.out.contains(QStringLiteral("Wr0ng")) && !r.err.contains(QStringLiteral("Wr0ng")));
        }

        // The window, with the values typed and not saved.
        QTemporaryDir empty;
        BoxRecorder boxes;
        std::unique_ptr<QDialog> w;
        ConnectionTestRunner *runner = nullptr;
        QPushButton *button = nullptr;
        // The lambda is generic because the two forms have fields with the same names but no
        // common type that declares them.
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
        // Clearing here means only boxes raised by the click are counted.
        boxes.clear();
        QSignalSpy done(runner, &ConnectionTestRunner::finished);
        button->click();
        QVERIFY(done.wait(30000));
        QCOMPARE(done.first().at(0).toBool(), rightPassword);
        // The text of the single notice box that the click produced.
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

    // The server runs the query it is sent: returned loans, loans outside the window and another reader's loans
    // stored in between stay out, and the ORDER BY brings each reader's loans together for the merge.
    void dueLoanQueryRunsTheSql()
    {
        QTemporaryDir dir;
        QStringList rows = librarySchema();
        // 王堃 holds C002 and 李四 holds C001, so 李四 comes first in the grid even though 王堃 was
        // inserted first.
        rows << QStringLiteral("insert into C_Patron values (1, '王堃', 'C002', 'wk@example.org')")
             << QStringLiteral("insert into C_Patron values (2, '李四', 'C001', null)");
        // Six loans. Books 11 (due +2), 12 (due -3) and 14 (due -1) are kept. Book 13 is returned,
        // book 15 is due in 10 days and book 16 was due 4 days ago, so all three are left out.
        // Book 12, stored between 王堃's 11 and 14, must not split 王堃's row.
        rows << loanRows(1, 11, QStringLiteral("数据库系统概论／王珊著"), -20, 2)
             << loanRows(2, 12, u"红楼梦"_s, -40, -3) << loanRows(1, 13, u"已还的书"_s, -25, 1, true)
             << loanRows(1, 14, u"Qt 6 编程"_s, -30, -1) << loanRows(2, 15, u"还早的书"_s, -5, 10)
             << loanRows(2, 16, u"逾期太久的书"_s, -41, -4);
        TdsServer server(libraryServer(makeDatabase(dir.filePath(QStringLiteral("sulcmis.db")), rows)));
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        pointAt(dir.path(), QStringLiteral("sybase"), server);

        ReminderGrid grid;
        const SearchResult found = SearchAndCombineBooks(Settings(dir.path()), grid);
        QCOMPARE(found.loans, 3);
        QCOMPARE(grid.dataRowCount(), 2);
        const QDate today = QDate::currentDate();
        const auto line = [&](const QString &title, int loaned, int due) {
            return BuildLoanLine(title, today.addDays(loaned).toString(u"yyyy-MM-dd"),
                                 today.addDays(due).toString(u"yyyy-MM-dd"));
        };
        const auto cells = [&](int row) {
            QStringList texts;
            for (int c = 0; c < 4; ++c)
                texts.append(grid.cell(c, row));
            return texts;
        };
        // 李四 has no email, so the server's "空" appears, along with the one loan due three days
        // ago.
        QCOMPARE(cells(1), (QStringList{u"李四"_s, u"C001"_s, u"空"_s, line(u"红楼梦"_s, -40, -3)}));
        // 王堃's loans are merged in loan-date order, 30 days ago before 20 days ago, and the first
        // title is cut at "／".
        QCOMPARE(cells(2), (QStringList{u"王堃"_s, u"C002"_s, u"wk@example.org"_s,
                                        line(u"Qt 6 编程"_s, -30, -1) + line(u"数据库系统概论"_s, -20, 2)}));
    }

    // Text longer in UTF-8 than its declared width: a name filling varchar(10) and a title filling varchar(200)
    // in the server's bytes arrive whole.
    void textReadWhole_data()
    {
        QTest::addColumn<QString>("charset");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("title");
        // cp936 uses 2 bytes per character: the 5-character name is 10 bytes and 100 × 书 is 200
        // bytes, each exactly filling its column. In UTF-8 they would be 15 and 300 bytes.
        QTest::newRow("cp936") << "cp936" << u"欧阳修文五"_s << QString(100, QChar(0x4E66));
        // In UTF-8 the same character takes 3 bytes: a 3-character name is 9 bytes and 66 × 书 is
        // 198 bytes, each the most that fits its column.
        QTest::newRow("utf8") << "utf8" << u"欧阳修"_s << QString(66, QChar(0x4E66));
    }

    void textReadWhole()
    {
        QFETCH(QString, charset);
        QFETCH(QString, name);
        QFETCH(QString, title);
        QTemporaryDir dir;
        QStringList rows = librarySchema();
        rows << QStringLiteral("insert into C_Patron values (1, '%1', 'C001', 'a@example.org')").arg(name)
             << loanRows(1, 1, title, -10, 1);
        TdsServer server(libraryServer(makeDatabase(dir.filePath(QStringLiteral("sulcmis.db")), rows), charset));
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        pointAt(dir.path(), QStringLiteral("sybase"), server);

        ReminderGrid grid;
        QCOMPARE(SearchAndCombineBooks(Settings(dir.path()), grid).loans, 1);
        QCOMPARE(grid.cell(ReminderGrid::ColName, 1), name);
        QVERIFY2(grid.cell(ReminderGrid::ColLoans, 1).contains(u'《' + title + u'》'),
                 qPrintable(grid.cell(ReminderGrid::ColLoans, 1)));
        const Result r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("query")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, name + QStringLiteral("\tC001\ta@example.org\t1\n"));
        // Any stderr must not carry a message from qGetStringData about the text it read.
        QVERIFY2(r.err.isEmpty() || !r.err.contains(QStringLiteral("qGetStringData")), qPrintable(r.err));
    }

    // A character set this program does not decode itself (one without 中): the driver converts, whole.
    void textOfOtherCharsetsReadWhole()
    {
        QTemporaryDir dir;
        QStringList rows = librarySchema();
        // In iso_1, 200 × é is 200 bytes and fills varchar(200). In UTF-8 it is 400 bytes.
        rows << QStringLiteral("insert into C_Patron values (1, 'Zoë Müllé', 'C001', 'a@example.org')")
             << loanRows(1, 1, QString(200, QChar(0xE9)), -10, 1);
        TdsServer server(
            libraryServer(makeDatabase(dir.filePath(QStringLiteral("sulcmis.db")), rows), QStringLiteral("iso_1")));
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        pointAt(dir.path(), QStringLiteral("sybase"), server);
        const auto cursor = OpenQuery(Settings(dir.path()).library(),
                                      QStringLiteral("select PName, F200 from C_Patron a, C_Loan b, B_Brief c "
                                                     "where a.ID = b.ID and b.CtrlNo = c.CtrlNo"));
        QVERIFY(cursor->next());
        QCOMPARE(cursor->value(0).toString(), u"Zoë Müllé"_s);
        QCOMPARE(cursor->value(1).toString(), QString(200, QChar(0xE9)));
        // No character of the row was replaced as undecodable.
        QCOMPARE(cursor->undecodableInRow(), 0);
    }

    // A GBK user-defined pair in a name: the rest of the name stays, the pair reads as U+FFFD, and the run says so
    // once, with the count and the first card number, on stderr and in the summary mail.
    void undecodableBytes()
    {
        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        QTemporaryDir dir;
        QStringList rows = librarySchema();
        // The name is inserted as raw bytes through SQLite's X'' literal, so it reaches the server
        // exactly as given.
        rows << QStringLiteral("insert into C_Patron values (1, X'CDF5AAA1C3F7', 'C009', 'w@example.org')")
             << QStringLiteral("insert into C_Patron values (2, '李四', 'C010', 'l@example.org')")
             << loanRows(1, 1, u"红楼梦"_s, -10, 1) << loanRows(2, 2, u"水浒传"_s, -10, 1);
        TdsServer server(libraryServer(makeDatabase(dir.filePath(QStringLiteral("sulcmis.db")), rows)));
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        // The installation fixture sends its mail to the SMTP test server's port.
        InstallationFixture::writeLibraryInstallation(dir.path(), smtp.port());
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("sybase"), QStringLiteral("Driver"), QString()));
        pointAt(dir.path(), QStringLiteral("sybase"), server);

        Result r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("query")});
        QCOMPARE(r.exitCode, 0);
        // Only the one pair in the first name is replaced. 李四's row and the rest of the first name
        // come through unchanged.
        QCOMPARE(r.out, QStringLiteral("王\uFFFD明\tC009\tw@example.org\t1\n李四\tC010\tl@example.org\t1\n"));
        const QString warning = QStringLiteral("1 条借阅的文字含有图书馆数据库字符集中没有定义的字节");
        // The warning is printed once for the run and names the first affected card, C009.
        QVERIFY2(r.err.count(warning) == 1 && r.err.contains(QStringLiteral("C009")), qPrintable(r.err));

        r = duelark({QStringLiteral("--config-dir"), dir.path(), QStringLiteral("run")});
        QVERIFY2(r.exitCode == 0, qPrintable(r.out + r.err));
        QVERIFY2(r.err.count(warning) == 1, qPrintable(r.err));
        const QList<QJsonObject> mails = smtp.messages();
        // One mail for each of the two readers plus the summary. The summary is the last one and
        // repeats the warning.
        QCOMPARE(mails.size(), 3);
        QVERIFY2(ReadableBody(mails.last()).contains(warning), qPrintable(ReadableBody(mails.last())));
    }

    // The history in any collation: stored and searched back exactly, characters beyond GBK and the BMP included;
    // check's probe passes and leaves no record behind.
    void historyInEveryCollation_data()
    {
        QTest::addColumn<QString>("collation");
        QTest::newRow("Chinese_PRC_CI_AS") << "Chinese_PRC_CI_AS";
        QTest::newRow("SQL_Latin1_General_CP1_CI_AS") << "SQL_Latin1_General_CP1_CI_AS";
        QTest::newRow("Latin1_General_100_CI_AS_SC_UTF8") << "Latin1_General_100_CI_AS_SC_UTF8";
    }

    void historyInEveryCollation()
    {
        QFETCH(QString, collation);
        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        options.collation = collation;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server);

        // Hangul and 𠮷, which is outside the BMP, are beyond GBK. A Latin1 or GBK collation keeps
        // them only if the text is stored as Unicode.
        const QString name = QStringLiteral("王外国人 외국인𠮷");
        const QString loans = BuildLoanLine(u"红楼梦 Ærø", u"2026-01-01", u"2026-02-01");
        const QDateTime now = QDateTime::currentDateTime();
        {
            HistoryWriter writer(Settings(dir.path()), QDir(dir.path()).filePath(QStringLiteral("unsaved.tsv")));
            QString error;
            const ReminderGrid::Row row{name, QStringLiteral("C001"), QStringLiteral("wk@example.org"), loans, {}, {}};
            QCOMPARE(writer.record(row, now, &error), SaveStatus::Saved);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        const QDate today = QDate::currentDate();
        // The keywords match a character outside the BMP, a title inside the loan text, and the
        // Chinese start of the name.
        for (const QString &keyword :
             {QStringLiteral("외국인𠮷"), QStringLiteral("红楼梦"), QStringLiteral("王外国人")}) {
            auto found = SearchSendHistory(Settings(dir.path()), today, today, keyword);
            QCOMPARE(found->recordCount(), 1);
            QCOMPARE(found->recordTexts(0).mid(1),
                     (QStringList{name, QStringLiteral("C001"), QStringLiteral("wk@example.org"), loans}));
        }
        QString detail;
        QVERIFY2(ProbeSendHistory(Settings(dir.path()), &detail), qPrintable(detail));
        // The probe ran after the write, and the count is still one, so it left no record behind.
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QString())->recordCount(), 1);
    }

    // check's probe of the history table: a table that cannot hold a reader's name as sent, or no table at all,
    // fails it (a connection alone passed before); a good one passes; none leaves a record behind.
    void checkProbesTheHistoryTable_data()
    {
        QTest::addColumn<QString>("table");
        QTest::addColumn<QString>("problem");
        QTest::newRow("nvarchar") << "create table tb_SendHistory (ID integer primary key, SendDate datetime, "
                                     "PName nvarchar(200), CardNo nvarchar(100), Email nvarchar(1000), "
                                     "F200 \"nvarchar(max)\")"
                                  << "";
        // Latin1 varchar columns cannot hold a Chinese name. The probe must fail, with a message
        // asking for nvarchar.
        QTest::newRow("varchar in Latin1") << "create table tb_SendHistory (ID integer primary key, SendDate datetime, "
                                              "PName varchar(200), CardNo varchar(100), Email varchar(1000), "
                                              "F200 text)"
                                           << "各列应为 nvarchar";
        // Only an unrelated table exists, so the probe fails with the server's own "Invalid object
        // name" error.
        QTest::newRow("no table") << "create table other (ID int)"
                                  << "Invalid object name 'tb_SendHistory'";
    }

    void checkProbesTheHistoryTable()
    {
        QFETCH(QString, table);
        QFETCH(QString, problem);
        QTemporaryDir dir;
        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        options.collation = QStringLiteral("SQL_Latin1_General_CP1_CI_AS");
        options.db = makeDatabase(dir.filePath(QStringLiteral("circulation.db")), {table});
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        pointAt(dir.path(), QStringLiteral("mssql"), server);
        QString detail;
        // The login succeeds for all three tables, so any failure below comes from the probe
        // alone.
        QVERIFY2(TryDatabase(Settings(dir.path()), QStringLiteral("mssql"), &detail), qPrintable(detail));
        QCOMPARE(ProbeSendHistory(Settings(dir.path()), &detail), problem.isEmpty());
        QVERIFY2(problem.isEmpty() || detail.contains(problem), qPrintable(detail));
        // Skipped for the missing table, since a search there has no table to read.
        if (problem != u"Invalid object name 'tb_SendHistory'"_s) {
            const QDate today = QDate::currentDate();
            QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QString())->recordCount(), 0);
        }
    }

    // Waiting records moved into a SQL Server history: all stored and the file gone; moved in again, none doubled.
    void waitingRecordsMovedIntoServer()
    {
        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server);
        const QString unsaved = QDir(dir.path()).filePath(QStringLiteral("unsaved-history.tsv"));
        const QList<QStringList> records = writeWaitingFile(unsaved, server, 15);
        {
            HistoryWriter writer(Settings(dir.path()), unsaved);
            const WaitingRecords report = writer.waitingRecords();
            // All 15 records moved in, none were already stored and none are still waiting.
            QVERIFY2(report.movedIn == 15 && report.alreadyStored == 0 && report.waiting == 0,
                     qPrintable(report.text()));
        }
        QVERIFY(!QFile::exists(unsaved));
        const QDate today = QDate::currentDate();
        auto found = SearchSendHistory(Settings(dir.path()), today, today, QString());
        QCOMPARE(found->recordCount(), 15);
        QStringList stored;
        // Each stored record, joined with tabs, starts with its send time, so it must equal a line
        // of the file exactly.
        for (int i = 0; i < 15; ++i)
            stored.append(found->recordTexts(i).join(u'\t'));
        for (const QStringList &record : records)
            QVERIFY2(stored.contains(record.join(u'\t')), qPrintable(record.join(u'\t')));

        // The same 15 records with the same send times are written again. They are all recognised
        // as already stored, and the count stays 15.
        writeWaitingFile(unsaved, server, 15);
        {
            HistoryWriter writer(Settings(dir.path()), unsaved);
            const WaitingRecords report = writer.waitingRecords();
            QVERIFY2(report.movedIn == 0 && report.alreadyStored == 15 && report.waiting == 0,
                     qPrintable(report.text()));
        }
        QCOMPARE(SearchSendHistory(Settings(dir.path()), today, today, QString())->recordCount(), 15);
    }

    // The servers' own errors reach the operator: an unknown table, and a database that does not exist, which is
    // not a wrong password.
    void serverErrors()
    {
        QTemporaryDir dir;
        // Only C_Patron and C_Loan exist, so the library query fails on B_Brief with the server's
        // own message.
        QStringList rows = librarySchema().mid(0, 2);
        TdsServer library(libraryServer(makeDatabase(dir.filePath(QStringLiteral("sulcmis.db")), rows)));
        QVERIFY2(library.isRunning(), qPrintable(library.error()));
        pointAt(dir.path(), QStringLiteral("sybase"), library);
        try {
            ReminderGrid grid;
            SearchAndCombineBooks(Settings(dir.path()), grid);
            // Reached only if the search returned instead of throwing.
            QFAIL("no error");
        } catch (const DatabaseError &e) {
            QVERIFY2(e.text().contains(QStringLiteral("B_Brief not found")), qPrintable(e.text()));
        }

        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        TdsServer history(options);
        QVERIFY2(history.isRunning(), qPrintable(history.error()));
        // The history section names a database that the server does not have, while the login
        // itself is right.
        DatabaseFixture::writeDbSection(dir.path(), QStringLiteral("mssql"), {}, history.dataSource(),
                                        QStringLiteral("nosuch"), QStringLiteral("hist"), Password);
        QString detail;
        QVERIFY(!TryDatabase(Settings(dir.path()), QStringLiteral("mssql"), &detail));
        for (const QString &part : {QStringLiteral("数据库“nosuch”不存在"), QStringLiteral("[mssql] Database"),
                                    QStringLiteral("Cannot open database")})
            QVERIFY2(detail.contains(part), qPrintable(detail));
        // A missing database must not be reported as a wrong user name or password.
        QVERIFY2(!detail.contains(QStringLiteral("用户名或密码错误")), qPrintable(detail));
    }

    // The library's Database setting is kept but not used in its connection: the window and config keys say so.
    void sybaseDatabaseMarkedUnused()
    {
        // Run without --config-dir, since the key list does not depend on a config.
        const Result r = duelark({QStringLiteral("config"), QStringLiteral("keys")});
        QCOMPARE(r.exitCode, 0);
        // Exactly one listed key, the sybase section's Database.
        const QStringList lines =
            r.out.split(u'\n').filter(QRegularExpression(QStringLiteral("^sybase\\s+Database\\b")));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("不用于连接")), qPrintable(lines.first()));
        QTemporaryDir dir;
        TFrmSULServer w(dir.path());
        QVERIFY(w.edDatabase->placeholderText().contains(QStringLiteral("不用于连接")));
        QVERIFY(w.edDatabase->toolTip().contains(QStringLiteral("默认数据库")));
    }

    // QueryTimeout is the limit, also when the server answers nothing, not even the driver's cancel; a history
    // insert that runs into it names the setting.
    void queryTimeoutIsTheLimit()
    {
        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        // The server never answers a query, not even the driver's cancel.
        options.hangQuery = true;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("QueryTimeout"), u"6"_s));
        QElapsedTimer clock;
        clock.start();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, SearchSendHistory(Settings(dir.path()), QDate::currentDate(),
                                                                  QDate::currentDate(), QString()));
        // The driver alone gives up after twice the limit (12 s).
        QVERIFY2(clock.elapsed() < 10500, qPrintable(QString::number(clock.elapsed())));

        // A 2 s limit for the insert. The failure message must name the setting instead of
        // repeating the driver's "Timeout expired".
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("QueryTimeout"), u"2"_s));
        HistoryWriter writer(Settings(dir.path()), QDir(dir.path()).filePath(QStringLiteral("unsaved.tsv")));
        QString error;
        const ReminderGrid::Row row{u"李四"_s, u"C002"_s, u"l@example.org"_s, u"x"_s, {}, {}};
        QCOMPARE(writer.record(row, QDateTime::currentDateTime(), &error), SaveStatus::Failed);
        QVERIFY2(error.contains(QStringLiteral("[mssql] QueryTimeout")) && !error.contains(u"Timeout expired"_s),
                 qPrintable(error));
    }

    // A cancel is acknowledged as soon as it arrives: a statement past its limit ends at the limit.
    void cancelAcknowledgedAtOnce()
    {
        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        // Each query waits an hour, but this server does answer a cancel.
        options.delayQuery = 3600;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("QueryTimeout"), u"3"_s));
        QElapsedTimer clock;
        clock.start();
        QVERIFY_THROWS_EXCEPTION(DatabaseError, SearchSendHistory(Settings(dir.path()), QDate::currentDate(),
                                                                  QDate::currentDate(), QString()));
        // The limit is 3 s, so the 5 s bound leaves only time for the cancel's reply.
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    }

    // Every printable password logs in; a value FreeTDS cannot read is refused by config set, naming it.
    void passwordsWithBraces_data()
    {
        QTest::addColumn<QString>("tds");
        QTest::addColumn<QString>("password");
        // Six passwords over both TDS versions, twelve rows in all, mixing braces and semicolons.
        for (const char *tds : {"5.0", "7.4"}) {
            for (const char *password : {"p}w", "p{w", "{pw}", "a;b}c", "p;w", "}x;"})
                QTest::addRow("%s %s", tds, password) << tds << password;
        }
    }

    void passwordsWithBraces()
    {
        QFETCH(QString, tds);
        QFETCH(QString, password);
        TdsServer::Options options;
        options.tds = tds;
        options.password = password;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        const QString kind = tds == u"5.0"_s ? u"sybase"_s : u"mssql"_s;
        pointAt(dir.path(), kind, server, password);
        QString detail;
        QVERIFY2(TryDatabase(Settings(dir.path()), kind, &detail), qPrintable(detail));
        // Config set accepts every password that logged in above.
        QVERIFY(ConfigValueProblem(*FindConfigKey(kind, u"Password"_s), password).isEmpty());
        // A '}' directly followed by ';' is refused, and the message names that pair.
        QVERIFY(ConfigValueProblem(*FindConfigKey(kind, u"Password"_s), u"p};w"_s).contains(u"“}”紧跟“;”"_s));
    }

    // Another TDS client (python3-tds, not FreeTDS) gets the same rows and errors from the server as the program.
    void sameRepliesThroughAnotherClient()
    {
        TdsServer::Options options;
        options.user = QStringLiteral("hist");
        options.password = QStringLiteral("pw");
        options.rows = libraryRows();
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), QStringLiteral("mssql"), server, QStringLiteral("pw"));
        // Two queries with rows, an unknown table, a syntax error and a constant select. Each
        // client's result is either its rows or its error.
        const QStringList statements{QStringLiteral("select PName, CardNo, Email from C_Patron order by CardNo"),
                                     QStringLiteral("select top 1 F200 from B_Brief order by CtrlNo desc"),
                                     QStringLiteral("select * from nosuchtable"), QStringLiteral("select from where"),
                                     QStringLiteral("select 1")};
        QStringList ours;
        for (const QString &sql : statements) {
            try {
                const auto cursor = OpenQuery(Settings(dir.path()).history(), sql);
                QStringList rows;
                while (cursor->next()) {
                    QStringList fields;
                    for (int i = 0; i < cursor->fieldCount(); ++i)
                        fields.append(QueryTableModel::valueText(cursor->value(i)));
                    rows.append(fields.join(u'|'));
                }
                ours.append(rows.join(u';'));
            } catch (const DatabaseError &e) {
                // Keeps only the server's message, the part between "[SQL Server]" and " QODBC",
                // which is what pytds prints as the error.
                ours.append(u"error "_s +
                            e.text().section(QStringLiteral("[SQL Server]"), 1).section(u" QODBC"_s, 0, 0));
            }
        }
        // The script reads the statements as a JSON array from argv and prints one JSON array of
        // results. Rows are ';'-joined and fields '|'-joined, as on this side.
        const QString script =
            QStringLiteral(
                "import json, sys, pytds\n"
                "c = pytds.connect(server='127.0.0.1', port=%1, user='hist', password='pw', database='circulation',\n"
                "                  autocommit=True, login_timeout=10)\n"
                "out = []\n"
                "for sql in json.loads(sys.argv[1]):\n"
                "    cur = c.cursor()\n"
                "    try:\n"
                "        cur.execute(sql)\n"
                "        out.append(';'.join('|'.join('' if v is None else str(v) for v in r) for r in "
                "cur.fetchall()))\n"
                "    except pytds.Error as e:\n"
                "        out.append('error ' + str(e))\n"
                "print(json.dumps(out, ensure_ascii=False))\n")
                .arg(server.port());
        QProcess python;
        python.start(QStringLiteral(DUELARK_PYTHON),
                     {QStringLiteral("-c"), script,
                      QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(statements)).toJson())});
        QVERIFY(python.waitForFinished(30000));
        const QByteArray output = python.readAllStandardOutput();
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
        QStringList theirs;
        for (const QJsonValue &v : QJsonDocument::fromJson(output).array())
            theirs.append(v.toString());
        // Equal lists mean both clients got the same rows and the same server error texts.
        QCOMPARE(ours, theirs);
        QVERIFY(theirs.at(0).contains(QStringLiteral("王堃|C001|wk@example.org")));
        QVERIFY(theirs.at(2).startsWith(QStringLiteral("error Invalid object name 'nosuchtable'")));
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
        // The connection is accepted but the login is not answered for an hour.
        options.delayLogin = 3600;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        pointAt(dir.path(), kind, server);
        const ConnectionSettings settings = Settings(dir.path()).database(kind);

        QElapsedTimer clock;
        clock.start();
        QString error;
        // The limit passed is 2 s, so the 10 s bound shows the call gives up on its own limit.
        QVERIFY(!TestDatabaseConnection(settings, &error, 2));
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        // What happened: the port answered, the login did not finish within the limit (as `check` says it).
        for (const QString &part : {QStringLiteral("[%1]").arg(kind), serverText(server), QStringLiteral("2 秒"),
                                    QStringLiteral("超时"), QStringLiteral("端口有应答")})
            QVERIFY2(error.contains(part), qPrintable(error));
        QVERIFY(!error.contains(Password));

        // The windows' 测试连接 leads with the same, not with a port it could not reach.
        const QString typed = ConnectionTestText(TestTypedConnection(settings, 2), {});
        // The leading sentence, up to the first fullwidth "（".
        const QString sentence = typed.section(QStringLiteral("（"), 0, 0);
        // It must say the port answered but the login did not finish in 2 s, and must not claim
        // the server could not be reached.
        QVERIFY2(sentence.contains(QStringLiteral("的 %1 端口有应答，但登录没有在 2 秒内完成").arg(server.port())) &&
                     !typed.contains(QStringLiteral("连不上")),
                 qPrintable(typed));

        // Again, on the same server: nothing was left behind that keeps the next attempt from being bounded.
        clock.restart();
        // A new session to the same hung server has to fail within the same bound.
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
        // A 2 s limit, well below the hour the server waits.
        QVERIFY(WriteConfigString(dir.path(), kind, QStringLiteral("QueryTimeout"), QStringLiteral("2")));

        QElapsedTimer clock;
        clock.start();
        try {
            ReminderGrid grid;
            // The library kind runs the reader query and the history kind the history search.
            // Either must throw.
            if (sybase)
                SearchAndCombineBooks(Settings(dir.path()), grid);
            else
                SearchSendHistory(Settings(dir.path()), QDate::currentDate(), QDate::currentDate(), QString());
            QFAIL("no error");
        } catch (const DatabaseError &e) {
            // The error names the section, the server, the 2 s with no answer, and the setting to
            // change.
            for (const QString &part :
                 {QStringLiteral("[%1]").arg(kind), serverText(server), QStringLiteral("2 秒内没有答复"),
                  QStringLiteral("[%1] QueryTimeout").arg(kind)})
                QVERIFY2(e.text().contains(part), qPrintable(e.text()));
        }
        // The 20 s bound leaves room for the 2 s limit plus the cancel's round trip.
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
        // The sybase Driver setting is set to empty before the section is pointed at the server.
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("sybase"), QStringLiteral("Driver"), QString()));
        pointAt(dir.path(), QStringLiteral("sybase"), hung);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("sybase"), QStringLiteral("QueryTimeout"),
                                  QStringLiteral("2")));

        const QStringList run{QStringLiteral("--config-dir"), dir.path(), QStringLiteral("run")};
        Result r = duelark(run);
        // Exit code 1 marks a failed run, and stderr names the server and the setting.
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains(serverText(hung)) && r.err.contains(QStringLiteral("[sybase] QueryTimeout")),
                 qPrintable(r.err));
        // No reader was mailed: only the administrator's failure notice went out.
        const QList<QJsonObject> notice = smtp.messages();
        QCOMPARE(notice.size(), 1);
        QVERIFY2(ReadableBody(notice.first()).contains(QStringLiteral("[sybase] QueryTimeout")),
                 qPrintable(ReadableBody(notice.first())));
        // Clears the captured mail so that the second run's count starts from zero.
        QVERIFY(smtp.reset());

        // The same options without the delay. The library section is pointed at this new server.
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
