/*
 * Tests the mail subject and content dialog against a MailContent.xml copied from fixtures into a
 * temporary directory. Each test opens TFrmMailContent on the directory, edits edSubject or
 * redContent2, and checks the notices caught by BoxRecorder, whether the window is visible, and
 * what ReadMailContentForRun reads back from the saved file. The file is read on every show, so
 * unsaved edits are lost and a failed read leaves the fields as they were. A failed save keeps the
 * window open and leaves the file unchanged byte for byte.
 */
#include "DialogTestSupport.h"
#include "TestSupport.h"
#include "dialogs/MailContentFrm.h"
#include "support/MailContentFile.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

using MessageBox::Kind;

class TestMailContentFrm : public QObject
{
    Q_OBJECT

private slots:
    void loadsAndSaves()
    {
        QTemporaryDir dir;
        TestSupport::copyFixture(QStringLiteral("mailcontent/indented.xml"), dir.path(),
                                 QStringLiteral("MailContent.xml"));
        BoxRecorder boxes;
        TFrmMailContent w(dir.path());
        QCOMPARE(w.windowTitle(), QStringLiteral("设置催还邮件主题和内容"));
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.edSubject->text(), QStringLiteral("图书催还通知"));
        // The body keeps its leading newline and shows the markup and the ampersand as literal
        // text.
        QCOMPARE(w.redContent2->toPlainText(),
                 QStringLiteral("\n<p style=\"color:red;\">请及时还书 & 续借</p>\n第二行"));
        // redContent1 is a read-only preview whose text begins with three spaces.
        QVERIFY(w.redContent1->isReadOnly());
        QVERIFY(w.redContent1->toPlainText().startsWith(QStringLiteral("   XXX（123456）读者")));

        // Leading and trailing spaces and the angle brackets in the subject must survive the round
        // trip.
        w.edSubject->setText(QStringLiteral("  催还 <通知>  "));
        w.redContent2->setPlainText(QStringLiteral("<b>第一行</b>\n第二行 & 更多"));
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功"));
        QCOMPARE(boxes.boxes.first().caption, QStringLiteral("温馨提示"));
        QVERIFY(!w.isVisible());
        // What the next run reads.
        const MailContentTexts run = ReadMailContentForRun(MailContentFilePath(dir.path()));
        QCOMPARE(run.subject, QStringLiteral("  催还 <通知>  "));
        QCOMPARE(run.content, QStringLiteral("<b>第一行</b>\n第二行 & 更多"));

        // Unsaved edits are gone at the next opening.
        w.edSubject->setText(QStringLiteral("typed"));
        // Cancel followed by show reloads from the file and discards the typed subject.
        w.btnCancel->click();
        w.show();
        QCOMPARE(w.edSubject->text(), QStringLiteral("  催还 <通知>  "));
    }

    void emptyTextsAreSavedEmpty()
    {
        QTemporaryDir dir;
        TestSupport::copyFixture(QStringLiteral("mailcontent/oneline.xml"), dir.path(),
                                 QStringLiteral("MailContent.xml"));
        BoxRecorder boxes;
        TFrmMailContent w(dir.path());
        w.show();
        // Both fields are cleared; the save still succeeds, and the run reads empty strings rather
        // than defaults.
        w.edSubject->clear();
        w.redContent2->clear();
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功"));
        const MailContentTexts run = ReadMailContentForRun(MailContentFilePath(dir.path()));
        QCOMPARE(run.subject, QString());
        QCOMPARE(run.content, QString());
    }

    // A file the dialog cannot read: the box, and the fields as they were (the initial texts at first).
    void loadFailures_data()
    {
        QTest::addColumn<QString>("fixture"); // empty: no file
        // The rows are a missing file, malformed XML, a wrong root element, and an element nested
        // inside the content.
        QTest::newRow("missing") << QString();
        QTest::newRow("not well-formed") << QStringLiteral("mailcontent/not_well_formed.xml");
        QTest::newRow("wrong root") << QStringLiteral("mailcontent/wrong_root.xml");
        QTest::newRow("element in content") << QStringLiteral("mailcontent/element_in_content.xml");
    }

    void loadFailures()
    {
        QFETCH(QString, fixture);
        QTemporaryDir dir;
        const QString file = QDir(dir.path()).filePath(QStringLiteral("MailContent.xml"));
        if (!fixture.isEmpty())
            TestSupport::copyFixture(fixture, dir.path(), QStringLiteral("MailContent.xml"));
        BoxRecorder boxes;
        TFrmMailContent w(dir.path());
        w.show();
        // Every row raises the same read-failure notice and leaves the window open.
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("读取xml文件失败！"));
        QVERIFY(w.isVisible());
        // On a failed first load the fields show the built-in initial texts, and the body has four
        // blocks.
        QCOMPARE(w.edSubject->text(), QStringLiteral("xxx大学图书馆图书催还通知"));
        QVERIFY(w.redContent2->toPlainText().startsWith(
            QStringLiteral("<span style=\"color:red;\">温馨提示 ：</span></br> \n1、此通知")));
        QCOMPARE(w.redContent2->document()->blockCount(), 4);

        // Saving cannot mend the file: the box, the window stays, nothing is created.
        const QByteArray before = DialogTest::readAll(file);
        boxes.clear();
        w.btnSave->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存失败"));
        QVERIFY(w.isVisible());
        // The missing row still has no file after the save.
        QCOMPARE(QFile::exists(file), !fixture.isEmpty());
        QCOMPARE(DialogTest::readAll(file), before);
    }

    void laterLoadFailureKeepsTheLastTexts()
    {
        QTemporaryDir dir;
        TestSupport::copyFixture(QStringLiteral("mailcontent/oneline.xml"), dir.path(),
                                 QStringLiteral("MailContent.xml"));
        BoxRecorder boxes;
        TFrmMailContent w(dir.path());
        w.show();
        const QString subject = w.edSubject->text();
        w.hide();
        // Replacing the file with malformed XML between openings makes the second show fail.
        TestSupport::copyFixture(QStringLiteral("mailcontent/not_well_formed.xml"), dir.path(),
                                 QStringLiteral("MailContent.xml"));
        w.show();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("读取xml文件失败！"));
        // The subject keeps the first opening's text rather than going back to the initial texts.
        QCOMPARE(w.edSubject->text(), subject);
    }

    void readOnlyFileShowsTheFailure()
    {
        QTemporaryDir dir;
        const QString file = TestSupport::copyFixture(QStringLiteral("mailcontent/oneline.xml"), dir.path(),
                                                      QStringLiteral("MailContent.xml"));
        DialogTest::makeReadOnly(file);
        // The directory is also left with only read and execute permission, so the save can
        // neither create nor replace files in it.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        const QByteArray before = DialogTest::readAll(file);
        BoxRecorder boxes;
        TFrmMailContent w(dir.path());
        w.show();
        w.edSubject->setText(QStringLiteral("new"));
        w.btnSave->click();
        // Write permission is restored before the checks, because a failed QCOMPARE returns at
        // once and QTemporaryDir must still be able to delete the directory.
        QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存失败"));
        QVERIFY(w.isVisible());
        QCOMPARE(DialogTest::readAll(file), before);
    }

    // Enter saves from the subject; in the body it starts a new line.
    void enterKey()
    {
        QTemporaryDir dir;
        TestSupport::copyFixture(QStringLiteral("mailcontent/oneline.xml"), dir.path(),
                                 QStringLiteral("MailContent.xml"));
        BoxRecorder boxes;
        TFrmMailContent w(dir.path());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.redContent2->setFocus();
        w.redContent2->setPlainText(QStringLiteral("ab"));
        QTest::keyClick(w.redContent2, Qt::Key_Return);
        QVERIFY(boxes.boxes.isEmpty());
        // setPlainText leaves the cursor at the start, so the new line goes before ab. No box
        // means Return did not save.
        QCOMPARE(w.redContent2->toPlainText(), QStringLiteral("\nab"));
        w.edSubject->setFocus();
        // In the subject field, Return acts as the save button.
        QTest::keyClick(w.edSubject, Qt::Key_Return);
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功"));
    }

    void tabOrder()
    {
        QTemporaryDir dir;
        TFrmMailContent w(dir.path());
        // The expected tab chain, ending on the read-only preview.
        const QList<QWidget *> order = {w.edSubject, w.redContent2, w.btnSave, w.btnCancel, w.redContent1};
        // Each widget's next tab stop must be the next widget in the list.
        for (int i = 0; i + 1 < order.size(); ++i)
            QCOMPARE(DialogTest::nextTabStop(order.at(i)), order.at(i + 1));
    }
};

QTEST_MAIN(TestMailContentFrm)
#include "tst_gui_MailContentFrm.moc"
