#include "DialogTestSupport.h"
#include "app/Settings.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/MailContentFrm.h"
#include "dialogs/MailServerFrm.h"
#include "dialogs/SULServerFrm.h"
#include "dialogs/ufrmSetting.h"
#include "windows/MainFrm.h"

#include <QApplication>
#include <QCheckBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>

// The main window's settings buttons: each opens its window modally, the same window every time.
class TestMainFrmDialogs : public QObject
{
    Q_OBJECT

private slots:
    void buttonsOpenTheirWindows_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("window");
        QTest::newRow("邮件服务") << "tbtnMailServer"
                                  << "TFrmMailServer";
        QTest::newRow("SUL 连接") << "tbtnSULConn"
                                  << "TFrmSULServer";
        QTest::newRow("MSSQL连接") << "tbtnMSSQLConn"
                                   << "TFrmMSSQLServer";
        QTest::newRow("邮件内容") << "tbtnMailContent"
                                  << "TFrmMailContent";
        QTest::newRow("查询参数") << "tbtnHelp"
                                  << "TfrmSetting";
        QTest::newRow("邮件历史") << "tbtnHistory"
                                  << "TFrmHistory";
    }

    void buttonsOpenTheirWindows()
    {
        QFETCH(QString, button);
        QFETCH(QString, window);
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMain frm(dir.path());
        QList<QWidget *> opened;
        for (int i = 0; i < 2; ++i) {
            QTimer::singleShot(0, this, [&] {
                QWidget *modal = QApplication::activeModalWidget();
                opened.append(modal);
                if (modal)
                    modal->close();
            });
            // Pressed as the operator does, so a button wired to another window's handler shows.
            auto *b = frm.findChild<QToolButton *>(button);
            QVERIFY(b);
            QTest::mouseClick(b, Qt::LeftButton);
        }
        QCOMPARE(opened.size(), 2);
        QVERIFY(opened.at(0));
        QCOMPARE(QString::fromLatin1(opened.at(0)->metaObject()->className()), window);
        QCOMPARE(opened.at(1), opened.at(0));
        QVERIFY(!opened.at(0)->isVisible());
    }

    // The history database window's switch is the main window's at once.
    void switchSetsIsSaveHistory()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMain frm(dir.path());
        QVERIFY(frm.isSaveHistory());
        auto *mssql = frm.findChild<TFrmMSSQLServer *>();
        QVERIFY(mssql);
        mssql->show();
        QVERIFY(mssql->chkSaveHistory->isChecked());
        mssql->chkSaveHistory->click();
        QVERIFY(!frm.isSaveHistory());
        QCOMPARE(ReadConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"), {}),
                 QStringLiteral("False"));
    }
};

QTEST_MAIN(TestMainFrmDialogs)
#include "tst_gui_MainFrmDialogs.moc"
