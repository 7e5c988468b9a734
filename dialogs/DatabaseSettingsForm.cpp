/*
 * Builds and runs the fields that the database windows share for one section. The constructor
 * creates four edits, a DatabaseDriverChoice over the data-source edit, and a ConnectionTestRunner
 * tied to the test button. addRows puts them in a grid and tells the driver choice which rows are
 * server-only. load reads the section through ReadStoredConnection and fills the fields. typed
 * checks that each value can be scrambled and returns the plain and scrambled forms, which save
 * writes in a single settings write. test passes the edits' current text to the driver choice.
 */
#include "dialogs/DatabaseSettingsForm.h"

#include "app/Settings.h"
#include "dialogs/ConnectionTest.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

DatabaseSettingsForm::DatabaseSettingsForm(QWidget *owner, const QString &section, const QString &configDir,
                                           const QString &dataSourceCaption)
    : QObject(owner), m_owner(owner), m_section(section), m_configDir(configDir), m_dataSourceCaption(dataSourceCaption)
{
    edDataSource = new QLineEdit(owner);
    edDatabase = new QLineEdit(owner);
    edUserID = new QLineEdit(owner);
    edPassword = new QLineEdit(owner);
    MaskPassword(edPassword);
    driver = new DatabaseDriverChoice(owner, edDataSource, section, configDir);
    btnTest = new QPushButton(QStringLiteral("测试连接"), owner);
    // Not auto-default, so a focused test button does not become the default button; Enter keeps
    // going to the window's own default.
    btnTest->setAutoDefault(false);
    pbTest = new QProgressBar(owner);
    pbTest->setFixedWidth(60);
    connectionTest = new ConnectionTestRunner(owner, btnTest, pbTest);
    connect(btnTest, &QPushButton::clicked, this, &DatabaseSettingsForm::test);
}

void DatabaseSettingsForm::addRows(QGridLayout *grid, int &row)
{
    // Each call puts a right-aligned caption in column 0 and the control in column 1, then
    // advances the caller's row so later rows follow on.
    const auto addRow = [&](const QString &caption, QWidget *control, QWidget *buddy) {
        auto *label = new QLabel(caption, m_owner);
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setBuddy(buddy);
        NameAfterLabel(label);
        grid->addWidget(label, row, 0);
        grid->addWidget(control, row, 1);
        ++row;
        return label;
    };
    addRow(QStringLiteral("数据库类型 :"), driver->cbDriver, driver->cbDriver);
    // The row shows the edit-and-button container, but the label's buddy is the edit itself, so
    // the label's key focuses the edit.
    QLabel *lblDataSource = addRow(m_dataSourceCaption, driver->dataSourceField(), edDataSource);
    QLabel *lblDatabase = addRow(QStringLiteral("数据库(&Database) :"), edDatabase, edDatabase);
    QLabel *lblUserID = addRow(QStringLiteral("用户名(&User ID) :"), edUserID, edUserID);
    QLabel *lblPassword = addRow(QStringLiteral("密   码(&Password) :"), edPassword, edPassword);
    // The label's text as laid out is passed as the server caption, so update can restore it when
    // the choice leaves SQLite.
    driver->setServerFields(lblDataSource, lblDataSource->text(),
                            {lblDatabase, edDatabase, lblUserID, edUserID, lblPassword, edPassword});
}

std::optional<StoredConnection> DatabaseSettingsForm::load(const Settings &settings)
{
    StoredConnection stored;
    try {
        // On a read failure, returning here leaves the fields as they were.
        stored = ReadStoredConnection(settings, m_section);
    } catch (const DuelarkError &e) {
        MessageBox::showError(m_owner, e.text());
        return std::nullopt;
    }
    ShowFromStart(edDataSource, stored.dataSource);
    ShowFromStart(edUserID, stored.userID);
    ShowFromStart(edPassword, stored.password);
    ShowFromStart(edDatabase, stored.database);
    // Applied after the texts; its index change relabels the data-source row and enables or
    // disables the server-only fields.
    driver->setStored(stored.driver);
    return stored;
}

std::optional<StoredConnection> DatabaseSettingsForm::typed()
{
    // Example: a caption "数据源(&S) :" loses "&", is cut before ":" and trimmed, giving "数据源(S)" for
    // the notice.
    QString dataSourceName = m_dataSourceCaption;
    dataSourceName.remove(QLatin1Char('&'));
    dataSourceName = dataSourceName.section(QLatin1Char(':'), 0, 0).trimmed();
    // The first value that cannot be scrambled stops the save, and the fields after it are not
    // checked.
    if (RefuseUnscramblable(m_owner, {{dataSourceName, edDataSource},
                                      {QStringLiteral("数据库(Database)"), edDatabase},
                                      {QStringLiteral("用户名(User ID)"), edUserID},
                                      {QStringLiteral("密码(Password)"), edPassword}}))
        return std::nullopt;
    // All four values are scrambled with the key for this configuration directory; the plain
    // values are kept alongside.
    const QByteArray key = ScrambleKey(m_configDir);
    StoredConnection values;
    values.dataSource = edDataSource->text();
    values.database = edDatabase->text();
    values.userID = edUserID->text();
    values.password = edPassword->text();
    values.encDataSource = EncryptWithKey(values.dataSource, key);
    values.encUserID = EncryptWithKey(values.userID, key);
    values.encPassword = EncryptWithKey(values.password, key);
    values.encDatabase = EncryptWithKey(values.database, key);
    values.driver = driver->value();
    return values;
}

void DatabaseSettingsForm::save(const StoredConnection &values)
{
    // One write: a run starting meanwhile reads the old section or the new one, never half of each.
    Settings settings(m_configDir);
    QList<IniFile::Entry> entries = {{m_section, QStringLiteral("DataSource"), values.encDataSource},
                                     {m_section, QStringLiteral("Database"), values.encDatabase},
                                     {m_section, QStringLiteral("UserID"), values.encUserID},
                                     {m_section, QStringLiteral("Password"), values.encPassword}};
    // Example: an empty driver with no Driver key writes nothing. An empty driver with the key
    // present writes it empty. "sqlite" is always written.
    if (DatabaseDriverChoice::shouldWrite(values.driver, settings.ini().hasKey(m_section, QStringLiteral("Driver"))))
        entries.append({m_section, QStringLiteral("Driver"), values.driver});
    settings.write(entries);
}

void DatabaseSettingsForm::test()
{
    driver->startTest(connectionTest, edDatabase->text(), edUserID->text(), edPassword->text());
}

StoredConnection ReadStoredConnection(const Settings &settings, const QString &section)
{
    const IniFile &ini = settings.ini();
    StoredConnection stored;
    // The raw strings are read with empty defaults; the ReadScrambledString calls, in the order
    // the header gives, are the ones that throw.
    stored.encDataSource = ini.readString(section, QStringLiteral("DataSource"), {});
    stored.encUserID = ini.readString(section, QStringLiteral("UserID"), {});
    stored.encPassword = ini.readString(section, QStringLiteral("Password"), {});
    stored.encDatabase = ini.readString(section, QStringLiteral("Database"), {});
    stored.driver = ini.readString(section, QStringLiteral("Driver"), {});
    const QByteArray &key = settings.scrambleKey();
    stored.dataSource = ReadScrambledString(ini, section, QStringLiteral("DataSource"), key);
    stored.userID = ReadScrambledString(ini, section, QStringLiteral("UserID"), key);
    stored.password = ReadScrambledString(ini, section, QStringLiteral("Password"), key);
    stored.database = ReadScrambledString(ini, section, QStringLiteral("Database"), key);
    return stored;
}
