/*
 * Drives the database settings form through its two windows, TFrmSULServer for section "sybase"
 * and TFrmMSSQLServer for section "mssql", with data-driven Qt Test slots. Each test seeds the
 * settings file in a temporary folder through writeSection, opens the window for its section with
 * withWindow and reaches the four connection fields through fieldOf, so one generic lambda body
 * checks both windows. The checks cover refusing characters the scrambled storage cannot hold, the
 * SQLite driver mode, password masking and a single file write per save, and the keyboard tab
 * order.
 */
#include "DialogTestSupport.h"
#include "TestSupport.h"
#include "app/Settings.h"
#include "dialogs/DatabaseDriverChoice.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/SULServerFrm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <type_traits>

using MessageBox::Kind;

namespace
{

// Order matters: writeSection pairs these keys with its values by position, and fieldOf maps each
// key to a field.
const QStringList Keys = {QStringLiteral("DataSource"), QStringLiteral("Database"), QStringLiteral("UserID"),
                          QStringLiteral("Password")};

// Writes each key scrambled into the section; values needs one entry per key, and any extra
// entries are ignored.
void writeSection(const QString &dir, const QString &section, const QStringList &values)
{
    for (int i = 0; i < Keys.size(); ++i)
        DialogTest::writeScrambled(dir, section, Keys.at(i), values.at(i));
}

// The library window for section "sybase", the history window for "mssql": the same form in both.
template <typename Body> void withWindow(const QString &section, const QString &dir, Body &&body)
{
    // Any section other than "sybase" opens TFrmMSSQLServer.
    if (section == QLatin1String("sybase")) {
        // The window lives on the stack and is destroyed when body returns, so nothing the body
        // takes from it may outlive the call.
        TFrmSULServer w(dir);
        body(w);
    } else {
        TFrmMSSQLServer w(dir);
        body(w);
    }
}

template <typename Window> QLineEdit *fieldOf(Window &w, const QString &key)
{
    // Any key not among the first three falls through to the password field.
    return key == QLatin1String("DataSource") ? w.edDataSource
           : key == QLatin1String("Database") ? w.edDatabase
           : key == QLatin1String("UserID")   ? w.edUserID
                                              : w.edPassword;
}

} // namespace

class TestDatabaseSettingsForm : public QObject
{
    Q_OBJECT

private slots:
    // A character the scrambling cannot carry is refused before anything is written, naming the field as the window
    // captions it.
    void refusesWhatCannotBeStored_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("says");
        QTest::newRow("library, user") << "sybase"
                                       << "UserID"
                                       << "读者"
                                       << "“用户名(User ID)”中的字符 “读” (U+8BFB)";
        QTest::newRow("library, data source") << "sybase"
                                              << "DataSource"
                                              << "图书馆"
                                              << "“数据源(Data Source)”中的字符 “图” (U+56FE)";
        QTest::newRow("history, database") << "mssql"
                                           << "Database"
                                           << "历史"
                                           << "“数据库(Database)”中的字符 “历” (U+5386)";
        QTest::newRow("history, server") << "mssql"
                                         << "DataSource"
                                         << "服务器"
                                         << "“服务器IP(Server IP)”中的字符 “服” (U+670D)";
    }

    void refusesWhatCannotBeStored()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, typed);
        QFETCH(QString, says);
        QTemporaryDir dir;
        // Seeds all four values so the window opens on a complete section; the letters themselves
        // do not matter.
        writeSection(dir.path(), section,
                     {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d")});
        withWindow(section, dir.path(), [&](auto &w) {
            BoxRecorder boxes;
            w.show();
            // The snapshot is taken after show() and the box list is cleared, so only what the
            // save does is compared: the file must stay byte-for-byte the same and the single
            // notice must come from the refusal.
            const QByteArray before = DialogTest::readAll(ConfigFilePath(dir.path()));
            boxes.clear();
            // Example: typing 读者 into UserID of the library window must give a notice that starts
            // with the field's caption and the first refused character, 读, with its code point
            // U+8BFB.
            fieldOf(w, key)->setText(typed);
            w.btnSave->click();
            QVERIFY2(boxes.single(Kind::Notice).startsWith(says), qPrintable(boxes.texts().join(u'|')));
            // The window stays open so the entry can be corrected.
            QVERIFY(w.isVisible());
            QCOMPARE(DialogTest::readAll(ConfigFilePath(dir.path())), before);
        });
    }

    // A SQLite file needs no database, user or password: the fields are disabled and the label names the file; back
    // on the server, the caption and the fields return.
    void sqliteModeLabelsTheFileAndDisablesServerFields_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<int>("labelRow");
        QTest::addColumn<QString>("serverCaption");
        // The caption sits in column 0 of grid row 1 in the library window and of row 2 in the
        // history window.
        QTest::newRow("library") << "sybase" << 1 << "数据源(&Data Source) :";
        QTest::newRow("history") << "mssql" << 2 << "服务器IP(&Server IP) :";
    }

    void sqliteModeLabelsTheFileAndDisablesServerFields()
    {
        QFETCH(QString, section);
        QFETCH(int, labelRow);
        QFETCH(QString, serverCaption);
        QTemporaryDir dir;
        BoxRecorder boxes;
        withWindow(section, dir.path(), [&](auto &w) {
            // The template keyword is needed because w has a type that depends on the generic
            // lambda's parameter.
            auto *label =
                qobject_cast<QLabel *>(w.template findChild<QGridLayout *>()->itemAtPosition(labelRow, 0)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), serverCaption);
            // The driver is picked by its item data, not its position, so reordering the combo's
            // entries does not break the test.
            w.driver->cbDriver->setCurrentIndex(w.driver->cbDriver->findData(QStringLiteral("sqlite")));
            QVERIFY(label->text().startsWith(QStringLiteral("数据库文件")));
            for (QLineEdit *e : {w.edDatabase, w.edUserID, w.edPassword})
                QVERIFY(!e->isEnabled());
            // The data source stays editable because in file mode it holds the file's path.
            QVERIFY(w.edDataSource->isEnabled());
            // Index 0 is taken to be the server driver; switching back must restore both the
            // caption and the three fields.
            w.driver->cbDriver->setCurrentIndex(0);
            QCOMPARE(label->text(), serverCaption);
            for (QLineEdit *e : {w.edDatabase, w.edUserID, w.edPassword})
                QVERIFY(e->isEnabled());
        });
    }

    // The password shows as "*"; a long value is shown from its start; one save replaces config.ini once, on the
    // server or with a SQLite file, and keeps what the disabled fields held.
    void maskStartOfTextAndOneWrite_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("sqlite");
        QTest::newRow("library server") << "sybase" << false;
        QTest::newRow("library file") << "sybase" << true;
        QTest::newRow("history server") << "mssql" << false;
        QTest::newRow("history file") << "mssql" << true;
    }

    void maskStartOfTextAndOneWrite()
    {
        QFETCH(QString, section);
        QFETCH(bool, sqlite);
        QTemporaryDir dir;
        // The long data source checks that the field shows the start of its text after loading;
        // the four-character password must show as four asterisks.
        writeSection(dir.path(), section,
                     {QStringLiteral("a-rather-long-server-name.library.example.org:5000"), QStringLiteral("db"),
                      QStringLiteral("reader"), QStringLiteral("pw12")});
        withWindow(section, dir.path(), [&](auto &w) {
            BoxRecorder boxes;
            w.show();
            QCOMPARE(w.edPassword->displayText(), QStringLiteral("****"));
            QCOMPARE(w.edDataSource->cursorPosition(), 0);
            if (sqlite) {
                w.driver->cbDriver->setCurrentIndex(w.driver->cbDriver->findData(QStringLiteral("sqlite")));
                // In file mode only the data source changes, so the disabled fields still hold
                // reader and pw12 when the save runs.
                w.edDataSource->setText(QStringLiteral("data.db"));
            }
            // Counting starts here, so a write made while the window opened is not counted.
            TestSupport::FileReplacements replaced(ConfigFilePath(dir.path()));
            boxes.clear();
            w.btnSave->click();
            QCOMPARE(boxes.single(Kind::Notice), QStringLiteral("保存成功！"));
            QCOMPARE(replaced.count(), 1);
            QCOMPARE(DialogTest::readScrambled(dir.path(), section, QStringLiteral("UserID")),
                     QStringLiteral("reader"));
            QCOMPARE(DialogTest::readScrambled(dir.path(), section, QStringLiteral("Password")),
                     QStringLiteral("pw12"));
            // The default "absent" tells a missing Driver key apart from any stored value: server
            // mode leaves the key out, file mode writes sqlite.
            QCOMPARE(ReadConfigString(dir.path(), section, QStringLiteral("Driver"), QStringLiteral("absent")),
                     sqlite ? QStringLiteral("sqlite") : QStringLiteral("absent"));
        });
    }

    // Tab goes through the connection values, then the window's buttons, then its own rows.
    void tabOrder_data()
    {
        QTest::addColumn<QString>("section");
        QTest::newRow("library") << "sybase";
        QTest::newRow("history") << "mssql";
    }

    void tabOrder()
    {
        QFETCH(QString, section);
        QTemporaryDir dir;
        withWindow(section, dir.path(), [&](auto &w) {
            QList<QWidget *> order = {w.edDataSource, w.edDatabase, w.edUserID, w.edPassword, w.btnSave, w.btnCencel};
            // if constexpr keeps the chkSaveHistory access out of the TFrmSULServer instantiation
            // of the generic lambda; in the history window the check box comes right after the two
            // buttons.
            if constexpr (std::is_same_v<std::decay_t<decltype(w)>, TFrmMSSQLServer>)
                order.append(w.chkSaveHistory);
            order.append(w.driver->cbDriver);
            // Each neighbouring pair is checked in turn, so a failure names the first control
            // whose next stop is wrong; the driver combo ends the chain.
            for (int i = 0; i + 1 < order.size(); ++i)
                QCOMPARE(DialogTest::nextTabStop(order.at(i)), order.at(i + 1));
        });
    }
};

QTEST_MAIN(TestDatabaseSettingsForm)
#include "tst_gui_DatabaseSettingsForm.moc"
