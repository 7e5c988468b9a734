#include "dialogs/DatabaseDriverChoice.h"

#include "dialogs/ConnectionTest.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QToolButton>

DatabaseDriverChoice::DatabaseDriverChoice(QWidget *owner, QLineEdit *dataSource, const QString &kind,
                                           const QString &configDir)
    : QObject(owner), m_owner(owner), m_dataSource(dataSource), m_kind(kind), m_configDir(configDir)
{
    cbDriver = new QComboBox(owner);
    cbDriver->addItem(kind == QLatin1String("sybase") ? QStringLiteral("数据库服务器 (Sybase ASE)")
                                                      : QStringLiteral("数据库服务器 (SQL Server)"),
                      QString());
    cbDriver->addItem(QStringLiteral("SQLite 数据库文件"), QStringLiteral("sqlite"));
    btnBrowse = new QToolButton(owner);
    btnBrowse->setText(QStringLiteral("..."));
    btnBrowse->setToolTip(QStringLiteral("选择 SQLite 数据库文件"));
    connect(cbDriver, &QComboBox::currentIndexChanged, this, &DatabaseDriverChoice::update);
    connect(btnBrowse, &QToolButton::clicked, this, &DatabaseDriverChoice::btnBrowseClick);
    update();
}

void DatabaseDriverChoice::setStored(const QString &driver)
{
    const QString trimmed = driver.trimmed();
    int index = trimmed.isEmpty() ? 0 : cbDriver->findData(trimmed.toLower());
    if (index < 0) {
        cbDriver->addItem(driver, driver);
        index = cbDriver->count() - 1;
    }
    cbDriver->setCurrentIndex(index);
}

QString DatabaseDriverChoice::value() const
{
    return cbDriver->currentData().toString();
}

bool DatabaseDriverChoice::isSqlite() const
{
    return value() == QLatin1String("sqlite");
}

ConnectionSettings DatabaseDriverChoice::typed(const QString &database, const QString &userId,
                                               const QString &password) const
{
    ConnectionSettings s;
    s.kind = m_kind;
    s.driver = isSqlite() ? DatabaseDriver::Sqlite : DatabaseDriver::Server;
    s.dataSource = m_dataSource->text();
    if (isSqlite() && !s.dataSource.isEmpty())
        s.dataSource = QDir(m_configDir).absoluteFilePath(s.dataSource);
    s.database = database;
    s.userId = userId;
    s.password = password;
    return s;
}

void DatabaseDriverChoice::btnBrowseClick()
{
    const QString start =
        m_dataSource->text().isEmpty() ? m_configDir : QDir(m_configDir).absoluteFilePath(m_dataSource->text());
    const QString filter = QStringLiteral("SQLite 数据库 (*.db *.sqlite *.sqlite3);;所有文件 (*)");
    // The history file is created on first use; the library file must exist.
    const QString path =
        m_kind == QLatin1String("sybase")
            ? QFileDialog::getOpenFileName(m_owner, QStringLiteral("选择 SQLite 数据库文件"), start, filter)
            : QFileDialog::getSaveFileName(m_owner, QStringLiteral("选择 SQLite 数据库文件"), start, filter, nullptr,
                                           QFileDialog::DontConfirmOverwrite);
    if (!path.isEmpty())
        m_dataSource->setText(QDir::toNativeSeparators(path));
}

void DatabaseDriverChoice::update()
{
    btnBrowse->setEnabled(isSqlite());
    m_dataSource->setPlaceholderText(isSqlite() ? QStringLiteral("SQLite 文件路径") : QString());
}

StoredConnection ReadStoredConnection(const QString &configDir, const QString &section)
{
    const IniFile ini(configDir);
    StoredConnection stored;
    stored.encDataSource = ini.readString(section, QStringLiteral("DataSource"), {});
    stored.encUserID = ini.readString(section, QStringLiteral("UserID"), {});
    stored.encPassword = ini.readString(section, QStringLiteral("Password"), {});
    stored.encDatabase = ini.readString(section, QStringLiteral("Database"), {});
    stored.driver = ini.readString(section, QStringLiteral("Driver"), {});
    const QByteArray key = ScrambleKey(configDir);
    stored.dataSource = ReadScrambledString(ini, section, QStringLiteral("DataSource"), key);
    stored.userID = ReadScrambledString(ini, section, QStringLiteral("UserID"), key);
    stored.password = ReadScrambledString(ini, section, QStringLiteral("Password"), key);
    stored.database = ReadScrambledString(ini, section, QStringLiteral("Database"), key);
    return stored;
}

void DatabaseDriverChoice::startTest(ConnectionTestRunner *runner, const QString &database, const QString &userId,
                                     const QString &password) const
{
    const ConnectionSettings settings = typed(database, userId, password);
    constexpr int LoginTimeout = 15;
    runner->start(
        [settings](int seconds) {
            QString error;
            const bool ok = TestDatabaseConnection(settings, &error, seconds);
            return ConnectionTestResult{ok, error};
        },
        LoginTimeout, {settings.password});
}

QWidget *DatabaseDriverChoice::dataSourceField() const
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_dataSource, 1);
    row->addWidget(btnBrowse);
    auto *field = new QWidget(m_owner);
    field->setLayout(row);
    return field;
}
