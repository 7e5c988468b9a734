#include "DialogTestSupport.h"
#include "InstallationFixture.h"
#include "app/Settings.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/MailContentFrm.h"
#include "dialogs/MailServerFrm.h"
#include "dialogs/SULServerFrm.h"
#include "dialogs/ufrmSetting.h"
#include "windows/MainFrm.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QCheckBox>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>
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

    // Closed from the keyboard (Enter saves and Enter closes "保存成功！", or Escape), a window gives the keyboard back
    // to the main window's button that opened it, also when the mouse pressed the button. Real boxes, real keys.
    void keyboardBackOnTheOpener_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("save"); // Enter, then Enter on the box; else Escape
        QTest::newRow("邮件服务, saved") << "tbtnMailServer" << true;
        QTest::newRow("SUL 连接, saved") << "tbtnSULConn" << true;
        QTest::newRow("MSSQL连接, saved") << "tbtnMSSQLConn" << true;
        QTest::newRow("邮件服务, Escape") << "tbtnMailServer" << false;
        QTest::newRow("查询参数, Escape") << "tbtnHelp" << false;
        QTest::newRow("邮件历史, Escape") << "tbtnHistory" << false;
    }
    void keyboardBackOnTheOpener()
    {
        QFETCH(QString, button);
        QFETCH(bool, save);
        QTemporaryDir dir;
        InstallationFixture::writeLibraryInstallation(dir.path(), 1);
        TFrmMain frm(dir.path());
        frm.show();
        frm.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&frm));
        auto *grid = frm.findChild<QWidget *>(QStringLiteral("sg"));
        grid->setFocus();
        QTRY_COMPARE(QApplication::focusWidget(), grid);

        QStringList boxes;
        QWidget *opened = nullptr;
        // Answers the modal window once it is up, as the keyboard does; then the box that Enter brings.
        QTimer keys;
        keys.setInterval(20);
        connect(&keys, &QTimer::timeout, this, [&] {
            QWidget *modal = QApplication::activeModalWidget();
            if (!modal || !modal->isVisible())
                return;
            if (auto *box = qobject_cast<QMessageBox *>(modal)) {
                boxes.append(box->text());
                QTest::keyClick(box, Qt::Key_Return);
                return;
            }
            if (opened)
                return; // Enter pressed already; its box comes
            opened = modal;
            QWidget *target = modal->focusWidget() ? modal->focusWidget() : modal;
            // From the event loop, not from inside this timer, which would not fire again in the box's loop.
            QTimer::singleShot(0, target,
                               [target, save] { QTest::keyClick(target, save ? Qt::Key_Return : Qt::Key_Escape); });
        });
        keys.start();
        auto *b = frm.findChild<QToolButton *>(button);
        QTest::mouseClick(b, Qt::LeftButton);
        keys.stop();
        QVERIFY(opened);
        QVERIFY(!opened->isVisible());
        if (save)
            QCOMPARE(boxes, QStringList{QStringLiteral("保存成功！")});
        QTRY_COMPARE(QApplication::activeWindow(), &frm);
        QCOMPARE(QApplication::focusWidget(), b);
        // And the keyboard works there: Space opens the same window again.
        QWidget *again = nullptr;
        QTimer closer;
        closer.setInterval(20);
        connect(&closer, &QTimer::timeout, this, [&] {
            if (QWidget *modal = QApplication::activeModalWidget(); modal && modal->isVisible()) {
                again = modal;
                modal->close();
            }
        });
        closer.start();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        closer.stop();
        QCOMPARE(again, opened);
    }

    // Every field of the settings windows has a name for a screen reader, also those that share a row with others
    // (port, time limits) and the data source beside its browse button.
    void fieldsHaveAccessibleNames_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("邮件服务") << "TFrmMailServer";
        QTest::newRow("SUL 连接") << "TFrmSULServer";
        QTest::newRow("MSSQL连接") << "TFrmMSSQLServer";
    }
    void fieldsHaveAccessibleNames()
    {
        QFETCH(QString, window);
        QTemporaryDir dir;
        BoxRecorder boxes;
        TFrmMain frm(dir.path());
        QWidget *w = nullptr;
        for (QDialog *d : frm.findChildren<QDialog *>()) {
            if (QString::fromLatin1(d->metaObject()->className()) == window)
                w = d;
        }
        QVERIFY(w);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        QStringList unnamed;
        QStringList named;
        for (QWidget *field : w->findChildren<QWidget *>()) {
            if (!qobject_cast<QLineEdit *>(field) && !qobject_cast<QComboBox *>(field))
                continue;
            if (!field->isVisible() || (field->parentWidget() && qobject_cast<QComboBox *>(field->parentWidget())))
                continue;
            QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
            const QString name = face ? face->text(QAccessible::Name) : QString();
            (name.isEmpty() ? unnamed : named).append(field->objectName() + u'=' + name);
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(u',')));
        if (window == u"TFrmMailServer") {
            for (const QString &expected :
                 {QStringLiteral("=端口"), QStringLiteral("=连接超时(秒)"), QStringLiteral("=应答超时(秒)")})
                QVERIFY2(named.join(u',').contains(expected), qPrintable(named.join(u',')));
        }
        w->close();
    }

    // "保存成功！" in a box wide enough for its caption beside the title bar's buttons.
    void shortBox_roomForItsCaption()
    {
        const std::unique_ptr<QMessageBox> box(
            MessageBox::createBox(nullptr, MessageBox::Kind::Notice, QStringLiteral("保存成功！")));
        box->show();
        QVERIFY(QTest::qWaitForWindowExposed(box.get()));
        QVERIFY2(box->width() >= box->fontMetrics().horizontalAdvance(QStringLiteral("温馨提示")) + 120,
                 qPrintable(QString::number(box->width())));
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
