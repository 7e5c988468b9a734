/*
 * Tests the SQL Server connection dialog against a temporary config directory. Each test seeds
 * that directory through the scrambled-value helpers, opens TFrmMSSQLServer on it, and checks the
 * fields, the stored keys, the message boxes caught by BoxRecorder and the saveHistoryChanged
 * signal. BoxRecorder is created before the dialog so that boxes raised inside show() or a click
 * are caught, and tests call clear() to drop boxes from earlier steps. The dialog loads the config
 * on each show, so a hide followed by a show reads the directory again.
 */
#include "DatabaseFixture.h"
#include "DialogTestSupport.h"
#include "TestSupport.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/MSSQLServerFrm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using MessageBox::Kind;

namespace
{

// Config section the dialog reads and writes. Keys lists its four values in the order writeSection
// takes them and the order savesScrambledInOrder expects them on disk.
const QString Section = QStringLiteral("mssql");
const QStringList Keys = {QStringLiteral("DataSource"), QStringLiteral("Database"), QStringLiteral("UserID"),
                          QStringLiteral("Password")};

// Stores values[i] under Keys[i] in scrambled form, so values needs one entry per key, in Keys
// order.
void writeSection(const QString &dir, const QStringList &values)
{
    for (int i = 0; i < Keys.size(); ++i)
        DialogTest::writeScrambled(dir, Section, Keys.at(i), values.at(i));
}

QString saveHistory(const QString &dir)
{
    // Returns the raw SaveHistory text from Main, or "absent" when there is no key, so the rows
    // can tell a missing key from any stored spelling.
    return ReadConfigString(dir, QStringLiteral("Main"), QStringLiteral("SaveHistory"), QStringLiteral("absent"));
}

} // namespace

class TestMSSQLServerFrm : public QObject
{
    Q_OBJECT

private slots:
    // The first opening writes the switch back only when it changes the box (initially unchecked).
    void firstOpeningWritesTheSwitchBack_data()
    {
        QTest::addColumn<QString>("stored"); // "absent": no key
        QTest::addColumn<bool>("checked");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("emitted");
        // Only a missing key or the exact text True checks the box. Since the box starts
        // unchecked, only those rows change it, write True back and emit once. Lower-case true
        // counts as unchecked, so that stored text is left as it was.
        QTest::newRow("no key") << "absent" << true << "True" << 1;
        QTest::newRow("True") << "True" << true << "True" << 1;
        QTest::newRow("lower-case true") << "true" << false << "true" << 0;
        QTest::newRow("False") << "False" << false << "False" << 0;
    }

    void firstOpeningWritesTheSwitchBack()
    {
        QFETCH(QString, stored);
        QFETCH(bool, checked);
        QFETCH(QString, after);
        QFETCH(int, emitted);
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("db.example.org,1433"), QStringLiteral("history"),
                                  QStringLiteral("sa"), QStringLiteral("pw")});
        // The "absent" row leaves SaveHistory unwritten, so the dialog finds no key at all.
        if (stored != QLatin1String("absent"))
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"), stored));
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        // The spy is attached before show() because the write-back and the signal both happen
        // during the first opening.
        QSignalSpy changed(&w, &TFrmMSSQLServer::saveHistoryChanged);
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.chkSaveHistory->isChecked(), checked);
        QCOMPARE(saveHistory(dir.path()), after);
        QCOMPARE(changed.size(), emitted);
        if (emitted)
            QCOMPARE(changed.first().at(0).toBool(), checked);
        // All four scrambled values are loaded back into the fields as readable text.
        QCOMPARE(w.edDataSource->text(), QStringLiteral("db.example.org,1433"));
        QCOMPARE(w.edDatabase->text(), QStringLiteral("history"));
        QCOMPARE(w.edUserID->text(), QStringLiteral("sa"));
        QCOMPARE(w.edPassword->text(), QStringLiteral("pw"));
    }

    // A click is final at once: stored and handed over, and "取消" does not undo it.
    void switchIsFinalAtOnce()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        w.show();
        // The spy is attached after show(), so it counts only the click's emission and not any
        // from the first opening.
        QSignalSpy changed(&w, &TFrmMSSQLServer::saveHistoryChanged);
        w.chkSaveHistory->click();
        QCOMPARE(saveHistory(dir.path()), QStringLiteral("False"));
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toBool(), false);
        // Cancelling after the click leaves the stored False in place.
        w.btnCencel->click();
        QCOMPARE(saveHistory(dir.path()), QStringLiteral("False"));
    }

    void savesScrambledInOrder()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        w.show();
        // Drops whatever the first opening raised, so single() below sees only the save result.
        boxes.clear(); // nothing to unscramble yet
        w.edDataSource->setText(QStringLiteral("db.example.org"));
        w.edDatabase->setText(QStringLiteral("history"));
        w.edUserID->setText(QStringLiteral("sa"));
        // The semicolon in the password checks that the scrambled form stores the value whole; it
        // must read back unchanged.
        w.edPassword->setText(QStringLiteral("p;w"));
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QVERIFY(!w.isVisible());
        // keysOf must return exactly the four keys, in Keys order.
        QCOMPARE(DialogTest::keysOf(dir.path(), Section), Keys);
        // As a run reads them.
        const ConnectionSettings saved = Settings(dir.path()).database(Section);
        QCOMPARE(saved.dataSource, QStringLiteral("db.example.org"));
        QCOMPARE(saved.database, QStringLiteral("history"));
        QCOMPARE(saved.userId, QStringLiteral("sa"));
        QCOMPARE(saved.password, QStringLiteral("p;w"));
        // Each stored value must be hex pairs and not the plain text.
        for (const QString &key : Keys)
            QVERIFY(DialogTest::isHexPairs(ReadConfigString(dir.path(), Section, key, {})));
    }

    void loadFailureAfterTheSwitch()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        w.show();
        w.hide();
        // UserID is written unscrambled so that the next load fails on it. SaveHistory set to
        // False and DataSource rescrambled to a2 show which reads ran before that failure.
        QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("UserID"), QStringLiteral("zz")));
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"),
                                  QStringLiteral("False")));
        DialogTest::writeScrambled(dir.path(), Section, QStringLiteral("DataSource"), QStringLiteral("a2"));
        boxes.clear();
        w.show();
        // Exactly one box is raised, and it is an Error.
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY(!w.chkSaveHistory->isChecked()); // loaded before the failure
        // DataSource keeps the first opening's a although a2 decodes, so the failing load assigns
        // none of the section's fields.
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
        // The dialog stays open after the load failure.
        QVERIFY(w.isVisible());
    }

    // Mended: a write that fails is reported, not confirmed; the main window still follows the box.
    void readOnlyConfigShowsTheFailure()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        // The config file is made read-only and its bytes are captured, so the test can show that
        // neither write changes it.
        const QString path = ConfigFilePath(dir.path());
        DialogTest::makeReadOnly(path);
        const QByteArray before = DialogTest::readAll(path);
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        QSignalSpy changed(&w, &TFrmMSSQLServer::saveHistoryChanged);
        w.show(); // no SaveHistory key: the box is checked, and that write fails
        // The failed write-back during opening raises the failure notice.
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存失败"));
        // The signal still fires once with true although the write failed.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.first().at(0).toBool(), true);

        boxes.clear();
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存失败"));
        // A failed save keeps the dialog open, unlike a successful save, which hides it.
        QVERIFY(w.isVisible());
        QCOMPARE(DialogTest::readAll(path), before);
    }

    void enterSaves()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        w.show();
        // Waits until the window is exposed, so the key click reaches a shown widget that has
        // focus.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        boxes.clear();
        w.edPassword->setFocus();
        // Return in the password field acts as the save button.
        QTest::keyClick(w.edPassword, Qt::Key_Return);
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
    }

    // A SQLite history file: present answers, missing is reported and not created.
    // A history file that does not exist yet passes when it can be created, as check and the run agree (they create
    // it with the first record); the test itself creates nothing. The sentence names the whole path.
    void connectionTest_data()
    {
        QTest::addColumn<QString>("where"); // "present", "missing", "missing folder"
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("says");
        // A present file passes. A missing file in an existing folder also passes and is not
        // created. A missing folder fails.
        QTest::newRow("file present") << "present" << true << "已打开数据库文件 ";
        QTest::newRow("file missing, folder writable") << "missing" << true << "尚不存在，保存第一条发送记录时创建";
        QTest::newRow("file and folder missing") << "missing folder" << false << "不存在，它所在的目录";
    }

    void connectionTest()
    {
        QFETCH(QString, where);
        QFETCH(bool, ok);
        QFETCH(QString, says);
        QTemporaryDir dir;
        // The "missing folder" row puts the file under a subdirectory that is never created.
        const QString file =
            QDir(dir.path())
                .filePath(where == QLatin1String("missing folder") ? QStringLiteral("no-such-folder/history.db")
                                                                   : QStringLiteral("history.db"));
        const bool present = where == QLatin1String("present");
        // For the present row, the file is built from the first statement of the send-history DDL.
        // The config written for that step is then deleted, so the dialog opens on an empty
        // directory.
        if (present) {
            QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("Driver"), QStringLiteral("sqlite")));
            writeSection(dir.path(), {file, QString(), QString(), QString()});
            // section(';', 0, 0) keeps the text before the first semicolon, which is the first
            // statement only.
            DatabaseFixture::execSqlite(file, {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0)});
            QFile::remove(ConfigFilePath(dir.path()));
        }
        BoxRecorder boxes;
        TFrmMSSQLServer w(dir.path());
        w.show();
        boxes.clear();
        // Selects the sqlite driver by its item data, not by a fixed index.
        w.driver->cbDriver->setCurrentIndex(w.driver->cbDriver->findData(QStringLiteral("sqlite")));
        w.edDataSource->setText(file);
        // The connection test finishes asynchronously, so the test waits up to 20 seconds for
        // finished.
        QSignalSpy done(w.connectionTest, &ConnectionTestRunner::finished);
        w.btnTest->click();
        QVERIFY(done.wait(20000));
        // The first argument of finished is the pass or fail result.
        QCOMPARE(done.first().at(0).toBool(), ok);
        const QString text = boxes.single(Kind::Notice);
        QVERIFY2(text.startsWith(ok ? QStringLiteral("连接成功！") : QStringLiteral("连接失败：")), qPrintable(text));
        // The box must contain the row's phrase and the full file path.
        QVERIFY2(text.contains(says) && text.contains(file), qPrintable(text));
        // Only the present row leaves a file, so the check itself creates nothing.
        QCOMPARE(QFile::exists(file), present);
    }
};

QTEST_MAIN(TestMSSQLServerFrm)
#include "tst_gui_MSSQLServerFrm.moc"
