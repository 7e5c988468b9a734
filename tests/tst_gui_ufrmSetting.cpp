/*
 * Drives the query-settings dialog over a temporary config directory: how its first opening
 * handles various stored values, that each change is written to the "Main" section at once, how a
 * read-only config file is reported, and its tab order and layout. Message boxes are recorded by a
 * BoxRecorder and checked by kind and text.
 */
#include "DialogTestSupport.h"
#include "app/Settings.h"
#include "dialogs/ufrmSetting.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

using MessageBox::Kind;

namespace
{

// QueryType, PreDates and SufDates are all read from and written to this section.
const QString Section = QStringLiteral("Main");

QString stored(const QString &dir, const QString &key)
{
    // The default "absent" tells a missing key apart from one stored with an empty value.
    return ReadConfigString(dir, Section, key, QStringLiteral("absent"));
}

} // namespace

class TestufrmSetting : public QObject
{
    Q_OBJECT

private slots:
    // The loading runs the change handlers only for values that differ from what the controls show.
    void firstOpening_data()
    {
        // Per row: the key written beforehand and its value, whether the range radio is expected
        // to be checked, the expected PreDates text, the expected group caption, and the value
        // stored after opening.
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // "absent": no config.ini at all
        QTest::addColumn<bool>("range");
        QTest::addColumn<QString>("pre");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("after");
        // Traced rows: QueryType 0 and 7 check the other radio and rewrite 2 with the saved
        // caption; "abc" changes nothing. PreDates 5 and an empty value differ from the shown 3,
        // so they are written back with the caption, while PreDates 3 writes nothing.
        QTest::newRow("no file") << "QueryType"
                                 << "absent" << true << "3"
                                 << ""
                                 << "absent";
        QTest::newRow("QueryType 1") << "QueryType"
                                     << "1" << true << "3"
                                     << ""
                                     << "1";
        QTest::newRow("QueryType 2") << "QueryType"
                                     << "2" << false << "3"
                                     << "保存成功！"
                                     << "2";
        QTest::newRow("QueryType 0 rewritten") << "QueryType"
                                               << "0" << false << "3"
                                               << "保存成功！"
                                               << "2";
        QTest::newRow("QueryType 7 rewritten") << "QueryType"
                                               << "7" << false << "3"
                                               << "保存成功！"
                                               << "2";
        QTest::newRow("QueryType abc left") << "QueryType"
                                            << "abc" << true << "3"
                                            << ""
                                            << "abc";
        QTest::newRow("PreDates 5 written back") << "PreDates"
                                                 << "5" << true << "5"
                                                 << "保存成功！"
                                                 << "5";
        QTest::newRow("PreDates empty stays empty") << "PreDates"
                                                    << "" << true << ""
                                                    << "保存成功！"
                                                    << "";
        QTest::newRow("PreDates 3") << "PreDates"
                                    << "3" << true << "3"
                                    << ""
                                    << "3";
    }

    void firstOpening()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, range);
        QFETCH(QString, pre);
        QFETCH(QString, caption);
        QFETCH(QString, after);
        QTemporaryDir dir;
        if (value != QLatin1String("absent"))
            QVERIFY(WriteConfigString(dir.path(), Section, key, value));
        BoxRecorder boxes;
        TfrmSetting w(dir.path());
        QCOMPARE(w.windowTitle(), QStringLiteral("查询参数"));
        // The caption is still empty before show(), so the loading and its writes happen when the
        // dialog is shown.
        QCOMPARE(w.grp->title(), QString());
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        QCOMPARE(w.rbFanwei->isChecked(), range);
        QCOMPARE(w.rbYongyuan->isChecked(), !range);
        // The SufDates edit is enabled only with the range choice; the PreDates edit stays enabled
        // either way.
        QCOMPARE(w.edtSufDates->isEnabled(), range);
        QVERIFY(w.edtPreDates->isEnabled());
        QCOMPARE(w.edtPreDates->text(), pre);
        // No row stores SufDates, so it always shows its default of 3.
        QCOMPARE(w.edtSufDates->text(), QStringLiteral("3"));
        QCOMPARE(w.grp->title(), caption);
        QCOMPARE(stored(dir.path(), key), after);
        // When nothing differs, nothing is written, and not even the config file is created.
        if (value == QLatin1String("absent"))
            QVERIFY(!QFile::exists(ConfigFilePath(dir.path())));
    }

    // Every change is written at once, as it stands; the caption says so for the rest of the program's life.
    void everyChangeIsWritten()
    {
        QTemporaryDir dir;
        BoxRecorder boxes;
        TfrmSetting w(dir.path());
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Clicking the already-checked radio emits no change, so no file appears.
        w.rbFanwei->click(); // already selected: nothing
        QVERIFY(!QFile::exists(ConfigFilePath(dir.path())));

        w.rbYongyuan->click();
        QCOMPARE(stored(dir.path(), QStringLiteral("QueryType")), QStringLiteral("2"));
        QVERIFY(!w.edtSufDates->isEnabled());
        QCOMPARE(w.grp->title(), QStringLiteral("保存成功！"));

        w.edtPreDates->setFocus();
        w.edtPreDates->selectAll();
        // Each keystroke writes the whole text at once: "1", then "10". A text such as "-2x" is
        // stored exactly as typed.
        QTest::keyClick(w.edtPreDates, Qt::Key_1);
        QCOMPARE(stored(dir.path(), QStringLiteral("PreDates")), QStringLiteral("1"));
        QTest::keyClick(w.edtPreDates, Qt::Key_0);
        QCOMPARE(stored(dir.path(), QStringLiteral("PreDates")), QStringLiteral("10"));
        w.edtPreDates->setText(QStringLiteral("-2x"));
        QCOMPARE(stored(dir.path(), QStringLiteral("PreDates")), QStringLiteral("-2x"));

        w.rbFanwei->click();
        QCOMPARE(stored(dir.path(), QStringLiteral("QueryType")), QStringLiteral("1"));
        // Clearing the edit stores an empty value, not a missing key.
        w.edtSufDates->clear();
        QCOMPARE(stored(dir.path(), QStringLiteral("SufDates")), QString());
        QVERIFY(boxes.boxes.isEmpty());

        // Showing the dialog again keeps the saved caption and shows the stored empty SufDates
        // instead of the default 3.
        w.hide();
        w.show();
        QCOMPARE(w.grp->title(), QStringLiteral("保存成功！"));
        QCOMPARE(w.edtSufDates->text(), QString()); // present but empty: not the default
        QCOMPARE(w.edtPreDates->text(), QStringLiteral("-2x"));
    }

    // Mended: a write that fails says so, in the caption and in a box; the file keeps its content.
    void readOnlyConfigShowsTheFailure()
    {
        QTemporaryDir dir;
        QVERIFY(WriteConfigString(dir.path(), Section, QStringLiteral("QueryType"), QStringLiteral("1")));
        const QString path = ConfigFilePath(dir.path());
        // Opening with QueryType 1, which matches the controls, attempts no write, so the
        // read-only file raises no box.
        DialogTest::makeReadOnly(path);
        const QByteArray before = DialogTest::readAll(path);
        BoxRecorder boxes;
        TfrmSetting w(dir.path());
        w.show();
        QVERIFY(boxes.boxes.isEmpty());
        // The first change tries to write and fails: a single notice box appears and the caption
        // shows the failure. Each later failing change raises its own box.
        w.edtSufDates->setText(QStringLiteral("9"));
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存失败"));
        QCOMPARE(w.grp->title(), QStringLiteral("保存失败"));
        boxes.clear();
        w.rbYongyuan->click();
        QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存失败"));
        // The failed writes leave the file byte for byte as it was.
        QCOMPARE(DialogTest::readAll(path), before);
    }

    void tabOrderAndEditsOverTheBlanks()
    {
        QTemporaryDir dir;
        TfrmSetting w(dir.path());
        // Tab moves from the range radio to the other radio, then to PreDates, then to SufDates.
        const QList<QWidget *> order = {w.rbFanwei, w.rbYongyuan, w.edtPreDates, w.edtSufDates};
        for (int i = 0; i + 1 < order.size(); ++i)
            QCOMPARE(DialogTest::nextTabStop(order.at(i)), order.at(i + 1));
        // Each edit lies on its label, between the words.
        QVERIFY(w.lbl2->geometry().contains(w.edtPreDates->geometry().center()));
        QVERIFY(w.lbl3->geometry().contains(w.edtSufDates->geometry().center()));
        // The PreDates edit starts after the width of the label's first two characters and ends
        // before that width plus 20 spaces, so it sits over the label's blank stretch.
        const QFontMetrics metrics(w.lbl2->font());
        QVERIFY(w.edtPreDates->x() >= w.lbl2->x() + metrics.horizontalAdvance(QStringLiteral("提前")));
        QVERIFY(w.edtPreDates->geometry().right() <
                w.lbl2->x() + metrics.horizontalAdvance(QStringLiteral("提前") + QString(20, u' ')));
    }
};

// QTEST_MAIN creates the application and runs every private slot of TestufrmSetting.
QTEST_MAIN(TestufrmSetting)
#include "tst_gui_ufrmSetting.moc"
