/*
 * Exercises the SULCMIS connection dialog against a config file in a temporary directory. Showing
 * the dialog loads the four keys of the sybase section into its edits. Save, or Return in an edit,
 * writes them back and raises a notice. A failed load or save raises one error box and leaves the
 * window open. The connection test runs on the typed values without saving them. Each test reads
 * the kinds and texts of the boxes the dialog raised from BoxRecorder's list, clearing it after
 * show wherever only later boxes count.
 */
#include "DatabaseFixture.h"
#include "DialogTestSupport.h"
#include "SmtpFixture.h"
#include "TestSupport.h"
#include "app/Settings.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/SULServerFrm.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>

using MessageBox::Kind;

namespace
{

// The section the dialog reads and writes; the load error names it in brackets together with the
// key.
const QString Section = QStringLiteral("sybase");
// The order the dialog writes the keys in, which loadsAndSaves compares against the section's key
// list.
const QStringList Keys = {QStringLiteral("DataSource"), QStringLiteral("Database"), QStringLiteral("UserID"),
                          QStringLiteral("Password")};

// The values list must hold one entry per key, in the order of Keys, since each value is paired
// with the key at its index.
void writeSection(const QString &dir, const QStringList &values)
{
    for (int i = 0; i < Keys.size(); ++i)
        DialogTest::writeScrambled(dir, Section, Keys.at(i), values.at(i));
}

} // namespace

class TestSULServerFrm : public QObject
{
    Q_OBJECT

private slots:
    // Round trip: stored values fill the edits on show, and edited values are written back and
    // then read the way a run reads them.
    void loadsAndSaves()
    {
        QTemporaryDir dir;
        // The password holds a semicolon and must come back unchanged, both in the edit and after
        // saving.
        writeSection(dir.path(), {QStringLiteral("ase.example.org:5000"), QStringLiteral("sulcmis"),
                                  QStringLiteral("reader"), QStringLiteral("pw;1")});
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        QCOMPARE(w.windowTitle(), QStringLiteral("设置SULCMIS数据库连接"));
        w.show();
        // A section that reads cleanly raises no box on show.
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.edDataSource->text(), QStringLiteral("ase.example.org:5000"));
        QCOMPARE(w.edDatabase->text(), QStringLiteral("sulcmis"));
        QCOMPARE(w.edUserID->text(), QStringLiteral("reader"));
        QCOMPARE(w.edPassword->text(), QStringLiteral("pw;1"));
        QCOMPARE(w.edPassword->echoMode(), QLineEdit::Password);
        // With no Driver key in the section, the driver choice is not SQLite.
        QVERIFY(!w.driver->isSqlite());
        // Despite its name, Dir holds the config file's path, not the directory.
        QVERIFY(w.Dir.endsWith(QStringLiteral("config.ini")));

        // An emptied edit is still written, as an empty value, and the password's leading and
        // trailing spaces are kept as typed.
        w.edDatabase->clear();
        w.edPassword->setText(QStringLiteral(" new pw "));
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QVERIFY(!w.isVisible());
        // The four keys in their order; Driver, left alone and absent, is not written.
        QCOMPARE(DialogTest::keysOf(dir.path(), Section), Keys);
        const QStringList expected = {QStringLiteral("ase.example.org:5000"), QString(), QStringLiteral("reader"),
                                      QStringLiteral(" new pw ")};
        for (int i = 0; i < Keys.size(); ++i) {
            // Every stored value passes the hex-pair check, the emptied Database included.
            QVERIFY(DialogTest::isHexPairs(ReadConfigString(dir.path(), Section, Keys.at(i), {})));
            QCOMPARE(DialogTest::readScrambled(dir.path(), Section, Keys.at(i)), expected.at(i));
        }
        // As a run reads them.
        const ConnectionSettings saved = Settings(dir.path()).database(Section);
        QCOMPARE(saved.dataSource, QStringLiteral("ase.example.org:5000"));
        QCOMPARE(saved.database, QString());
        QCOMPARE(saved.userId, QStringLiteral("reader"));
        QCOMPARE(saved.password, QStringLiteral(" new pw "));
    }

    void savesTheSqliteChoice()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        w.driver->cbDriver->setCurrentIndex(w.driver->cbDriver->findData(QStringLiteral("sqlite")));
        QVERIFY(w.driver->btnBrowse->isEnabled());
        w.edDataSource->setText(QStringLiteral("library.db"));
        // The empty config raises an error box on show, as loadFailureLeavesEdits shows, so those
        // boxes are dropped before Save.
        boxes.clear();
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Driver"), {}), QStringLiteral("sqlite"));
        const ConnectionSettings s = Settings(dir.path()).database(Section);
        QCOMPARE(s.driver, DatabaseDriver::Sqlite);
        // Settings resolves a relative SQLite name against the config directory, so library.db
        // becomes the full path inside the temporary directory.
        QCOMPARE(s.dataSource, QDir(dir.path()).filePath(QStringLiteral("library.db")));

        // Back to the server: the key present is rewritten empty.
        w.show();
        QVERIFY(w.driver->isSqlite());
        // Index 0 is the server entry, which the dialog no longer reports as SQLite.
        w.driver->cbDriver->setCurrentIndex(0);
        w.btnSave->click();
        // The default "absent" tells a missing key from an empty one; the read returns empty, so
        // the existing Driver key is kept and blanked.
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Driver"), QStringLiteral("absent")), QString());
    }

    void loadFailureLeavesEdits()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        // With no config file at all, show raises exactly one error box, and the window stays up
        // with empty edits.
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY(w.isVisible());
        QCOMPARE(w.edDataSource->text(), QString());
        w.hide();

        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        w.show();
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
        w.hide();
        // DataSource gets a new value, but Database is written unscrambled, so the next load fails
        // on it.
        DialogTest::writeScrambled(dir.path(), Section, QStringLiteral("DataSource"), QStringLiteral("a2"));
        QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("Database"), QStringLiteral("not hex")));
        boxes.clear();
        w.show();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY2(boxes.boxes.first().text.contains(QStringLiteral("[sybase] Database")),
                 qPrintable(boxes.boxes.first().text));
        // The edits keep the last good load: DataSource still shows "a", not the newly written
        // "a2".
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
    }

    void readOnlyConfigShowsTheError()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        const QString path = ConfigFilePath(dir.path());
        // With the file read-only, Save raises one error box, keeps the window open and leaves
        // every byte of the file as it was.
        DialogTest::makeReadOnly(path);
        const QByteArray before = DialogTest::readAll(path);
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        w.btnSave->click();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY(w.isVisible());
        QCOMPARE(DialogTest::readAll(path), before);
    }

    void cancelAndEnter()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        const QByteArray before = DialogTest::readAll(ConfigFilePath(dir.path()));
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        w.edDataSource->setText(QStringLiteral("changed"));
        // Cancel hides the window without writing anything, so the file's bytes stay equal to the
        // snapshot.
        w.btnCencel->click();
        QVERIFY(!w.isVisible());
        QCOMPARE(DialogTest::readAll(ConfigFilePath(dir.path())), before);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Reopening reloads from the file, so the unsaved "changed" is gone.
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
        w.edDatabase->setFocus();
        w.edDatabase->setText(QStringLiteral("entered"));
        // Return in an edit saves, just as btnSave does, and the typed Database value reaches the
        // file.
        QTest::keyClick(w.edDatabase, Qt::Key_Return);
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(DialogTest::readScrambled(dir.path(), Section, QStringLiteral("Database")), QStringLiteral("entered"));
    }

    // The typed values, unsaved: the result leads with a Chinese sentence naming the file's whole path or the server
    // and its port, the library's own text after it in parentheses. What a run needs is the three tables of the
    // due-loan query: a file without them (the history file) fails. Nothing is created.
    void connectionTest_data()
    {
        // Which file the fixture writes at library.db; for "missing" nothing is written, and an
        // empty value tests a server instead of a file.
        QTest::addColumn<QString>("file"); // "library", "history", "garbage", "missing"; empty: a server
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("says");
        QTest::addColumn<bool>("libraryText");
        QTest::newRow("library file") << "library" << true << "C_Loan、C_Patron、B_Brief" << false;
        QTest::newRow("history file, no loan tables")
            << "history" << false << "读不了表 C_Loan、C_Patron、B_Brief" << true;
        QTest::newRow("not a database") << "garbage" << false << "不是可读的 SQLite 数据库" << true;
        QTest::newRow("file missing") << "missing" << false << "找不到" << false;
        QTest::newRow("server, closed port") << "" << false << "连不上数据库服务器 127.0.0.1 的" << true;
    }

    void connectionTest()
    {
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(QString, says);
        QFETCH(bool, libraryText);
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("library.db"));
        if (file == QLatin1String("library"))
            DatabaseFixture::writeLibrary(path, {});
        if (file == QLatin1String("history"))
            DatabaseFixture::execSqlite(path, {QStringLiteral("create table tb_SendHistory (ID integer, F200 text)")});
        if (file == QLatin1String("garbage"))
            TestSupport::writeFile(path, QByteArray(4096, 'x'));
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        boxes.clear();
        // A port with nothing listening on it, so the server row fails when it connects.
        const int port = SmtpServer::closedPort();
        if (file.isEmpty()) {
            w.edDataSource->setText(QStringLiteral("127.0.0.1:%1").arg(port));
        } else {
            // For the file rows the SQLite driver gets the relative name, which the result text
            // must show as the full path.
            w.driver->cbDriver->setCurrentIndex(w.driver->cbDriver->findData(QStringLiteral("sqlite")));
            w.edDataSource->setText(QStringLiteral("library.db"));
        }
        // A password is typed so the check further down can show that it never appears in the
        // result text.
        w.edPassword->setText(QStringLiteral("secret-pw"));
        // The runner's finished signal carries success as its first argument; the test waits up to
        // 20 seconds for it.
        QSignalSpy done(w.connectionTest, &ConnectionTestRunner::finished);
        w.btnTest->click();
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().at(0).toBool(), ok);
        const QString text = boxes.single(Kind::Notice);
        QVERIFY2(text.startsWith(ok ? QStringLiteral("连接成功！") : QStringLiteral("连接失败：")), qPrintable(text));
        // The text before the first full-width opening parenthesis is the Chinese sentence; the
        // library's own text, when present, follows inside the parentheses.
        const QString sentence = text.section(QStringLiteral("（"), 0, 0);
        QVERIFY2(sentence.contains(says), qPrintable(text));
        QVERIFY2(sentence.contains(file.isEmpty() ? QStringLiteral("127.0.0.1 的 %1 端口").arg(port) : path),
                 qPrintable(text));
        // Rows with library text must contain the parenthesis and end with the closing one; the
        // other rows must contain no parenthesis at all.
        QVERIFY2(text.contains(QStringLiteral("（")) == libraryText && (!libraryText || text.endsWith(u'）')),
                 qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("secret-pw")));
        // The test itself creates no database file: the file exists only where the fixture wrote
        // one, so the missing case stays missing.
        QCOMPARE(QFile::exists(path), file != QLatin1String("missing") && !file.isEmpty());
        // Testing never saves, so no config file appears.
        QVERIFY(!QFile::exists(ConfigFilePath(dir.path())));
    }
};

QTEST_MAIN(TestSULServerFrm)
#include "tst_gui_SULServerFrm.moc"
