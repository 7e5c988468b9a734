/*
 * Drives the mail-server settings dialog through its widgets and checks what it loads from and
 * writes to the MailServer section of config.ini in a temporary directory. Each test builds a
 * TFrmMailServer on a fresh QTemporaryDir, either seeds the section with writeSection or leaves
 * the file absent, and then shows the window. Showing is what loads: savesScrambledInOrder shows
 * that a second show() overwrites typed text with the file's values. Every message box is caught
 * by a BoxRecorder created before the window. Saves are checked by reading the file back both
 * scrambled and raw. The connection tests use a local SMTP fixture that is kept in m_smtp across
 * the data rows and released in cleanupTestCase.
 */
#include "DialogTestSupport.h"
#include "SmtpFixture.h"
#include "TestSupport.h"
#include "app/ReminderRun.h"
#include "app/Settings.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/MailServerFrm.h"
#include "support/ConfigKeys.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QProgressBar>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using MessageBox::Kind;

namespace
{

// Name of the config.ini section that the dialog reads and writes; every ReadConfigString, keysOf
// and readScrambled call below uses it.
const QString Section = QStringLiteral("MailServer");
// The six keys of the section in their expected file order. savesScrambledInOrder and
// addedFieldsDefaultsMaskStartAndOneWrite expect keysOf to return exactly this list after a save,
// so any key the dialog always writes must be added here in its place. writeSection pairs values
// with these keys by index.
const QStringList SixKeys = {QStringLiteral("Host"),     QStringLiteral("SenderMail"), QStringLiteral("Username"),
                             QStringLiteral("Password"), QStringLiteral("AuthType"),   QStringLiteral("AdminEmail")};

// Writes each of the six keys scrambled, taking values by position. The caller must pass at least
// six values, because values.at(i) is read for every key.
void writeSection(const QString &dir, const QStringList &values)
{
    for (int i = 0; i < SixKeys.size(); ++i)
        DialogTest::writeScrambled(dir, Section, SixKeys.at(i), values.at(i));
}

} // namespace

// A Qt Test class: each private slot is a test, a slot ending in _data supplies the rows of the
// slot of the same name, and cleanupTestCase runs once after all of them.
class TestMailServerFrm : public QObject
{
    Q_OBJECT

private slots:
    // Rows for loadsTheSection. Only the exact text satDefault checks the auth box. The lower-case
    // spelling, satNone and an empty value all leave it unchecked, so the comparison is
    // case-sensitive and a missing value counts as off.
    void loadsTheSection_data()
    {
        QTest::addColumn<QString>("authType");
        QTest::addColumn<bool>("checked");
        QTest::newRow("satDefault") << QStringLiteral("satDefault") << true;
        QTest::newRow("lower case") << QStringLiteral("satdefault") << false;
        QTest::newRow("satNone") << QStringLiteral("satNone") << false;
        QTest::newRow("empty") << QString() << false;
    }

    void loadsTheSection()
    {
        QFETCH(QString, authType);
        QFETCH(bool, checked);
        QTemporaryDir dir;
        // The password contains ';' and '=', characters with a meaning in ini files. Reading it
        // back unchanged below shows that the scrambled form carries them through.
        writeSection(dir.path(),
                     {QStringLiteral("smtp.example.org"), QStringLiteral("Lib <lib@example.org>"),
                      QStringLiteral("lib"), QStringLiteral("p;w=d"), authType, QStringLiteral("admin@example.org")});
        // Created before the window, so any box shown while the dialog is constructed or loads is
        // recorded.
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        // A complete, readable section loads without any box.
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.edHost->text(), QStringLiteral("smtp.example.org"));
        QCOMPARE(w.edSenderMail->text(), QStringLiteral("Lib <lib@example.org>"));
        QCOMPARE(w.edUsername->text(), QStringLiteral("lib"));
        QCOMPARE(w.edPassword->text(), QStringLiteral("p;w=d"));
        // The password field masks its text whatever value was loaded.
        QCOMPARE(w.edPassword->echoMode(), QLineEdit::Password);
        QCOMPARE(w.edAdminEmail->text(), QStringLiteral("admin@example.org"));
        QCOMPARE(w.cbAuthType->isChecked(), checked);
        // The caption is fixed by the dialog and does not depend on the loaded values.
        QCOMPARE(w.windowTitle(), QStringLiteral("设置邮件服务器"));
    }

    // Scrambled on disk, in the order of the section, read back as typed; the transport keys left empty are not
    // written at all.
    void savesScrambledInOrder()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        // Starts from an empty directory, so nothing from an earlier file can shape what is saved.
        boxes.clear(); // no config.ini yet: the load reports it
        // Leading and trailing spaces are kept: expected[0] below compares the host untrimmed.
        w.edHost->setText(QStringLiteral(" smtp.example.org "));
        w.edSenderMail->setText(QStringLiteral("lib@example.org"));
        // An empty username is still written as its own key; only the transport keys are left out
        // when empty.
        w.edUsername->setText(QString());
        w.edPassword->setText(QStringLiteral("s3cret"));
        // Unchecked auth is stored as satNone; checked is stored as satDefault, as the first row
        // of loadsTheSection reads.
        w.cbAuthType->setChecked(false);
        w.edAdminEmail->setText(QStringLiteral("admin@example.org"));
        w.btnSave->click();

        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(boxes.boxes.first().caption, QStringLiteral("温馨提示"));
        // A successful save shows one notice captioned 温馨提示 and hides the dialog.
        QVERIFY(!w.isVisible());
        // keysOf returns the section's keys in file order, so this checks both that all six were
        // written and their order. No Port, Security or timeout key is present.
        QCOMPARE(DialogTest::keysOf(dir.path(), Section), SixKeys);
        const QStringList expected = {QStringLiteral(" smtp.example.org "),
                                      QStringLiteral("lib@example.org"),
                                      QString(),
                                      QStringLiteral("s3cret"),
                                      QStringLiteral("satNone"),
                                      QStringLiteral("admin@example.org")};
        for (int i = 0; i < SixKeys.size(); ++i) {
            // Each raw value must pass isHexPairs and unscramble to exactly what was typed, spaces
            // and empty username included.
            QVERIFY(DialogTest::isHexPairs(ReadConfigString(dir.path(), Section, SixKeys.at(i), {})));
            QCOMPARE(DialogTest::readScrambled(dir.path(), Section, SixKeys.at(i)), expected.at(i));
        }
        // The password must not occur anywhere in the raw bytes of the file.
        QVERIFY(!DialogTest::readAll(ConfigFilePath(dir.path())).contains("s3cret"));

        // The next opening shows what was saved.
        boxes.clear();
        // Text typed after the save but never saved; the next show() must replace it with the
        // file's value.
        w.edHost->setText(QStringLiteral("typed, not saved"));
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.edHost->text(), QStringLiteral(" smtp.example.org "));
        QVERIFY(!w.cbAuthType->isChecked());
    }

    void savesTransportKeys()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("h"), QStringLiteral("s@x.org"), QStringLiteral("u"),
                                  QStringLiteral("p"), QStringLiteral("satDefault"), QStringLiteral("a@x.org")});
        // Timeout is written unscrambled with WriteConfigString, as the transport keys are stored,
        // and the dialog must show it as 60.
        QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("Timeout"), QStringLiteral("60")));
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        QCOMPARE(w.edTimeout->text(), QStringLiteral("60"));
        w.edPort->setText(QStringLiteral("587"));
        // Each security entry carries a key as item data; starttls is chosen by that data, not by
        // its caption.
        w.cbSecurity->setCurrentIndex(w.cbSecurity->findData(QStringLiteral("starttls")));
        w.edTimeout->clear();
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Port"), QStringLiteral("absent")),
                 QStringLiteral("587"));
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Security"), QStringLiteral("absent")),
                 QStringLiteral("starttls"));
        // ConnectTimeout was never in the file and its field was left at its shown value, so the
        // save adds no key: the read falls back to absent.
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("ConnectTimeout"), QStringLiteral("absent")),
                 QStringLiteral("absent"));
        // The cleared Timeout is written as an empty value rather than removed: the key reads back
        // empty, not as the fallback absent.
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Timeout"), QStringLiteral("absent")), QString());
        // What the next run uses.
        const MailSettings run = Settings(dir.path()).mailServer();
        // Settings(dir).mailServer() is read fresh from the file, so these checks see only what
        // the save wrote.
        QCOMPARE(run.Host, QStringLiteral("h"));
        QCOMPARE(run.AuthType, QStringLiteral("satDefault"));
        QCOMPARE(run.transport.port, 587);
        QCOMPARE(run.transport.security, MailSecurity::StartTls);
        // An empty Timeout in the file gives the run 120, the same value the field shows when
        // nothing is stored (see addedFieldsDefaultsMaskStartAndOneWrite).
        QCOMPARE(run.transport.timeout, 120);
    }

    // A value that does not unscramble: the error box, and the controls as they were.
    void loadFailureLeavesControls()
    {
        // No config.ini at all: the load reports exactly one error box, the window stays visible,
        // and the controls keep their construction state (empty host, auth checked).
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY(w.isVisible());
        QCOMPARE(w.edHost->text(), QString());
        QVERIFY(w.cbAuthType->isChecked());
        // Hidden so that the next show() loads again.
        w.hide();

        writeSection(dir.path(), {QStringLiteral("h1"), QStringLiteral("s@x.org"), QStringLiteral("u"),
                                  QStringLiteral("p"), QStringLiteral("satNone"), QStringLiteral("a@x.org")});
        boxes.clear();
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.edHost->text(), QStringLiteral("h1"));
        w.hide();

        // Host unscrambles, AdminEmail does not: nothing of this opening is shown.
        DialogTest::writeScrambled(dir.path(), Section, QStringLiteral("Host"), QStringLiteral("h2"));
        // Written plain, so the stored text is not hex pairs and cannot be unscrambled, while
        // Host, written just before it, is valid.
        QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("AdminEmail"), QStringLiteral("管理员邮箱")));
        // A value set by hand before the failed load must survive it, which shows that nothing of
        // this opening is applied.
        w.edUsername->setText(QStringLiteral("left from last time"));
        boxes.clear();
        w.show();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        // The error text names the section and the key in brackets; the full text is printed if
        // the check fails.
        QVERIFY2(boxes.boxes.first().text.contains(QStringLiteral("[MailServer] AdminEmail")),
                 qPrintable(boxes.boxes.first().text));
        // Host still shows h1 from the previous opening, not h2 from the file: the load applies
        // all values or none.
        QCOMPARE(w.edHost->text(), QStringLiteral("h1"));
        QCOMPARE(w.edUsername->text(), QStringLiteral("left from last time"));
        QVERIFY(!w.cbAuthType->isChecked());
    }

    void readOnlyConfigShowsTheError()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("h"), QStringLiteral("s@x.org"), QStringLiteral("u"),
                                  QStringLiteral("p"), QStringLiteral("satDefault"), QStringLiteral("a@x.org")});
        const QString path = ConfigFilePath(dir.path());
        // Made read-only after seeding, so the load succeeds and only the save fails.
        DialogTest::makeReadOnly(path);
        const QByteArray before = DialogTest::readAll(path);
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        w.edHost->setText(QStringLiteral("other"));
        w.btnSave->click();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        // The error names config.ini, and the dialog stays open.
        QVERIFY(boxes.boxes.first().text.contains(QStringLiteral("config.ini")));
        QVERIFY(w.isVisible());
        // A failed save leaves the file byte for byte as it was.
        QCOMPARE(DialogTest::readAll(path), before);
    }

    // A value the scrambling cannot carry is refused, naming the field; nothing is written.
    void refusesWhatCannotBeStored_data()
    {
        // field indexes the edits array in refusesWhatCannotBeStored: 0 host, 1 sender, 2
        // username, 3 password, 4 admin address. named is how the notice must begin: the field's
        // caption, then the first character refused with its code point.
        QTest::addColumn<int>("field");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("named");
        QTest::newRow("sender name in Chinese") << 1 << QStringLiteral("图书馆流通部 <lib@example.org>")
                                                << QStringLiteral("“发送者邮箱”中的字符 “图” (U+56FE)");
        // The value is 'a' followed by U+0000. A NUL is named only by its code point, without the
        // quoted character that the two other rows show.
        QTest::newRow("password with NUL")
            << 3 << QString(QStringLiteral("a") + QChar(0)) << QStringLiteral("“密码”中的字符 U+0000");
        QTest::newRow("admin address") << 4 << QStringLiteral("管理员@example.org")
                                       << QStringLiteral("“管理员邮箱”中的字符 “管” (U+7BA1)");
    }

    void refusesWhatCannotBeStored()
    {
        QFETCH(int, field);
        QFETCH(QString, value);
        QFETCH(QString, named);
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("h"), QStringLiteral("s@x.org"), QStringLiteral("u"),
                                  QStringLiteral("p"), QStringLiteral("satDefault"), QStringLiteral("a@x.org")});
        const QByteArray before = DialogTest::readAll(ConfigFilePath(dir.path()));
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        // Same order as the field column; cbAuthType is not a line edit and has no index here.
        QLineEdit *edits[] = {w.edHost, w.edSenderMail, w.edUsername, w.edPassword, w.edAdminEmail};
        edits[field]->setText(value);
        w.btnSave->click();
        QCOMPARE(boxes.boxes.size(), 1);
        // A refusal is a notice, not an error; the dialog stays open and the file is left
        // unchanged.
        QCOMPARE(boxes.boxes.first().kind, Kind::Notice);
        QVERIFY2(boxes.boxes.first().text.startsWith(named), qPrintable(boxes.boxes.first().text));
        QVERIFY(w.isVisible());
        QCOMPARE(DialogTest::readAll(ConfigFilePath(dir.path())), before);
    }

    void cancelWritesNothing()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("h"), QStringLiteral("s@x.org"), QStringLiteral("u"),
                                  QStringLiteral("p"), QStringLiteral("satDefault"), QStringLiteral("a@x.org")});
        const QByteArray before = DialogTest::readAll(ConfigFilePath(dir.path()));
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        w.edHost->setText(QStringLiteral("changed"));
        // Cancel hides the dialog without a box and without writing. The next show() reloads the
        // file, so the typed host is gone.
        w.btnCancel->click();
        QVERIFY(!w.isVisible());
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(DialogTest::readAll(ConfigFilePath(dir.path())), before);
        w.show();
        QCOMPARE(w.edHost->text(), QStringLiteral("h"));
    }

    void enterSaves()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        // Waits until the window is on screen, so the key click reaches a focused edit in a real
        // window.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        boxes.clear();
        w.edUsername->setFocus();
        w.edUsername->setText(QStringLiteral("entered"));
        // Return in a field saves as the Save button does: the same notice appears and the typed
        // username is stored.
        QTest::keyClick(w.edUsername, Qt::Key_Return);
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(DialogTest::readScrambled(dir.path(), Section, QStringLiteral("Username")), QStringLiteral("entered"));
    }

    void tabOrder()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        // The expected focus chain. edAdminEmail comes after the two buttons, and no transport
        // field lies between any two of these widgets. The loop checks the 7 adjacent pairs of the
        // 8 widgets; the window does not need to be shown for this.
        const QList<QWidget *> order = {w.edHost,     w.edSenderMail, w.edUsername, w.edPassword,
                                        w.cbAuthType, w.btnSave,      w.btnCancel,  w.edAdminEmail};
        for (int i = 0; i + 1 < order.size(); ++i)
            QCOMPARE(DialogTest::nextTabStop(order.at(i)), order.at(i + 1));
    }

    // The values as typed, unsaved, against the test server: the outcome in a box, never the password.
    void connectionTest_data()
    {
        // With server set to up, the fixture's own port is used; with down,
        // SmtpServer::closedPort() is used, where nothing listens. Only right-pw matches the
        // password the fixture is started with.
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("ok");
        QTest::newRow("login accepted") << "up" << QStringLiteral("right-pw") << true;
        QTest::newRow("wrong password") << "up" << QStringLiteral("wrong-pw") << false;
        QTest::newRow("nothing listening") << "down" << QStringLiteral("right-pw") << false;
    }

    void connectionTest()
    {
        QFETCH(QString, server);
        QFETCH(QString, password);
        QFETCH(bool, ok);
        // One server for every row: none of them sends anything.
        if (!m_smtp)
            m_smtp = std::make_unique<SmtpServer>(
                QStringList{QStringLiteral("--auth"), QStringLiteral("login"), QStringLiteral("--user"),
                            QStringLiteral("lib"), QStringLiteral("--password"), QStringLiteral("right-pw")});
        // The fixture accepts LOGIN authentication for user lib with password right-pw.
        SmtpServer &smtp = *m_smtp;
        QVERIFY2(smtp.isRunning(), qPrintable(smtp.error()));
        // Every row uses the same fixture; only the port chosen here differs.
        const int port = server == QLatin1String("up") ? smtp.port() : SmtpServer::closedPort();
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        // Drops the error box from loading the absent config.ini, so only the test's box remains.
        boxes.clear();
        w.edHost->setText(QStringLiteral("127.0.0.1"));
        w.edPort->setText(QString::number(port));
        w.edUsername->setText(QStringLiteral("lib"));
        w.edPassword->setText(password);
        w.cbAuthType->setChecked(true);
        // The spy exists before the click, so a finish delivered at once is still caught.
        QSignalSpy done(w.connectionTest, &ConnectionTestRunner::finished);
        w.btnTest->click();
        // The button is disabled while the test runs and enabled again once finished has been
        // emitted.
        QVERIFY(!w.btnTest->isEnabled());
        QVERIFY(done.wait(20000));
        // finished carries the outcome as its first argument, compared with the row's ok.
        QCOMPARE(done.first().at(0).toBool(), ok);
        QVERIFY(w.btnTest->isEnabled());
        const QString text = boxes.single(Kind::Notice);
        QVERIFY2(text.startsWith(ok ? QStringLiteral("连接成功") : QStringLiteral("连接失败：")), qPrintable(text));
        // The password never appears in the box, even when the server's reply is quoted.
        QVERIFY2(!text.contains(password), qPrintable(text));
        // A Chinese sentence naming the server and port leads; the library's own text follows in parentheses.
        QVERIFY2(text.section(QStringLiteral("（"), 0, 0)
                     .contains(QStringLiteral("邮件服务器 127.0.0.1 的 %1 端口").arg(port)),
                 qPrintable(text));
        // A failure ends with the library's own text in full-width parentheses.
        QVERIFY2(ok || (text.contains(QStringLiteral("（")) && text.endsWith(u'）')), qPrintable(text));
        // A wrong password on a live server brings the server's 535 reply code into the text.
        if (!ok && server == QLatin1String("up"))
            QVERIFY2(text.contains(QStringLiteral("535")), qPrintable(text));
        // The check only logs in, so the fixture has received no message.
        QVERIFY(smtp.messages().isEmpty());
        // Testing never saves: config.ini still does not exist.
        QVERIFY(!QFile::exists(ConfigFilePath(dir.path())));
    }

    // A server that never greets: the check gives up at the time limit, and the window was never blocked.
    void connectionTestTimeLimit()
    {
        // A fixture that accepts the connection and never sends its greeting.
        SmtpServer silent({QStringLiteral("--mode"), QStringLiteral("silent")});
        QVERIFY2(silent.isRunning(), qPrintable(silent.error()));
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        boxes.clear();
        w.edHost->setText(QStringLiteral("127.0.0.1"));
        w.edPort->setText(QString::number(silent.port()));
        // A one-second connect limit. The exchange limit stays at its default, so ending in under
        // five seconds shows the unanswered greeting is cut off by this limit.
        w.edConnectTimeout->setText(QStringLiteral("1"));
        QSignalSpy done(w.connectionTest, &ConnectionTestRunner::finished);
        QElapsedTimer clock;
        clock.start();
        w.btnTest->click();
        // The progress bar is visible right after the click and hidden again after finished.
        QVERIFY(w.pbTest->isVisible());
        QVERIFY(done.wait(10000));
        QVERIFY(clock.elapsed() < 5000);
        QCOMPARE(done.first().at(0).toBool(), false);
        QVERIFY(!w.pbTest->isVisible());
        QVERIFY(boxes.single(Kind::Notice).startsWith(QStringLiteral("连接失败：")));
    }

    // A test still under way when the window closes is dropped: no box later, over whatever window is in front.
    void connectionTestDroppedWhenWindowCloses()
    {
        SmtpServer silent({QStringLiteral("--mode"), QStringLiteral("silent")});
        QVERIFY2(silent.isRunning(), qPrintable(silent.error()));
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        boxes.clear();
        w.edHost->setText(QStringLiteral("127.0.0.1"));
        w.edPort->setText(QString::number(silent.port()));
        w.edConnectTimeout->setText(QStringLiteral("1"));
        QSignalSpy done(w.connectionTest, &ConnectionTestRunner::finished);
        w.btnTest->click();
        // isRunning is true right after the click, while the exchange with the silent server is
        // still in progress.
        QVERIFY(w.connectionTest->isRunning());
        w.btnCancel->click();
        QVERIFY(!w.isVisible());
        // Cancel stops the test at once: isRunning is already false before the worker has ended.
        QVERIFY(!w.connectionTest->isRunning());
        // Waits for the worker to end, then lets its queued end be delivered; neither a box nor
        // finished may follow.
        w.connectionTest->waitForWorker();
        QCoreApplication::processEvents(); // the worker's end is delivered
        QVERIFY(boxes.boxes.isEmpty());
        QVERIFY(done.isEmpty());

        // The next opening tests as usual.
        w.show();
        boxes.clear();
        // A dropped test leaves the button enabled and the progress bar hidden for the next
        // opening.
        QVERIFY(w.btnTest->isEnabled());
        QVERIFY(!w.pbTest->isVisible());
        w.edHost->setText(QStringLiteral("127.0.0.1"));
        w.edPort->setText(QString::number(SmtpServer::closedPort()));
        w.btnTest->click();
        // done stayed empty through the dropped test, so this wait sees only the second test's
        // finish.
        QVERIFY(done.wait(10000));
        QVERIFY(boxes.single(Kind::Notice).startsWith(QStringLiteral("连接失败：")));
    }

    // The added transport fields show the run's defaults as values, with the colons of the other labels; a window
    // whose additions are left alone does not write them. "*" masks the password, an address shows from its start,
    // and one save replaces config.ini once.
    void addedFieldsDefaultsMaskStartAndOneWrite()
    {
        QTemporaryDir dir;
        // A long sender address and a six-character password give the mask and cursor checks below
        // something to show.
        writeSection(dir.path(), {QStringLiteral("smtp.library.example.org"),
                                  QStringLiteral("Library Circulation Department <circulation@library.example.org>"),
                                  QStringLiteral("circ"), QStringLiteral("pw1234"), QStringLiteral("satDefault"),
                                  QStringLiteral("admin@library.example.org")});
        BoxRecorder boxes;
        TFrmMailServer w(dir.path());
        w.show();
        // With no transport keys stored, the fields show 25, 30 and 120 as real text; their
        // placeholders are empty.
        QCOMPARE(w.edPort->text(), QStringLiteral("25"));
        QCOMPARE(w.edConnectTimeout->text(), QStringLiteral("30"));
        QCOMPARE(w.edTimeout->text(), QStringLiteral("120"));
        for (QLineEdit *e : {w.edPort, w.edConnectTimeout, w.edTimeout})
            QCOMPARE(e->placeholderText(), QString());
        // Each password character shows as one asterisk: six characters, six asterisks.
        QCOMPARE(w.edPassword->displayText(), QStringLiteral("******"));
        // The cursor sits at 0, so a long address is shown from its start.
        QCOMPARE(w.edSenderMail->cursorPosition(), 0);
        // Every label ending in a colon must end in a space and a colon, except 管理员邮箱:, which
        // keeps its own form.
        for (const QLabel *label : w.findChildren<QLabel *>()) {
            const QString text = label->text();
            if (text.endsWith(u':') && text != QStringLiteral("管理员邮箱:"))
                QVERIFY2(text.endsWith(QLatin1String(" :")), qPrintable(text));
        }

        // Counting starts here, after the load, so only the save below is counted.
        TestSupport::FileReplacements replaced(ConfigFilePath(dir.path()));
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(replaced.count(), 1);
        // Saving unchanged default values writes no transport key.
        QCOMPARE(DialogTest::keysOf(dir.path(), Section), SixKeys);

        w.show();
        // Only a changed transport field gets a key. It is appended after the six and stored in
        // plain text, since ReadConfigString reads 2525 directly.
        w.edPort->setText(QStringLiteral("2525"));
        w.btnSave->click();
        QCOMPARE(DialogTest::keysOf(dir.path(), Section), SixKeys + QStringList{QStringLiteral("Port")});
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Port"), {}), QStringLiteral("2525"));
    }

    // Stops the shared SMTP fixture once, after all tests have run.
    void cleanupTestCase() { m_smtp.reset(); }

private:
    // Created by the first connectionTest row and reused by the rows after it; null until then.
    std::unique_ptr<SmtpServer> m_smtp;
};

// QTEST_MAIN creates the QApplication that the widgets need and runs each test slot in order.
QTEST_MAIN(TestMailServerFrm)
#include "tst_gui_MailServerFrm.moc"
