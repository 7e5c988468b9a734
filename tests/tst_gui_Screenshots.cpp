#include "DatabaseFixture.h"
#include "DialogTestSupport.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/MailContentFrm.h"
#include "dialogs/MailServerFrm.h"
#include "dialogs/SULServerFrm.h"
#include "dialogs/ufrmSetting.h"

#include <QDialog>
#include <QDir>
#include <QImage>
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
    const QString file = QDir(dir).filePath(QStringLiteral("history.db"));
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("Driver"), QStringLiteral("sqlite"));
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("DataSource"), EncryptPassword(file, dir));
    for (const char *key : {"Database", "UserID", "Password"})
        WriteConfigString(dir, QStringLiteral("mssql"), QString::fromLatin1(key), EncryptPassword({}, dir));
    QStringList statements = SqliteSendHistoryDdl().split(u';', Qt::SkipEmptyParts);
    statements.removeIf([](const QString &s) { return s.trimmed().isEmpty(); });
    const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
    DatabaseFixture::execSqlite(file, statements);
    const QString insert = QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200) values('%1 "
                                          "%2','%3','%4','%5','%6')");
    DatabaseFixture::execSqlite(
        file, {insert.arg(today, QStringLiteral("09:30:12"), QStringLiteral("张三"), QStringLiteral("20240001"),
                          QStringLiteral("zhang@example.org"),
                          BuildLoanLine(u"数据结构与算法分析", u"2024-03-01", u"2024-04-01").replace(u'\'', u'"')),
               insert.arg(today, QStringLiteral("09:30:13"), QStringLiteral("李四"), QStringLiteral("20240002"),
                          QStringLiteral("li@example.org"),
                          BuildLoanLine(u"C++ Primer", u"2024-03-02", u"2024-04-02").replace(u'\'', u'"'))});
    return std::make_unique<TFrmHistory>(dir);
}

} // namespace

// Saves a picture of every window so that anyone can look at the layout; the directory is printed.
class TestScreenshots : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        m_out = QDir(QStringLiteral(DUELARK_BINARY_DIR)).filePath(QStringLiteral("screenshots"));
        QVERIFY(QDir().mkpath(m_out));
        qInfo("screenshots in %s", qPrintable(m_out));
    }

    void window_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("MailServerFrm") << QStringLiteral("MailServerFrm");
        QTest::newRow("SULServerFrm") << QStringLiteral("SULServerFrm");
        QTest::newRow("MSSQLServerFrm") << QStringLiteral("MSSQLServerFrm");
        QTest::newRow("ufrmSetting") << QStringLiteral("ufrmSetting");
        QTest::newRow("MailContentFrm") << QStringLiteral("MailContentFrm");
        QTest::newRow("HistoryFrm") << QStringLiteral("HistoryFrm");
    }

    void window()
    {
        QFETCH(QString, name);
        QTemporaryDir dir;
        BoxRecorder boxes;
        std::unique_ptr<QDialog> w;
        if (name == QLatin1String("MailServerFrm"))
            w = std::make_unique<TFrmMailServer>(dir.path());
        if (name == QLatin1String("SULServerFrm"))
            w = std::make_unique<TFrmSULServer>(dir.path());
        if (name == QLatin1String("MSSQLServerFrm"))
            w = std::make_unique<TFrmMSSQLServer>(dir.path());
        if (name == QLatin1String("ufrmSetting"))
            w = std::make_unique<TfrmSetting>(dir.path());
        if (name == QLatin1String("MailContentFrm")) {
            QFile::copy(QStringLiteral(DUELARK_SOURCE_DIR "/MailContent.xml"),
                        QDir(dir.path()).filePath(QStringLiteral("MailContent.xml")));
            w = std::make_unique<TFrmMailContent>(dir.path());
        }
        if (name == QLatin1String("HistoryFrm"))
            w = historyWithRecords(dir.path());
        QVERIFY(w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        if (auto *history = qobject_cast<TFrmHistory *>(w.get())) {
            QSignalSpy done(history, &TFrmHistory::searchFinished);
            history->btnSearch->click();
            QVERIFY(done.wait(20000));
            QVERIFY(done.first().at(0).toBool());
        }
        const QImage image = w->grab().toImage();
        QVERIFY(!image.isNull());
        const QString file = QDir(m_out).filePath(name + QStringLiteral(".png"));
        QVERIFY(image.save(file));
    }

private:
    QString m_out;
};

QTEST_MAIN(TestScreenshots)
#include "tst_gui_Screenshots.moc"
