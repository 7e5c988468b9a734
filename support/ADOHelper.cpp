#include "support/ADOHelper.h"

#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/SecretScrub.h"
#include "support/IniHelper.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QUrl>
#include <QSqlField>
#include <QSqlResult>
#include <QSqlRecord>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <sql.h>
#include <sqlext.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString SybaseKind = QString::fromUtf16(KindSybase);
const QString MssqlKind = QString::fromUtf16(KindMssql);

QString uniqueConnectionName()
{
    static std::atomic<quint64> counter{0};
    return QStringLiteral("duelark-db-%1").arg(++counter);
}

QString errorText(const QSqlError &error)
{
    QString text = error.text().trimmed();
    return text.isEmpty() ? QStringLiteral("未知错误") : text;
}

QStringList serverNamesIn(const QString &path)
{
    QStringList names;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return names;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            const QString name = line.mid(1, line.size() - 2).trimmed();
            if (!name.isEmpty() && name.compare(QLatin1String("global"), Qt::CaseInsensitive) != 0)
                names.append(name);
        }
    }
    return names;
}

// The history holds readers' names, card numbers, addresses and titles. SQLite would create the file 0644 (less
// the umask); an empty file is a valid database, and SQLite gives its journal, WAL and shm files the mode of the
// database file. An existing file keeps its mode; a failure here is left to SQLite's open to report.
// In a set-group-ID directory the file is meant for that directory's group (the staff who search the history
// of a service): readable by the group, whatever the umask.
void createOwnerOnly(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    struct stat dir;
    if (::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &dir) == 0 && (dir.st_mode & S_ISGID))
        ::fchmod(fd, 0640);
    ::close(fd);
}

} // namespace

bool SqliteFileUsable(const QString &path, bool readOnly, QString *problem)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT && !readOnly) {
            // Created on first use, in a directory this user may write.
            if (::access(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), W_OK | X_OK) == 0)
                return true;
            *problem = QStringLiteral("文件不存在，它所在的目录也无法写入（无法创建）");
            return false;
        }
        *problem = err == ENOENT ? QStringLiteral("文件不存在")
                   : err == EACCES ? QStringLiteral("没有权限进入它所在的目录（运行本程序的用户无法读取）")
                                   : QString::fromLocal8Bit(strerror(err));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *problem = QStringLiteral("这是一个目录，不是文件");
        return false;
    }
    if (::access(QFile::encodeName(path).constData(), readOnly ? R_OK : R_OK | W_OK) != 0) {
        *problem = errno == EACCES ? (readOnly ? QStringLiteral("没有读取权限（运行本程序的用户无法读取）")
                                               : QStringLiteral("没有读写权限（运行本程序的用户无法读写）"))
                                   : QString::fromLocal8Bit(strerror(errno));
        return false;
    }
    return true;
}

QString NormalizeKind(const QString &kind)
{
    QString lower = kind;
    for (QChar &c : lower) {
        if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
            c = QChar(c.unicode() + ('a' - 'A'));
    }
    return lower;
}

namespace
{

// The four scrambled keys of a kind's section, unscrambled in their order; the first that does not unscramble
// ends the read. `kind` is already lower-cased. A SQLite file needs only its DataSource: the other three are read
// when they are there.
ConnectionSettings readConnectionKeys(const IniFile &ini, const QByteArray &scrambleKey, const QString &kind,
                                      bool sqlite)
{
    const auto value = [&](const QString &name) {
        if (sqlite && name != QLatin1String("DataSource") && !ini.hasKey(kind, name))
            return QString();
        return ReadScrambledString(ini, kind, name, scrambleKey);
    };
    ConnectionSettings s;
    s.kind = kind;
    s.dataSource = value(QStringLiteral("DataSource"));
    s.database = value(QStringLiteral("Database"));
    s.userId = value(QStringLiteral("UserID"));
    s.password = value(QStringLiteral("Password"));
    return s;
}

} // namespace

ConnectionSettings ReadConnectionSettings(const IniFile &ini, const QByteArray &scrambleKey, const QString &kind,
                                          const QString &baseDir)
{
    const QString section = NormalizeKind(kind);
    const QString driver = ini.readString(section, QStringLiteral("Driver"), {}).trimmed();
    ConnectionSettings s = readConnectionKeys(ini, scrambleKey, section,
                                              driver.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0);
    if (driver.isEmpty())
        s.driver = DatabaseDriver::Server;
    else if (driver.compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0)
        s.driver = DatabaseDriver::Sqlite;
    else
        throw DatabaseError(QStringLiteral("配置项 [%1] Driver 的值“%2”无效，只能为空或 sqlite").arg(s.kind, driver));
    if (s.driver == DatabaseDriver::Sqlite && !s.dataSource.isEmpty())
        s.dataSource = QDir(baseDir).absoluteFilePath(s.dataSource);
    const QString timeout = ini.readString(s.kind, QStringLiteral("QueryTimeout"), {}).trimmed();
    if (!timeout.isEmpty()) {
        bool ok = false;
        const int seconds = timeout.toInt(&ok);
        if (!ok || seconds < 1 || seconds > MaxQueryTimeoutSeconds || timeout.front() == QLatin1Char('+'))
            throw DatabaseError(QStringLiteral("配置项 [%1] QueryTimeout 的值“%2”无效，应为 1 到 %3 之间的整数秒数")
                                    .arg(s.kind, timeout)
                                    .arg(MaxQueryTimeoutSeconds));
        s.queryTimeoutSeconds = seconds;
    }
    return s;
}

int DefaultLoginTimeoutSeconds(const QString &kind)
{
    return NormalizeKind(kind) == SybaseKind ? LibraryLoginTimeoutSeconds : HistoryLoginTimeoutSeconds;
}

TdsAddress ParseDataSource(const QString &dataSource, int defaultPort, const QStringList &freeTdsServerNames)
{
    TdsAddress address;
    const QString ds = dataSource.trimmed();
    qsizetype sep = ds.lastIndexOf(QLatin1Char(','));
    if (sep < 0 && ds.count(QLatin1Char(':')) == 1)
        sep = ds.indexOf(QLatin1Char(':'));
    if (sep >= 0) {
        const QString portText = ds.mid(sep + 1).trimmed();
        bool ok = false;
        const int port = portText.toInt(&ok);
        if (!ok || port <= 0 || port > 65535)
            throw DatabaseError(QStringLiteral("数据库地址中的端口“%1”无效").arg(portText));
        address.host = ds.left(sep).trimmed();
        address.port = port;
        return address;
    }
    for (const QString &name : freeTdsServerNames) {
        if (name.compare(ds, Qt::CaseInsensitive) == 0) {
            address.serverName = name;
            return address;
        }
    }
    address.host = ds;
    address.port = defaultPort;
    return address;
}

QStringList FreeTdsServerNames()
{
    QStringList names;
    const QString env = qEnvironmentVariable("FREETDSCONF");
    if (!env.isEmpty())
        names += serverNamesIn(env);
    names += serverNamesIn(QDir::home().filePath(QStringLiteral(".freetds.conf")));
    names += serverNamesIn(QStringLiteral("/etc/freetds/freetds.conf"));
    return names;
}

QString DescribeServer(const ConnectionSettings &settings)
{
    if (settings.driver == DatabaseDriver::Sqlite)
        return settings.dataSource;
    try {
        const TdsAddress address =
            ParseDataSource(settings.dataSource, settings.kind == SybaseKind ? 5000 : 1433, FreeTdsServerNames());
        if (!address.serverName.isEmpty())
            return QStringLiteral("freetds.conf 中的 %1").arg(address.serverName);
        const QString host = address.host.contains(QLatin1Char(':')) ? u'[' + address.host + u']' : address.host;
        return QStringLiteral("%1:%2").arg(host).arg(address.port);
    } catch (const DuelarkError &) {
        return settings.dataSource.trimmed();
    }
}

QString OdbcValue(const QString &value)
{
    const bool brace = value.contains(QLatin1Char(';')) || value.contains(QLatin1Char('}')) ||
                       value.startsWith(QLatin1Char('{')) || (!value.isEmpty() && value.front().isSpace()) ||
                       (!value.isEmpty() && value.back().isSpace());
    if (!brace)
        return value;
    QString escaped = value;
    escaped.replace(QLatin1String("}"), QLatin1String("}}"));
    return QLatin1Char('{') + escaped + QLatin1Char('}');
}

QString BuildOdbcConnectionString(const ConnectionSettings &settings, const QStringList &freeTdsServerNames)
{
    const bool sybase = settings.kind == SybaseKind;
    if (!sybase && settings.kind != MssqlKind)
        return {};
    const TdsAddress address = ParseDataSource(settings.dataSource, sybase ? 5000 : 1433, freeTdsServerNames);
    QString s = QStringLiteral("DRIVER={FreeTDS};");
    if (!address.serverName.isEmpty())
        s += QStringLiteral("SERVERNAME=") + OdbcValue(address.serverName) + QLatin1Char(';');
    else
        s += QStringLiteral("SERVER=") + OdbcValue(address.host) + QStringLiteral(";PORT=") +
             QString::number(address.port) + QLatin1Char(';');
    s += sybase ? QStringLiteral("TDS_Version=5.0;") : QStringLiteral("TDS_Version=7.4;");
    if (!sybase && !settings.database.isEmpty())
        s += QStringLiteral("DATABASE=") + OdbcValue(settings.database) + QLatin1Char(';');
    s += QStringLiteral("UID=") + OdbcValue(settings.userId) + QStringLiteral(";PWD=") + OdbcValue(settings.password) +
         QStringLiteral(";ClientCharset=UTF-8;");
    // FreeTDS's query timeout: every statement and every wait for its rows.
    s += QStringLiteral("Timeout=") + QString::number(settings.queryTimeoutSeconds) + QLatin1Char(';');
    return s;
}

QStringList SessionStatements(const ConnectionSettings &settings)
{
    if (settings.driver == DatabaseDriver::Server)
        return {QStringLiteral("SET QUOTED_IDENTIFIER OFF")};
    // Fewer syncs per record. Not WAL: with a connection per record, every close is the last one and folds the
    // log back (two fsyncs, plus creating and deleting -wal and -shm), slower than the rollback journal.
    if (settings.kind == MssqlKind)
        return {QStringLiteral("PRAGMA synchronous=NORMAL")};
    return {};
}

// ---------------------------------------------------------------------------------------------------------------

DbSession::DbSession(const ConnectionSettings &settings, const DbOpenOptions &options)
    : m_settings(settings), m_options(options), m_name(uniqueConnectionName())
{
    openOrRelease();
}

void DbSession::openOrRelease()
{
    try {
        open();
    } catch (...) {
        QSqlDatabase::removeDatabase(m_name); // the destructor will not run
        throw;
    }
}

namespace
{

// FreeTDS 1.3 over TDS 5.0 never returns from a login that ran into its own time limit: its logout then waits for
// a connection lock that the interrupted read still holds, and retries every 5 s for good. A socket shut down from
// outside ends the login at once ("Unexpected EOF"), so the limit is kept here, and the driver's own limit is set
// later as a backstop (it also bounds the TCP connect, before there is a peer to match).
class LoginWatchdog
{
public:
    // port 0: any new TCP connection of this process (a freetds.conf name hides the port).
    LoginWatchdog(int port, int seconds) : m_port(port), m_before(socketInodes())
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock lock(m_mutex);
            if (m_stop.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
                return;
            m_fired = shutDownNewSockets();
        });
    }
    ~LoginWatchdog() { stop(); }
    LoginWatchdog(const LoginWatchdog &) = delete;
    LoginWatchdog &operator=(const LoginWatchdog &) = delete;

    // True when the limit was reached (and the login's socket shut down).
    bool stop()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_stop.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    template <typename F> static void forEachSocket(F f)
    {
        DIR *dir = ::opendir("/proc/self/fd");
        if (!dir)
            return;
        while (const dirent *entry = ::readdir(dir)) {
            char *end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            // Through the link, not the descriptor: descriptors of other threads are only looked at, never used.
            const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
            struct stat st;
            if (end == entry->d_name || *end != '\0' || ::stat(link.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
                continue;
            f(int(fd), st.st_ino);
        }
        ::closedir(dir);
    }

    static std::set<ino_t> socketInodes()
    {
        std::set<ino_t> inodes;
        forEachSocket([&](int, ino_t inode) { inodes.insert(inode); });
        return inodes;
    }

    bool shutDownNewSockets()
    {
        bool any = false;
        forEachSocket([&](int fd, ino_t inode) {
            if (m_before.count(inode))
                return;
            sockaddr_storage peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
                return;
            int port = -1;
            if (peer.ss_family == AF_INET)
                port = ntohs(reinterpret_cast<const sockaddr_in &>(peer).sin_port);
            else if (peer.ss_family == AF_INET6)
                port = ntohs(reinterpret_cast<const sockaddr_in6 &>(peer).sin6_port);
            if (port < 0 || (m_port != 0 && port != m_port))
                return;
            ::shutdown(fd, SHUT_RDWR);
            any = true;
        });
        return any;
    }

    const int m_port;
    const std::set<ino_t> m_before;
    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_done = false;
    bool m_fired = false;
    std::thread m_thread;
};

bool isTimeout(const QSqlError &error)
{
    return error.text().contains(QLatin1String("Timeout expired"), Qt::CaseInsensitive);
}

bool isLoginRefused(const QSqlError &error)
{
    const QString native = error.nativeErrorCode();
    return error.text().contains(QLatin1String("Login failed"), Qt::CaseInsensitive) || native == u"18456" ||
           native == u"4002";
}

} // namespace

void DbSession::login(QSqlDatabase &db, int seconds)
{
    int port = 0;
    try {
        const TdsAddress address =
            ParseDataSource(m_settings.dataSource, m_settings.kind == SybaseKind ? 5000 : 1433, FreeTdsServerNames());
        port = address.serverName.isEmpty() ? address.port : 0;
    } catch (const DuelarkError &) {
        // BuildOdbcConnectionString has thrown the same already
    }
    // The driver's own limit comes later than ours: see LoginWatchdog.
    db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(seconds + 15));
    LoginWatchdog watchdog(port, seconds);
    const bool opened = db.open();
    if (watchdog.stop()) {
        db.close();
        throw DatabaseError(
            QStringLiteral("连接数据库 [%1]（%2）超时：服务器在 %3 秒内没有完成登录。本次操作未完成，可稍后重试")
                .arg(m_settings.kind, DescribeServer(m_settings))
                .arg(seconds));
    }
    if (opened)
        return;
    const QSqlError error = db.lastError();
    if (isLoginRefused(error))
        fail(QStringLiteral("无法登录数据库 [%1]（%2）：用户名或密码错误（用户“%3”）。服务器答复")
                 .arg(m_settings.kind, DescribeServer(m_settings), m_settings.userId),
             error);
    if (isTimeout(error))
        throw DatabaseError(
            QStringLiteral("连接数据库 [%1]（%2）超时：服务器在 %3 秒内没有完成登录。本次操作未完成，可稍后重试")
                .arg(m_settings.kind, DescribeServer(m_settings))
                .arg(seconds));
    QString what = QStringLiteral("无法连接数据库 [%1]（%2）").arg(m_settings.kind, DescribeServer(m_settings));
    // A file name given to the server-database driver ends in FreeTDS's "Unknown host machine name".
    const QString source = m_settings.dataSource.trimmed();
    if (source.contains(QLatin1Char('/')) || source.endsWith(QLatin1String(".db"), Qt::CaseInsensitive) ||
        source.endsWith(QLatin1String(".sqlite"), Qt::CaseInsensitive))
        what += QStringLiteral("（DataSource“%1”像是一个文件：SQLite 文件需要 [%2] Driver 为 sqlite，"
                               "用 duelark config set %2 Driver sqlite 设置）")
                    .arg(source, m_settings.kind);
    fail(what, error);
}

void DbSession::open()
{
    const bool known = m_settings.kind == SybaseKind || m_settings.kind == MssqlKind;
    if (!known)
        throw DatabaseError(QStringLiteral("未知的数据库类型“%1”").arg(m_settings.kind));

    QSqlDatabase db;
    if (m_settings.driver == DatabaseDriver::Sqlite) {
        if (m_settings.dataSource.isEmpty())
            throw DatabaseError(QStringLiteral("数据库 [%1] 未设置 SQLite 数据库文件").arg(m_settings.kind));
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(m_settings.dataSource);
        // The library database is only read; a missing file is an error rather than a new empty database.
        if (m_options.readOnly && m_options.immutable) {
            db.setDatabaseName(QStringLiteral("file:") +
                               QString::fromLatin1(QUrl::toPercentEncoding(m_settings.dataSource, "/")) +
                               QStringLiteral("?immutable=1"));
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
        } else if (m_settings.kind == SybaseKind || m_options.readOnly)
            db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        else
            createOwnerOnly(m_settings.dataSource);
        if (!db.isValid())
            throw DatabaseError(QStringLiteral("数据库驱动不可用：%1")
                                    .arg(ScrubSecrets(errorText(db.lastError()), m_settings.password)));
        // SQLite's own text ("unable to open database file") names no file and no reason.
        QString problem;
        if (!SqliteFileUsable(m_settings.dataSource, m_settings.kind == SybaseKind || m_options.readOnly, &problem))
            throw DatabaseError(QStringLiteral("无法打开数据库 [%1] 的 SQLite 文件 %2：%3")
                                    .arg(m_settings.kind, m_settings.dataSource, problem));
        if (!db.open())
            fail(QStringLiteral("无法打开数据库 [%1] 的 SQLite 文件 %2").arg(m_settings.kind, m_settings.dataSource),
                 db.lastError());
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QODBC"), m_name);
        m_connectionString = BuildOdbcConnectionString(m_settings, FreeTdsServerNames());
        db.setDatabaseName(m_connectionString);
        if (!db.isValid())
            throw DatabaseError(QStringLiteral("数据库驱动不可用：%1")
                                    .arg(ScrubSecrets(errorText(db.lastError()), m_settings.password)));
        login(db, m_options.loginTimeoutSeconds > 0 ? m_options.loginTimeoutSeconds
                                                    : DefaultLoginTimeoutSeconds(m_settings.kind));
    }
    for (const QString &statement : SessionStatements(m_settings)) {
        QSqlQuery query(db);
        query.setForwardOnly(true); // a plain batch, not a server cursor
        if (!query.exec(statement))
            fail(QStringLiteral("数据库 [%1] 设置会话失败").arg(m_settings.kind), query.lastError());
    }
}

DbSession::~DbSession()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_name, false);
        db.close();
    }
    QSqlDatabase::removeDatabase(m_name);
}

QSqlDatabase DbSession::database() const
{
    return QSqlDatabase::database(m_name, false);
}

QSqlQuery DbSession::exec(const QString &sql, const QVariantList &params)
{
    QSqlQuery query(database());
    query.setForwardOnly(true);
    bool ok;
    if (params.isEmpty()) {
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        if (ok) {
            for (const QVariant &param : params)
                query.addBindValue(param);
            ok = query.exec();
        }
    }
    if (!ok)
        fail(QStringLiteral("数据库 [%1] 执行 SQL 失败").arg(m_settings.kind), query.lastError());
    return query;
}

void DbSession::fail(const QString &what, const QSqlError &error) const
{
    if (m_settings.driver == DatabaseDriver::Server && isTimeout(error))
        throw DatabaseError(
            QStringLiteral("数据库 [%1]（%2）在 %3 秒内没有答复（[%1] QueryTimeout）。本次操作未完成，可稍后重试")
                .arg(m_settings.kind, DescribeServer(m_settings))
                .arg(m_settings.queryTimeoutSeconds));
    QString text = errorText(error);
    // Drivers may echo what they were given; none of it reaches the operator.
    if (!m_connectionString.isEmpty())
        text.replace(m_connectionString, QStringLiteral("***"));
    text = ScrubSecrets(text, m_settings.password);
    throw DatabaseError(what + QStringLiteral("：") + text);
}

bool TestDatabaseConnection(const ConnectionSettings &settings, QString *error, int loginTimeoutSeconds)
{
    try {
        DbSession session(settings, DbOpenOptions{loginTimeoutSeconds, true});
        // SQLite opens a file lazily: reading the schema shows whether it is a database at all.
        QSqlQuery query = session.exec(settings.driver == DatabaseDriver::Sqlite
                                           ? QStringLiteral("select count(*) from sqlite_master")
                                           : QStringLiteral("select 1"));
        query.next();
        query.finish();
        error->clear();
        return true;
    } catch (const DuelarkError &e) {
        *error = e.text();
        return false;
    }
}

// ---------------------------------------------------------------------------------------------------------------

QueryCursor::QueryCursor(std::unique_ptr<DbSession> session, const QString &sql, const QVariantList &params)
    : m_session(std::move(session))
{
    m_query.emplace(m_session->exec(sql, params));
    const QSqlRecord record = m_query->record();
    m_fieldCount = record.count();
    m_longText.fill(false, m_fieldCount);
    m_longValues.resize(m_fieldCount);
    if (m_session->settings().driver != DatabaseDriver::Server)
        return;
    for (int i = 0; i < m_fieldCount; ++i) {
        const QSqlField field = record.field(i);
        m_longText[i] = field.metaType().id() == QMetaType::QString && (field.length() <= 0 || field.length() > 8000);
    }
}

QVariant QueryCursor::value(int field) const
{
    if (field >= 0 && field < m_longText.size() && m_longText.at(field))
        return m_longValues.at(field);
    return m_query->value(field);
}

// Straight from the statement handle, in pieces until the driver says the value is complete. FreeTDS keeps the
// whole row, so the other columns can still be read afterwards, in any order.
void QueryCursor::readLongTexts()
{
    SQLHANDLE statement = nullptr;
    const QVariant handle = m_query->driver() ? m_query->result()->handle() : QVariant();
    // QODBC hands the statement out as a void* (SQLHANDLE) variant.
    if (handle.metaType().id() == QMetaType::VoidStar || qstrcmp(handle.typeName(), "SQLHANDLE") == 0)
        statement = *static_cast<const SQLHANDLE *>(handle.data());
    for (int i = 0; i < m_fieldCount; ++i) {
        if (!m_longText.at(i))
            continue;
        if (!statement) {
            m_longValues[i] = m_query->value(i);
            continue;
        }
        QByteArray bytes;
        bool null = false;
        char buffer[65536];
        for (;;) {
            SQLLEN indicator = 0;
            const SQLRETURN r =
                SQLGetData(statement, SQLUSMALLINT(i + 1), SQL_C_CHAR, buffer, sizeof buffer, &indicator);
            if (r == SQL_NO_DATA)
                break;
            if (!SQL_SUCCEEDED(r))
                throw DatabaseError(QStringLiteral("数据库 [%1]（%2）读取结果失败：第 %3 列无法读取")
                                        .arg(m_session->settings().kind, DescribeServer(m_session->settings()))
                                        .arg(i + 1));
            if (indicator == SQL_NULL_DATA) {
                null = true;
                break;
            }
            const bool more =
                r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof buffer));
            bytes.append(buffer, more ? qsizetype(sizeof buffer - 1) : qsizetype(indicator));
            if (!more)
                break;
        }
        m_longValues[i] = null ? QVariant(QMetaType::fromType<QString>()) : QVariant(QString::fromUtf8(bytes));
    }
}

QueryCursor::~QueryCursor()
{
    m_query.reset(); // before the connection it runs on
    m_session.reset();
}

bool QueryCursor::next()
{
    if (m_query->next()) {
        if (m_longText.contains(true))
            readLongTexts();
        return true;
    }
    if (m_query->lastError().isValid())
        m_session->fail(QStringLiteral("数据库 [%1] 读取结果失败").arg(m_session->settings().kind),
                        m_query->lastError());
    return false;
}

QStringList QueryCursor::fieldNames() const
{
    QStringList names;
    const QSqlRecord record = m_query->record();
    for (int i = 0; i < record.count(); ++i)
        names.append(record.fieldName(i));
    return names;
}

std::unique_ptr<QueryCursor> OpenQuery(const ConnectionSettings &settings, const QString &sql,
                                       const QVariantList &params, const DbOpenOptions &options)
{
    return std::make_unique<QueryCursor>(std::make_unique<DbSession>(settings, options), sql, params);
}

// ---------------------------------------------------------------------------------------------------------------

QueryTableModel::QueryTableModel(QStringList fieldNames, QList<QVariantList> rows, QObject *parent)
    : QAbstractTableModel(parent), m_fieldNames(std::move(fieldNames)), m_rows(std::move(rows))
{
}

void QueryTableModel::setTitles(const QStringList &titles)
{
    m_titles = titles;
    if (!m_fieldNames.isEmpty())
        emit headerDataChanged(Qt::Horizontal, 0, int(m_fieldNames.size()) - 1);
}

QString QueryTableModel::title(int column) const
{
    if (column < 0 || column >= m_fieldNames.size())
        return {};
    return column < m_titles.size() ? m_titles.at(column) : m_fieldNames.at(column);
}

QString QueryTableModel::valueText(const QVariant &value)
{
    if (value.isNull())
        return {};
    switch (value.metaType().id()) {
    case QMetaType::QDateTime:
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    default:
        return value.toString();
    }
}

QStringList QueryTableModel::recordTexts(int row) const
{
    QStringList texts;
    if (row < 0 || row >= m_rows.size())
        return texts;
    for (const QVariant &value : m_rows.at(row))
        texts.append(valueText(value));
    return texts;
}

int QueryTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int QueryTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_fieldNames.size());
}

QVariant QueryTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= m_fieldNames.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::ToolTipRole)
        return valueText(m_rows.at(index.row()).value(index.column()));
    if (role == Qt::EditRole)
        return m_rows.at(index.row()).value(index.column());
    return {};
}

QVariant QueryTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal)
        return title(section);
    return section + 1;
}

std::unique_ptr<QueryTableModel> BindGridToQuery(const ConnectionSettings &settings, const QString &sql,
                                                 const QString &captions, const QVariantList &params,
                                                 const DbOpenOptions &options)
{
    const std::unique_ptr<QueryCursor> cursor = OpenQuery(settings, sql, params, options);
    const int fields = cursor->fieldCount();
    QList<QVariantList> rows;
    while (cursor->next()) {
        QVariantList row;
        row.reserve(fields);
        for (int i = 0; i < fields; ++i)
            row.append(cursor->value(i));
        rows.append(std::move(row));
    }
    auto model = std::make_unique<QueryTableModel>(cursor->fieldNames(), std::move(rows));
    model->setTitles(captions.split(QLatin1Char(',')));
    return model;
}
