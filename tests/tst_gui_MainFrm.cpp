/*
 * Drives the main window TFrmMain end to end: its layout at start, searches against a seeded
 * library, manual and scheduled runs against local SMTP fixtures, closing or destroying it during
 * a run, and keyboard, focus and resize behaviour. Each test builds a Configured installation from
 * WindowSpec, pointing at an SMTP port and a list of loans, constructs the window on that
 * directory and presses tool-bar buttons by object name. runCommand waits for jobFinished and
 * returns its JobResult. Every message box goes to the hook installed in initTestCase, which
 * records it in m_boxes and answers with m_answer; init resets both before each test. Results are
 * read from the grid model, the counter labels, the fixture's received messages and the SQLite
 * history table.
 */
#include "app/DayLedger.h"
#include "app/ReminderJob.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"
#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/SmtpFixture.h"
#include "tests/TestSupport.h"
#include "windows/MainFrm.h"
#include "windows/ReminderGridModel.h"
#include "windows/SingleInstance.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QHeaderView>
#include <QJsonArray>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocumentFragment>
#include <QToolTip>
#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QLabel>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QWheelEvent>
#include <QtTest>

using namespace DatabaseFixture;

namespace
{

// The administrator address given to WindowSpec; test-address runs and run summaries are mailed to
// it.
const QString Admin = QStringLiteral("admin@library.example.org");

// Four readers in card-number order: A with two loans, B without an address, C with three, D with a malformed
// address.
QList<Loan> Loans(int extraReaders = 0)
{
    // Builds one loan: due is passed to day() for the due date and due - 30 for the lending date,
    // so every loan spans thirty of day()'s units.
    const auto loan = [](const QString &name, const QString &card, const QVariant &email, const QString &title,
                         int due) { return Loan{name, card, email, title, day(due - 30), day(due), {}}; };
    // Seven loans for four readers. A search counts all seven books (lblTotalBooks 7) and groups
    // them into four rows (lblTotalRecords 4). C002 has no address (a null QVariant) and C004 has
    // one without an at sign.
    QList<Loan> loans = {
        loan(QStringLiteral("王堃"), QStringLiteral("C001"), QStringLiteral("wang@example.org"),
             QStringLiteral("红楼梦"), 1),
        loan(QStringLiteral("王堃"), QStringLiteral("C001"), QStringLiteral("wang@example.org"),
             QStringLiteral("数据结构"), 2),
        loan(QStringLiteral("李四"), QStringLiteral("C002"), QVariant(), QStringLiteral("水浒传"), 0),
        loan(QStringLiteral("张三"), QStringLiteral("C003"), QStringLiteral("zhang@example.org"),
             QStringLiteral("三国演义"), -1),
        loan(QStringLiteral("张三"), QStringLiteral("C003"), QStringLiteral("zhang@example.org"),
             QStringLiteral("西游记"), 1),
        loan(QStringLiteral("张三"), QStringLiteral("C003"), QStringLiteral("zhang@example.org"),
             QStringLiteral("围城"), 2),
        loan(QStringLiteral("赵六"), QStringLiteral("C004"), QStringLiteral("zhao.example.org"), QStringLiteral("边城"),
             3),
    };
    // Each extra reader gets one loan and a zero-padded three-digit card number, for example i = 7
    // gives D007. Since D sorts after C, these readers follow the four fixed ones in card order.
    for (int i = 0; i < extraReaders; ++i)
        loans.append(loan(QStringLiteral("读者%1").arg(i), QStringLiteral("D%1").arg(i, 3, 10, QLatin1Char('0')),
                          QStringLiteral("r%1@example.org").arg(i), QStringLiteral("平凡的世界"), 1));
    return loans;
}

// A configuration directory with the library, the mail server and a SQLite history file.
InstallationFixture::Spec WindowSpec(int smtpPort, const QList<Loan> &loans)
{
    // Every test installation starts from this spec; tests change single keys afterwards through
    // Configured::plain or scrambled.
    InstallationFixture::Spec spec;
    spec.smtpPort = smtpPort;
    spec.loans = loans;
    spec.libraryFile = QStringLiteral("lib.db");
    // SaveHistory is the exact text True, the only value that saveHistory_caseSensitiveTrue shows
    // turns history on.
    spec.main = {{QStringLiteral("QueryType"), QStringLiteral("1")},
                 {QStringLiteral("PreDates"), QStringLiteral("3")},
                 {QStringLiteral("SufDates"), QStringLiteral("3")},
                 {QStringLiteral("SaveHistory"), QStringLiteral("True")}};
    spec.sender = QStringLiteral("图书馆 <lib@library.example.org>");
    spec.admin = Admin;
    // Short limits (connect 2, exchange 10 seconds) so that runs against closed or stalled servers
    // end soon. Tests that need other limits write ConnectTimeout or Timeout over them.
    spec.connectTimeout = 2;
    spec.timeout = 10;
    spec.subject.clear(); // the shipped texts as they are
    return spec;
}

// An installation built from WindowSpec, with two writers taking UTF-16 literals. plain stores a
// value unscrambled, as transport keys such as Port or Timeout are kept; written into a scrambled
// key such as Host or AdminEmail, it makes the mail settings unreadable. scrambled stores a value
// the way the program's own keys are stored.
struct Configured : InstallationFixture::Installation {
    Configured(int smtpPort, const QList<Loan> &loans) : InstallationFixture::Installation(WindowSpec(smtpPort, loans))
    {
    }
    void plain(const char16_t *section, const char16_t *key, const QString &value)
    {
        writePlain(QString::fromUtf16(section), QString::fromUtf16(key), value);
    }
    void scrambled(const char16_t *section, const char16_t *key, const QString &value)
    {
        write(QString::fromUtf16(section), QString::fromUtf16(key), value);
    }
};

// Reads one grid column over data rows 1 through dataRowCount(), giving one entry per reader and
// an empty list for a grid without data. Grid data row r is view row r - 1, which is why the tests
// pair sg index 2 with grid row 3.
QStringList Column(const TFrmMain &frm, int column)
{
    QStringList cells;
    const ReminderGrid &grid = frm.gridModel()->grid();
    for (int r = 1; r <= grid.dataRowCount(); ++r)
        cells.append(grid.cell(column, r));
    return cells;
}

// Returns the label's text, or a marker that names the missing label, so a comparison fails with a
// readable value instead of dereferencing null.
QString Text(const TFrmMain &frm, const char *name)
{
    if (const auto *label = frm.findChild<QLabel *>(QString::fromLatin1(name)))
        return label->text();
    return QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

// Presses a tool-bar button as the operator does: a swapped or missing handler shows.
void Press(TFrmMain &frm, const char *name)
{
    auto *button = frm.findChild<QToolButton *>(QString::fromLatin1(name));
    QVERIFY2(button, name);
    // A disabled button would ignore the click. QVERIFY2 returns from Press only, so the calling
    // test goes on, and its runCommand wait is what then fails.
    QVERIFY2(button->isEnabled(), name);
    QTest::mouseClick(button, Qt::LeftButton);
}

// One entry per received message: that message's envelope recipients joined with commas, in the
// order the fixture received them.
QStringList Recipients(const SmtpServer &smtp)
{
    QStringList all;
    for (const QJsonObject &message : smtp.messages())
        all.append(JsonStrings(message.value(QStringLiteral("rcpt_tos"))).join(u','));
    return all;
}

} // namespace

// Shared state: the recorded boxes, the hook's answer and a title unique to this process for the
// single-instance lock, set up in initTestCase and reset in init.
class TestMainFrm : public QObject
{
    Q_OBJECT

    QList<MessageBox::Shown> m_boxes;
    // What the hook returns for each box; question boxes are answered yes unless a test sets this
    // to false.
    bool m_answer = true;
    QString m_title;

    // Runs a command and waits for the window to report the job's end.
    JobResult runCommand(TFrmMain &frm, const char *button)
    {
        // Presses the named tool button through Press and waits for the job the press starts.
        return runCommand(frm, [&] { Press(frm, button); });
    }
    JobResult runCommand(TFrmMain &frm, const std::function<void()> &command)
    {
        // Attached before the command runs, so a job end reported during the command is still
        // caught.
        QSignalSpy finished(&frm, &TFrmMain::jobFinished);
        command();
        // QVERIFY inside the lambda returns from the lambda only: a timeout marks the test failed,
        // and the call still returns an empty JobResult.
        [&] { QVERIFY(finished.wait(60000)); }();
        // The JobResult is the first argument of the first jobFinished.
        return finished.isEmpty() ? JobResult{} : finished.first().first().value<JobResult>();
    }

private slots:
    void initTestCase()
    {
        // JobResult must be a registered meta type for QSignalSpy to store it and for
        // value<JobResult>() to read it back.
        qRegisterMetaType<JobResult>();
        // A title of its own, so the single-instance lock never meets a running program.
        m_title = QStringLiteral("Tst_gui_mainfrm%1").arg(QCoreApplication::applicationPid());
        // Every box is recorded instead of shown. Only detailBox_withinTheScreen lifts the hook,
        // and it puts the same hook back afterwards.
        MessageBox::setHook([this](const MessageBox::Shown &box) {
            m_boxes.append(box);
            return m_answer;
        });
    }

    void init()
    {
        // Tests change the application title (secondInstance and the detail box both do), so it is
        // reset before each test.
        MessageBox::setApplicationTitle(m_title);
        m_boxes.clear();
        m_answer = true;
    }

    void startup_showsCaptionsCountersAndOneEmptyRow()
    {
        // An empty directory: no config.ini, and still no box at start.
        QTemporaryDir empty;
        TFrmMain frm(empty.path());
        QVERIFY(!frm.isRefused());
        QVERIFY(m_boxes.isEmpty());
        QCOMPARE(frm.windowTitle(), QStringLiteral("Duelark V11.3"));
        // The designed size; maximiseAndResize also finds it as the minimum size.
        QCOMPARE(frm.size(), QSize(634, 448));
        QCOMPARE(frm.findChild<QToolBar *>(QStringLiteral("ToolBar1"))->height(), 52);
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->title(), QStringLiteral("自动发送"));
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->size(), QSize(628, 98));
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("gbResult"))->size(), QSize(628, 60));
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("gbResult"))->title(),
                 QStringLiteral("上次自/手动发送结果"));
        // Every counter starts at 0 before any search.
        for (const char *counter :
             {"lblTotalBooks", "lblTotalRecords", "lblSendFail", "lblSendSuccess", "lblSaveSuccess"})
            QCOMPARE(Text(frm, counter), QStringLiteral("0"));

        const QStringList buttons = {
            QStringLiteral("邮件服务"), QStringLiteral("SUL 连接"), QStringLiteral("MSSQL连接"),
            QStringLiteral("邮件内容"), QStringLiteral("查询参数"), QStringLiteral("邮件历史"),
            QStringLiteral("查询图书"), QStringLiteral("发送邮件"), QStringLiteral("测试")};
        QStringList captions;
        // Only direct tool-bar children with a caption and a tbtn name, plus btnTest, in child
        // order; comparing lists therefore also checks the order of the buttons.
        for (const QToolButton *b : frm.findChild<QToolBar *>(QStringLiteral("ToolBar1"))
                                        ->findChildren<QToolButton *>(QString(), Qt::FindDirectChildrenOnly))
            if ((!b->text().isEmpty() && b->objectName().startsWith(QLatin1String("tbtn"))) ||
                b->objectName() == QLatin1String("btnTest"))
                captions.append(b->text());
        QCOMPARE(captions, buttons);
        QCOMPARE(frm.findChild<QToolButton *>(QStringLiteral("tbtnSend"))->toolTip(),
                 QStringLiteral("手动发送催还邮件"));

        const auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        QCOMPARE(sg->height(), 208);
        QCOMPARE(sg->toolTip(), QStringLiteral("双击显示读者借阅详细"));
        // Before any search the grid has one empty row of six visible columns, each 160 pixels
        // wide.
        QCOMPARE(sg->model()->rowCount(), 1);
        QCOMPARE(sg->model()->columnCount(), 6);
        QStringList headers;
        for (int c = 0; c < 6; ++c) {
            headers.append(sg->model()->headerData(c, Qt::Horizontal).toString());
            QVERIFY(!sg->isColumnHidden(c));
            QCOMPARE(sg->columnWidth(c), 160);
            QCOMPARE(sg->model()->data(sg->model()->index(0, c)).toString(), QString());
        }
        QCOMPARE(headers,
                 (QStringList{QStringLiteral("读者姓名"), QStringLiteral("图书证号"), QStringLiteral("电子邮箱"),
                              QStringLiteral("借阅详情"), QStringLiteral("借书日期"), QStringLiteral("应还日期")}));

        const auto *cbHour = frm.findChild<QComboBox *>(QStringLiteral("cbHour"));
        QCOMPARE(cbHour->count(), 24);
        // The send hour defaults to 06, and the next send time reads today at 06:00:00.
        QCOMPARE(cbHour->currentText(), QStringLiteral("06"));
        QCOMPARE(frm.findChild<QComboBox *>(QStringLiteral("cbMinute"))->count(), 60);
        QCOMPARE(frm.findChild<QComboBox *>(QStringLiteral("cbSeconds"))->itemText(59), QStringLiteral("59"));
        QCOMPARE(Text(frm, "lblNextSendTime"),
                 QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 06:00:00"));
        QVERIFY(frm.findChild<QLabel *>(QStringLiteral("lblTimeout"))->isHidden());
        QVERIFY(frm.findChild<QLabel *>(QStringLiteral("lblTimeoutTips"))->isHidden());
        QVERIFY(frm.findChild<QTimer *>(QStringLiteral("tmPresentTime"))->isActive());
        // The ready timer stays idle until a present-time tick near the send time arms it (see
        // automaticRun).
        QVERIFY(!frm.findChild<QTimer *>(QStringLiteral("tmReadyToDo"))->isActive());
        QVERIFY(frm.isSaveHistory()); // no config.ini
    }

    void applicationTitle_fromProgramFile_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("title");
        QTest::newRow("windows name") << "C:/Program Files/Lib/REMINDER.EXE"
                                      << "Reminder";
        QTest::newRow("plain") << "/usr/bin/duelark"
                               << "duelark";
        QTest::newRow("first dot") << "/opt/dl/Due.Lark.bin"
                                   << "Due";
        QTest::newRow("mixed case") << "/x/dUELARK"
                                    << "duelark";
    }
    void applicationTitle_fromProgramFile()
    {
        QFETCH(QString, path);
        QFETCH(QString, title);
        QCOMPARE(ApplicationTitleFromPath(path), title);
    }

    // Anything but "True" is off; what is neither "True" nor "False" is said in the status bar, as the command
    // line says it.
    void saveHistory_caseSensitiveTrue_data()
    {
        QTest::addColumn<QString>("value"); // null: the key is missing
        QTest::addColumn<bool>("on");
        QTest::addColumn<bool>("warned");
        QTest::newRow("missing") << QString() << true << false;
        QTest::newRow("True") << "True" << true << false;
        QTest::newRow("true") << "true" << false << true;
        QTest::newRow("False") << "False" << false << false;
        QTest::newRow("yes") << "yes" << false << true;
    }
    void saveHistory_caseSensitiveTrue()
    {
        QFETCH(QString, value);
        QFETCH(bool, on);
        QFETCH(bool, warned);
        QTemporaryDir dir;
        // A null value leaves the key out entirely, which the rows count as on.
        if (!value.isNull())
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"), value));
        TFrmMain frm(dir.path());
        QCOMPARE(frm.isSaveHistory(), on);
        const QString status = Text(frm, "lblStatus");
        // The status bar is empty unless the value is neither True nor False.
        QCOMPARE(!status.isEmpty(), warned);
        if (warned)
            QVERIFY2(status.contains(QStringLiteral("SaveHistory")) && status.contains(value) &&
                         status.contains(QStringLiteral("不保存发送记录")) &&
                         status.contains(ConfigFilePath(dir.path())) && status.contains(QStringLiteral("MSSQL连接")),
                     qPrintable(status));
    }

    void secondInstance_sameTitleRefused_otherTitleNot()
    {
        QTemporaryDir dir;
        // The first window takes the single-instance lock for m_title; a second window with the
        // same title is refused with one plain box captioned with that title.
        TFrmMain first(dir.path());
        QVERIFY(!first.isRefused());
        TFrmMain second(dir.path());
        QVERIFY(second.isRefused());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].kind, MessageBox::Kind::Plain);
        QCOMPARE(m_boxes[0].text, QStringLiteral("程序已经在运行了"));
        QCOMPARE(m_boxes[0].caption, m_title);

        // A different title uses a different lock, so the third window starts and no box is added.
        MessageBox::setApplicationTitle(m_title + QStringLiteral("x"));
        TFrmMain other(dir.path());
        QVERIFY(!other.isRefused());
        QCOMPARE(m_boxes.size(), 1);
    }

    void searchThenManualRun_showsStatusesAndCounters()
    {
        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        Configured settings(smtp.port(), Loans());
        TFrmMain frm(settings.path());
        frm.show();

        JobResult search = runCommand(frm, "tbtnSearchBooks");
        QVERIFY2(search.ok(), qPrintable(search.error));
        // Seven books for four readers, in card-number order.
        QCOMPARE(Text(frm, "lblTotalBooks"), QStringLiteral("7"));
        QCOMPARE(Text(frm, "lblTotalRecords"), QStringLiteral("4"));
        QCOMPARE(Column(frm, ReminderGrid::ColCardNo), (QStringList{QStringLiteral("C001"), QStringLiteral("C002"),
                                                                    QStringLiteral("C003"), QStringLiteral("C004")}));
        // Grid data row 3 is the reader with card C003, whose loans cell holds three loans.
        QCOMPARE(LoanCount(frm.gridModel()->grid().cell(ReminderGrid::ColLoans, 3)), 3);
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        // After a search the loans column is shown, and the two status columns (4 and 5) stay
        // hidden until a run.
        QVERIFY(!sg->isColumnHidden(3));
        QVERIFY(sg->isColumnHidden(4));
        QVERIFY(sg->isColumnHidden(5));
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("gbResult"))->title(),
                 QStringLiteral("上次自/手动发送结果"));
        QVERIFY(smtp.messages().isEmpty());

        JobResult run = runCommand(frm, "tbtnSend");
        QVERIFY(run.ok());
        QVERIFY(m_boxes.isEmpty());
        // C002 has no address and C004 a malformed one: both fail with 电子邮箱错误 and are not saved,
        // which gives 2 sent, 2 failed and 2 saved.
        QCOMPARE(Column(frm, ReminderGrid::ColSendStatus),
                 (QStringList{QStringLiteral("成功"), QStringLiteral("电子邮箱错误"), QStringLiteral("成功"),
                              QStringLiteral("电子邮箱错误")}));
        QCOMPARE(Column(frm, ReminderGrid::ColSaveStatus),
                 (QStringList{QStringLiteral("成功"), QStringLiteral("不保存"), QStringLiteral("成功"),
                              QStringLiteral("不保存")}));
        QCOMPARE(Text(frm, "lblSendSuccess"), QStringLiteral("2"));
        QCOMPARE(Text(frm, "lblSendFail"), QStringLiteral("2"));
        QCOMPARE(Text(frm, "lblSaveSuccess"), QStringLiteral("2"));
        // The run reveals both status columns.
        QVERIFY(!sg->isColumnHidden(4));
        QVERIFY(!sg->isColumnHidden(5));
        QCOMPARE(sg->model()->headerData(4, Qt::Horizontal).toString(), QStringLiteral("发送状态"));
        const QString caption = frm.findChild<QGroupBox *>(QStringLiteral("gbResult"))->title();
        // The result caption now says 手动 and carries the time of the run.
        QVERIFY2(caption.startsWith(QStringLiteral("上次手动发送结果(时间: ")), qPrintable(caption));
        // Two reader mails, then the one to the administrator, last.
        QCOMPARE(Recipients(smtp),
                 (QStringList{QStringLiteral("wang@example.org"), QStringLiteral("zhang@example.org"), Admin}));
        // One history row for each successful mail.
        QCOMPARE(selectSqlite(settings.historyFile(), QStringLiteral("select count(*) from tb_SendHistory"))
                     .first()
                     .first()
                     .toInt(),
                 2);
        // Once the run is over, every tool button with an object name is enabled again; buttons
        // without a name are not checked.
        for (QToolButton *b : frm.findChildren<QToolButton *>())
            QVERIFY(b->isEnabled() || b->objectName().isEmpty());

        // What the operator sees after a run, for a person to look at.
        sg->selectRow(2);
        // Ticks the present-time handler once by hand, then processes events, before the grab.
        frm.scheduler()->tmPresentTimeTimer();
        QCoreApplication::processEvents();
        // The picture is saved in the system temp directory and only its path is logged; nothing
        // compares it.
        const QString shot = QDir(QDir::tempPath()).filePath(QStringLiteral("duelark-mainfrm.png"));
        QVERIFY(frm.grab().save(shot));
        qInfo("main window after a run: %s", qPrintable(shot));
    }

    // A record goes to the history table in batches: until its batch is in, its row shows no save status, so the
    // clerk never sees 成功 for a record the table then refuses (it waits for the next run: 失败).
    void saveStatusShownOnceFinal()
    {
        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        Configured settings(smtp.port(), Loans());
        // Creates only the text before the first semicolon of the history DDL, then a trigger that
        // aborts any insert for card C001, so that reader's mail goes out but its record is
        // refused.
        DatabaseFixture::execSqlite(settings.historyFile(),
                                    {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                                     QStringLiteral("create trigger refuse before insert on tb_SendHistory when "
                                                    "new.CardNo = 'C001' begin select raise(abort, 'no'); end")});
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QStringList shownForC001;
        // Records C001's save status at every dataChanged, so a 成功 shown even briefly before the
        // batch is refused is caught.
        connect(frm.gridModel(), &QAbstractItemModel::dataChanged, this, [&] {
            const ReminderGrid &grid = frm.gridModel()->grid();
            for (int r = 1; r <= grid.dataRowCount(); ++r)
                if (grid.cell(ReminderGrid::ColCardNo, r) == u"C001")
                    shownForC001.append(grid.cell(ReminderGrid::ColSaveStatus, r));
        });
        runCommand(frm, "tbtnSend");
        QVERIFY(!shownForC001.isEmpty());
        QVERIFY2(!shownForC001.contains(QStringLiteral("成功")), qPrintable(shownForC001.join(u'|')));
        // C001 ends with 失败 and C003 with 成功; the counter equals the one record stored.
        QCOMPARE(Column(frm, ReminderGrid::ColSaveStatus),
                 (QStringList{QStringLiteral("失败"), QStringLiteral("不保存"), QStringLiteral("成功"),
                              QStringLiteral("不保存")}));
        const int stored = selectSqlite(settings.historyFile(), QStringLiteral("select count(*) from tb_SendHistory"))
                               .first()
                               .first()
                               .toInt();
        QCOMPARE(stored, 1);
        QCOMPARE(Text(frm, "lblSaveSuccess"), QString::number(stored));
    }

    void testAddresses_onlyValidAddressesBecomeAdmin()
    {
        SmtpServer smtp;
        Configured settings(smtp.port(), Loans());
        TFrmMain frm(settings.path());
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        // btnTest replaces each valid address with the administrator's; 空 for the reader without
        // an address and the malformed address stay as they are.
        Press(frm, "btnTest");
        QVERIFY(m_boxes.isEmpty());
        QCOMPARE(Column(frm, ReminderGrid::ColEmail),
                 (QStringList{Admin, QStringLiteral("空"), Admin, QStringLiteral("zhao.example.org")}));

        // Unreadable mail settings: the error box, and no address changes.
        settings.plain(u"MailServer", u"AdminEmail", QStringLiteral("管理员邮箱")); // not a scrambled value
        // A new search brings back the readers' addresses before the second try.
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        const QStringList before = Column(frm, ReminderGrid::ColEmail);
        Press(frm, "btnTest");
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].kind, MessageBox::Kind::Error);
        QCOMPARE(m_boxes[0].caption, m_title);
        // The failed try changes no address in the grid.
        QCOMPARE(Column(frm, ReminderGrid::ColEmail), before);
    }

    void detail_showsRowAndRenamesTitle()
    {
        SmtpServer smtp;
        Configured settings(smtp.port(), Loans());
        TFrmMain frm(settings.path());
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QVERIFY(runCommand(frm, "tbtnSend").ok());
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        // View row 1 is grid row 2, the reader C002, whose detail is compared with LoanDetailText
        // for grid row 2.
        sg->selectRow(1);
        frm.sgDblClick();
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].kind, MessageBox::Kind::Plain);
        QCOMPARE(m_boxes[0].caption, QStringLiteral("借阅详情"));
        QCOMPARE(m_boxes[0].text, LoanDetailText(frm.gridModel()->grid(), 2));
        // Fields are separated by two carriage returns; after a run the detail ends with the send
        // and save statuses.
        QVERIFY(
            m_boxes[0].text.startsWith(QStringLiteral("【读者姓名】李四\r\r【图书证号】C002\r\r【电子邮箱】空\r\r")));
        QVERIFY(m_boxes[0].text.endsWith(QStringLiteral("【发送状态】电子邮箱错误\r\r【保存状态】不保存")));
        // Opening the detail box leaves 借阅详情 as the application title; init puts the test title
        // back for the next test.
        QCOMPARE(MessageBox::applicationTitle(), QStringLiteral("借阅详情"));

        // No loans: a grid without data rows shows nothing.
        Configured none(smtp.port(), {});
        TFrmMain empty(none.path());
        QVERIFY(runCommand(empty, "tbtnSearchBooks").ok());
        QCOMPARE(Text(empty, "lblTotalRecords"), QStringLiteral("0"));
        empty.sgDblClick();
        // Still one box: the double click on a grid without data rows showed nothing.
        QCOMPARE(m_boxes.size(), 1);
    }

    // A long status (the SaveHistory warning after a run) and a failure: both within the window, the failure in view,
    // each line whole in its tooltip.
    void statusBar_fitsTheWindow()
    {
        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        Configured settings(smtp.port(), Loans());
        // SaveHistory yes produces the long status warning.
        settings.plain(u"Main", u"SaveHistory", QStringLiteral("yes"));
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frm));
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        // Its result is not checked; two readers fail, which fills lblLastFailure.
        runCommand(frm, "tbtnSend");
        auto *status = frm.findChild<QLabel *>(QStringLiteral("lblStatus"));
        auto *failure = frm.findChild<QLabel *>(QStringLiteral("lblLastFailure"));
        QVERIFY2(status->text().contains(QStringLiteral("MSSQL连接")), qPrintable(status->text()));
        QVERIFY2(failure->text().startsWith(QStringLiteral("第")), qPrintable(failure->text()));
        QCoreApplication::processEvents();
        // The status bar must not be wider than the window.
        QVERIFY2(frm.statusBar()->width() <= frm.width(), qPrintable(QString::number(frm.statusBar()->width())));
        for (QLabel *label : {status, failure}) {
            QVERIFY(label->isVisible());
            const QRect onWindow(label->mapTo(&frm, QPoint(0, 0)), label->size());
            QVERIFY2(frm.rect().contains(onWindow), qPrintable(label->objectName()));
            // Each label keeps at least 150 pixels and carries its whole text as its tooltip,
            // since the shown text may be cut.
            QVERIFY2(label->width() >= 150, qPrintable(QString::number(label->width())));
            QCOMPARE(label->toolTip(), label->text());
        }
        // A new run clears the failure: its room goes back to the status.
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QVERIFY(!failure->isVisible());
        QTRY_VERIFY(status->width() > frm.width() * 3 / 4);
    }

    // A bidi override in a reader's name stays inside the name: isolated in the status line while the reader's mail
    // goes out, and in the detail box that Enter opens.
    void bidiInNames_isolatedInOurLines()
    {
        // A 300 ms delay in the fixture keeps the send under way long enough to read the status
        // line.
        SmtpServer smtp({QStringLiteral("--delay"), QStringLiteral("300")});
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        // The name starts with U+202E, the right-to-left override.
        const QString name = QStringLiteral("\u202E") + QStringLiteral("محمد علي");
        QList<Loan> loans = {Loan{name,
                                  QStringLiteral("C009"),
                                  QStringLiteral("reader6@example.org"),
                                  QStringLiteral("\u202Eevil title"),
                                  day(-10),
                                  day(2),
                                  {}}};
        Configured settings(smtp.port(), loans);
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QSignalSpy finished(&frm, &TFrmMain::jobFinished);
        Press(frm, "tbtnSend");
        // The name wrapped in U+2068 and U+2069, the first-strong isolate and its pop, which keeps
        // the override inside the name.
        const QString isolated = QChar(0x2068) + name + QChar(0x2069);
        // Waits until the status line reports the send of the single reader.
        QTRY_VERIFY_WITH_TIMEOUT(Text(frm, "lblStatus").startsWith(QStringLiteral("正在发送 1/1: ")), 10000);
        QCOMPARE(Text(frm, "lblStatus"), QStringLiteral("正在发送 1/1: %1 <reader6@example.org>").arg(isolated));
        QVERIFY(finished.wait(20000));

        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        sg->setFocus();
        sg->setCurrentIndex(sg->model()->index(0, 0));
        m_boxes.clear();
        // Return on the current cell opens the detail box for that row.
        QTest::keyClick(sg, Qt::Key_Return);
        QCOMPARE(m_boxes.size(), 1);
        QVERIFY2(m_boxes[0].text.startsWith(QStringLiteral("【读者姓名】") + isolated + QStringLiteral("\r\r")),
                 qPrintable(m_boxes[0].text));
        // Book titles are isolated the same way, inside the 《》 brackets.
        QVERIFY2(m_boxes[0].text.contains(QStringLiteral("《\u2068\u202Eevil title\u2069》 借书时间")),
                 qPrintable(m_boxes[0].text));
    }

    // The detail of a reader with a very long title: the box stays within the screen's free area, its OK button
    // in view, and the text scrolls inside; Enter closes it.
    void detailBox_withinTheScreen()
    {
        SmtpServer smtp;
        // A title of 1400 copies of one CJK character makes the detail text far taller than any
        // screen.
        QList<Loan> loans = {Loan{QStringLiteral("王堃"),
                                  QStringLiteral("C001"),
                                  QStringLiteral("wang@example.org"),
                                  QString(1400, QChar(0x4E66)),
                                  day(-10),
                                  day(2),
                                  {}}};
        Configured settings(smtp.port(), loans);
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        sg->setFocus();
        sg->setCurrentIndex(sg->model()->index(0, 0));

        // Without a hook the real modal box is shown, so its geometry can be measured.
        MessageBox::setHook({}); // the real box
        QRect box;
        QRect free;
        QRect ok;
        QString shown;
        // The zero-delay timer fires inside the event loop of the modal box opened by the Return
        // below. It measures the box, its first button and the label text, then presses Return on
        // the focused widget to close the box.
        QTimer::singleShot(0, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal)
                return;
            if (!QTest::qWaitForWindowExposed(modal))
                return;
            box = modal->frameGeometry();
            free = modal->screen()->availableGeometry();
            if (auto *button = modal->findChild<QDialogButtonBox *>()) {
                QAbstractButton *b = button->buttons().value(0);
                ok = QRect(b->mapTo(modal, QPoint(0, 0)), b->size());
                // Maps the button into the box, then shifts it by the box's position on screen,
                // giving coordinates comparable with availableGeometry.
                ok.translate(modal->geometry().topLeft());
            }
            if (auto *label = modal->findChild<QLabel *>())
                shown = label->text();
            QTest::keyClick(modal->focusWidget() ? modal->focusWidget() : modal, Qt::Key_Return);
        });
        // Returns only after the box is closed by the timer above.
        QTest::keyClick(sg, Qt::Key_Return);
        // Puts back the recording hook in the same form that initTestCase installed.
        MessageBox::setHook([this](const MessageBox::Shown &b) {
            m_boxes.append(b);
            return m_answer;
        });
        QVERIFY(!box.isEmpty());
        QVERIFY2(free.contains(box), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                    .arg(box.x())
                                                    .arg(box.y())
                                                    .arg(box.width())
                                                    .arg(box.height())
                                                    .arg(free.width())
                                                    .arg(free.height())));
        QVERIFY(!ok.isEmpty() && free.contains(ok));
        // The whole title reaches the label, not a shortened copy.
        QVERIFY(shown.contains(QString(1400, QChar(0x4E66))));
        // The box is gone once Return has closed it.
        QVERIFY(!QApplication::activeModalWidget());
    }

    // A new search starts at its first row, wherever the last one was left; Ctrl+End and Ctrl+Home go to the last and
    // the first row, select it and show it.
    void newSearchFromTheTop_ctrlHomeEnd()
    {
        // The 120 extra readers give 124 rows, enough to scroll. No mail is sent, so the closed
        // port is never used.
        Configured settings(SmtpServer::closedPort(), Loans(120));
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        const int last = sg->model()->rowCount() - 1;
        QVERIFY(last > 100);
        sg->setFocus();
        QTest::keyClick(sg, Qt::Key_End, Qt::ControlModifier);
        QCOMPARE(sg->currentIndex().row(), last);
        QCOMPARE(sg->selectionModel()->selectedRows().value(0).row(), last);
        // Scrolled well down, with the current row inside the viewport.
        QVERIFY(sg->verticalScrollBar()->value() > 50);
        QVERIFY(sg->viewport()->rect().intersects(sg->visualRect(sg->currentIndex())));

        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        // The second search resets both the scroll position and the current row to the top.
        QCOMPARE(sg->verticalScrollBar()->value(), 0);
        QCOMPARE(sg->currentIndex().row(), 0);

        sg->setFocus();
        QTest::keyClick(sg, Qt::Key_End, Qt::ControlModifier);
        QVERIFY(sg->verticalScrollBar()->value() > 50);
        QTest::keyClick(sg, Qt::Key_Home, Qt::ControlModifier);
        QCOMPARE(sg->verticalScrollBar()->value(), 0);
        QCOMPARE(sg->currentIndex().row(), 0);
        // Ctrl+Home leaves exactly one selected row, the first.
        QCOMPARE(sg->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(sg->selectionModel()->selectedRows().value(0).row(), 0);
    }

    // The 借阅详情 column shows the loans as the detail box does, on one line, the whole text in the tooltip; the
    // cell's data stays the HTML of the mail and the history. Maximised, that column takes the width the window has.
    void loanColumn_readableAndWide()
    {
        Configured settings(SmtpServer::closedPort(), Loans());
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        // View row 2 is grid data row 3, the reader with three loans.
        const QModelIndex cell = sg->model()->index(2, ReminderGrid::ColLoans);
        const QString html = frm.gridModel()->grid().cell(ReminderGrid::ColLoans, 3);
        // The model's display data is the HTML itself; only the delegate's displayText turns it
        // into one plain line.
        QCOMPARE(cell.data().toString(), html);
        QVERIFY(html.contains(QStringLiteral("<span style=")));
        QAbstractItemDelegate *delegate = sg->itemDelegateForColumn(ReminderGrid::ColLoans);
        auto *styled = qobject_cast<QStyledItemDelegate *>(delegate ? delegate : sg->itemDelegate());
        QVERIFY(styled);
        const QString shown = styled->displayText(cell.data(), QLocale());
        QVERIFY2(shown.startsWith(QStringLiteral("《三国演义》 借书时间")) && !shown.contains(u'<') &&
                     !shown.contains(u'\n') && shown.contains(QStringLiteral("《围城》")),
                 qPrintable(shown));

        const QRect rect = sg->visualRect(cell);
        // Sends a tooltip event to the viewport at the cell's centre, as hovering there would.
        QHelpEvent help(QEvent::ToolTip, rect.center(), sg->viewport()->mapToGlobal(rect.center()));
        QCoreApplication::sendEvent(sg->viewport(), &help);
        QTRY_VERIFY(QToolTip::isVisible());
        const QString tip = QTextDocumentFragment::fromHtml(QToolTip::text()).toPlainText();
        // The tooltip, turned into plain text, equals StripLoanLines of the HTML, trimmed and with
        // CRLF turned into LF.
        QCOMPARE(tip, StripLoanLines(html).trimmed().replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        QToolTip::hideText();

        // At the designed width every column keeps its 160 pixels; maximised, 借阅详情 fills the rest.
        QCOMPARE(sg->columnWidth(ReminderGrid::ColLoans), 160);
        frm.resize(1366, 700);
        QTRY_COMPARE(frm.width(), 1366);
        // The loans column's right edge meets the viewport's right edge, so it took all the spare
        // width, while the name column stays at 160.
        QTRY_COMPARE(sg->columnViewportPosition(ReminderGrid::ColLoans) + sg->columnWidth(ReminderGrid::ColLoans),
                     sg->viewport()->width());
        QVERIFY(sg->columnWidth(ReminderGrid::ColLoans) > 700);
        QCOMPARE(sg->columnWidth(ReminderGrid::ColName), 160);
    }

    void searchError_reportedWindowStaysUsable()
    {
        QTemporaryDir dir; // no library configured
        TFrmMain frm(dir.path());
        const JobResult result = runCommand(frm, "tbtnSearchBooks");
        QVERIFY(!result.error.isEmpty());
        QCOMPARE(m_boxes.size(), 1);
        QCOMPARE(m_boxes[0].kind, MessageBox::Kind::Error);
        // The error box text is exactly the JobResult error. The counters stay at 0 and the window
        // is not left busy.
        QCOMPARE(m_boxes[0].text, result.error);
        QCOMPARE(Text(frm, "lblTotalBooks"), QStringLiteral("0"));
        QVERIFY(frm.findChild<QToolButton *>(QStringLiteral("tbtnSearchBooks"))->isEnabled());
        QVERIFY(!frm.isBusy());
    }

    // A loan whose date does not read stops nothing; the status bar says how many there were.
    void unreadableLoanDate_namedInTheStatusBar()
    {
        QList<Loan> loans = Loans();
        // Loan 3 is C003's first loan; a lending date that does not parse still counts among the 7
        // books.
        loans[3].dateLoan = QStringLiteral("soon");
        Configured settings(SmtpServer::closedPort(), loans);
        TFrmMain frm(settings.path());
        const JobResult search = runCommand(frm, "tbtnSearchBooks");
        QVERIFY2(search.ok(), qPrintable(search.error));
        QVERIFY(m_boxes.isEmpty());
        QCOMPARE(Text(frm, "lblTotalBooks"), QStringLiteral("7"));
        const QString status = frm.findChild<QLabel *>(QStringLiteral("lblStatus"))->text();
        // The status line holds the warning from the JobResult and the reader's card number.
        QVERIFY2(status.contains(search.warning) && status.contains(QStringLiteral("C003")), qPrintable(status));
    }

    // The scheduler's run on the window: armed in the last second, started by the ready timer.
    void automaticRun_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("repeated");
        // repeated tells whether the ready timer is left active to try again; only the run that
        // completes leaves it off.
        QTest::newRow("completes") << "" << false;
        QTest::newRow("run lock held by another run") << "lock" << true;
        QTest::newRow("mail settings unreadable") << "settings" << true;
        // A run that cannot record mails nobody, so it may be tried again.
        QTest::newRow("history database unreachable") << "history" << true;
    }
    void automaticRun()
    {
        QFETCH(QString, fault);
        QFETCH(bool, repeated);
        SmtpServer smtp;
        Configured settings(smtp.port(), Loans());
        std::unique_ptr<RunLock> held;
        if (fault == QLatin1String("lock")) {
            // A second RunLock on the same directory, held by the test, so the window's run finds
            // the lock taken.
            held = std::make_unique<RunLock>(settings.path());
            QCOMPARE(held->tryLock(), RunLock::State::Held);
        } else if (fault == QLatin1String("settings")) {
            // A plain value in a scrambled key, so the mail settings cannot be read.
            settings.plain(u"MailServer", u"Host", QStringLiteral("SMTP主机"));
        } else if (fault == QLatin1String("history")) {
            // Points the history at a file in a directory that does not exist.
            settings.scrambled(u"mssql", u"DataSource", QStringLiteral("no-such-dir/history.db"));
        }
        // Half a second before 06:00:00, the default send time; the window reads the time only
        // through the supplied clock.
        QDateTime now(QDate::currentDate(), QTime(5, 59, 59, 500));
        TFrmMain frm(settings.path(), [&now] { return now; });
        // One present-time tick at that moment arms tmReadyToDo with a five-minute interval
        // (300000 ms) and shows lblTimeout.
        frm.scheduler()->tmPresentTimeTimer();
        auto *ready = frm.findChild<QTimer *>(QStringLiteral("tmReadyToDo"));
        QVERIFY(ready->isActive());
        QCOMPARE(ready->interval(), 300000);
        QVERIFY(frm.findChild<QLabel *>(QStringLiteral("lblTimeout"))->isVisibleTo(&frm));

        // Moves the clock five minutes on before the ready tick starts the run.
        now = now.addSecs(300);
        const JobResult result = runCommand(frm, [&] { frm.scheduler()->tmReadyToDoTimer(); });
        const QString caption = frm.findChild<QGroupBox *>(QStringLiteral("gbResult"))->title();
        // A run refused by the lock never started: no caption.
        if (fault != QLatin1String("lock"))
            QCOMPARE(caption, QStringLiteral("上次自动发送结果(时间: %1)").arg(Text(frm, "lblPresentTime")));
        // Only the row without a fault may end ok; a failing check prints both error texts.
        QVERIFY2(result.ok() == fault.isEmpty(), qPrintable(result.error + result.run.error));
        QCOMPARE(ready->isActive(), repeated);
        if (fault.isEmpty()) {
            // The completed run matches the manual run: four rows, two sent, three messages with
            // the administrator's.
            QVERIFY(m_boxes.isEmpty());
            QCOMPARE(Text(frm, "lblTotalRecords"), QStringLiteral("4"));
            QCOMPARE(Text(frm, "lblSendSuccess"), QStringLiteral("2"));
            QCOMPARE(Recipients(smtp).size(), 3);
        } else {
            // Each fault gives exactly one error box, and no mail is sent.
            QCOMPARE(m_boxes.size(), 1);
            QCOMPARE(m_boxes[0].kind, MessageBox::Kind::Error);
            QVERIFY(!m_boxes[0].text.isEmpty());
        }
        if (!fault.isEmpty())
            QVERIFY(smtp.messages().isEmpty());
    }

    // An automatic run that stopped part-way (the server went away after one mail) is repeated every five
    // minutes until one completes; the repeat mails only the readers left.
    void automaticRun_stoppedPartWay_repeatMailsOnlyWhoIsLeft()
    {
        // The fixture stops taking mail after the first one.
        SmtpServer goingAway({QStringLiteral("--stop-after"), QStringLiteral("1")});
        QVERIFY2(goingAway.isRunning(), qPrintable(goingAway.error()));
        // Four extra readers give six valid addresses, C001 first.
        Configured settings(goingAway.port(), Loans(4));
        settings.plain(u"MailServer", u"DeferralBudget", QStringLiteral("2")); // waited for briefly, then stopped
        QDateTime now(QDate::currentDate(), QTime(5, 59, 59, 500));
        TFrmMain frm(settings.path(), [&now] { return now; });
        frm.scheduler()->tmPresentTimeTimer();
        auto *ready = frm.findChild<QTimer *>(QStringLiteral("tmReadyToDo"));
        now = now.addSecs(300);
        const JobResult failed = runCommand(frm, [&] { frm.scheduler()->tmReadyToDoTimer(); });
        // Only the first reader was mailed; the outcome is ServerUnreachable.
        QCOMPARE(failed.run.outcome, RunOutcome::ServerUnreachable);
        QCOMPARE(Recipients(goingAway), QStringList{QStringLiteral("wang@example.org")});
        QVERIFY(ready->isActive()); // tried again in five minutes

        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        // Port is a plain key, so writing it unscrambled moves the repeat to the second server.
        settings.plain(u"MailServer", u"Port", QString::number(smtp.port()));
        now = now.addSecs(300);
        const JobResult repeated = runCommand(frm, [&] { frm.scheduler()->tmReadyToDoTimer(); });
        QVERIFY2(repeated.ok(), qPrintable(repeated.error));
        QVERIFY(!ready->isActive()); // completed: the next run is tomorrow's
        // The repeat skips C001, mailed before: it sends C003, the four D readers and then the
        // administrator's summary.
        QStringList expected = {QStringLiteral("zhang@example.org")};
        for (int i = 0; i < 4; ++i)
            expected.append(QStringLiteral("r%1@example.org").arg(i));
        expected.append(Admin);
        QCOMPARE(Recipients(smtp), expected);
        QCOMPARE(Column(frm, ReminderGrid::ColSendStatus).first(), QStringLiteral("今日已发送"));
        // Six counted as sent: the five mailed now plus C001, shown as 今日已发送.
        QCOMPARE(Text(frm, "lblSendSuccess"), QStringLiteral("6"));
    }

    // The test addresses mail the administrator: nobody's reminder, so the day ledger does not hear of it.
    void testAddressesRun_leavesTheDayLedgerAlone()
    {
        SmtpServer smtp;
        Configured settings(smtp.port(), Loans());
        TFrmMain frm(settings.path());
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        // Called directly, then a run: all three valid rows go to the administrator.
        frm.btnTestClick();
        QVERIFY(runCommand(frm, "tbtnSend").ok());
        QCOMPARE(Recipients(smtp), QStringList(3, Admin));
        const QString ledger = DayLedgerPath(settings.path(), QDate::currentDate());
        // No ledger file exists for today after the test-address run.
        QVERIFY(!QFile::exists(ledger));

        // A fresh search brings the readers' addresses back, and a manual run notes whom it mails.
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QVERIFY(runCommand(frm, "tbtnSend").ok());
        // The ledger now holds the first reader's address.
        QVERIFY(TestSupport::readFile(ledger).contains("wang@example.org"));
    }

    // Closing during a run: asked first; the mail under way finishes and is recorded, then the window closes.
    void closeDuringRun_finishesCurrentMailThenCloses()
    {
        // A 150 ms delay per mail and six extra readers keep the run going when the close comes.
        SmtpServer smtp({QStringLiteral("--delay"), QStringLiteral("150")});
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        Configured settings(smtp.port(), Loans(6));
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QSignalSpy finished(&frm, &TFrmMain::jobFinished);
        Press(frm, "tbtnSend");
        QVERIFY(frm.isBusy());
        // During the run the search button is disabled.
        QVERIFY(!frm.findChild<QToolButton *>(QStringLiteral("tbtnSearchBooks"))->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(Text(frm, "lblSendSuccess") == QLatin1String("1"), 20000);

        // A ready-timer tick during the run starts nothing.
        frm.scheduler()->tmReadyToDoTimer();
        // First close: the question is answered no, so the window stays and the run goes on.
        m_answer = false;
        QVERIFY(!frm.close());
        QCOMPARE(m_boxes.size(), 1);
        QVERIFY(m_boxes[0].question);
        QVERIFY(frm.isVisible());
        m_answer = true;
        // Second close, answered yes: close() still returns false, and the window hides once the
        // job ends.
        QVERIFY(!frm.close()); // closes once the mail under way is done
        QVERIFY(finished.wait(20000));
        QTRY_VERIFY(!frm.isVisible());
        const JobResult result = finished.first().first().value<JobResult>();
        QVERIFY(result.cancelled);
        QVERIFY(result.mayRepeat()); // whom it mailed is in the day ledger

        const QStringList statuses = Column(frm, ReminderGrid::ColSendStatus);
        const int sent = int(statuses.count(QStringLiteral("成功")));
        QCOMPARE(sent, result.run.sent);
        // At least one mail went out and not all eight readers were mailed, so the run was cut
        // short.
        QVERIFY2(sent >= 1 && sent < 8, qPrintable(statuses.join(u',')));
        // The administrator learns that the run was stopped, and how many readers it left.
        const QStringList recipients = Recipients(smtp);
        // The summary goes to the administrator last and states how many readers were left, those
        // whose send status is still empty.
        QCOMPARE(recipients.size(), sent + 1);
        QCOMPARE(recipients.constLast(), Admin);
        QCOMPARE(result.run.left, int(statuses.count(QString())));
        QVERIFY(smtp.messages().constLast().value(u"body").toString().contains(
            QStringLiteral("还有 <span style=\"color:red;font-weight:bold;\">%1</span> 位读者未发送")
                .arg(result.run.left)));
        QCOMPARE(selectSqlite(settings.historyFile(), QStringLiteral("select count(*) from tb_SendHistory"))
                     .first()
                     .first()
                     .toInt(),
                 sent);
        // The last reader was never reached.
        QCOMPARE(statuses.constLast(), QString());
    }

    // Maximised or made larger, the tool bar and the grid take the width (the grid also the height below the group
    // boxes, which keep their place and size); after a run the two status columns are in view.
    void maximiseAndResize()
    {
        SmtpServer smtp;
        Configured settings(smtp.port(), Loans());
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frm));
        QCOMPARE(frm.size(), QSize(634, 448));
        QCOMPARE(frm.minimumSize(), QSize(634, 448));
        QVERIFY(frm.maximumWidth() > 634 && frm.maximumHeight() > 448);
        QVERIFY(frm.windowFlags() & Qt::WindowMaximizeButtonHint);
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        // 166 is the grid's top, below the group boxes: the second one sits at y 104 with height
        // 60, ending at 164, plus 2.
        QCOMPARE(sg->geometry(), QRect(0, 166, 634, 208));

        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QVERIFY(runCommand(frm, "tbtnSend").ok());
        frm.resize(1100, 620);
        QTRY_COMPARE(frm.size(), QSize(1100, 620));
        const QWidget *client = frm.centralWidget();
        // Grown, the grid keeps its top at 166 and takes the client area's full width and the
        // height below it.
        QCOMPARE(sg->geometry(), QRect(0, 166, client->width(), client->height() - 166));
        QCOMPARE(client->width(), 1100);
        QCOMPARE(frm.findChild<QToolBar *>(QStringLiteral("ToolBar1"))->width(), 1100);
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("GroupBox1"))->geometry(), QRect(3, 3, 628, 98));
        QCOMPARE(frm.findChild<QGroupBox *>(QStringLiteral("gbResult"))->geometry(), QRect(3, 104, 628, 60));
        const int statusRight =
            sg->columnViewportPosition(ReminderGrid::ColSaveStatus) + sg->columnWidth(ReminderGrid::ColSaveStatus);
        // The save-status column ends inside the viewport, so both status columns are in view
        // without scrolling.
        QVERIFY2(statusRight <= sg->viewport()->width(), qPrintable(QString::number(statusRight)));

        frm.showMaximized();
        QTRY_VERIFY(frm.isMaximized());
        // Maximised, the grid is as wide as the window.
        QTRY_COMPARE(sg->width(), frm.width());

        frm.showNormal();
        QTRY_VERIFY(!frm.isMaximized());
        frm.resize(500, 300); // never below the designed size
        QCOMPARE(frm.size(), QSize(634, 448));
    }

    // The grid releases the keyboard: Tab, Shift+Tab, Ctrl+Tab and F6 leave it; Enter opens the row's details.
    void gridKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("opens");
        // Qt reports Shift+Tab as Key_Backtab, so it is sent together with Shift.
        QTest::newRow("Tab") << int(Qt::Key_Tab) << int(Qt::NoModifier) << false;
        QTest::newRow("Shift+Tab") << int(Qt::Key_Backtab) << int(Qt::ShiftModifier) << false;
        QTest::newRow("Ctrl+Tab") << int(Qt::Key_Tab) << int(Qt::ControlModifier) << false;
        QTest::newRow("F6") << int(Qt::Key_F6) << int(Qt::NoModifier) << false;
        QTest::newRow("Enter") << int(Qt::Key_Return) << int(Qt::NoModifier) << true;
    }
    void gridKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, opens);
        Configured settings(SmtpServer::closedPort(), Loans());
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        sg->setFocus();
        // View row 2 is grid row 3, which the opened box is compared with.
        sg->setCurrentIndex(sg->model()->index(2, 0));
        QVERIFY(sg->hasFocus());
        QTest::keyClick(sg, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        // Only Return keeps the focus in the grid, and only Return opens a box.
        QCOMPARE(sg->hasFocus(), opens);
        if (opens) {
            QCOMPARE(m_boxes.size(), 1);
            QCOMPARE(m_boxes[0].text, LoanDetailText(frm.gridModel()->grid(), 3));
        } else {
            QVERIFY(m_boxes.isEmpty());
        }
    }

    // When a job ends the focus is back on the button that started it, not in the hour box, where an arrow key
    // would move the send time; the boxes take the mouse wheel only when they have the focus.
    void focusBackOnStartingButton_wheelOnlyWhenFocused()
    {
        Configured settings(SmtpServer::closedPort(), Loans());
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        auto *search = frm.findChild<QToolButton *>(QStringLiteral("tbtnSearchBooks"));
        auto *cbHour = frm.findChild<QComboBox *>(QStringLiteral("cbHour"));
        search->setFocus();
        QVERIFY(search->hasFocus());
        // The search starts with Space on the focused button; once the job ends the focus is back
        // on that button.
        QVERIFY(runCommand(frm, [&] { QTest::keyClick(search, Qt::Key_Space); }).ok());
        QCOMPARE(QApplication::focusWidget(), search);
        // Down on the button must not reach the hour box.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down);
        QCOMPARE(cbHour->currentText(), QStringLiteral("06"));

        const auto wheel = [&] {
            const QPoint at = cbHour->rect().center();
            // One wheel notch down (-120) at the centre of the hour box.
            QWheelEvent event(at, cbHour->mapToGlobal(at), {}, QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(cbHour, &event);
        };
        // Without focus the hour box ignores the wheel; with focus one notch down moves 06 to 07.
        wheel();
        QCOMPARE(cbHour->currentText(), QStringLiteral("06"));
        cbHour->setFocus();
        QVERIFY(cbHour->hasFocus());
        wheel();
        QCOMPARE(cbHour->currentText(), QStringLiteral("07"));
    }

    // A focused tool-bar button shows a mark.
    void focusedToolButtonIsMarked()
    {
        QTemporaryDir dir;
        TFrmMain frm(dir.path());
        frm.show();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        auto *send = frm.findChild<QToolButton *>(QStringLiteral("tbtnSend"));
        // Focus goes elsewhere first, so the first grab shows the button unfocused.
        frm.findChild<QTableView *>(QStringLiteral("sg"))->setFocus();
        const QImage plain = send->grab().toImage();
        send->setFocus();
        QVERIFY(send->hasFocus());
        // The button takes Tab focus, and its picture differs once it has the focus.
        QCOMPARE(send->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
        QVERIFY(send->grab().toImage() != plain);
    }

    // Closing during a run waits for the mail under way, recorded, and not for what follows it: a server that
    // never answers QUIT does not hold the window for the mail's minute-long time limit.
    void closeDuringRun_doesNotWaitForQuit()
    {
        // A 100 ms delay per mail, and no answer to QUIT.
        SmtpServer smtp({QStringLiteral("--delay"), QStringLiteral("100"), QStringLiteral("--no-quit")});
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        Configured settings(smtp.port(), Loans(6));
        // A 60-second exchange limit written plain; the close must not wait for it, since finished
        // has to come within 15 seconds.
        settings.plain(u"MailServer", u"Timeout", QStringLiteral("60"));
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QSignalSpy finished(&frm, &TFrmMain::jobFinished);
        Press(frm, "tbtnSend");
        QTRY_VERIFY_WITH_TIMEOUT(Text(frm, "lblSendSuccess") == QLatin1String("1"), 20000);
        QVERIFY(!frm.close());
        QVERIFY(finished.wait(15000));
        QTRY_VERIFY(!frm.isVisible());
        const JobResult result = finished.first().first().value<JobResult>();
        QVERIFY(result.cancelled);
        // Every mail counted as sent was also recorded in the history.
        QCOMPARE(selectSqlite(settings.historyFile(), QStringLiteral("select count(*) from tb_SendHistory"))
                     .first()
                     .first()
                     .toInt(),
                 result.run.sent);
    }

    // Closing during a run on a server that takes every mail's final "." and never answers it, nor QUIT: the status
    // bar names the bound of the whole close, and the window is gone within it, the summary's try included.
    void closeDuringRun_withinTheStatedBound()
    {
        // The fixture holds each mail's final dot for 600 seconds and never answers QUIT, so each
        // exchange runs into its limit.
        SmtpServer stalled({QStringLiteral("--data-delay"), QStringLiteral("600000"), QStringLiteral("--no-quit")});
        QVERIFY2(stalled.isRunning(), qPrintable(stalled.error()));
        Configured settings(stalled.port(), Loans(6));
        settings.plain(u"MailServer", u"ConnectTimeout", QStringLiteral("1"));
        settings.plain(u"MailServer", u"Timeout", QStringLiteral("5"));
        TFrmMain frm(settings.path());
        frm.show();
        QVERIFY(runCommand(frm, "tbtnSearchBooks").ok());
        QSignalSpy finished(&frm, &TFrmMain::jobFinished);
        Press(frm, "tbtnSend");
        QVERIFY(frm.isBusy());
        QElapsedTimer clock;
        clock.start();
        // close() returns false at once and puts the bound in the status line.
        QVERIFY(!frm.close());
        const QString status = Text(frm, "lblStatus");
        const QRegularExpressionMatch bound =
            QRegularExpression(QStringLiteral("^正在停止…（最多 (\\d+) 秒）$")).match(status);
        QVERIFY2(bound.hasMatch(), qPrintable(status));
        const int seconds = bound.captured(1).toInt();
        // ConnectTimeout 1 and Timeout 5, plus 12 more, make 18 seconds, which the elapsed time
        // may not exceed.
        QCOMPARE(seconds, 1 + 5 + 12);
        // The wait allows five seconds beyond the bound, so a late finish fails the elapsed check
        // below rather than the wait.
        QVERIFY(finished.wait(seconds * 1000 + 5000));
        QVERIFY2(clock.elapsed() <= seconds * 1000, qPrintable(QString::number(clock.elapsed())));
        QTRY_VERIFY(!frm.isVisible());
        QVERIFY(finished.first().first().value<JobResult>().cancelled);
    }

    // A window destroyed while a run waits on a server that never greets stops the run and waits for the mail
    // under way no longer than its connect and exchange limits (here a second each), then goes without a crash.
    void destroyedDuringRun_waitsOnlyForTheMailLimits()
    {
        SmtpServer silent({QStringLiteral("--mode"), QStringLiteral("silent")});
        QVERIFY2(silent.isRunning(), qPrintable(silent.error()));
        Configured settings(silent.port(), Loans(6));
        settings.plain(u"MailServer", u"ConnectTimeout", QStringLiteral("1"));
        settings.plain(u"MailServer", u"Timeout", QStringLiteral("1"));
        // Held in a unique_ptr so that the window can be destroyed in the middle of a run.
        auto frm = std::make_unique<TFrmMain>(settings.path());
        QVERIFY(runCommand(*frm, "tbtnSearchBooks").ok());
        Press(*frm, "tbtnSend");
        QVERIFY(frm->isBusy());
        QElapsedTimer clock;
        clock.start();
        // Destroying the window stops the run; with both limits at one second it must return
        // within ten seconds.
        frm.reset();
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCoreApplication::processEvents(); // the worker's end finds no window
    }
};

// QTEST_MAIN creates the QApplication that the widgets need and runs each test slot of
// TestMainFrm.
QTEST_MAIN(TestMainFrm)
#include "tst_gui_MainFrm.moc"
