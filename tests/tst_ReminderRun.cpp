/*
 * End-to-end tests of a reminder run. Send takes Settings read from a temporary installation
 * directory, a ReminderGrid of readers, the history switch, a caption and the record total as
 * text. It mails each reader through a local SmtpServer fixture, then sends the administrator a
 * summary. The tests check the RunResult counters and outcome, the status columns written into the
 * grid, the RowReport passed to the hooks after each row, the mails the server captured as JSON
 * objects, the SQLite history table and, when a DayLedger is attached, what it notes on disk. The
 * shared Readers table mixes mailable and unmailable addresses, so each run has a known split.
 */
#include "app/DayLedger.h"
#include "app/ReminderGrid.h"
#include "app/ReminderList.h"
#include "app/ReminderRun.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/SmtpFixture.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

const QString Admin = QStringLiteral("admin@library.example.org");
const QString Sender = QStringLiteral("lib@library.example.org");
const QString User = QStringLiteral("circulation");
const QString Password = QStringLiteral("Pa55-w0rd!");
// Subject is compared with each reader mail's Subject header. Tail is the configured content and
// returns in a grey span. Head is the fixed text after the reader's highlighted name.
const QString Subject = QStringLiteral("xxx大学图书馆图书催还通知");
const QString Tail = QStringLiteral("<b>温馨提示</b>：本邮件由系统自动生成，请勿回复。");
const QString Head =
    QStringLiteral("&nbsp;读者，您借阅的图书即将或已经到期，请及时办理还书或者续借手续。所借图书信息如下：<br/>");
// Caption opens the summary body, followed by "<br/>\r\n".
const QString Caption = QStringLiteral("上次手动发送结果(时间: 2015-03-01 09:30:00)");
// Every filled row gets these loans, and they return unchanged both in the reader's mail and in
// the F200 column of the history record.
const QString Loans =
    QStringLiteral("《数据结构》<span style=\"color:red;font-weight:bold;\">2015-02-01</span>；<br />\r\n");
// A save status left by a previous run. Where it survives, the run did not write that cell.
const QString Earlier = QStringLiteral("上次");

struct Reader {
    QString name, cardNo, email;
};

// Good, "空", empty and malformed addresses, a name and card that need escaping, and two more good ones; two names
// hold a character GB2312 lacks.
const QList<Reader> Readers = {
    {QStringLiteral("王堃"), QStringLiteral("C001"), QStringLiteral("wang@example.org")},
    {QStringLiteral("陈喆"), QStringLiteral("C002"), QStringLiteral("空")},
    {QStringLiteral("张三"), QStringLiteral("C003"), QString()},
    {QStringLiteral("赵六"), QStringLiteral("C004"), QStringLiteral("zhao.example.org")},
    {QStringLiteral("钱<七>&"), QStringLiteral("C&005"), QStringLiteral("qian@example.org")},
    {QStringLiteral("孙八"), QStringLiteral("C006"), QStringLiteral("sun@example.org")},
};

// Creates six data rows with four visible columns, one per Reader. Every row gets the same loans
// and the save status Earlier, so a test can see which save cells a run rewrites.
void FillGrid(ReminderGrid &grid)
{
    grid.setDataRowCount(int(Readers.size()));
    grid.setVisibleColumns(4);
    for (int r = 1; r <= Readers.size(); ++r) {
        grid.setCell(ReminderGrid::ColName, r, Readers[r - 1].name);
        grid.setCell(ReminderGrid::ColCardNo, r, Readers[r - 1].cardNo);
        grid.setCell(ReminderGrid::ColEmail, r, Readers[r - 1].email);
        grid.setCell(ReminderGrid::ColLoans, r, Loans);
        grid.setCell(ReminderGrid::ColSaveStatus, r, Earlier); // a previous run's status
    }
}

// Copies every cell, from header row 0 to the last data row and across all ColumnCount columns.
// Two copies compare equal only if neither the headings nor the data were touched.
QList<ReminderGrid::Row> Rows(const ReminderGrid &grid)
{
    QList<ReminderGrid::Row> rows;
    for (int r = 0; r <= grid.dataRowCount(); ++r) {
        ReminderGrid::Row row;
        for (int c = 0; c < ReminderGrid::ColumnCount; ++c)
            row[c] = grid.cell(c, r);
        rows.append(row);
    }
    return rows;
}

QString Span(const QString &style, const QString &content)
{
    return QStringLiteral("<span style=\"%1\">%2</span>").arg(style, content);
}

// Gives the red bold markup the run uses for reader names and every summary count. For example,
// Highlight("6") is the expected total-records figure.
QString Highlight(const QString &content)
{
    return Span(QStringLiteral("color:red;font-weight:bold;"), content);
}

// A configuration directory as the dialogs leave it, pointing at the given SMTP port and a SQLite history file.
InstallationFixture::Spec RunSpec(int smtpPort)
{
    // The sender is given as "name <address>", yet wholeRun expects the envelope sender to be the
    // bare address. Timeouts are short (2 s to connect, 10 s per exchange), so tests against
    // silent or closed servers end quickly.
    InstallationFixture::Spec spec;
    spec.smtpPort = smtpPort;
    spec.loans.reset(); // the run is handed its grid
    spec.sender = QStringLiteral("图书馆 <%1>").arg(Sender);
    spec.admin = Admin;
    spec.user = User;
    spec.password = Password;
    spec.security.clear();
    spec.connectTimeout = 2;
    spec.timeout = 10;
    spec.subject = Subject;
    spec.content = Tail;
    return spec;
}

class Installation : public InstallationFixture::Installation
{
public:
    explicit Installation(int smtpPort) : InstallationFixture::Installation(RunSpec(smtpPort)) {}

    // write hands the plain value to the fixture's write. writePlain stores the value exactly as
    // given and is used here for ConnectTimeout, Timeout, DataTimeout and Port. Both take UTF-16
    // literals for section and key.
    void write(const char16_t *section, const char16_t *key, const QString &plain)
    {
        InstallationFixture::Installation::write(QString::fromUtf16(section), QString::fromUtf16(key), plain);
    }
    void writePlain(const char16_t *section, const char16_t *key, const QString &value)
    {
        InstallationFixture::Installation::writePlain(QString::fromUtf16(section), QString::fromUtf16(key), value);
    }

    // PName, CardNo, Email, F200 of every stored record.
    QList<QStringList> history() const
    {
        // Reads through a connection of its own, named "check". "order by 1" sorts on PName, so
        // among wholeRun's three mailed readers 孙八 comes first. The inner block destroys the
        // database handle and the query before removeDatabase, which Qt needs to drop the
        // connection. A file that cannot be opened gives an empty list.
        QList<QStringList> records;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("check"));
            db.setDatabaseName(historyFile());
            if (db.open()) {
                QSqlQuery query(QStringLiteral("select PName, CardNo, Email, F200 from tb_SendHistory order by 1"), db);
                while (query.next())
                    records.append({query.value(0).toString(), query.value(1).toString(), query.value(2).toString(),
                                    query.value(3).toString()});
            }
        }
        QSqlDatabase::removeDatabase(QStringLiteral("check"));
        return records;
    }
};

// Finds a header by name in the captured mail's "headers" object, through HeaderValue.
QString HeaderOf(const QJsonObject &mail, const QString &name)
{
    return HeaderValue(mail.value(u"headers").toObject(), name);
}

// Server arguments that require AUTH LOGIN with User and Password; tests append their own options
// after these.
QStringList SmtpLogin()
{
    return {QStringLiteral("--auth"),     QStringLiteral("login"),
            QStringLiteral("--user"),     User,
            QStringLiteral("--password"), Password};
}

} // namespace

// Slot names read as situation_expectedResult, and each `_data` slot feeds the test slot of the
// same name.
class tst_ReminderRun : public QObject
{
    Q_OBJECT

private slots:
    void wholeRun_data();
    void wholeRun();
    void historyFailsMidRun_runEndsAndIsNotRepeated();
    void settingsChangedDuringARun_runKeepsItsOwn();
    void serverThatNeverGreets_runStopsTryingAfterThreeReaders();
    void refusingServer_runStopsAfterThreeReaders_data();
    void refusingServer_runStopsAfterThreeReaders();
    void emptyGrid_summaryOfZeros();
    void bidiInNames_isolatedInTheSummary();
    void serverUnreachable_everyRowFails();
    void badSettings_stopBeforeSending_data();
    void badSettings_stopBeforeSending();
    void summarySubject_carriesTheDate();
    void testAddresses_data();
    void testAddresses();
    void testAddresses_badSettingsChangeNothing();
    void dayLedger_data();
    void dayLedger();
    void dayLedger_eachMailIsNotedBeforeTheNext();
    void stoppedRun_mailsTheSummaryWithReadersLeft();
    void finalReply_data();
    void finalReply();
    void deferredReader_triedAgainAtTheEnd();
    void wrongPassword_oneLoginThenStop();
    void partlyRefusedReader_namedInTheSummary();
    void unansweredFinalDot_data();
    void unansweredFinalDot();
    void interruptedMail_isNotMailedAgain();
};

void tst_ReminderRun::wholeRun_data()
{
    // With history on, the three mailed rows get 成功 and the failed rows get 不保存. With history off,
    // failed rows still get 不保存, while mailed rows keep Earlier because no record was stored for
    // them.
    QTest::addColumn<bool>("isSaveHistory");
    QTest::addColumn<QStringList>("saveStatus");
    QTest::addColumn<int>("saved");
    const QString ok = QStringLiteral("成功"), no = QStringLiteral("不保存");
    QTest::newRow("history on, SQLite") << true << QStringList{ok, no, no, no, ok, ok} << 3;
    QTest::newRow("history off") << false << QStringList{Earlier, no, no, no, Earlier, Earlier} << 0;
}

void tst_ReminderRun::wholeRun()
{
    QFETCH(bool, isSaveHistory);
    QFETCH(QStringList, saveStatus);
    QFETCH(int, saved);

    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    FillGrid(grid);

    // onStarted must fire exactly once, and each RowReport is kept to check the live counters. The
    // "6" passed to Send is the record total that the summary prints.
    int started = 0;
    QList<RowReport> reports;
    SendHooks hooks;
    hooks.onStarted = [&] { ++started; };
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    const RunResult result =
        Send(Settings(installation.dir()), grid, isSaveHistory, Caption, QStringLiteral("6"), hooks);

    // Rows 1, 5 and 6 have usable addresses. 陈喆's 空, 张三's empty address and 赵六's address without
    // an @ fail. The run widens the grid to six columns and writes both status headings into row
    // 0.
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QVERIFY2(result.summarySent, qPrintable(result.summaryReason));
    QCOMPARE(result.sent, 3);
    QCOMPARE(result.failed, 3);
    QCOMPARE(result.saved, saved);
    QCOMPARE(started, 1);
    QCOMPARE(grid.visibleColumns(), 6);
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 0), QStringLiteral("发送状态"));
    QCOMPARE(grid.cell(ReminderGrid::ColSaveStatus, 0), QStringLiteral("保存状态"));
    const QString ok = QStringLiteral("成功"), bad = QStringLiteral("电子邮箱错误");
    const QStringList sendStatus = {ok, bad, bad, bad, ok, ok};
    for (int r = 1; r <= Readers.size(); ++r) {
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, r), sendStatus[r - 1]);
        QCOMPARE(grid.cell(ReminderGrid::ColSaveStatus, r), saveStatus[r - 1]);
    }

    // Live reports: one per row, in order, with the counters as they stood after it.
    QCOMPARE(reports.size(), Readers.size());
    // Row 1 succeeds, rows 2 to 4 fail, and rows 5 and 6 succeed, so the sent count after each row
    // is {1,1,1,1,2,3}. In every report, sent plus failed equals the number of rows done so far.
    const int sentAfter[] = {1, 1, 1, 1, 2, 3};
    for (int i = 0; i < reports.size(); ++i) {
        QCOMPARE(reports[i].row, i + 1);
        QCOMPARE(StatusText(reports[i].send), sendStatus[i]);
        QCOMPARE(reports[i].sent, sentAfter[i]);
        QCOMPARE(reports[i].sent + reports[i].failed, i + 1);
        // A reason is present exactly when the row failed.
        QCOMPARE(reports[i].reason.isEmpty(), sendStatus[i] == ok);
    }
    // Row 2's 空 is refused with a reason that names the recipient.
    QVERIFY(reports[1].reason.startsWith(QStringLiteral("收件人: ")));

    const QList<QJsonObject> mails = server.messages();
    // Four mails: three readers and the summary. Failed rows produce no message.
    QCOMPARE(mails.size(), 4);
    QCOMPARE(JsonStrings(mails[0].value(u"rcpt_tos")), QStringList{QStringLiteral("wang@example.org")});
    QCOMPARE(mails[0].value(u"auth_mechanism").toString(), QStringLiteral("LOGIN"));
    QCOMPARE(mails[0].value(u"mail_from").toString(), Sender);
    QCOMPARE(HeaderOf(mails[0], QStringLiteral("Subject")), Subject);
    for (const QJsonObject &mail : mails) // strict GB2312: "堃" is not in it and travels as "&#22531;"
        QVERIFY2(mail.value(u"body_error").isNull(), qPrintable(mail.value(u"body_error").toString()));
    // The raw body carries the character reference for 堃. ReadableBody turns it back into the
    // character, so the whole expected body can be compared below.
    QVERIFY(mails[0].value(u"body").toString().contains(QStringLiteral("王&#22531;(C001)")));
    // Body order: HtmlHead, greeting, the highlighted "name(card)", Head, the row's loans, Tail in
    // a grey span, then HtmlTail.
    QCOMPARE(ReadableBody(mails[0]), HtmlHead + QStringLiteral("亲爱的") + Highlight(QStringLiteral("王堃(C001)")) +
                                         Head + Loans + Span(QStringLiteral("color:#999;"), Tail) + HtmlTail);
    QCOMPARE(JsonStrings(mails[1].value(u"rcpt_tos")), QStringList{QStringLiteral("qian@example.org")});
    // Name and card are HTML-escaped inside the highlight: <, > and & become entities.
    QVERIFY(mails[1].value(u"body").toString().startsWith(HtmlHead + QStringLiteral("亲爱的") +
                                                          Highlight(QStringLiteral("钱&lt;七&gt;&amp;(C&amp;005)"))));

    // The summary comes last, goes to the administrator, and carries today's ISO date in its
    // subject.
    const QJsonObject summary = mails[3];
    QCOMPARE(JsonStrings(summary.value(u"rcpt_tos")), QStringList{Admin});
    QCOMPARE(HeaderOf(summary, QStringLiteral("Subject")),
             QStringLiteral("★%1 图书馆自动邮件催还结果★").arg(QDate::currentDate().toString(Qt::ISODate)));
    const QString summaryBody = summary.value(u"body").toString();
    // The counters appear in a fixed order: total, failed, sent, then saved. Saved follows the
    // history switch (3 or 0), and the line after the total has a blank before its CRLF.
    QVERIFY2(summaryBody.startsWith(
                 HtmlHead + Caption + QStringLiteral("<br/>\r\n") + QStringLiteral("需要催还记录总数:") +
                 Highlight(QStringLiteral("6")) + QStringLiteral("<br/> \r\n") + QStringLiteral("发送邮件失败总数:") +
                 Highlight(QStringLiteral("3")) + QStringLiteral("<br/>\r\n") + QStringLiteral("发送邮件成功总数:") +
                 Highlight(QStringLiteral("3")) + QStringLiteral("<br/>\r\n") + QStringLiteral("保存发送记录总数:") +
                 Highlight(QString::number(saved)) + QStringLiteral("<br/>\r\n")),
             qPrintable(summaryBody));
    // After the counts, the readers whose mail failed, so the desk can reach them another way.
    const QString failures =
        ReadableBody(summary).section(QStringLiteral("未能发送的读者（姓名、图书证号、邮箱、原因）:<br/>"), 1);
    // The text after the failure heading has three <br/>, one per failed reader.
    QCOMPARE(failures.count(QStringLiteral("<br/>")), 3);
    // Each line reads "name (card) address：reason". An empty address leaves nothing between the
    // blank and the colon, and the reason is the same text the row's report carried.
    QVERIFY(failures.contains(QStringLiteral("陈喆 (C002) 空：")));
    QVERIFY(failures.contains(QStringLiteral("张三 (C003) ：")));
    QVERIFY(failures.contains(QStringLiteral("赵六 (C004) zhao.example.org：") + reports[3].reason));

    // One record per mailed reader, with the loans in F200; none when saving is off.
    const QList<QStringList> history = installation.history();
    if (isSaveHistory) {
        QCOMPARE(history.size(), 3);
        QCOMPARE(history[0], (QStringList{QStringLiteral("孙八"), QStringLiteral("C006"),
                                          QStringLiteral("sun@example.org"), Loans}));
    } else {
        QVERIFY(history.isEmpty());
    }
}

void tst_ReminderRun::historyFailsMidRun_runEndsAndIsNotRepeated()
{
    QFile::remove(UnsavedHistoryPath()); // left by an earlier run of this test
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    FillGrid(grid);

    QList<RowReport> reports;
    SendHooks hooks;
    // The trigger is created from the row hook after row 1 finishes. Row 1's record is therefore
    // stored, and every insert after it aborts with "refused".
    hooks.onRowFinished = [&](const RowReport &report) {
        reports.append(report);
        if (report.row == 1) // the history database starts refusing records after the first one
            DatabaseFixture::execSqlite(installation.historyFile(),
                                        {QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                                        "begin select raise(abort, 'refused'); end")});
    };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"), hooks);

    // All three mails still go out and the summary is sent, but the outcome is HistoryFailed, and
    // the run is marked as not to be repeated.
    QCOMPARE(result.outcome, RunOutcome::HistoryFailed);
    QVERIFY(!result.ok());
    QVERIFY(!result.mayRepeat());
    QVERIFY(!result.error.isEmpty());
    QCOMPARE(result.sent, 3);
    QCOMPARE(result.saved, 1);
    QVERIFY(result.summarySent);
    // Row 1 is saved. Rows 2 to 4 were never mailed, so 不保存. Rows 5 and 6 were mailed but their
    // records were refused, so 失败.
    const QStringList saveStatus = {QStringLiteral("成功"),   QStringLiteral("不保存"), QStringLiteral("不保存"),
                                    QStringLiteral("不保存"), QStringLiteral("失败"),   QStringLiteral("失败")};
    for (int r = 1; r <= Readers.size(); ++r)
        QCOMPARE(grid.cell(ReminderGrid::ColSaveStatus, r), saveStatus[r - 1]);
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 6), QStringLiteral("成功"));
    // The records after the first reach the table in a batch: the failure is the run's error, found when the run
    // moves them in, and it names where they wait.
    QVERIFY2(result.error.contains(UnsavedHistoryPath()) && result.error.contains(QStringLiteral("refused")),
             qPrintable(result.error));
    // The waiting file starts with a "# sqlite" line that names the history database, followed by
    // one line per unsaved record in row order.
    const QList<QByteArray> waiting = TestSupport::readFile(UnsavedHistoryPath()).split('\n');
    QCOMPARE(waiting.size(), 4); // the database's name, two records and the final line end
    QVERIFY(waiting[0].startsWith("# sqlite ") && waiting[0].endsWith("history.db"));
    QVERIFY(waiting[1].contains("qian@example.org") && waiting[2].contains("sun@example.org"));
    // Removed so that the next run of this test starts without a waiting file.
    QFile::remove(UnsavedHistoryPath());

    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(mails.size(), 4);
    // The summary's saved count is 1, matching result.saved.
    QVERIFY(mails[3].value(u"body").toString().contains(QStringLiteral("保存发送记录总数:") +
                                                        Highlight(QStringLiteral("1"))));
}

// A run reads its settings once: a history database changed mid-run takes effect with the next run.
void tst_ReminderRun::settingsChangedDuringARun_runKeepsItsOwn()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    FillGrid(grid);
    SendHooks hooks;
    // After row 1, a different DataSource is written. The remaining records must still land in the
    // original history file, and other.db is never created.
    hooks.onRowFinished = [&](const RowReport &report) {
        if (report.row == 1)
            installation.write(u"mssql", u"DataSource", QStringLiteral("other.db"));
    };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"), hooks);
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(result.saved, 3);
    QCOMPARE(installation.history().size(), 3);
    QVERIFY(!QFile::exists(QDir(installation.dir()).filePath(QStringLiteral("other.db"))));
}

// Every reader would wait the whole connect time and be blamed for it: after three readers in a row the run
// stops trying, fails the rest at once, tries the summary once and reports the server.
void tst_ReminderRun::serverThatNeverGreets_runStopsTryingAfterThreeReaders()
{
    // In silent mode the server accepts connections but never greets, so each attempt lasts the
    // one-second ConnectTimeout.
    SmtpServer silent({QStringLiteral("--mode"), QStringLiteral("silent")});
    QVERIFY2(silent.isRunning(), qPrintable(silent.error()));
    Installation installation(silent.port());
    installation.writePlain(u"MailServer", u"ConnectTimeout", QStringLiteral("1"));
    ReminderGrid grid;
    grid.setDataRowCount(8);
    for (int r = 1; r <= 8; ++r) {
        grid.setCell(ReminderGrid::ColCardNo, r, QStringLiteral("C%1").arg(r));
        // An address refused before connecting neither counts nor breaks the count.
        grid.setCell(ReminderGrid::ColEmail, r,
                     r == 2 ? QStringLiteral("空") : QStringLiteral("r%1@example.org").arg(r));
    }
    QList<RowReport> reports;
    SendHooks hooks;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("8"), hooks);
    QCOMPARE(result.outcome, RunOutcome::ServerUnreachable);
    // May be repeated, since no reader was mailed.
    QVERIFY(result.mayRepeat());
    // The summary's single attempt meets the same silent server, so it is not delivered.
    QVERIFY(!result.summarySent);
    // Rows 1, 3 and 4 each wait out the connect time; row 2 is refused before connecting. After
    // row 4, the third such reader, rows 5 to 8 fail at once with the unreachable reason, while
    // row 4 keeps its own timeout reason.
    QCOMPARE(result.failed, 8);
    QCOMPARE(reports.size(), 8);
    for (int i = 4; i < 8; ++i)
        QCOMPARE(reports[i].reason, QStringLiteral("未发送：邮件服务器无法连接"));
    QVERIFY(reports[3].reason != QStringLiteral("未发送：邮件服务器无法连接"));
    QVERIFY2(result.error.contains(QStringLiteral("邮件服务器无法连接")), qPrintable(result.error));
}

// Whose refusal it is decides whether the run goes on: a reader's own mailbox is that reader's; the server's or the
// account's reason (or one reply for different readers) three times in a row stops the run, which may be repeated.
void tst_ReminderRun::refusingServer_runStopsAfterThreeReaders_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("stops");
    QTest::addColumn<QString>("quoted");

    // Every refusing server refuses recipients with the reply given after --rcpt-reply; the cases
    // below differ only in that reply.
    const QStringList refuse =
        SmtpLogin() + QStringList{QStringLiteral("--refuse-rcpt"), QStringLiteral("--rcpt-reply")};
    // 550 5.1.1 refuses a single mailbox, so each reader fails on their own and the run completes.
    QTest::newRow("unknown users: each reader's own")
        << refuse + QStringList{QStringLiteral("550 5.1.1 <%s>: unknown")} << Password << false << QString();
    // 554 5.7.1 refuses on the server's side, and the error must quote its status code.
    QTest::newRow("relay access denied") << refuse + QStringList{QStringLiteral("554 5.7.1 <%s>: Relay access denied")}
                                         << Password << true << QStringLiteral("554 5.7.1");
    // With no status code, the same reply text for three different readers is what stops the run,
    // and the error quotes that text.
    QTest::newRow("one reply for everyone, no status code")
        << refuse + QStringList{QStringLiteral("550 <%s>: relaying not permitted")} << Password << true
        << QStringLiteral("relaying not permitted");
}

void tst_ReminderRun::refusingServer_runStopsAfterThreeReaders()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, password);
    QFETCH(bool, stops);
    QFETCH(QString, quoted);

    SmtpServer server(serverArgs);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    installation.write(u"MailServer", u"Password", password);
    ReminderGrid grid;
    grid.setDataRowCount(7);
    for (int r = 1; r <= 7; ++r) {
        grid.setCell(ReminderGrid::ColCardNo, r, QStringLiteral("C%1").arg(r));
        // An address refused before connecting neither counts nor breaks the count.
        grid.setCell(ReminderGrid::ColEmail, r,
                     r == 2 ? QStringLiteral("空") : QStringLiteral("r%1@example.org").arg(r));
    }
    QList<RowReport> reports;
    SendHooks hooks;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    // History is off, so refusals involve no database.
    const RunResult result = Send(Settings(installation.dir()), grid, false, Caption, QStringLiteral("7"), hooks);
    QCOMPARE(result.failed, 7);
    QCOMPARE(reports.size(), 7);
    // When the refusals belong to the readers, none of the seven rows has a not-sent reason.
    if (!stops) {
        QCOMPARE(result.outcome, RunOutcome::Completed);
        for (const RowReport &report : reports)
            QVERIFY(!report.reason.startsWith(QStringLiteral("未发送")));
        return;
    }
    QCOMPARE(result.outcome, RunOutcome::ServerRefused);
    QVERIFY(result.mayRepeat());
    QVERIFY2(result.error.startsWith(QStringLiteral("邮件服务器拒绝发送（连续 3 位读者被拒绝，其余读者未发送）：")),
             qPrintable(result.error));
    QVERIFY2(result.error.contains(quoted), qPrintable(result.error));
    // Rows 1, 3 and 4 carry the server's reply. Row 2's reason concerns its recipient, which was
    // refused before any connection.
    for (int i = 0; i < 4; ++i)
        QVERIFY2(reports[i].reason.contains(i == 1 ? QStringLiteral("收件人") : quoted), qPrintable(reports[i].reason));
    // Rows 5 to 7 are not tried once three readers in a row were refused.
    for (int i = 4; i < 7; ++i)
        QCOMPARE(reports[i].reason, QStringLiteral("未发送：邮件服务器拒绝发送"));
    // An untried row still shows the address-error send status.
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 7), QStringLiteral("电子邮箱错误"));
}

void tst_ReminderRun::emptyGrid_summaryOfZeros()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    // With zero data rows no row hook fires, and the only mail is the summary, whose four counters
    // are each highlighted 0.
    grid.setDataRowCount(0);
    int rowsSeen = 0;
    SendHooks hooks;
    hooks.onRowStarted = [&](int) { ++rowsSeen; };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("0"), hooks);
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(rowsSeen, 0);
    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(mails.size(), 1);
    const QString body = mails[0].value(u"body").toString();
    for (const char16_t *line :
         {u"需要催还记录总数:", u"发送邮件失败总数:", u"发送邮件成功总数:", u"保存发送记录总数:"})
        QVERIFY2(body.contains(QString::fromUtf16(line) + Highlight(QStringLiteral("0"))), qPrintable(body));
}

// A bidi override in a failed reader's name or address reorders nothing beyond it in the summary's line.
void tst_ReminderRun::bidiInNames_isolatedInTheSummary()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    grid.setDataRowCount(1);
    // Name and address both start with a right-to-left override. The address cannot be mailed, so
    // the reader appears in the summary's failure list.
    const QString name = QStringLiteral("\u202Eمحمد علي");
    const QString address = QStringLiteral("\u202Egro.elpmaxe@6redaer");
    grid.setCell(ReminderGrid::ColName, 1, name);
    grid.setCell(ReminderGrid::ColCardNo, 1, QStringLiteral("C009"));
    grid.setCell(ReminderGrid::ColEmail, 1, address);
    grid.setCell(ReminderGrid::ColLoans, 1,
                 BuildLoanLine(QStringLiteral("围城"), QStringLiteral("2024-04-01"), QStringLiteral("2024-05-01")));
    const RunResult result = Send(Settings(installation.dir()), grid, false, Caption, QStringLiteral("1"));
    QCOMPARE(result.failed, 1);
    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(mails.size(), 1);
    // trimmed drops the whitespace before the first failure line.
    const QString failures = ReadableBody(mails[0])
                                 .section(QStringLiteral("未能发送的读者（姓名、图书证号、邮箱、原因）:<br/>"), 1)
                                 .trimmed();
    // Name and address are each wrapped in FSI and PDI, so the card and the colon after them keep
    // their place.
    const auto isolated = [](const QString &text) { return QChar(0x2068) + text + QChar(0x2069); };
    QVERIFY2(failures.startsWith(isolated(name) + QStringLiteral(" (C009) ") + isolated(address) + u'：'),
             qPrintable(failures));
}

void tst_ReminderRun::serverUnreachable_everyRowFails()
{
    // closedPort gives a port where nothing listens.
    Installation installation(SmtpServer::closedPort());
    ReminderGrid grid;
    FillGrid(grid);
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"));
    // Failed mails are statuses; the three reachable-looking readers in a row make it the server's fault.
    QCOMPARE(result.outcome, RunOutcome::ServerUnreachable);
    QVERIFY(result.mayRepeat());
    // Rows 1, 5 and 6 are the three connection attempts; rows 2 to 4 are refused before connecting
    // and do not break the count.
    QCOMPARE(result.failed, int(Readers.size()));
    QCOMPARE(result.sent, 0);
    // No reader was mailed, so each save status is 不保存 and the history stays empty. The summary
    // cannot reach the server either.
    QVERIFY(!result.summarySent);
    for (int r = 1; r <= Readers.size(); ++r) {
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, r), QStringLiteral("电子邮箱错误"));
        QCOMPARE(grid.cell(ReminderGrid::ColSaveStatus, r), QStringLiteral("不保存"));
    }
    QVERIFY(installation.history().isEmpty());
}

void tst_ReminderRun::badSettings_stopBeforeSending_data()
{
    QTest::addColumn<QString>("key");   // MailServer key to spoil, or "MailContent.xml"
    QTest::addColumn<QString>("value"); // plain value written as is; empty: remove
    QTest::addColumn<QString>("errorMentions");

    // Each row spoils one setting, and errorMentions is text the run's error must contain to point
    // at it.
    QTest::newRow("AdminEmail missing") << QStringLiteral("AdminEmail") << QString() << QStringLiteral("AdminEmail");
    // Host is written as plain text, which the run must refuse.
    QTest::newRow("Host not scrambled") << QStringLiteral("Host") << QStringLiteral("smtp.example.org")
                                        << QStringLiteral("Host");
    QTest::newRow("Port not a number") << QStringLiteral("Port") << QStringLiteral("25x") << QStringLiteral("Port");
    // 70000 is above 65535, the largest TCP port.
    QTest::newRow("Port out of range") << QStringLiteral("Port") << QStringLiteral("70000") << QStringLiteral("Port");
    QTest::newRow("Security unknown") << QStringLiteral("Security") << QStringLiteral("tls")
                                      << QStringLiteral("Security");
    QTest::newRow("Timeout zero") << QStringLiteral("Timeout") << QStringLiteral("0") << QStringLiteral("Timeout");
    QTest::newRow("ReuseConnection unknown")
        << QStringLiteral("ReuseConnection") << QStringLiteral("no") << QStringLiteral("ReuseConnection");
    QTest::newRow("CAFile missing") << QStringLiteral("CAFile") << QStringLiteral("no-such-ca.pem")
                                    << QStringLiteral("CAFile");
    QTest::newRow("HeloName with a blank")
        << QStringLiteral("HeloName") << QStringLiteral("desk library.org") << QStringLiteral("HeloName");
    QTest::newRow("MailContent.xml missing")
        << QStringLiteral("MailContent.xml") << QString() << QStringLiteral("MailContent.xml");
    // With history saving on, a reader is mailed only if the run can record it.
    QTest::newRow("history database not set")
        << QStringLiteral("mssql/DataSource") << QString() << QStringLiteral("[mssql]");
    // An encrypted DataSource pointing into a directory that does not exist. The database cannot
    // be opened, so the run stops before any mail.
    QTest::newRow("history database unreachable")
        << QStringLiteral("mssql/DataSource") << EncryptPassword(QStringLiteral("no/such/dir/h.db"), QString())
        << QStringLiteral("[mssql]");
}

void tst_ReminderRun::badSettings_stopBeforeSending()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    QFETCH(QString, errorMentions);
    // A key of the form section/key names its own section, and a bare key belongs to MailServer.
    // key then keeps only the part after the last slash.
    const QString section = key.contains(u'/') ? key.section(u'/', 0, 0) : QStringLiteral("MailServer");
    key = key.section(u'/', -1);

    // Nothing may connect: nothing listens on the port.
    Installation installation(SmtpServer::closedPort());
    // MailContent.xml is a file in the installation directory and is removed outright.
    if (key == u"MailContent.xml") {
        QVERIFY(QFile::remove(QDir(installation.dir()).filePath(key)));
    } else if (value.isEmpty()) {
        // Rewrite the section without the key.
        const QString path = ConfigFilePath(installation.dir());
        // Every line beginning with "key=" is dropped, then the file is written back.
        QByteArrayList lines = TestSupport::readFile(path).split('\n');
        lines.removeIf([&](const QByteArray &line) { return line.startsWith(key.toLatin1() + '='); });
        TestSupport::writeFile(path, lines.join('\n'));
    } else {
        // WriteConfigString stores the spoiled value as given.
        QVERIFY(WriteConfigString(installation.dir(), section, key, value));
    }
    ReminderGrid grid;
    FillGrid(grid);
    // A copy of every cell, header included, to show afterwards that the run changed nothing.
    const QList<ReminderGrid::Row> before = Rows(grid);
    bool started = false;
    SendHooks hooks;
    hooks.onStarted = [&] { started = true; };

    // Stopping before sending leaves onStarted uncalled, the grid identical, and its visible
    // columns at four, where a started run widens them to six.
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"), hooks);
    QCOMPARE(result.outcome, RunOutcome::StoppedBeforeSending);
    QVERIFY(result.mayRepeat());
    QVERIFY2(result.error.contains(errorMentions), qPrintable(result.error));
    QVERIFY(!started);
    QVERIFY(Rows(grid) == before);
    QCOMPARE(grid.visibleColumns(), 4);
}

void tst_ReminderRun::summarySubject_carriesTheDate()
{
    // The ISO date goes between the opening ★ and the fixed title.
    QCOMPARE(SummarySubject(QDate(2015, 3, 1)), QStringLiteral("★2015-03-01 图书馆自动邮件催还结果★"));
}

void tst_ReminderRun::testAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("replaced");
    // replaced: a usable address is swapped for the administrator's. It is counted even when it
    // already is the administrator's.
    QTest::newRow("valid") << QStringLiteral("reader@example.org") << true;
    QTest::newRow("already the administrator") << Admin << true;
    // Unusable addresses are left alone and not counted.
    QTest::newRow("no address mark") << QStringLiteral("空") << false;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("no at sign") << QStringLiteral("reader.example.org") << false;
    QTest::newRow("emoji") << QStringLiteral("reader😀@example.org") << false;
    // The shape check passes these, but a run would refuse them unsent: a trial run must do the same.
    QTest::newRow("two addresses in one entry") << QStringLiteral("reader@example.org other@example.org") << false;
    QTest::newRow("address in a comment") << QStringLiteral("reader@example.org (c) y@example.org") << false;
}

void tst_ReminderRun::testAddresses()
{
    QFETCH(QString, address);
    QFETCH(bool, replaced);
    // No server is started for these cases; only the grid is checked.
    Installation installation(25);
    ReminderGrid grid;
    grid.setDataRowCount(2);
    grid.setCell(ReminderGrid::ColEmail, 1, address);
    grid.setCell(ReminderGrid::ColEmail, 2, QStringLiteral("空"));
    // Row 2's 空 is unchanged in every case, so the count is 1 or 0.
    QCOMPARE(ApplyTestAddresses(Settings(installation.dir()), grid), replaced ? 1 : 0);
    QCOMPARE(grid.cell(ReminderGrid::ColEmail, 1), replaced ? Admin : address);
    QCOMPARE(grid.cell(ReminderGrid::ColEmail, 2), QStringLiteral("空"));
}

void tst_ReminderRun::testAddresses_badSettingsChangeNothing()
{
    // Without a config.ini the call throws ConvertError, and the default grid's single row keeps
    // its address.
    QTemporaryDir empty; // no config.ini at all
    ReminderGrid grid;
    grid.setCell(ReminderGrid::ColEmail, 1, QStringLiteral("reader@example.org"));
    QVERIFY_THROWS_EXCEPTION(ConvertError, ApplyTestAddresses(Settings(empty.path()), grid));
    QCOMPARE(grid.cell(ReminderGrid::ColEmail, 1), QStringLiteral("reader@example.org"));
}

void tst_ReminderRun::dayLedger_data()
{
    QTest::addColumn<bool>("skipNoted");
    QTest::addColumn<QStringList>("sendStatus");
    QTest::addColumn<QStringList>("mailedTo");
    const QString ok = QStringLiteral("成功"), bad = QStringLiteral("电子邮箱错误"),
                  today = QStringLiteral("今日已发送");
    // 王堃 and 孙八 were mailed by an earlier run today.
    QTest::newRow("automatic run: skips them")
        << true << QStringList{today, bad, bad, bad, ok, today} << QStringList{QStringLiteral("qian@example.org")};
    // Automatic run: rows 1 and 6 are skipped, rows 2 to 4 fail, and only row 5 is mailed. Manual
    // run: the ledger is not used for skipping, and rows 1, 5 and 6 are mailed.
    QTest::newRow("manual run: mails the grid as it stands")
        << false << QStringList{ok, bad, bad, bad, ok, ok}
        << QStringList{QStringLiteral("wang@example.org"), QStringLiteral("qian@example.org"),
                       QStringLiteral("sun@example.org")};
}

void tst_ReminderRun::dayLedger()
{
    QFETCH(bool, skipNoted);
    QFETCH(QStringList, sendStatus);
    QFETCH(QStringList, mailedTo);
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    QTemporaryDir state;
    ReminderGrid grid;
    FillGrid(grid);
    {
        // This ledger lives in its own block, so it is destroyed before the run's ledger opens the
        // same state directory. Row 1 is noted as mailed and row 6 as unconfirmed.
        DayLedger earlier(installation.dir(), QDate::currentDate(), state.path());
        QString error;
        QVERIFY(earlier.note(grid.dataRow(1), DayLedger::Mark::Sent, &error));
        QVERIFY(earlier.note(grid.dataRow(6), DayLedger::Mark::Unconfirmed, &error));
    }

    DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
    QList<RowReport> reports;
    SendHooks hooks;
    // The run's notes go to ledger, and skipNoted decides whether noted readers are skipped.
    hooks.ledger = &ledger;
    hooks.skipNoted = skipNoted;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"), hooks);

    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(result.sent, 3); // the skipped readers count as sent
    QCOMPARE(result.skippedToday, skipNoted ? 2 : 0);
    // One record per mail actually sent: 1 when skipping, 3 otherwise.
    QCOMPARE(result.saved, int(mailedTo.size()));
    for (int r = 1; r <= Readers.size(); ++r)
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, r), sendStatus[r - 1]);
    if (skipNoted) {
        // A skipped row's save cell keeps Earlier. Row 1's report explains the skip, and row 6's
        // says its earlier mail was unconfirmed.
        QCOMPARE(grid.cell(ReminderGrid::ColSaveStatus, 1), Earlier); // nothing recorded again
        QVERIFY2(reports[0].reason.startsWith(QStringLiteral("今日 ")), qPrintable(reports[0].reason));
        QVERIFY2(reports[5].reason.contains(QStringLiteral("未确认")), qPrintable(reports[5].reason));
    }
    QCOMPARE(installation.history().size(), mailedTo.size());

    const QList<QJsonObject> mails = server.messages();
    // The readers' mails plus the summary.
    QCOMPARE(mails.size(), mailedTo.size() + 1);
    QStringList recipients;
    for (int i = 0; i < mails.size() - 1; ++i)
        recipients += JsonStrings(mails[i].value(u"rcpt_tos"));
    QCOMPARE(recipients, mailedTo);
    const QString summary = mails.last().value(u"body").toString();
    QVERIFY(summary.contains(QStringLiteral("发送邮件成功总数:") + Highlight(QStringLiteral("3")) +
                             QStringLiteral("<br/>")));
    // The skipped-count line is expected only when readers were skipped.
    const QString skippedLine =
        QStringLiteral("今日已发送（本次跳过）: ") + Highlight(QStringLiteral("2")) + QStringLiteral("<br/>");
    QCOMPARE(summary.contains(skippedLine), skipNoted);
    QCOMPARE(summary.contains(QStringLiteral("今日已发送")), skipNoted); // no line when nobody was skipped
    // After the five counter lines.
    if (skipNoted)
        QVERIFY(summary.indexOf(skippedLine) > summary.indexOf(QStringLiteral("保存发送记录总数:")));

    // Whatever the run mailed is noted now: a later automatic run skips all three.
    for (const int r : {1, 5, 6})
        QVERIFY(DayLedger(installation.dir(), QDate::currentDate(), state.path()).noted(grid.dataRow(r)));
}

// The cards of the history records waiting in the state directory, one entry per line.
QStringList WaitingCards()
{
    // Reads every unsaved-history*.tsv file in STATE_DIRECTORY, skipping files that cannot be
    // opened. Empty lines and # lines are skipped, and the third tab-separated field is taken as
    // the card; a line with fewer fields gives an empty string.
    QStringList all;
    const QDir state(qEnvironmentVariable("STATE_DIRECTORY"));
    for (const QFileInfo &info : state.entryInfoList({QStringLiteral("unsaved-history*.tsv")}, QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#'))
                all.append(QString::fromUtf8(line.split('\t').value(2)));
        }
    }
    return all;
}

// A run killed at any moment must not leave a mailed reader unnoted: each note is on disk before the next mail, and
// so is each history record, in the table or in the run's waiting file (the next run moves it in), once.
void tst_ReminderRun::dayLedger_eachMailIsNotedBeforeTheNext()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    QTemporaryDir state;
    ReminderGrid grid;
    FillGrid(grid);
    DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
    int checked = 0;
    SendHooks hooks;
    hooks.ledger = &ledger;
    // Runs before each of the six rows, including rows 2 to 4 that are never mailed, so checked
    // reaches six.
    hooks.onRowStarted = [&](int) {
        // What another process reads now: every reader the server has accepted so far.
        const DayLedger onDisk(installation.dir(), QDate::currentDate(), state.path());
        const QList<QJsonObject> mails = server.messages();
        // A row counts as accepted once its address is among the recipients of any captured mail.
        // A ledger read from disk must note the row from then on, and not before.
        for (int r = 1; r <= grid.dataRowCount(); ++r) {
            bool accepted = false;
            for (const QJsonObject &mail : mails)
                accepted =
                    accepted || JsonStrings(mail.value(u"rcpt_tos")).contains(grid.cell(ReminderGrid::ColEmail, r));
            QCOMPARE(bool(onDisk.noted(grid.dataRow(r))), accepted);
            // The card must appear exactly once across the waiting files and the history table:
            // neither lost nor both waiting and stored.
            QStringList recorded = WaitingCards();
            for (const QStringList &record : installation.history())
                recorded.append(record.value(1));
            QCOMPARE(recorded.count(grid.cell(ReminderGrid::ColCardNo, r)), accepted ? 1 : 0);
        }
        ++checked;
    };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"), hooks);
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(checked, int(Readers.size()));
    // After the run, the three records are all in the table and no waiting file is left.
    QCOMPARE(ledger.size(), 3);
    QCOMPARE(result.saved, 3);
    QCOMPARE(installation.history().size(), 3); // all in the table once the run ends
    QCOMPARE(WaitingCards(), QStringList());
}

// Closing the window (or any stop) during a run: the administrator still learns what was done and what was not.
void tst_ReminderRun::stoppedRun_mailsTheSummaryWithReadersLeft()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    FillGrid(grid);
    // The flag is assigned after every row: false after row 1 and true after row 2. Row 3 is then
    // never started.
    std::atomic_bool stop = false;
    SendHooks hooks;
    hooks.stop = &stop;
    hooks.onRowFinished = [&](const RowReport &report) { stop = report.row == 2; };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("6"), hooks);

    // Row 1 was mailed and row 2 failed on its address. Rows 3 to 6, four readers, are left, and
    // row 3's status stays empty.
    QCOMPARE(result.outcome, RunOutcome::Cancelled);
    QCOMPARE(result.left, 4);
    QCOMPARE(result.sent, 1);
    QVERIFY2(result.summarySent, qPrintable(result.summaryReason));
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 3), QString()); // never reached
    const QList<QJsonObject> mails = server.messages();
    // The summary still goes out, as the second mail, and gives the number of readers left.
    QCOMPARE(mails.size(), 2);
    QCOMPARE(JsonStrings(mails[1].value(u"rcpt_tos")), QStringList{Admin});
    const QString summary = mails[1].value(u"body").toString();
    QVERIFY2(summary.contains(QStringLiteral("本次发送被中途停止，还有 ") + Highlight(QStringLiteral("4")) +
                              QStringLiteral(" 位读者未发送")),
             qPrintable(summary));
    QVERIFY(summary.contains(QStringLiteral("发送邮件成功总数:") + Highlight(QStringLiteral("1"))));
}

void tst_ReminderRun::finalReply_data()
{
    QTest::addColumn<QString>("dataTimeout"); // empty: the default
    QTest::addColumn<QString>("sendStatus");
    QTest::addColumn<int>("sent");
    QTest::addColumn<int>("unconfirmed");
    // Every reply to the final "." comes 1.5 s late; Timeout is 1 s.
    QTest::newRow("late, within DataTimeout: delivered and recorded") << QString() << QStringLiteral("成功") << 2 << 0;
    // With DataTimeout at 1 s the reply comes too late, so both readers are unconfirmed and
    // neither is counted as sent or stored.
    QTest::newRow("never within DataTimeout: unconfirmed") << QStringLiteral("1") << QStringLiteral("未确认") << 0 << 2;
}

// Timeout bounds each exchange; the reply to the final "." has DataTimeout. A reply that never comes leaves the
// mail unconfirmed: not an address error, not recorded, noted so that no automatic run mails it again today.
void tst_ReminderRun::finalReply()
{
    QFETCH(QString, dataTimeout);
    QFETCH(QString, sendStatus);
    QFETCH(int, sent);
    QFETCH(int, unconfirmed);
    SmtpServer server(SmtpLogin() << QStringLiteral("--data-delay") << QStringLiteral("1500"));
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    installation.writePlain(u"MailServer", u"Timeout", QStringLiteral("1"));
    if (!dataTimeout.isEmpty())
        installation.writePlain(u"MailServer", u"DataTimeout", dataTimeout);
    QTemporaryDir state;
    ReminderGrid grid;
    grid.setDataRowCount(3);
    // Rows take Readers 0, 1 and 4: two mailable readers with row 2's 空 between them.
    for (const int r : {1, 2, 3}) {
        const Reader &reader = Readers[r == 1 ? 0 : r == 2 ? 1 : 4]; // 王堃, 李四 (空), 钱<七>&
        grid.setCell(ReminderGrid::ColName, r, reader.name);
        grid.setCell(ReminderGrid::ColCardNo, r, reader.cardNo);
        grid.setCell(ReminderGrid::ColEmail, r, reader.email);
        grid.setCell(ReminderGrid::ColLoans, r, Loans);
    }
    DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
    SendHooks hooks;
    hooks.ledger = &ledger;
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("3"), hooks);

    // Sent and unconfirmed split the two mailable readers, and only confirmed mail is stored in
    // history.
    QCOMPARE(result.sent, sent);
    QCOMPARE(result.unconfirmed, unconfirmed);
    QCOMPARE(result.failed, 1); // only 李四, who has no address
    QCOMPARE(result.saved, sent);
    QCOMPARE(installation.history().size(), sent);
    // Both mailable rows are noted either way: as Sent when confirmed, as Unconfirmed otherwise.
    for (const int r : {1, 3}) {
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, r), sendStatus);
        const auto noted = ledger.noted(grid.dataRow(r));
        QVERIFY(noted);
        QCOMPARE(noted->mark, unconfirmed ? DayLedger::Mark::Unconfirmed : DayLedger::Mark::Sent);
    }
    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(mails.size(), 3); // the server has both reminders and the summary either way
    const QString summary = mails.last().value(u"body").toString();
    // The summary lists unconfirmed readers with their addresses, and only when there are any.
    QCOMPARE(summary.contains(QStringLiteral("服务器未确认的读者")), unconfirmed > 0);
    QCOMPARE(summary.contains(QStringLiteral("wang@example.org")), unconfirmed > 0);
    QVERIFY(summary.contains(QStringLiteral("发送邮件失败总数:") + Highlight(QStringLiteral("1"))));
    QCOMPARE(result.outcome, RunOutcome::Completed);
}

namespace
{

// Four readers with good addresses.
void FillMailable(ReminderGrid &grid)
{
    // Names come from Readers 0, 4, 5 and 0 again. Cards D1 to D4 and addresses reader1 to reader4
    // are distinct, so each row is a separate reader for the ledger.
    grid.setDataRowCount(4);
    const QList<int> good = {0, 4, 5, 0};
    for (int r = 1; r <= 4; ++r) {
        grid.setCell(ReminderGrid::ColName, r, Readers[good[r - 1]].name);
        grid.setCell(ReminderGrid::ColCardNo, r, QStringLiteral("D%1").arg(r));
        grid.setCell(ReminderGrid::ColEmail, r, QStringLiteral("reader%1@example.org").arg(r));
        grid.setCell(ReminderGrid::ColLoans, r, Loans);
    }
}

} // namespace

// A server that takes the whole message and then closes or says nothing: the mail may have been delivered, so it is
// unconfirmed (never an address error), noted, and no automatic run mails it again; after two such readers in a row
// the rest wait for a repeat instead of costing DataTimeout each.
void tst_ReminderRun::unansweredFinalDot_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("closed after the final dot") << QStringLiteral("drop-after-dot");
    QTest::newRow("silent after the final dot") << QStringLiteral("silent-after-dot");
}

void tst_ReminderRun::unansweredFinalDot()
{
    QFETCH(QString, mode);
    // The mode makes the server either close the connection or stay silent after the final dot.
    SmtpServer silent({QStringLiteral("--mode"), mode});
    QVERIFY2(silent.isRunning(), qPrintable(silent.error()));
    Installation installation(silent.port());
    // DataTimeout (1 s) is shorter than Timeout (2 s), so each unanswered final dot costs one
    // second.
    installation.writePlain(u"MailServer", u"Timeout", QStringLiteral("2"));
    installation.writePlain(u"MailServer", u"DataTimeout", QStringLiteral("1"));
    QTemporaryDir state;
    ReminderGrid grid;
    FillMailable(grid);
    // The first run's ledger lives in a block, so it is destroyed before its file is read and
    // before a second ledger opens it.
    RunResult result;
    {
        DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
        SendHooks hooks;
        hooks.ledger = &ledger;
        hooks.skipNoted = true;
        result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("4"), hooks);
    }
    // Rows 1 and 2 end unconfirmed. After the second in a row, the run stops as ServerUnreachable
    // with the quoted "." in its error. Rows 3 and 4 are left, nothing is stored, and the run is
    // not marked repeatable.
    QCOMPARE(result.outcome, RunOutcome::ServerUnreachable);
    QVERIFY2(result.error.contains(QStringLiteral("\".\"")), qPrintable(result.error));
    QCOMPARE(result.unconfirmed, 2);
    QCOMPARE(result.sent, 0);
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 1), StatusText(SendStatus::Unconfirmed));
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 2), StatusText(SendStatus::Unconfirmed));
    QVERIFY(result.mayRepeat() == false);
    QCOMPARE(installation.history().size(), 0);
    // Each was in flight, on disk, before its end went out; then noted unconfirmed.
    const QString ledgerText =
        QString::fromUtf8(TestSupport::readFile(DayLedgerPath(installation.dir(), QDate::currentDate(), state.path())));
    // Each mail is noted as inflight before its end of data goes out, then as unconfirmed. For D1,
    // the inflight line comes before the unconfirmed one.
    QCOMPARE(ledgerText.count(QStringLiteral("\tinflight\t")), 2);
    QCOMPARE(ledgerText.count(QStringLiteral("\tunconfirmed\t")), 2);
    QVERIFY(ledgerText.indexOf(QStringLiteral("\tinflight\tD1")) <
            ledgerText.indexOf(QStringLiteral("\tunconfirmed\tD1")));

    // The repeat on a server that answers mails only the two left; the two unconfirmed are named for the operator.
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // Port is pointed at the answering server; every other setting is kept.
    installation.writePlain(u"MailServer", u"Port", QString::number(server.port()));
    ReminderGrid again;
    FillMailable(again);
    DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
    SendHooks hooks;
    hooks.ledger = &ledger;
    hooks.skipNoted = true;
    QList<RowReport> reports;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    // The repeat skips the two noted rows. Reports for rows 1 and 2 carry unconfirmedEarlier, and
    // row 3's does not.
    const RunResult repeat = Send(Settings(installation.dir()), again, true, Caption, QStringLiteral("4"), hooks);
    QCOMPARE(repeat.outcome, RunOutcome::Completed);
    QCOMPARE(repeat.skippedToday, 2);
    QVERIFY(reports[0].unconfirmedEarlier && reports[1].unconfirmedEarlier);
    QVERIFY(!reports[2].unconfirmedEarlier);
    QVERIFY2(reports[0].reason.contains(QStringLiteral("run --again")), qPrintable(reports[0].reason));
    const QList<QJsonObject> mails = server.messages();
    // Three mails: reader3 first, then reader4, then the summary naming both unconfirmed
    // addresses.
    QCOMPARE(mails.size(), 3);
    QCOMPARE(JsonStrings(mails[0].value(u"rcpt_tos")), QStringList{QStringLiteral("reader3@example.org")});
    const QString summary = mails.last().value(u"body").toString();
    QVERIFY2(summary.contains(QStringLiteral("此前发送未经服务器确认")), qPrintable(summary));
    QVERIFY(summary.contains(QStringLiteral("reader1@example.org")) &&
            summary.contains(QStringLiteral("reader2@example.org")));
}

// A run killed after a mail's final "." went out, before its outcome was noted, leaves the reader in flight: the next
// automatic run does not mail the reader again and says why.
void tst_ReminderRun::interruptedMail_isNotMailedAgain()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    QTemporaryDir state;
    ReminderGrid grid;
    FillMailable(grid);
    {
        // A ledger destroyed with row 2 noted InFlight stands for a run killed after row 2's final
        // dot.
        DayLedger killed(installation.dir(), QDate::currentDate(), state.path());
        QString error;
        QVERIFY(killed.note(grid.dataRow(2), DayLedger::Mark::InFlight, &error));
    }
    DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
    SendHooks hooks;
    hooks.ledger = &ledger;
    hooks.skipNoted = true;
    QList<RowReport> reports;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    const RunResult result = Send(Settings(installation.dir()), grid, true, Caption, QStringLiteral("4"), hooks);
    // Row 2 is skipped with SentToday and an interrupted reason. The other three rows plus the
    // summary make four mails, and none goes to reader2.
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(result.skippedToday, 1);
    QCOMPARE(reports[1].send, SendStatus::SentToday);
    QVERIFY(reports[1].unconfirmedEarlier);
    QVERIFY2(reports[1].reason.contains(QStringLiteral("中断")), qPrintable(reports[1].reason));
    QCOMPARE(server.messages().size(), 4); // three readers and the summary
    for (const QJsonObject &mail : server.messages())
        QVERIFY(!JsonStrings(mail.value(u"rcpt_tos")).contains(QStringLiteral("reader2@example.org")));
}

QTEST_GUILESS_MAIN(tst_ReminderRun)
#include "tst_ReminderRun.moc"

// A reader whose mailbox the server cannot verify now (450 4.1.1) is that reader's own "not now": the others are
// mailed, the reader is tried once more at the end of the run, then listed as deferred, not noted as mailed.
void tst_ReminderRun::deferredReader_triedAgainAtTheEnd()
{
    const QString gone = QStringLiteral("gone@example.org");
    SmtpServer server(SmtpLogin() + QStringList{QStringLiteral("--refuse-rcpt-to"), gone,
                                                QStringLiteral("--rcpt-reply"),
                                                QStringLiteral("450 4.1.1 <%s>: Recipient address rejected: "
                                                               "unverified address: mailbox unavailable")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    const QStringList addresses = {QStringLiteral("a@example.org"), gone,
                                   QStringLiteral("b@example.org"), QStringLiteral("c@example.org"),
                                   QStringLiteral("d@example.org"), QStringLiteral("e@example.org"),
                                   QStringLiteral("f@example.org")};
    ReminderGrid grid;
    grid.setDataRowCount(int(addresses.size()));
    for (int r = 1; r <= addresses.size(); ++r) {
        grid.setCell(ReminderGrid::ColName, r, QStringLiteral("读者%1").arg(r));
        grid.setCell(ReminderGrid::ColCardNo, r, QStringLiteral("C%1").arg(r));
        grid.setCell(ReminderGrid::ColEmail, r, addresses[r - 1]);
    }
    QTemporaryDir state;
    DayLedger ledger(installation.dir(), QDate::currentDate(), state.path());
    QList<int> started;
    QList<RowReport> reports;
    SendHooks hooks;
    hooks.ledger = &ledger;
    // The ledger is attached so the notes can be checked after the run.
    hooks.skipNoted = true;
    hooks.onRowStarted = [&](int row) { started.append(row); };
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    // History is off.
    const RunResult result = Send(Settings(installation.dir()), grid, false, Caption, QStringLiteral("7"), hooks);

    // Six readers are mailed, and the deferred reader counts both as failed and as deferred.
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(result.sent, 6);
    QCOMPARE(result.failed, 1);
    QCOMPARE(result.deferred, 1);
    QVERIFY2(result.summarySent, qPrintable(result.summaryReason));
    // Row 2 twice: in its turn, and once more after the last row; reported once, at the end.
    QCOMPARE(started, (QList<int>{1, 2, 3, 4, 5, 6, 7, 2}));
    // Seven reports: row 2 is reported once, last, with the 450 reply in its reason.
    QCOMPARE(reports.size(), 7);
    QCOMPARE(reports.last().row, 2);
    QCOMPARE(reports.last().send, SendStatus::Failed);
    QVERIFY2(reports.last().reason.contains(QStringLiteral("450 4.1.1")), qPrintable(reports.last().reason));
    // The deferred row gets the address-error status and no ledger note, while row 3, which was
    // mailed, is noted.
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 2), QStringLiteral("电子邮箱错误"));
    QVERIFY(!ledger.noted(grid.dataRow(2)));
    QVERIFY(ledger.noted(grid.dataRow(3)));

    const QList<QJsonObject> mails = server.messages();
    // Seven mails: six readers, then the summary to the administrator. None goes to the deferred
    // address.
    QCOMPARE(mails.size(), 7);
    QStringList received;
    for (const QJsonObject &mail : mails)
        received += JsonStrings(mail.value(u"rcpt_tos"));
    QCOMPARE(received.count(gone), 0);
    QCOMPARE(received.last(), Admin);
    const QString summary = mails.last().value(u"body").toString();
    // The deferred reader is listed under its own heading with the address, and the summary has no
    // failure heading at all.
    const qsizetype deferredAt = summary.indexOf(QStringLiteral("服务器暂缓接收的读者"));
    QVERIFY2(deferredAt > 0 && summary.indexOf(gone, deferredAt) > deferredAt, qPrintable(summary));
    QVERIFY2(!summary.contains(QStringLiteral("未能发送的读者")), qPrintable(summary));
}

// One refused login ends the run: more would lock the account, so the summary is not tried with it either.
void tst_ReminderRun::wrongPassword_oneLoginThenStop()
{
    SmtpServer server(SmtpLogin());
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    // write stores the wrong password the way the run reads it, so the login itself is refused
    // with 535.
    installation.write(u"MailServer", u"Password", QStringLiteral("wrong"));
    ReminderGrid grid;
    grid.setDataRowCount(4);
    for (int r = 1; r <= 4; ++r) {
        grid.setCell(ReminderGrid::ColCardNo, r, QStringLiteral("C%1").arg(r));
        grid.setCell(ReminderGrid::ColEmail, r, QStringLiteral("r%1@example.org").arg(r));
    }
    QList<RowReport> reports;
    SendHooks hooks;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    const RunResult result = Send(Settings(installation.dir()), grid, false, Caption, QStringLiteral("4"), hooks);

    QCOMPARE(result.outcome, RunOutcome::ServerRefused);
    QVERIFY(result.loginRefused);
    QVERIFY(result.mayRepeat());
    // The error starts with the login refusal and quotes the 535 reply, but not the password.
    QVERIFY2(result.error.startsWith(QStringLiteral("邮件服务器拒绝登录")), qPrintable(result.error));
    QVERIFY2(result.error.contains(QStringLiteral("535")), qPrintable(result.error));
    QVERIFY(!result.error.contains(QStringLiteral("wrong")));
    // Row 1 reports the AUTH refusal, and rows 2 to 4 are not sent.
    QCOMPARE(reports.size(), 4);
    QVERIFY2(reports[0].reason.startsWith(QStringLiteral("AUTH 被拒绝: 535")), qPrintable(reports[0].reason));
    for (int i = 1; i < 4; ++i)
        QCOMPARE(reports[i].reason, QStringLiteral("未发送：邮件服务器拒绝发送"));
    // The summary is not sent, and its reason says the same account was not tried again. The
    // server received no message.
    QVERIFY(!result.summarySent);
    QVERIFY2(result.summaryReason.contains(QStringLiteral("没有用同一账号再试")), qPrintable(result.summaryReason));
    QVERIFY(server.messages().isEmpty());
}

// Mailed to some addresses, refused for others: counted as sent, and the administrator learns which addresses.
void tst_ReminderRun::partlyRefusedReader_namedInTheSummary()
{
    SmtpServer server(SmtpLogin() + QStringList{QStringLiteral("--refuse-rcpt-to"), QStringLiteral("old@example.org")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    Installation installation(server.port());
    ReminderGrid grid;
    grid.setDataRowCount(2);
    grid.setCell(ReminderGrid::ColName, 1, QStringLiteral("李四"));
    grid.setCell(ReminderGrid::ColCardNo, 1, QStringLiteral("C1"));
    // Two addresses in one cell, separated by a fullwidth comma; one of them is refused.
    grid.setCell(ReminderGrid::ColEmail, 1, QStringLiteral("new@example.org，old@example.org"));
    grid.setCell(ReminderGrid::ColCardNo, 2, QStringLiteral("C2"));
    grid.setCell(ReminderGrid::ColEmail, 2, QStringLiteral("r2@example.org"));
    const RunResult result = Send(Settings(installation.dir()), grid, false, Caption, QStringLiteral("2"));
    // Delivery to one address is enough: both rows count as sent, and row 1 shows success.
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(result.sent, 2);
    QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 1), QStringLiteral("成功"));
    const QList<QJsonObject> mails = server.messages();
    QCOMPARE(mails.size(), 3);
    const QString summary = mails.last().value(u"body").toString();
    // The summary lists row 1 under its own heading, with the card and the refused address
    // followed by its 550 reply. Row 2, fully delivered, is not mentioned.
    const qsizetype partlyAt = summary.indexOf(QStringLiteral("部分地址被拒绝的读者"));
    QVERIFY2(partlyAt > 0, qPrintable(summary));
    QVERIFY2(summary.indexOf(QStringLiteral("李四 (C1)"), partlyAt) > partlyAt, qPrintable(summary));
    QVERIFY2(summary.indexOf(QStringLiteral("old@example.org: 550"), partlyAt) > partlyAt, qPrintable(summary));
    QVERIFY2(!summary.contains(QStringLiteral("r2@example.org")), qPrintable(summary));
}
