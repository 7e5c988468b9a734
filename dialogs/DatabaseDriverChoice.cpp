/*
 * Keeps the Driver choice of a database section and tests the values typed in the window. A combo
 * box holds a server entry with empty data and a SQLite entry, plus any unknown stored value that
 * setStored appends. update follows every change of choice: it enables the browse button, relabels
 * the data-source row and disables the server-only widgets. typed turns the fields into
 * ConnectionSettings, and startTest hands a copy of them to a ConnectionTestRunner.
 * TestTypedConnection runs on the worker thread: it opens a DbSession, only reads, and describes
 * the outcome as a sentence plus the driver's own text.
 */
#include "dialogs/DatabaseDriverChoice.h"

#include "dialogs/ConnectionTest.h"
#include "dialogs/DialogSupport.h"
#include "support/Errors.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QToolButton>

DatabaseDriverChoice::DatabaseDriverChoice(QWidget *owner, QLineEdit *dataSource, const QString &kind,
                                           const QString &configDir)
    : QObject(owner), m_owner(owner), m_dataSource(dataSource), m_kind(kind), m_configDir(configDir)
{
    // The server entry's data is an empty string, which is what value() stores for a server; the
    // sybase kind only changes its caption.
    cbDriver = new QComboBox(owner);
    cbDriver->addItem(kind == QLatin1String("sybase") ? QStringLiteral("数据库服务器 (Sybase ASE)")
                                                      : QStringLiteral("数据库服务器 (SQL Server)"),
                      QString());
    cbDriver->addItem(QStringLiteral("SQLite 数据库文件"), QStringLiteral("sqlite"));
    btnBrowse = new QToolButton(owner);
    btnBrowse->setText(QStringLiteral("..."));
    btnBrowse->setToolTip(QStringLiteral("选择 SQLite 数据库文件"));
    // update also runs on the index change that setStored causes, so a loaded value relabels the
    // fields too.
    connect(cbDriver, &QComboBox::currentIndexChanged, this, &DatabaseDriverChoice::update);
    connect(btnBrowse, &QToolButton::clicked, this, &DatabaseDriverChoice::btnBrowseClick);
    update();
}

void DatabaseDriverChoice::setStored(const QString &driver)
{
    const QString trimmed = driver.trimmed();
    // Blank input selects index 0, the server. Otherwise the lookup ignores case and surrounding
    // spaces, so " SQLite " finds the "sqlite" item. An unknown value such as "odbc" is appended
    // as both caption and data, so value() returns it unchanged and a save keeps it.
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
    // A relative path is resolved against the configuration directory, for example "hist.db" under
    // "/etc/app" becomes "/etc/app/hist.db". An empty path stays empty, so TestTypedConnection can
    // report it as missing.
    if (isSqlite() && !s.dataSource.isEmpty())
        s.dataSource = QDir(m_configDir).absoluteFilePath(s.dataSource);
    s.database = database;
    s.userId = userId;
    s.password = password;
    return s;
}

void DatabaseDriverChoice::btnBrowseClick()
{
    // The chooser starts in the configuration directory, or at the current path resolved the same
    // way typed() resolves it.
    const QString start =
        m_dataSource->text().isEmpty() ? m_configDir : QDir(m_configDir).absoluteFilePath(m_dataSource->text());
    const QString filter = QStringLiteral("SQLite 数据库 (*.db *.sqlite *.sqlite3);;所有文件 (*)");
    // The history file is created on first use; the library file must exist.
    const bool library = m_kind == QLatin1String("sybase");
    const QString path = ChooseFile(m_owner, QStringLiteral("选择 SQLite 数据库文件"), start, filter, !library,
                                    library ? QFileDialog::Options() : QFileDialog::DontConfirmOverwrite);
    if (!path.isEmpty())
        m_dataSource->setText(QDir::toNativeSeparators(path));
}

void DatabaseDriverChoice::setServerFields(QLabel *dataSourceLabel, const QString &serverCaption,
                                           const QList<QWidget *> &serverOnly)
{
    m_dataSourceLabel = dataSourceLabel;
    m_serverCaption = serverCaption;
    m_serverOnly = serverOnly;
    // update runs at once because the label and the server-only widgets arrive after the
    // constructor's first update.
    update();
}

void DatabaseDriverChoice::update()
{
    const bool sqlite = isSqlite();
    btnBrowse->setEnabled(sqlite);
    m_dataSource->setPlaceholderText(sqlite ? QStringLiteral("SQLite 文件路径") : QString());
    // The label is optional: until setServerFields runs, only the button and the placeholder
    // follow the choice. NameAfterLabel then renews the edit's accessible name from the new
    // caption.
    if (m_dataSourceLabel) {
        m_dataSourceLabel->setText(sqlite ? QStringLiteral("数据库文件(&F) :") : m_serverCaption);
        NameAfterLabel(m_dataSourceLabel);
    }
    // A file needs no database name, user or password; what they hold is kept and saved as it is.
    for (QWidget *w : std::as_const(m_serverOnly))
        w->setEnabled(!sqlite);
}

namespace
{

// The driver's own text of a database error, without the operation this program put before it.
QString LibraryText(const QString &error)
{
    // The text is cut only when it starts with one of the two prefixes and has a full-width colon
    // after its first character. For example "无法连接数据库 X：login failed" gives "login failed"; any
    // other text is returned whole.
    const qsizetype colon = error.indexOf(QChar(0xFF1A)); // "："
    if (colon > 0 &&
        (error.startsWith(QStringLiteral("无法连接数据库")) || error.startsWith(QStringLiteral("数据库 ["))))
        return error.mid(colon + 1).trimmed();
    return error;
}

// What the test tries, as the operator names it: the whole file path, or the server with its port.
QString Tried(const ConnectionSettings &s)
{
    if (s.driver == DatabaseDriver::Sqlite)
        return QStringLiteral("数据库文件 %1").arg(QDir::toNativeSeparators(s.dataSource));
    // The default port passed in depends on the kind: 5000 for the sybase kind, 1433 otherwise. A
    // server name from freetds.conf is named as such; otherwise the host and port are named.
    const TdsAddress address =
        ParseDataSource(s.dataSource, s.kind == QStringView(KindSybase) ? 5000 : 1433, FreeTdsServerNames());
    if (!address.serverName.isEmpty())
        return QStringLiteral("数据库服务器 %1（freetds.conf 中的服务器名）").arg(address.serverName);
    return QStringLiteral("数据库服务器 %1 的 %2 端口").arg(address.host).arg(address.port);
}

} // namespace

ConnectionTestResult TestTypedConnection(const ConnectionSettings &s, int seconds)
{
    const bool sqlite = s.driver == DatabaseDriver::Sqlite;
    const bool library = s.kind == QStringView(KindSybase);
    // An empty SQLite path fails before anything is parsed or opened.
    if (sqlite && s.dataSource.isEmpty())
        return {false, {}, QStringLiteral("没有填写 SQLite 数据库文件。")};
    QString tried;
    try {
        // A data source that does not parse ends the test with the error's text and the data
        // source as typed.
        tried = Tried(s);
    } catch (const DuelarkError &e) {
        return {false, e.text(), QStringLiteral("数据库地址“%1”无法使用。").arg(s.dataSource)};
    }
    if (sqlite && !QFileInfo::exists(s.dataSource)) {
        // As check and the run: the history file is created with its first record, the library file never.
        const QFileInfo dir(QFileInfo(s.dataSource).absolutePath());
        if (library)
            return {false, {}, QStringLiteral("找不到%1。").arg(tried)};
        // Example: "/data/new.db" is missing and "/data" is a writable directory, so the test
        // passes without creating anything.
        if (dir.isDir() && dir.isWritable())
            return {true, {}, QStringLiteral("%1 尚不存在，保存第一条发送记录时创建。").arg(tried)};
        return {false,
                {},
                QStringLiteral("%1 不存在，它所在的目录 %2 也无法写入。")
                    .arg(tried, QDir::toNativeSeparators(dir.filePath()))};
    }
    try {
        DbSession session(s, DbOpenOptions{seconds, true});
        // SQLite opens a file lazily: reading the schema shows whether it is a database at all.
        if (!library || sqlite) {
            try {
                QSqlQuery query = session.exec(sqlite ? QStringLiteral("select count(*) from sqlite_master")
                                                      : QStringLiteral("select 1"));
                query.next();
            } catch (const DuelarkError &e) {
                return {false, LibraryText(e.text()),
                        sqlite ? QStringLiteral("%1 不是可读的 SQLite 数据库。").arg(tried)
                               : QStringLiteral("已连上%1，但无法执行查询。").arg(tried)};
            }
        }
        const QString reached = (sqlite ? QStringLiteral("已打开%1") : QStringLiteral("已连上%1")).arg(tried);
        // Only the library kind goes on to check its tables.
        if (!library)
            return {true, {}, reached + QStringLiteral("。")};
        // What a run reads: the three tables of the due-loan query, with the columns it uses.
        static const std::pair<const char *, const char *> tables[] = {
            {"C_Loan", "ID, CtrlNo, DateLoan, DateDue, DateRetu"},
            {"C_Patron", "ID, PName, CardNo, Email"},
            {"B_Brief", "CtrlNo, F200"},
        };
        QStringList unreadable;
        QString firstError;
        // Each select uses "where 1 = 0", so no rows are read but a missing table or column still
        // fails. Every failing table is collected, and only the first error's text is kept.
        // Example: if C_Patron and B_Brief fail, the sentence lists "C_Patron、B_Brief" with
        // C_Patron's error.
        for (const auto &[table, columns] : tables) {
            try {
                QSqlQuery query = session.exec(
                    QStringLiteral("select %1 from %2 where 1 = 0").arg(QLatin1String(columns), QLatin1String(table)));
                query.next();
            } catch (const DuelarkError &e) {
                unreadable.append(QLatin1String(table));
                if (firstError.isEmpty())
                    firstError = LibraryText(e.text());
            }
        }
        if (!unreadable.isEmpty())
            return {false, firstError,
                    reached + QStringLiteral("，但催还查询读不了表 %1。").arg(unreadable.join(QStringLiteral("、")))};
        return {true, {}, reached + QStringLiteral("，催还查询要读的表 C_Loan、C_Patron、B_Brief 都可读。")};
    } catch (const LoginTimeoutError &e) {
        // The port is open: what failed is the login.
        return {false, LibraryText(e.text()),
                QStringLiteral("%1有应答，但登录没有在 %2 秒内完成。").arg(tried).arg(seconds)};
    } catch (const DuelarkError &e) {
        // Any other failure while opening or querying is worded by driver: "打不开" for a file, "连不上"
        // for a server.
        return {false, LibraryText(e.text()),
                (sqlite ? QStringLiteral("打不开%1。") : QStringLiteral("连不上%1。")).arg(tried)};
    }
}

void DatabaseDriverChoice::startTest(ConnectionTestRunner *runner, const QString &database, const QString &userId,
                                     const QString &password) const
{
    // The lambda below captures these settings by value, so the worker uses its own copy,
    // unaffected by later edits.
    const ConnectionSettings settings = typed(database, userId, password);
    QString tried;
    // The name serves only the timeout notice; a parse failure leaves it empty.
    try {
        tried = Tried(settings);
    } catch (const DuelarkError &) {
        // the attempt says so
    }
    // Of the typed values, only the password is masked in what is shown.
    runner->start([settings](int seconds) { return TestTypedConnection(settings, seconds); }, TestLoginTimeoutSeconds,
                  {settings.password}, tried);
}

// Each call builds a new container, and setting its layout moves the edit and the browse button
// into it, so it is meant to be called once per window.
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
