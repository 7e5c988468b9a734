#include "DatabaseFixture.h"
#include "DialogTestSupport.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/SULServerFrm.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTest>

using MessageBox::Kind;

namespace
{

const QString Section = QStringLiteral("sybase");
const QStringList Keys = {QStringLiteral("DataSource"), QStringLiteral("Database"), QStringLiteral("UserID"),
                          QStringLiteral("Password")};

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
    void loadsAndSaves()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("ase.example.org:5000"), QStringLiteral("sulcmis"),
                                  QStringLiteral("reader"), QStringLiteral("pw;1")});
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        QCOMPARE(w.windowTitle(), QStringLiteral("设置SULCMIS数据库连接"));
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.edDataSource->text(), QStringLiteral("ase.example.org:5000"));
        QCOMPARE(w.edDatabase->text(), QStringLiteral("sulcmis"));
        QCOMPARE(w.edUserID->text(), QStringLiteral("reader"));
        QCOMPARE(w.edPassword->text(), QStringLiteral("pw;1"));
        QCOMPARE(w.edPassword->echoMode(), QLineEdit::Password);
        QVERIFY(!w.driver->isSqlite());
        QVERIFY(w.Dir.endsWith(QStringLiteral("config.ini")));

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
            QVERIFY(DialogTest::isHexPairs(ReadConfigString(dir.path(), Section, Keys.at(i), {})));
            QCOMPARE(DialogTest::readScrambled(dir.path(), Section, Keys.at(i)), expected.at(i));
        }
        QCOMPARE(BuildConnectionString(dir.path(), Section),
                 QStringLiteral("Provider=Sybase.ASEOLEDBProvider;Data Source=ase.example.org:5000;Password= new pw ;"
                                "User ID=reader;Connect Timeout=60;"));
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
        boxes.clear();
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Driver"), {}), QStringLiteral("sqlite"));
        const ConnectionSettings s = ReadConnectionSettings(dir.path(), Section);
        QCOMPARE(s.driver, DatabaseDriver::Sqlite);
        QCOMPARE(s.dataSource, QDir(dir.path()).filePath(QStringLiteral("library.db")));

        // Back to the server: the key present is rewritten empty.
        w.show();
        QVERIFY(w.driver->isSqlite());
        w.driver->cbDriver->setCurrentIndex(0);
        w.btnSave->click();
        QCOMPARE(ReadConfigString(dir.path(), Section, QStringLiteral("Driver"), QStringLiteral("absent")), QString());
    }

    void loadFailureLeavesEdits()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY(w.isVisible());
        QCOMPARE(w.edDataSource->text(), QString());
        w.hide();

        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        w.show();
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
        w.hide();
        DialogTest::writeScrambled(dir.path(), Section, QStringLiteral("DataSource"), QStringLiteral("a2"));
        QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("Database"), QStringLiteral("not hex")));
        boxes.clear();
        w.show();
        QCOMPARE(boxes.boxes.size(), 1);
        QCOMPARE(boxes.boxes.first().kind, Kind::Error);
        QVERIFY2(boxes.boxes.first().text.contains(QStringLiteral("[sybase] Database")),
                 qPrintable(boxes.boxes.first().text));
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
    }

    void readOnlyConfigShowsTheError()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        const QString path = ConfigFilePath(dir.path());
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

    void refusesWhatCannotBeStored()
    {
        QTemporaryDir dir;
        writeSection(dir.path(), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        const QByteArray before = DialogTest::readAll(ConfigFilePath(dir.path()));
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        w.edUserID->setText(QStringLiteral("读者"));
        w.btnSave->click();
        QVERIFY2(boxes.single(Kind::Notice).startsWith(QStringLiteral("“用户名(User ID)”中的字符 “读” (U+8BFB)")),
                 qPrintable(boxes.texts().join(u'|')));
        QVERIFY(w.isVisible());
        QCOMPARE(DialogTest::readAll(ConfigFilePath(dir.path())), before);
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
        w.btnCencel->click();
        QVERIFY(!w.isVisible());
        QCOMPARE(DialogTest::readAll(ConfigFilePath(dir.path())), before);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.edDataSource->text(), QStringLiteral("a"));
        w.edDatabase->setFocus();
        w.edDatabase->setText(QStringLiteral("entered"));
        QTest::keyClick(w.edDatabase, Qt::Key_Return);
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
        QCOMPARE(DialogTest::readScrambled(dir.path(), Section, QStringLiteral("Database")), QStringLiteral("entered"));
    }

    void tabOrder()
    {
        QTemporaryDir dir;
        TFrmSULServer w(dir.path());
        const QList<QWidget *> order = {w.edDataSource, w.edDatabase, w.edUserID, w.edPassword, w.btnSave, w.btnCencel};
        for (int i = 0; i + 1 < order.size(); ++i)
            QCOMPARE(DialogTest::nextTabStop(order.at(i)), order.at(i + 1));
    }

    // The typed values, unsaved: a SQLite file that is there answers; a missing one is reported and not created.
    void connectionTest_data()
    {
        QTest::addColumn<bool>("present");
        QTest::newRow("file present") << true;
        QTest::newRow("file missing") << false;
    }

    void connectionTest()
    {
        QFETCH(bool, present);
        QTemporaryDir dir;
        const QString file = QDir(dir.path()).filePath(QStringLiteral("library.db"));
        if (present)
            DatabaseFixture::writeLibrary(file, {});
        BoxRecorder boxes;
        TFrmSULServer w(dir.path());
        w.show();
        boxes.clear();
        w.driver->cbDriver->setCurrentIndex(w.driver->cbDriver->findData(QStringLiteral("sqlite")));
        w.edDataSource->setText(QStringLiteral("library.db"));
        w.edPassword->setText(QStringLiteral("secret-pw"));
        QSignalSpy done(w.connectionTest, &ConnectionTestRunner::finished);
        w.btnTest->click();
        QVERIFY(done.wait(20000));
        QCOMPARE(done.first().at(0).toBool(), present);
        const QString text = boxes.single(Kind::Notice);
        QVERIFY2(text.startsWith(present ? QStringLiteral("连接成功") : QStringLiteral("连接失败：")),
                 qPrintable(text));
        QVERIFY(!text.contains(QStringLiteral("secret-pw")));
        QCOMPARE(QFile::exists(file), present);
        QVERIFY(!QFile::exists(ConfigFilePath(dir.path())));
    }
};

QTEST_MAIN(TestSULServerFrm)
#include "tst_gui_SULServerFrm.moc"
