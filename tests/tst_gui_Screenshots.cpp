#include "DialogTestSupport.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/MailContentFrm.h"
#include "dialogs/MailServerFrm.h"
#include "dialogs/SULServerFrm.h"
#include "dialogs/ufrmSetting.h"

#include <QDialog>
#include <QDir>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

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
        QVERIFY(w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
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
