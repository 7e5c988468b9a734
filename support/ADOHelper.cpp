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
#include <QSqlDriver>
#include <QSqlError>
#include <QUrl>
#include <QSqlField>
#include <QSqlResult>
#include <QSqlRecord>
#include <QStringDecoder>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sql.h>
#include <sqlext.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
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
    // FreeTDS ends a braced value at the first "};" (or the last "}"), and takes "}}" as two braces, not one:
    // braced as it stands, every value without "};" arrives whole (config set refuses the others).
    return QLatin1Char('{') + value + QLatin1Char('}');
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

// Where a login's connection goes, as FreeTDS dials it. Port 0: not known here (a freetds.conf entry that names an
// instance, whose port the server's browser service hands out).
struct LoginEndpoint {
    QString host;
    int port = 0;
};

// One freetds.conf file: section (lower-cased) -> key (lower-cased, single spaces) -> value.
using ConfSections = std::map<QString, std::map<QString, QString>>;

ConfSections readConfSections(const QString &path)
{
    ConfSections sections;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return sections;
    QString section;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            sections[section];
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0 && !section.isEmpty())
            sections[section][line.left(eq).simplified().toLower()] = line.mid(eq + 1).trimmed();
    }
    return sections;
}

// The host and port FreeTDS dials for a freetds.conf name. It reads the files in this order and stops at the first
// that has the section; the [global] sections of the files read so far apply beneath it. TDSPORT overrides the
// port.
LoginEndpoint resolveServerName(const QString &name)
{
    QStringList files;
    const QString env = qEnvironmentVariable("FREETDSCONF");
    if (!env.isEmpty())
        files << env;
    files << QDir::home().filePath(QStringLiteral(".freetds.conf")) << QStringLiteral("/etc/freetds/freetds.conf");
    std::map<QString, QString> keys;
    for (const QString &path : files) {
        ConfSections sections = readConfSections(path);
        for (const auto &[key, value] : sections[QStringLiteral("global")])
            keys[key] = value;
        const auto found = sections.find(name.toLower());
        if (found == sections.end())
            continue;
        for (const auto &[key, value] : found->second)
            keys[key] = value;
        break;
    }
    LoginEndpoint endpoint;
    endpoint.host = keys[QStringLiteral("host")].isEmpty() ? name : keys[QStringLiteral("host")];
    if (!keys[QStringLiteral("instance")].isEmpty())
        return endpoint;
    QString port = keys[QStringLiteral("port")];
    if (!qEnvironmentVariable("TDSPORT").isEmpty())
        port = qEnvironmentVariable("TDSPORT");
    endpoint.port = port.toInt(); // none: FreeTDS 1.3 does not connect either ("invalid port number")
    return endpoint;
}

// One login at a time per server port in this process: while a login runs, a new socket to its server can only be
// its own, never another thread's login to the same server.
class LoginSlot
{
public:
    explicit LoginSlot(int port) : m_port(port)
    {
        if (m_port == 0)
            return;
        std::unique_lock lock(state().mutex);
        state().released.wait(lock, [this] { return !state().busy.count(m_port); });
        state().busy.insert(m_port);
    }
    ~LoginSlot()
    {
        if (m_port == 0)
            return;
        {
            const std::lock_guard lock(state().mutex);
            state().busy.erase(m_port);
        }
        state().released.notify_all();
    }
    LoginSlot(const LoginSlot &) = delete;
    LoginSlot &operator=(const LoginSlot &) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable released;
        std::set<int> busy;
    };
    static State &state()
    {
        static State s;
        return s;
    }
    const int m_port;
};

// Every socket among this process's descriptors, as (number, inode), read through /proc's links: listing another
// thread's descriptors asks nothing of them.
template <typename F> void forEachSocket(F f)
{
    DIR *dir = ::opendir("/proc/self/fd");
    if (!dir)
        return;
    while (const dirent *entry = ::readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
        struct stat st;
        if (end == entry->d_name || *end != '\0' || ::stat(link.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        f(int(fd), st.st_ino);
    }
    ::closedir(dir);
}

// Calls f with a copy of descriptor fd, only once the copy proves to be the socket listed as `inode`: by now the
// number may have been closed and given to another thread's file.
template <typename F> void withSocketCopy(int fd, ino_t inode, F f)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return;
    struct stat st;
    if (::fstat(copy, &st) != 0 || !S_ISSOCK(st.st_mode))
        return; // left open: closing a copy of a file would drop this process's record locks on it (SQLite's)
    if (st.st_ino == inode)
        f(copy);
    ::close(copy);
}

// FreeTDS 1.3 over TDS 5.0 never returns from a login that ran into its own time limit: its logout then waits for
// a connection lock that the interrupted read still holds, and retries every 5 s for good. A socket shut down from
// outside ends the login at once ("Unexpected EOF"), so the limit is kept here, and the driver's own limit is set
// later as a backstop (it also bounds the TCP connect, before there is a peer to match, and it is the only limit
// when the port is not known here).
//
// The socket shut down is the login's own: created during the login (not among those open when it began), its peer
// one of the server's addresses at the server's port, and no other login to that port under way (LoginSlot). Other
// threads' connections (the mail server, the other database) are left alone.
class LoginWatchdog
{
public:
    LoginWatchdog(LoginEndpoint endpoint, int seconds) : m_endpoint(std::move(endpoint)), m_before(socketInodes())
    {
        m_thread = std::thread([this, seconds] {
            std::unique_lock lock(m_mutex);
            if (m_stop.wait_for(lock, std::chrono::seconds(seconds), [this] { return m_done; }))
                return;
            m_fired = shutDownLoginSocket();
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

    // After a login: the sockets it opened to the server, for the statements' watchdog.
    std::set<ino_t> loginSockets() const
    {
        std::set<ino_t> inodes;
        if (m_endpoint.port == 0)
            return inodes;
        const std::set<std::string> addresses = addressesOf(m_endpoint.host);
        forEachSocket([&](int fd, ino_t inode) {
            if (!m_before.count(inode))
                withSocketCopy(fd, inode, [&](int copy) {
                    if (peerIsServer(copy, addresses))
                        inodes.insert(inode);
                });
        });
        return inodes;
    }

private:
    static std::set<ino_t> socketInodes()
    {
        std::set<ino_t> inodes;
        forEachSocket([&](int, ino_t inode) { inodes.insert(inode); });
        return inodes;
    }

    static std::set<std::string> addressesOf(const QString &host)
    {
        std::set<std::string> addresses;
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *list = nullptr;
        if (host.isEmpty() || ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &list) != 0)
            return addresses;
        for (const addrinfo *a = list; a; a = a->ai_next) {
            char text[INET6_ADDRSTRLEN] = {};
            const void *raw =
                a->ai_family == AF_INET
                    ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(a->ai_addr)->sin_addr)
                    : static_cast<const void *>(&reinterpret_cast<const sockaddr_in6 *>(a->ai_addr)->sin6_addr);
            if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
                ::inet_ntop(a->ai_family, raw, text, sizeof text))
                addresses.insert(text);
        }
        ::freeaddrinfo(list);
        return addresses;
    }

    bool peerIsServer(int fd, const std::set<std::string> &addresses) const
    {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
            return false;
        char text[INET6_ADDRSTRLEN] = {};
        int port = -1;
        if (peer.ss_family == AF_INET) {
            const auto &in = reinterpret_cast<const sockaddr_in &>(peer);
            port = ntohs(in.sin_port);
            ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        } else if (peer.ss_family == AF_INET6) {
            const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(peer);
            port = ntohs(in6.sin6_port);
            ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        }
        return port == m_endpoint.port && addresses.count(text) > 0;
    }

    bool shutDownLoginSocket()
    {
        if (m_endpoint.port == 0)
            return false;
        const std::set<std::string> addresses = addressesOf(m_endpoint.host);
        bool any = false;
        forEachSocket([&](int fd, ino_t inode) {
            if (m_before.count(inode))
                return;
            withSocketCopy(fd, inode, [&](int copy) {
                if (peerIsServer(copy, addresses)) {
                    ::shutdown(copy, SHUT_RDWR);
                    any = true;
                }
            });
        });
        return any;
    }

    const LoginEndpoint m_endpoint;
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

// FreeTDS cancels a statement at its Timeout and then waits as long again for the server to acknowledge the
// cancel: a server that answers nothing holds the operation for twice QueryTimeout. A few seconds after the
// limit the session's socket is shut down from here, which ends the wait at once.
class StatementWatchdog
{
public:
    explicit StatementWatchdog(std::set<ino_t> sockets) : m_sockets(std::move(sockets))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~StatementWatchdog()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_quit = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    StatementWatchdog(const StatementWatchdog &) = delete;
    StatementWatchdog &operator=(const StatementWatchdog &) = delete;

    void arm(std::chrono::milliseconds limit)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_deadline = std::chrono::steady_clock::now() + limit;
            m_armed = true;
        }
        m_wake.notify_all();
    }
    // True when the limit was reached and the socket shut down.
    bool disarm()
    {
        const std::lock_guard lock(m_mutex);
        m_armed = false;
        return m_fired;
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_quit) {
            if (!m_armed) {
                m_wake.wait(lock);
                continue;
            }
            const auto deadline = m_deadline;
            if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_armed && m_deadline == deadline) {
                shutDown();
                m_fired = true;
                m_armed = false;
            }
        }
    }
    void shutDown() const
    {
        forEachSocket([this](int fd, ino_t inode) {
            if (m_sockets.count(inode))
                withSocketCopy(fd, inode, [](int copy) { ::shutdown(copy, SHUT_RDWR); });
        });
    }

    const std::set<ino_t> m_sockets;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false;
    bool m_fired = false;
    bool m_quit = false;
    std::thread m_thread;
};

namespace
{

// Past QueryTimeout, the driver's own cancel is given this long before the connection is cut.
constexpr std::chrono::seconds CancelGrace{3};

// Arms the session's watchdog for one statement.
class Guard
{
public:
    Guard(StatementWatchdog *watchdog, int seconds) : m_watchdog(watchdog)
    {
        if (m_watchdog)
            m_watchdog->arm(std::chrono::seconds(seconds) + CancelGrace);
    }
    ~Guard() { disarm(); }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;
    bool disarm()
    {
        const bool fired = m_watchdog && m_watchdog->disarm();
        m_watchdog = nullptr;
        return fired;
    }

private:
    StatementWatchdog *m_watchdog;
};

} // namespace

void DbSession::login(QSqlDatabase &db, int seconds)
{
    LoginEndpoint endpoint;
    try {
        const TdsAddress address =
            ParseDataSource(m_settings.dataSource, m_settings.kind == SybaseKind ? 5000 : 1433, FreeTdsServerNames());
        endpoint = address.serverName.isEmpty() ? LoginEndpoint{address.host, address.port}
                                                : resolveServerName(address.serverName);
    } catch (const DuelarkError &) {
        // BuildOdbcConnectionString has thrown the same already
    }
    // The driver's own limit comes later than ours: see LoginWatchdog.
    db.setConnectOptions(QStringLiteral("SQL_ATTR_LOGIN_TIMEOUT=%1").arg(seconds + 15));
    const LoginSlot slot(endpoint.port);
    LoginWatchdog watchdog(endpoint, seconds);
    const bool opened = db.open();
    if (watchdog.stop()) {
        db.close();
        throw LoginTimeoutError(
            QStringLiteral(
                "连接数据库 [%1]（%2）超时：服务器的端口有应答，但在 %3 秒内没有完成登录。本次操作未完成，可稍后重试")
                .arg(m_settings.kind, DescribeServer(m_settings))
                .arg(seconds));
    }
    if (opened) {
        std::set<ino_t> sockets = watchdog.loginSockets();
        if (!sockets.empty())
            m_watchdog = std::make_unique<StatementWatchdog>(std::move(sockets));
        return;
    }
    const QSqlError error = db.lastError();
    // The server refuses the login for a database it does not have (4060 before its 18456): not a password fault.
    if (error.text().contains(QLatin1String("Cannot open database"), Qt::CaseInsensitive) ||
        error.nativeErrorCode() == u"4060" || error.nativeErrorCode() == u"911")
        fail(QStringLiteral("无法登录数据库 [%1]（%2）：数据库“%3”不存在或用户“%4”无权打开它（检查 [%1] Database）。"
                            "服务器答复")
                 .arg(m_settings.kind, DescribeServer(m_settings), m_settings.database, m_settings.userId),
             error);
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
    m_watchdog.reset();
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

namespace
{

// Values bound to a statement as Unicode text (NVARCHAR, nvarchar(max) beyond 4000 characters) or as numbers;
// they must stay here until the statement has run.
class UnicodeParameters
{
public:
    bool bind(SQLHANDLE statement, const QVariantList &params)
    {
        m_texts.resize(params.size());
        m_numbers.resize(params.size());
        m_indicators.resize(params.size());
        for (qsizetype i = 0; i < params.size(); ++i) {
            const QVariant &value = params.at(i);
            const auto number = SQLUSMALLINT(i + 1);
            SQLRETURN r;
            if (value.metaType().id() == QMetaType::Int || value.metaType().id() == QMetaType::LongLong) {
                m_numbers[i] = value.toLongLong();
                m_indicators[i] = value.isNull() ? SQL_NULL_DATA : 0;
                r = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &m_numbers[i],
                                     0, &m_indicators[i]);
            } else {
                m_texts[i] = value.toString();
                const qsizetype units = m_texts[i].size();
                m_indicators[i] = value.isNull() ? SQL_NULL_DATA : SQLLEN(units * 2);
                r = SQLBindParameter(statement, number, SQL_PARAM_INPUT, SQL_C_WCHAR,
                                     units > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR, SQLULEN(qMax<qsizetype>(units, 1)),
                                     0, const_cast<QChar *>(m_texts[i].constData()), SQLLEN(units * 2),
                                     &m_indicators[i]);
            }
            if (!SQL_SUCCEEDED(r))
                return false;
        }
        return true;
    }

private:
    QList<QString> m_texts;
    QList<qint64> m_numbers;
    QList<SQLLEN> m_indicators;
};

} // namespace

QSqlQuery DbSession::exec(const QString &sql, const QVariantList &params)
{
    QSqlQuery query(database());
    query.setForwardOnly(true);
    Guard guard(m_watchdog.get(), m_settings.queryTimeoutSeconds);
    bool ok;
    UnicodeParameters unicode;
    if (params.isEmpty()) {
        ok = query.exec(sql);
    } else {
        ok = query.prepare(sql);
        if (ok && m_settings.driver == DatabaseDriver::Server) {
            // Text goes to the server as Unicode, bound here on Qt's statement, which then binds nothing of its
            // own: Qt's driver would bind it as VARCHAR, converted to the database's code page.
            const QVariant handle = query.result()->handle();
            ok = handle.isValid() && unicode.bind(*static_cast<const SQLHANDLE *>(handle.data()), params) &&
                 query.exec();
        } else if (ok) {
            for (const QVariant &param : params)
                query.addBindValue(param);
            ok = query.exec();
        }
    }
    if (guard.disarm())
        failQueryTimeout();
    if (!ok)
        fail(QStringLiteral("数据库 [%1] 执行 SQL 失败").arg(m_settings.kind), query.lastError());
    return query;
}

namespace
{

// The driver's diagnostics of a statement as Qt's ODBC driver words them.
QSqlError statementError(SQLHANDLE statement)
{
    QStringList texts;
    QString native;
    for (SQLSMALLINT record = 1;; ++record) {
        SQLWCHAR state[6] = {};
        SQLWCHAR message[1024] = {};
        SQLINTEGER code = 0;
        SQLSMALLINT length = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRecW(SQL_HANDLE_STMT, statement, record, state, &code, message,
                                          SQLSMALLINT(std::size(message)), &length)))
            break;
        texts.append(QString::fromUtf16(reinterpret_cast<const char16_t *>(message),
                                        qMin<qsizetype>(length, qsizetype(std::size(message)) - 1)));
        if (native.isEmpty())
            native = QString::number(code);
    }
    return QSqlError(QString(), texts.join(QLatin1Char(' ')), QSqlError::StatementError, native);
}

} // namespace

qint64 DbSession::execUnicode(const QString &sql, const QVariantList &params, bool scalar)
{
    if (m_settings.driver != DatabaseDriver::Server) {
        QSqlQuery query = exec(sql, params);
        if (scalar)
            return query.next() ? query.value(0).toLongLong() : 0;
        const qint64 count = query.numRowsAffected();
        query.finish();
        return count;
    }
    QSqlDatabase db = database();
    const QVariant handle = db.driver() ? db.driver()->handle() : QVariant();
    SQLHANDLE connection = handle.isValid() ? *static_cast<const SQLHANDLE *>(handle.data()) : nullptr;
    SQLHANDLE statement = nullptr;
    if (!connection || !SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, connection, &statement)))
        fail(QStringLiteral("数据库 [%1] 执行 SQL 失败").arg(m_settings.kind), db.lastError());
    const std::unique_ptr<void, void (*)(void *)> release(statement, [](void *s) {
        SQLFreeStmt(s, SQL_CLOSE);
        SQLFreeHandle(SQL_HANDLE_STMT, s);
    });
    Guard guard(m_watchdog.get(), m_settings.queryTimeoutSeconds);
    const auto failed = [&] {
        if (guard.disarm())
            failQueryTimeout();
        fail(QStringLiteral("数据库 [%1] 执行 SQL 失败").arg(m_settings.kind), statementError(statement));
    };
    UnicodeParameters values;
    if (!values.bind(statement, params))
        failed();
    const SQLRETURN r = SQLExecDirectW(
        statement, const_cast<SQLWCHAR *>(reinterpret_cast<const SQLWCHAR *>(sql.utf16())), SQLINTEGER(sql.size()));
    if (!SQL_SUCCEEDED(r) && r != SQL_NO_DATA)
        failed();
    if (scalar) {
        if (r == SQL_NO_DATA)
            return 0;
        const SQLRETURN fetched = SQLFetch(statement);
        if (fetched == SQL_NO_DATA)
            return 0;
        if (!SQL_SUCCEEDED(fetched))
            failed();
        SQLBIGINT value = 0;
        SQLLEN indicator = 0;
        if (!SQL_SUCCEEDED(SQLGetData(statement, 1, SQL_C_SBIGINT, &value, 0, &indicator)))
            failed();
        return indicator == SQL_NULL_DATA ? 0 : qint64(value);
    }
    SQLLEN count = 0;
    if (r != SQL_NO_DATA && !SQL_SUCCEEDED(SQLRowCount(statement, &count)))
        failed();
    return qint64(count);
}

void DbSession::failQueryTimeout() const
{
    throw DatabaseError(
        QStringLiteral("数据库 [%1]（%2）在 %3 秒内没有答复（[%1] QueryTimeout）。本次操作未完成，可稍后重试")
            .arg(m_settings.kind, DescribeServer(m_settings))
            .arg(m_settings.queryTimeoutSeconds));
}

void DbSession::fail(const QString &what, const QSqlError &error) const
{
    if (m_settings.driver == DatabaseDriver::Server && isTimeout(error))
        failQueryTimeout();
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

namespace
{

SQLHANDLE statementHandle(const QSqlQuery &query)
{
    const QVariant handle = query.driver() ? query.result()->handle() : QVariant();
    // QODBC hands the statement out as a void* (SQLHANDLE) variant.
    if (handle.metaType().id() == QMetaType::VoidStar || qstrcmp(handle.typeName(), "SQLHANDLE") == 0)
        return *static_cast<const SQLHANDLE *>(handle.data());
    return nullptr;
}

// One value straight from the statement handle, in pieces until the driver says it is complete. FreeTDS keeps the
// whole row, so the columns can be read in any order. False when the driver fails; *null for NULL.
bool readWhole(SQLHANDLE statement, int field, SQLSMALLINT cType, QByteArray *bytes, bool *null)
{
    bytes->clear();
    *null = false;
    // A character buffer ends in a terminator: one byte, two for UTF-16. Binary has none.
    const qsizetype terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
    char buffer[65536];
    for (;;) {
        SQLLEN indicator = 0;
        const SQLRETURN r = SQLGetData(statement, SQLUSMALLINT(field + 1), cType, buffer, sizeof buffer, &indicator);
        if (r == SQL_NO_DATA)
            return true;
        if (!SQL_SUCCEEDED(r))
            return false;
        if (indicator == SQL_NULL_DATA) {
            *null = true;
            return true;
        }
        const bool more =
            r == SQL_SUCCESS_WITH_INFO && (indicator == SQL_NO_TOTAL || indicator > SQLLEN(sizeof buffer) - terminator);
        bytes->append(buffer, more ? qsizetype(sizeof buffer) - terminator : qsizetype(indicator));
        if (!more)
            return true;
    }
}

// The GBK user-defined areas (AAA1-AFFE, F8A1-FEFE, A140-A7A0), where a library may keep characters of its own:
// GB18030 reads them as private-use code points that name nothing.
bool isGbkUserDefined(char32_t c)
{
    return c >= 0xE000 && c <= 0xE765;
}

// The server's bytes as text; each sequence the character set does not define becomes U+FFFD, counted.
QString decodeServerBytes(QueryCursor::TextBytes kind, const QByteArray &bytes, int *undecodable)
{
    const char *name = kind == QueryCursor::TextBytes::Gbk      ? "GB18030"
                       : kind == QueryCursor::TextBytes::Cp1252 ? "windows-1252"
                                                                : "UTF-8";
    QStringDecoder decoder(name);
    QString text = decoder.decode(bytes);
    int bad = decoder.hasError() ? int(text.count(QChar::ReplacementCharacter)) : 0;
    if (kind == QueryCursor::TextBytes::Gbk) {
        for (QChar &c : text) {
            if (isGbkUserDefined(c.unicode())) {
                c = QChar::ReplacementCharacter;
                ++bad;
            }
        }
    }
    *undecodable += bad;
    return text;
}

// What the server sends for a character the session's character set holds: "中" in the server's bytes.
QueryCursor::TextBytes probeServerBytes(DbSession &session)
{
    QueryCursor::TextBytes kind = QueryCursor::TextBytes::Driver;
    QSqlQuery probe;
    try {
        probe = session.exec(QStringLiteral("select '中'"));
    } catch (const DatabaseError &e) {
        if (e.text().contains(QLatin1String("QueryTimeout")))
            throw;   // the server does not answer: the query would not either
        return kind; // a character set without 中: left to the driver
    }
    const SQLHANDLE statement = statementHandle(probe);
    if (statement && probe.next()) {
        QByteArray bytes;
        bool null = false;
        if (readWhole(statement, 0, SQL_C_BINARY, &bytes, &null) && !null) {
            if (bytes == "\xE4\xB8\xAD")
                kind = QueryCursor::TextBytes::Utf8;
            else if (bytes == "\xD6\xD0")
                kind = QueryCursor::TextBytes::Gbk;
            else if (bytes == "?")
                kind = QueryCursor::TextBytes::Cp1252;
        }
    }
    probe.finish();
    return kind;
}

} // namespace

QueryCursor::QueryCursor(std::unique_ptr<DbSession> session, const QString &sql, const QVariantList &params)
    : m_session(std::move(session))
{
    const bool server = m_session->settings().driver == DatabaseDriver::Server;
    if (server)
        m_serverBytes = probeServerBytes(*m_session);
    m_query.emplace(m_session->exec(sql, params));
    const QSqlRecord record = m_query->record();
    m_fieldCount = record.count();
    m_text.fill(TextBytes::None, m_fieldCount);
    m_textValues.resize(m_fieldCount);
    const SQLHANDLE statement = server ? statementHandle(*m_query) : nullptr;
    if (!statement)
        return;
    for (int i = 0; i < m_fieldCount; ++i) {
        SQLSMALLINT type = 0;
        if (!SQL_SUCCEEDED(
                SQLDescribeCol(statement, SQLUSMALLINT(i + 1), nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr)))
            continue;
        if (type == SQL_WCHAR || type == SQL_WVARCHAR || type == SQL_WLONGVARCHAR)
            m_text[i] = TextBytes::Wide;
        else if (type == SQL_CHAR || type == SQL_VARCHAR || type == SQL_LONGVARCHAR)
            m_text[i] = m_serverBytes;
    }
}

QVariant QueryCursor::value(int field) const
{
    if (field >= 0 && field < m_text.size() && m_text.at(field) != TextBytes::None)
        return m_textValues.at(field);
    return m_query->value(field);
}

void QueryCursor::readTexts()
{
    m_undecodableInRow = 0;
    const SQLHANDLE statement = statementHandle(*m_query);
    for (int i = 0; i < m_fieldCount; ++i) {
        const TextBytes kind = m_text.at(i);
        if (kind == TextBytes::None)
            continue;
        QByteArray bytes;
        bool null = false;
        const bool wide = kind == TextBytes::Wide || kind == TextBytes::Driver;
        const bool read = statement && readWhole(statement, i, wide ? SQL_C_WCHAR : SQL_C_BINARY, &bytes, &null);
        if (!read && statement && kind == TextBytes::Driver) {
            // The driver could not convert the rest: what it gave stays, the rest reads as one U+FFFD.
            bytes.truncate(bytes.size() & ~qsizetype(1));
            bytes.append("\xFD\xFF", 2);
            ++m_undecodableInRow;
        } else if (!read)
            throw DatabaseError(QStringLiteral("数据库 [%1]（%2）读取结果失败：第 %3 列无法读取")
                                    .arg(m_session->settings().kind, DescribeServer(m_session->settings()))
                                    .arg(i + 1));
        if (null) {
            m_textValues[i] = QVariant(QMetaType::fromType<QString>());
        } else if (wide) {
            m_textValues[i] = QString(reinterpret_cast<const QChar *>(bytes.constData()), bytes.size() / 2);
        } else {
            m_textValues[i] = decodeServerBytes(kind, bytes, &m_undecodableInRow);
        }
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
        if (!m_text.isEmpty() && m_text.count(TextBytes::None) < m_text.size())
            readTexts();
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
