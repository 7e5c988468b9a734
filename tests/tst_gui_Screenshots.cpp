/*
 * Builds each dialog and the main window on an offscreen screen whose size main sets from
 * DUELARK_SCREEN, shows them plain and, where allowed, maximised, and saves their grabs as PNG
 * files under the binary directory. main writes a one-screen JSON description and points
 * QT_QPA_PLATFORM at it before the QApplication exists, so every screen query in the tests sees
 * that size. The window rows pick a dialog by name, prepare its configuration in a fresh temporary
 * directory, centre it, wait until it is exposed and grab it. The main-window rows run a local
 * SMTP server against a written installation, press the search and send buttons, wait for
 * jobFinished each time and grab after each job.
 */
#include "DatabaseFixture.h"
#include "InstallationFixture.h"
#include "DialogTestSupport.h"
#include "SmtpFixture.h"
#include "TestSupport.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/MailContentFrm.h"
#include "dialogs/MailServerFrm.h"
#include "dialogs/SULServerFrm.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/ufrmSetting.h"
#include "windows/MainFrm.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QStatusBar>
#include <QTableView>
#include <QToolButton>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QWindow>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace
{

// A SQLite history with two of today's records, so the grid shows its columns.
std::unique_ptr<QDialog> historyWithRecords(const QString &dir)
{
    // The history database lives in the temporary config directory; the mssql section points at it
    // with the sqlite driver, and the data source is stored through EncryptPassword keyed by the
    // same directory.
    const QString file = QDir(dir).filePath(QStringLiteral("history.db"));
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("Driver"), QStringLiteral("sqlite"));
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("DataSource"), EncryptPassword(file, dir));
    // Database, user and password are stored as encrypted empty strings, so every key of the
    // section is present in the file.
    for (const char *key : {"Database", "UserID", "Password"})
        WriteConfigString(dir, QStringLiteral("mssql"), QString::fromLatin1(key), EncryptPassword({}, dir));
    // execSqlite takes one statement per entry, so the DDL script is split on ';' and pieces that
    // are only whitespace are dropped, such as the remainder after a final ";\n".
    QStringList statements = SqliteSendHistoryDdl().split(u';', Qt::SkipEmptyParts);
    statements.removeIf([](const QString &s) { return s.trimmed().isEmpty(); });
    // SendDate is written as today's date plus a fixed time, and the two records are one second
    // apart (09:30:12 and 09:30:13).
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    DatabaseFixture::execSqlite(file, statements);
    // Six placeholders: %1 and %2 together form the SendDate, then name, card number, email and
    // the loan line stored in F200.
    const QString insert = QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200) values('%1 "
                                          "%2','%3','%4','%5','%6')");
    // The values are spliced into SQL literals delimited by single quotes, so every single quote
    // in the loan line is turned into a double quote first.
    DatabaseFixture::execSqlite(
        file, {insert.arg(today, QStringLiteral("09:30:12"), QStringLiteral("张三"), QStringLiteral("20240001"),
                          QStringLiteral("zhang@example.org"),
                          BuildLoanLine(u"数据结构与算法分析", u"2024-03-01", u"2024-04-01").replace(u'\'', u'"')),
               insert.arg(today, QStringLiteral("09:30:13"), QStringLiteral("李四"), QStringLiteral("20240002"),
                          QStringLiteral("li@example.org"),
                          BuildLoanLine(u"C++ Primer", u"2024-03-02", u"2024-04-02").replace(u'\'', u'"'))});
    // The dialog is built only after the config section and the database have been written.
    return std::make_unique<TFrmHistory>(dir);
}

// The one screen of this run (DUELARK_SCREEN, e.g. 1920x1080; 1366x768 by default), named in the files.
QString ScreenName(int = 0)
{
    // The size is that of the primary screen that main configures; with the default it yields
    // "1366x768".
    const QSize size = QGuiApplication::primaryScreen()->size();
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

} // namespace

// Saves a picture of every window so that anyone can look at the layout; the directory is printed.
class TestScreenshots : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The output directory sits under DUELARK_BINARY_DIR; mkpath also succeeds when it already
        // exists, so later runs reuse it.
        m_out = QDir(QStringLiteral(DUELARK_BINARY_DIR)).filePath(QStringLiteral("screenshots"));
        QVERIFY(QDir().mkpath(m_out));
        qInfo("screenshots in %s", qPrintable(m_out));
    }

    void window_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("maximised");
        // Adds one row per screen and, only for a maximisable window, a second maximised row; the
        // row name reads e.g. "HistoryFrm 1366x768 maximised". Only screen 0 is ever used.
        const auto rows = [](const char *name, bool maximisable) {
            for (int screen = 0; screen < 1; ++screen) {
                for (bool maximised : {false, true}) {
                    if (maximised && !maximisable)
                        continue;
                    QTest::newRow(qPrintable(QStringLiteral("%1 %2%3").arg(
                        QLatin1String(name), ScreenName(screen), maximised ? QStringLiteral(" maximised") : QString())))
                        << QString::fromLatin1(name) << screen << maximised;
                }
            }
        };
        // "MSSQLServerFrm-sqlite" is the same dialog as "MSSQLServerFrm", opened over a filled
        // sqlite section instead of none.
        for (const char *name : {"MailServerFrm", "SULServerFrm", "MSSQLServerFrm", "MSSQLServerFrm-sqlite",
                                 "ufrmSetting", "MailContentFrm"})
            rows(name, false);
        // The history dialog is the only one with a maximised row.
        rows("HistoryFrm", true);
    }
    void window()
    {
        QFETCH(QString, name);
        QFETCH(int, screen);
        QFETCH(bool, maximised);
        // Each row gets its own empty temporary directory, so a dialog sees only the configuration
        // that its own branch writes.
        QTemporaryDir dir;
        BoxRecorder boxes;
        std::unique_ptr<QDialog> w;
        // The names are compared one after another; a name that matches no branch leaves w null,
        // and QVERIFY(w) fails the row.
        if (name == QLatin1String("MailServerFrm"))
            w = std::make_unique<TFrmMailServer>(dir.path());
        if (name == QLatin1String("SULServerFrm"))
            w = std::make_unique<TFrmSULServer>(dir.path());
        if (name == QLatin1String("MSSQLServerFrm"))
            w = std::make_unique<TFrmMSSQLServer>(dir.path());
        if (name == QLatin1String("MSSQLServerFrm-sqlite")) {
            DatabaseFixture::writeDbSection(dir.path(), QStringLiteral("mssql"), QStringLiteral("sqlite"),
                                            QStringLiteral("/var/lib/duelark/history.db"), QStringLiteral("history"),
                                            QStringLiteral("sa"), QStringLiteral("secret"));
            w = std::make_unique<TFrmMSSQLServer>(dir.path());
        }
        if (name == QLatin1String("ufrmSetting"))
            w = std::make_unique<TfrmSetting>(dir.path());
        if (name == QLatin1String("MailContentFrm")) {
            // The MailContent.xml from the source tree is copied into the config directory before
            // the dialog is built.
            QFile::copy(QStringLiteral(DUELARK_SOURCE_DIR "/MailContent.xml"),
                        QDir(dir.path()).filePath(QStringLiteral("MailContent.xml")));
            w = std::make_unique<TFrmMailContent>(dir.path());
        }
        if (name == QLatin1String("HistoryFrm"))
            w = historyWithRecords(dir.path());
        QVERIFY(w);
        // winId() creates the native window, so windowHandle() is non-null and can be given its
        // screen before the first show.
        w->winId();
        w->windowHandle()->setScreen(QGuiApplication::screens().at(screen));
        // The top-left is the centre of the available area minus the centre of the widget's rect;
        // e.g. on 1366x768 with centre (683,384) and a 400x300 dialog (rect centre 199,149), it
        // moves to (484,235).
        w->move(QGuiApplication::screens().at(screen)->availableGeometry().center() - w->rect().center());
        if (maximised)
            w->showMaximized();
        else
            w->show();
        // The grab needs a painted window. Maximising happens later than show, so QTRY_VERIFY
        // polls until the state is reached.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        if (maximised)
            QTRY_VERIFY(w->isMaximized());
        // For the history dialog, the search is run first and awaited for up to 20 s, and the
        // first argument of searchFinished must be true, so the grab shows the rows.
        if (auto *history = qobject_cast<TFrmHistory *>(w.get())) {
            QSignalSpy done(history, &TFrmHistory::searchFinished);
            history->btnSearch->click();
            QVERIFY(done.wait(20000));
            QVERIFY(done.first().at(0).toBool());
        }
        // The file name carries the dialog, the screen size and "-max" for the maximised row, e.g.
        // "HistoryFrm-1366x768-max.png".
        const QImage image = w->grab().toImage();
        QVERIFY(!image.isNull());
        const QString file =
            QDir(m_out).filePath(QStringLiteral("%1-%2%3.png")
                                     .arg(name, ScreenName(screen), maximised ? QStringLiteral("-max") : QString()));
        QVERIFY(image.save(file));
    }

    // The main window on each screen, maximised and not, after a search and after a run, with the two status columns
    // in view; the names of the loans are the demo's kind.
    void mainWindow_data()
    {
        // One plain row and one maximised row for each screen; only screen 0 is generated.
        QTest::addColumn<int>("screen");
        QTest::addColumn<bool>("maximised");
        for (int screen = 0; screen < 1; ++screen) {
            for (bool maximised : {false, true})
                QTest::newRow(qPrintable(ScreenName(screen) + (maximised ? QStringLiteral(" maximised") : QString())))
                    << screen << maximised;
        }
    }
    void mainWindow()
    {
        QFETCH(int, screen);
        QFETCH(bool, maximised);
        const QString suffix = u'-' + ScreenName(screen) + (maximised ? QStringLiteral("-max") : QString());
        // The installation's SMTP port is set to this local server's port. If the server did not
        // start, the row fails with its error text.
        SmtpServer smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        QTemporaryDir dir;
        // A loan is borrowed 30 days before its due day, both given as day offsets through
        // DatabaseFixture::day; e.g. due 1 gives day(-29) and day(1).
        const auto loan = [](const QString &name, const QString &card, const QString &email, const QString &title,
                             int due) {
            return DatabaseFixture::Loan{
                name, card, email, title, DatabaseFixture::day(due - 30), DatabaseFixture::day(due), {}};
        };
        InstallationFixture::Spec spec;
        spec.smtpPort = smtp.port();
        // Five loans: two share one card number, one has no email, one has an email without '@',
        // and the due offsets run from -1 to 3.
        spec.loans = QList<DatabaseFixture::Loan>{
            loan(QStringLiteral("王堃"), QStringLiteral("20240001"), QStringLiteral("wang@example.org"),
                 QStringLiteral("红楼梦"), 1),
            loan(QStringLiteral("王堃"), QStringLiteral("20240001"), QStringLiteral("wang@example.org"),
                 QStringLiteral("数据结构与算法分析"), 2),
            loan(QStringLiteral("李四"), QStringLiteral("20240002"), QString(), QStringLiteral("水浒传"), 0),
            loan(QStringLiteral("张三"), QStringLiteral("20240003"), QStringLiteral("zhang@example.org"),
                 QStringLiteral("三国演义"), -1),
            loan(QStringLiteral("赵六"), QStringLiteral("20240004"), QStringLiteral("zhao.example.org"),
                 QStringLiteral("边城"), 3)};
        spec.libraryFile = QStringLiteral("lib.db");
        spec.sender = QStringLiteral("Library <lib@library.example.org>");
        spec.admin = QStringLiteral("admin@library.example.org");
        spec.subject.clear(); // the shipped texts as they are
        InstallationFixture::writeInstallation(dir.path(), spec);

        // Saving switched off by a mistyped value: the longest status line there is.
        WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"), QStringLiteral("yes"));

        BoxRecorder boxes;
        // The application title includes the process id, so it differs from one run to the next.
        MessageBox::setApplicationTitle(QStringLiteral("Screenshots%1").arg(QCoreApplication::applicationPid()));
        TFrmMain frm(dir.path());
        frm.winId();
        frm.windowHandle()->setScreen(QGuiApplication::screens().at(screen));
        frm.move(QGuiApplication::screens().at(screen)->availableGeometry().center() - frm.rect().center());
        if (maximised)
            frm.showMaximized();
        else
            frm.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frm));
        if (maximised)
            QTRY_VERIFY(frm.isMaximized());
        // Finds the tool button by its object name, clicks it, waits up to 30 s for jobFinished,
        // and fails with the job's error text if that text is not empty.
        const auto press = [&](const char *button) {
            QSignalSpy finished(&frm, &TFrmMain::jobFinished);
            QTest::mouseClick(frm.findChild<QToolButton *>(QString::fromLatin1(button)), Qt::LeftButton);
            QVERIFY(finished.wait(30000));
            const JobResult result = finished.first().first().value<JobResult>();
            QVERIFY2(result.error.isEmpty(), qPrintable(result.error));
        };
        press("tbtnSearchBooks");
        // The scheduler's timer slot is called directly, and pending events are processed, before
        // the search picture is grabbed.
        frm.scheduler()->tmPresentTimeTimer();
        QCoreApplication::processEvents();
        QVERIFY(frm.grab().save(QDir(m_out).filePath(QStringLiteral("MainFrm-search%1.png").arg(suffix))));
        press("tbtnSend");
        // A run from search to send must not raise any message box.
        QVERIFY(boxes.boxes.isEmpty());
        auto *sg = frm.findChild<QTableView *>(QStringLiteral("sg"));
        if (maximised) // at the designed width the grid scrolls to its status columns
            QVERIFY(sg->columnViewportPosition(5) + sg->columnWidth(5) <= sg->viewport()->width());
        QCoreApplication::processEvents();
        QVERIFY(frm.grab().save(QDir(m_out).filePath(QStringLiteral("MainFrm-run%1.png").arg(suffix))));
    }

    // The detail of a reader with a very long title, on the smaller screen: within the screen, the text scrolls.
    void detailBox()
    {
        // Three loan lines: the middle one has a title of 1400 copies of one character, the other
        // two have 12.
        QString loans;
        for (int i = 0; i < 3; ++i)
            loans += BuildLoanLine(QString(i == 1 ? 1400 : 12, QChar(0x4E66)), u"2024-03-01", u"2024-04-01");
        const std::unique_ptr<QDialog> box(MessageBox::createDetailBox(
            nullptr, LoanDetailText(QStringLiteral("王堃"), QStringLiteral("20240001"),
                                    QStringLiteral("wang@example.org"), loans, QString(), QString())));
        box->winId();
        box->windowHandle()->setScreen(QGuiApplication::screens().at(0));
        const QRect free = QGuiApplication::screens().at(0)->availableGeometry();
        box->move(free.center() - box->rect().center());
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        // The frame, title bar included, must fit within the available height; on failure the
        // message shows the widget's height.
        QVERIFY2(box->frameGeometry().height() <= free.height(), qPrintable(QString::number(box->height())));
        QVERIFY(box->grab().save(QDir(m_out).filePath(QStringLiteral("DetailBox-%1.png").arg(ScreenName()))));
        // The notice box is grabbed too, as its own picture with no screen size in the file name.
        const std::unique_ptr<QMessageBox> saved(
            MessageBox::createBox(nullptr, MessageBox::Kind::Notice, QStringLiteral("保存成功！")));
        saved->show();
        QVERIFY(QTest::qWaitForWindowExposed(saved.get()));
        QVERIFY(saved->grab().save(QDir(m_out).filePath(QStringLiteral("NoticeBox.png"))));
    }

    // A message box with Qt's own buttons in Chinese: the close question of a run.
    void messageBox()
    {
        // The final true argument gives the box a Yes button. Its text is compared with the
        // translated label, which depends on the translations that main installs.
        const std::unique_ptr<QMessageBox> box(MessageBox::createBox(
            nullptr, MessageBox::Kind::Plain,
            QStringLiteral("正在发送催还邮件，确定要退出吗？\n正在发送的这封邮件完成并记录后，程序才会退出。"), true));
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        QCOMPARE(box->button(QMessageBox::Yes)->text(), QStringLiteral("是(&Y)"));
        QVERIFY(box->grab().save(QDir(m_out).filePath(QStringLiteral("MessageBox.png"))));
    }

private:
    QString m_out;
};

// A screen of a clerk's desktop size: 1366 x 768, or DUELARK_SCREEN=1920x1080 for the other common one; Qt's own
// texts in Chinese, as the program loads them.
int main(int argc, char *argv[])
{
    // The config directory lives until main returns, so the JSON file outlasts the application
    // that reads it.
    QTemporaryDir config;
    const QString file = config.filePath(QStringLiteral("screen.json"));
    QByteArray size = qgetenv("DUELARK_SCREEN");
    if (size.isEmpty())
        size = "1366x768";
    // The value is split on 'x', e.g. "1920x1080" gives width 1920 and height 1080; a missing part
    // becomes an empty array through value().
    const QList<QByteArray> wh = size.split('x');
    TestSupport::writeFile(file, R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": )" + wh.value(0) +
                                     R"(, "height": )" + wh.value(1) +
                                     R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    // The platform plugin is chosen when QApplication is constructed, so the variable must be set
    // before that line.
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(file));
    QApplication app(argc, argv);
    // Missing translations only produce a warning; the tests still run.
    if (!InstallChineseTranslations())
        qWarning("Qt's Chinese translations are not installed (qt6-translations-l10n)");
    TestScreenshots test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_gui_Screenshots.moc"
