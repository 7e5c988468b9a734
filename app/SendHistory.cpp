#include "app/SendHistory.h"

#include "app/ReminderList.h"
#include "support/Errors.h"
#include "support/FileHelper.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <QStringDecoder>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QSqlQuery>

namespace
{

const QString MssqlKind = QString::fromUtf16(KindMssql);

const QString InsertSql = QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200 ) \r\n"
                                         " values(?,?,?,?, ?)\r\n");

const QStringList &sqliteDdlStatements()
{
    static const QStringList statements = [] {
        QStringList list;
        for (const QString &statement : SqliteSendHistoryDdl().split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
            if (!statement.trimmed().isEmpty())
                list.append(statement);
        }
        return list;
    }();
    return statements;
}

// A SQLite history file gets its table on first use; the server's table comes from sql/tb_SendHistory.sql.
// Run on the connection that goes on to use the table: "if not exists" makes it a read when the table is there,
// and a file deleted or replaced since the last record still gets its table.
void ensureSqliteTable(DbSession &session)
{
    if (session.settings().driver != DatabaseDriver::Sqlite)
        return;
    for (const QString &statement : sqliteDdlStatements())
        session.exec(statement).finish();
}

QString trimBlanksAndControls(const QString &text)
{
    qsizetype begin = 0, end = text.size();
    while (begin < end && text.at(begin).unicode() <= 0x20)
        ++begin;
    while (end > begin && text.at(end - 1).unicode() <= 0x20)
        --end;
    return text.mid(begin, end - begin);
}

} // namespace

QString SqliteSendHistoryDdl()
{
    // The index serves the date range of the search and, with the card number, the check that a waiting record
    // moved in again is there already (a fast run stores thousands of records within one second).
    return QStringLiteral("create table if not exists tb_SendHistory (ID integer primary key, SendDate text not null, "
                          "PName text, CardNo text, Email text, F200 text);"
                          "create index if not exists IX_tb_SendHistory_SendDate_CardNo on tb_SendHistory "
                          "(SendDate, CardNo);");
}

BoundSql BuildSendHistoryInsert(const ReminderGrid &grid, int row, const QDateTime &at)
{
    BoundSql insert;
    insert.sql = InsertSql;
    insert.params = {at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), grid.cell(ReminderGrid::ColName, row),
                     grid.cell(ReminderGrid::ColCardNo, row), grid.cell(ReminderGrid::ColEmail, row),
                     grid.cell(ReminderGrid::ColLoans, row)};
    return insert;
}

BoundSql BuildHistoryQuery(const QDate &start, const QDate &end, const QString &keyword)
{
    const QString trimmed = trimBlanksAndControls(keyword);
    const QString pattern = QLatin1Char('%') + trimmed + QLatin1Char('%');
    // Loan details are stored with "&", "<" and ">" escaped: a title is found as the operator reads it, too.
    const QString storedPattern = QLatin1Char('%') + EscapeHtmlText(trimmed) + QLatin1Char('%');
    BoundSql query;
    query.sql = QStringLiteral(" select SendDate,PName,CardNo,Email,F200 \r\n"
                               " from tb_SendHistory \r\n"
                               " where (SendDate between ? and ?) and (F200 like ? or F200 like ? or PName like ? or "
                               "CardNo like ?)\r\n");
    query.params = {start.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00"),
                    end.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:59"),
                    pattern,
                    storedPattern,
                    pattern,
                    pattern};
    return query;
}

QString StateDirectory()
{
    QString dir = qEnvironmentVariable("STATE_DIRECTORY").section(QLatin1Char(':'), 0, 0);
    if (dir.isEmpty()) {
        const QString stateHome = qEnvironmentVariable("XDG_STATE_HOME");
        dir = QDir(stateHome.isEmpty() ? QDir::home().filePath(QStringLiteral(".local/state")) : stateHome)
                  .filePath(QStringLiteral("duelark"));
    }
    return dir;
}

QString UnsavedHistoryPath()
{
    return QDir(StateDirectory()).filePath(QStringLiteral("unsaved-history.tsv"));
}

QString RejectedHistoryPath(const QString &unsavedPath)
{
    const QFileInfo info(unsavedPath);
    return info.dir().filePath(info.completeBaseName() + QStringLiteral(".rejected.") + info.suffix());
}

QString WaitingRecords::text() const
{
    QStringList parts;
    if (movedIn > 0)
        parts.append(QStringLiteral("补存 %1 条").arg(movedIn));
    if (alreadyStored > 0)
        parts.append(QStringLiteral("%1 条已在历史数据库中，未重复保存").arg(alreadyStored));
    if (setAside > 0)
        parts.append(QStringLiteral("%1 行无法读取，已另存到 %2").arg(setAside).arg(rejectedPath));
    if (waiting > 0)
        parts.append(QStringLiteral("%1 条仍在等待（%2）").arg(waiting).arg(waitingPath));
    parts += problems;
    if (parts.isEmpty())
        return {};
    return QStringLiteral("等待保存的发送记录: ") + parts.join(QStringLiteral("；"));
}

QStringList WaitingRecords::summaryLines() const
{
    if (isEmpty())
        return {};
    QStringList lines = {
        QStringLiteral("补存等待记录总数:") + StyledSpan(HighlightStyle, QString::number(movedIn)) +
            QStringLiteral("<br/>"),
        QStringLiteral("无法读取、另存的记录行数:") + StyledSpan(HighlightStyle, QString::number(setAside)) +
            (setAside > 0 ? QStringLiteral(" (") + EscapeHtmlText(rejectedPath) + u')' : QString()) +
            QStringLiteral("<br/>"),
        QStringLiteral("仍在等待保存的记录总数:") + StyledSpan(HighlightStyle, QString::number(waiting)) +
            QStringLiteral("<br/>"),
    };
    for (const QString &problem : problems)
        lines.append(EscapeHtmlText(problem) + QStringLiteral("<br/>"));
    return lines;
}

namespace
{

const QString MoveInSql =
    QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200 ) select ?,?,?,?,? where not exists "
                   "(select 1 from tb_SendHistory where SendDate = ? and PName = ? and CardNo = ? and Email = ? and "
                   "F200 = ?)");

const QString SendDateFormat = QStringLiteral("yyyy-MM-dd hh:mm:ss");

qint64 monotonicMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// A field as written by tsvField, in UTF-8: the escapes are ASCII, so they are undone on the bytes, a run of plain
// bytes at a time.
QByteArray tsvValue(QByteArrayView field)
{
    QByteArray out;
    out.reserve(field.size());
    qsizetype from = 0;
    for (qsizetype at = field.indexOf('\\'); at >= 0 && at + 1 < field.size(); at = field.indexOf('\\', from)) {
        out.append(field.sliced(from, at - from));
        const char next = field.at(at + 1);
        out.append(next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next);
        from = at + 2;
    }
    out.append(field.sliced(from));
    return out;
}

// "yyyy-MM-dd hh:mm:ss", checked by hand: QDateTime's parser looks up the time zone for every record.
bool isSendDate(QLatin1StringView text)
{
    if (text.size() != 19)
        return false;
    int number[6] = {};
    for (qsizetype i = 0, field = 0; i < 19; ++i) {
        const char c = text.at(i).toLatin1();
        if (i == 4 || i == 7 || i == 10 || i == 13 || i == 16) {
            if (c != (i < 10 ? '-' : i == 10 ? ' ' : ':'))
                return false;
            ++field;
        } else if (c >= '0' && c <= '9') {
            number[field] = number[field] * 10 + (c - '0');
        } else {
            return false;
        }
    }
    return QDate::isValid(number[0], number[1], number[2]) && number[3] < 24 && number[4] < 60 && number[5] < 60;
}

// The five values of a waiting line, or nothing when it does not read as one: five fields of UTF-8, the first a
// send time as the run writes it.
std::optional<QVariantList> parseRecord(const QByteArray &line)
{
    QVariantList values;
    values.reserve(5);
    qsizetype from = 0;
    for (int field = 0; field < 5; ++field) {
        const qsizetype tab = line.indexOf('\t', from);
        if ((tab < 0) != (field == 4))
            return std::nullopt; // not five fields
        const QByteArrayView raw = QByteArrayView(line).sliced(from, (tab < 0 ? line.size() : tab) - from);
        if (field == 0 && !isSendDate(QLatin1StringView(raw.data(), raw.size())))
            return std::nullopt;
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = utf8.decode(tsvValue(raw));
        if (utf8.hasError())
            return std::nullopt;
        // Never null: a null text would go in as NULL and never compare equal.
        values.append(text.isNull() ? QStringLiteral("") : std::move(text));
        from = tab + 1;
    }
    return values;
}

// Reads a file line by line through a buffer of at most one line, whatever its size; a line longer than any record
// (MaxLine) is handed out in pieces.
class LineReader
{
public:
    static constexpr qsizetype MaxLine = 16 * 1024 * 1024;

    explicit LineReader(int fd) : m_fd(fd) {}

    // The next line without its line end, or the next MaxLine bytes of a longer one (cut() is then true: the line
    // goes on); false at the end of the file or on a read error (failed()).
    bool next(QByteArray &line)
    {
        m_cut = false;
        for (;;) {
            const qsizetype end = m_buffer.indexOf('\n', qMax(m_scan, m_pos));
            if (end >= 0 && end - m_pos <= MaxLine) {
                line = m_buffer.sliced(m_pos, end - m_pos);
                m_pos = end + 1;
                return true;
            }
            if (end >= 0 || m_buffer.size() - m_pos > MaxLine) {
                line = m_buffer.sliced(m_pos, MaxLine);
                m_pos += MaxLine;
                m_scan = end >= 0 ? m_pos : m_buffer.size();
                m_cut = true;
                return true;
            }
            if (m_eof) {
                if (m_pos >= m_buffer.size())
                    return false;
                line = m_buffer.sliced(m_pos); // a last line without its line end
                m_pos = m_buffer.size();
                return true;
            }
            // Everything here has been searched: only what is read next needs to be.
            m_scan = m_buffer.size() - m_pos;
            m_buffer.remove(0, m_pos);
            m_pos = 0;
            constexpr qsizetype Chunk = 64 * 1024;
            const qsizetype had = m_buffer.size();
            m_buffer.resize(had + Chunk);
            ssize_t n;
            do
                n = ::read(m_fd, m_buffer.data() + had, size_t(Chunk));
            while (n < 0 && errno == EINTR);
            m_buffer.resize(had + qMax<qsizetype>(n, 0));
            if (n <= 0) {
                m_eof = true;
                m_failed = n < 0;
            }
        }
    }
    bool failed() const { return m_failed; }
    bool cut() const { return m_cut; }

private:
    int m_fd;
    QByteArray m_buffer;
    qsizetype m_pos = 0;
    qsizetype m_scan = 0; // where the search for the next line end goes on
    bool m_cut = false;
    bool m_eof = false;
    bool m_failed = false;
};

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// A state file, opened without following a link: anything but a regular file of this user is refused, with the
// reason in *problem (empty when the file does not exist).
int openStateFile(const QString &path, int flags, QString *problem)
{
    problem->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP)
            *problem = QStringLiteral("%1 是符号链接，未使用（只使用运行用户自己的普通文件）").arg(path);
        else if (error != ENOENT)
            *problem = QStringLiteral("无法打开 %1：%2").arg(path, systemError(error));
        return -1;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *problem = QStringLiteral("%1 不是普通文件，未使用").arg(path);
    } else if (st.st_uid != ::geteuid()) {
        *problem = QStringLiteral("%1 属于另一个用户（uid %2），不是运行本程序的用户（uid %3），未使用")
                       .arg(path)
                       .arg(st.st_uid)
                       .arg(::geteuid());
    } else if (st.st_nlink > 1) {
        // A second name elsewhere would let readers' records be read or written through it.
        *problem = QStringLiteral("%1 有 %2 个硬链接，未使用（只使用只有一个名字的文件）").arg(path).arg(st.st_nlink);
    } else {
        if ((st.st_mode & 077) != 0)
            static_cast<void>(::fchmod(fd, 0600)); // readers' records: owner-only where this user may (not +a)
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }
    ::close(fd);
    return -1;
}

// A waiting file's first line with a SQLite file named by its canonical path: the same database reached through a
// link or another relative path is one database.
QString canonicalHeader(const QString &header)
{
    static const QString sqlite = QStringLiteral("# sqlite ");
    if (!header.startsWith(sqlite))
        return header;
    const QString canonical = QFileInfo(header.mid(sqlite.size())).canonicalFilePath();
    return canonical.isEmpty() ? header : sqlite + canonical;
}

// Whether the path still names the open file (it is not set aside or replaced meanwhile).
bool namesFile(int fd, const QString &path)
{
    struct stat held {
    };
    struct stat named {
    };
    return ::fstat(fd, &held) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool lockFile(int fd, bool wait)
{
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Appends to a state file under its lock, on the file the path names when the lock is held: a run that sets the
// file aside meanwhile has read it to the end, so a line written to the old file would be lost.
bool appendToStateFile(const QString &path, const QByteArray &header, const QByteArray &lines, QString *error,
                       int copyFd = -1)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.path())) {
        *error = QStringLiteral("无法创建目录 %1").arg(info.path());
        return false;
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        QString problem;
        Fd file{openStateFile(path, O_WRONLY | O_APPEND | O_CREAT, &problem)};
        if (file.fd < 0) {
            *error = problem.isEmpty() ? QStringLiteral("无法写入 %1").arg(path) : problem;
            return false;
        }
        if (!lockFile(file.fd, true) || !namesFile(file.fd, path))
            continue;
        struct stat st {
        };
        const bool empty = ::fstat(file.fd, &st) == 0 && st.st_size == 0;
        bool written = WriteAll(file.fd, empty ? header + lines : lines);
        // Then the file to copy, a chunk at a time, from its start.
        QByteArray chunk(copyFd >= 0 ? 64 * 1024 : 0, Qt::Uninitialized);
        for (off_t at = 0; written && copyFd >= 0;) {
            const ssize_t n = ::pread(copyFd, chunk.data(), size_t(chunk.size()), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                written = n == 0;
                break;
            }
            written = WriteAll(file.fd, QByteArray::fromRawData(chunk.constData(), n));
            at += n;
        }
        if (!written || ::fsync(file.fd) != 0) {
            *error = QStringLiteral("无法写入 %1：%2").arg(path, systemError(errno));
            return false;
        }
        return true;
    }
    *error = QStringLiteral("无法写入 %1：文件不断被替换").arg(path);
    return false;
}

} // namespace

QString TsvField(const QString &value)
{
    QString out;
    out.reserve(value.size());
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\':
            out += QLatin1String("\\\\");
            break;
        case '\t':
            out += QLatin1String("\\t");
            break;
        case '\n':
            out += QLatin1String("\\n");
            break;
        case '\r':
            out += QLatin1String("\\r");
            break;
        default:
            out += c;
        }
    }
    return out;
}

HistoryWriter::HistoryWriter(const Settings &settings, const QString &unsavedPath, const HistoryWriterOptions &options)
    : m_unsavedPath(unsavedPath), m_options(options)
{
    try {
        m_settings = settings.history();
        connect();
    } catch (const DuelarkError &e) {
        throw DatabaseError(QStringLiteral("历史数据库（%1 的 [mssql] 节）无法打开，未发送任何邮件：%2")
                                .arg(settings.configFilePath(), e.text()));
    }
    // The file's first line names the database its records belong to; records of another configuration's
    // database wait in a file of their own.
    m_header = canonicalHeader(QStringLiteral("# ") +
                               (m_settings.driver == DatabaseDriver::Sqlite
                                    ? QStringLiteral("sqlite ") + m_settings.dataSource
                                    : QStringLiteral("server ") + m_settings.dataSource + u'/' + m_settings.database));
    m_report.rejectedPath = RejectedHistoryPath(m_unsavedPath);
    moveInWaiting();

    // This run's own records go to the main file unless it holds another database's.
    QString problem;
    Fd existing{openStateFile(m_unsavedPath, O_RDONLY, &problem)};
    if (existing.fd >= 0) {
        LineReader reader(existing.fd);
        QByteArray first;
        if (reader.next(first) && !first.trimmed().isEmpty() &&
            canonicalHeader(QString::fromUtf8(first).trimmed()) != m_header) {
            const QByteArray key = QCryptographicHash::hash(m_header.toUtf8(), QCryptographicHash::Sha1).toHex();
            const QFileInfo info(m_unsavedPath);
            m_unsavedPath = info.dir().filePath(info.completeBaseName() + u'-' + QString::fromLatin1(key.left(8)) +
                                                u'.' + info.suffix());
        }
    }
    m_staging = m_options.stageRecords > 0 && m_settings.driver == DatabaseDriver::Sqlite;
    // The first record goes in at once: a database that takes no records shows at the first reader.
    m_lastMove = monotonicMs() - m_options.moveIntervalMs;
}

// About 40 MB of log at most between two syncs.
constexpr int HistoryCheckpointPages = 10000;

HistoryWriter::~HistoryWriter()
{
    QString error;
    finish(&error);
    m_insert.reset();
    m_moveIn.reset();
    // The log serves the run only. Between runs the file is one file again, which staff of the history group read
    // with read-only access and no right to write in its folder: a WAL-mode file needs its -shm, which such a
    // reader cannot create. Leaving WAL folds the log back first. A reader that holds the file meanwhile keeps it
    // in WAL mode until the next run ends; the search then reads the file as it stands.
    if (m_session && m_settings.driver == DatabaseDriver::Sqlite) {
        try {
            m_session->exec(QStringLiteral("pragma journal_mode=DELETE")).finish();
        } catch (const DuelarkError &) {
        }
    }
    m_session.reset();
}

void HistoryWriter::connect()
{
    m_insert.reset();
    m_moveIn.reset();
    m_session.reset();
    auto session = std::make_unique<DbSession>(m_settings);
    if (m_settings.driver == DatabaseDriver::Sqlite) {
        // Another program holding the file for a moment must not cost a record.
        session->exec(QStringLiteral("pragma busy_timeout=%1").arg(m_options.busyTimeoutMs)).finish();
        ensureSqliteTable(*session);
        // The run's one connection: with the log, a commit costs no fsync (synchronous=NORMAL): once written it
        // survives a killed process. Folding the log back into the file syncs both; at SQLite's default of 1,000
        // pages that came every few hundred records (two pages each), now every few thousand.
        session->exec(QStringLiteral("pragma journal_mode=WAL")).finish();
        session->exec(QStringLiteral("pragma wal_autocheckpoint=%1").arg(HistoryCheckpointPages)).finish();
    }
    struct stat st {
    };
    m_fileIdentity = m_settings.driver == DatabaseDriver::Sqlite &&
                             ::stat(QFile::encodeName(m_settings.dataSource).constData(), &st) == 0
                         ? std::optional<std::pair<dev_t, ino_t>>({st.st_dev, st.st_ino})
                         : std::nullopt;
    QSqlQuery insert(session->database());
    insert.setForwardOnly(true); // on a server: a prepared statement, not a server cursor
    if (!insert.prepare(InsertSql))
        session->fail(QStringLiteral("无法准备历史记录语句"), insert.lastError());
    m_insert.emplace(std::move(insert));
    m_session = std::move(session);
}

// A SQLite history file removed or replaced during the run (the connection would go on writing into the file that
// is gone): the file is made again, and the report says so.
void HistoryWriter::checkDatabaseFile()
{
    if (!m_insert || !m_fileIdentity)
        return;
    struct stat st {
    };
    if (::stat(QFile::encodeName(m_settings.dataSource).constData(), &st) == 0 && st.st_dev == m_fileIdentity->first &&
        st.st_ino == m_fileIdentity->second)
        return;
    m_report.problems.append(QStringLiteral("历史记录文件 %1 在运行中被删除或替换：已重新建立，此后的记录存入新文件；"
                                            "此前存入旧文件的记录随旧文件而去")
                                 .arg(m_settings.dataSource));
    m_insert.reset();
    m_moveIn.reset();
    m_session.reset();
}

bool HistoryWriter::insert(const QVariantList &values, QString *error)
{
    checkDatabaseFile();
    if (!m_insert) {
        try {
            connect();
        } catch (const DuelarkError &e) {
            *error = e.text();
            return false;
        }
    }
    bool stored = false;
    if (m_settings.driver == DatabaseDriver::Server) {
        // Bound as Unicode: the history database's collation cannot garble or refuse a reader's name.
        try {
            stored = m_session->execUnicode(InsertSql, values) > 0;
        } catch (const DuelarkError &e) {
            *error = e.text();
            m_insert.reset();
            m_moveIn.reset();
            m_session.reset();
            return false;
        }
    } else {
        for (int i = 0; i < values.size(); ++i)
            m_insert->bindValue(i, values.at(i));
        if (!m_insert->exec()) {
            *error = m_insert->lastError().text();
            m_insert.reset();
            m_moveIn.reset();
            m_session.reset();
            return false;
        }
        stored = m_insert->numRowsAffected() > 0;
        m_insert->finish();
    }
    if (!stored)
        *error = QStringLiteral("数据库未保存该记录");
    return stored;
}

bool HistoryWriter::failMoveIn(const QString &why, QString *error)
{
    *error = why;
    if (m_session && m_moveInOpen)
        m_session->database().rollback();
    m_moveInOpen = false;
    m_insert.reset();
    m_moveIn.reset();
    m_session.reset();
    return false;
}

bool HistoryWriter::moveInRecord(const QVariantList &values, bool *inserted, QString *error)
{
    try {
        if (!m_session)
            connect();
    } catch (const DuelarkError &e) {
        *error = e.text();
        return false;
    }
    if (m_settings.driver == DatabaseDriver::Server)
        return moveInServerRecord(values, inserted, error);
    // No QSqlDatabase copy is held here: a failure closes the connection.
    if (!m_moveIn) {
        QSqlQuery query(m_session->database());
        if (!query.prepare(MoveInSql))
            return failMoveIn(query.lastError().text(), error);
        m_moveIn.emplace(std::move(query));
    }
    if (!m_moveInOpen) {
        if (!m_session->database().transaction())
            return failMoveIn(m_session->database().lastError().text(), error);
        m_moveInOpen = true;
    }
    for (int i = 0; i < 5; ++i) {
        m_moveIn->bindValue(i, values.at(i));
        m_moveIn->bindValue(i + 5, values.at(i));
    }
    if (!m_moveIn->exec())
        return failMoveIn(m_moveIn->lastError().text(), error);
    *inserted = m_moveIn->numRowsAffected() > 0;
    m_moveIn->finish();
    return true;
}

// On a server each record goes in with the ordinary insert, committed on its own, and counts as stored only once
// its five values are found in the table: a row count alone (a driver or server that reports none, a cursor)
// never lets a waiting line go.
bool HistoryWriter::moveInServerRecord(const QVariantList &values, bool *inserted, QString *error)
{
    const QString stands = QStringLiteral("select count(*) from tb_SendHistory where SendDate = ? and PName = ? and "
                                          "CardNo = ? and Email = ? and F200 = ?");
    try {
        if (m_session->execUnicode(stands, values, true) > 0) {
            *inserted = false;
            return true;
        }
        m_session->execUnicode(InsertSql, values);
        if (m_session->execUnicode(stands, values, true) <= 0)
            return failMoveIn(QStringLiteral("记录插入后未能在 tb_SendHistory 中找到"), error);
    } catch (const DuelarkError &e) {
        return failMoveIn(e.text(), error);
    }
    *inserted = true;
    return true;
}

bool HistoryWriter::commitMoveIn(QString *error)
{
    if (!m_moveInOpen)
        return true;
    if (!m_session->database().commit())
        return failMoveIn(m_session->database().lastError().text(), error);
    m_moveInOpen = false;
    return true;
}

void HistoryWriter::moveInWaiting()
{
    const QFileInfo info(m_unsavedPath);
    const QDir dir = info.dir();
    if (!dir.exists())
        return;
    const QString pattern =
        info.completeBaseName() + u'*' + (info.suffix().isEmpty() ? QString() : u'.' + info.suffix());
    const QString rejectedName = QFileInfo(m_report.rejectedPath).fileName();
    for (const QString &name : dir.entryList({pattern}, QDir::Files | QDir::System | QDir::Hidden, QDir::Name)) {
        if (name != rejectedName)
            moveInFile(dir.filePath(name));
    }
}

bool HistoryWriter::moveInFile(const QString &path)
{
    QString problem;
    Fd file{openStateFile(path, O_RDONLY, &problem)};
    if (file.fd < 0) {
        if (!problem.isEmpty())
            m_report.problems.append(problem);
        return false;
    }
    LineReader reader(file.fd);
    QByteArray line;
    if (!reader.next(line))
        return false; // empty
    if (const QString header = QString::fromUtf8(line).trimmed(); canonicalHeader(header) != m_header) {
        // Another database's: said once a run when it holds records, so records that wait for a database no run
        // opens are not forgotten.
        QByteArray next;
        bool records = false;
        while (!records && reader.next(next))
            records = !next.trimmed().isEmpty();
        if (records && header.startsWith(QLatin1String("# ")))
            m_report.problems.append(
                QStringLiteral("%1 中的记录等待另一个历史数据库（%2），本次未移入").arg(path, header.mid(2)));
        return false;
    }
    const QByteArray headerLine = line;

    // A run that is still mailing holds its own file locked and moves its records in itself.
    const bool locked = lockFile(file.fd, false);
    if (!locked && QFileInfo(path).completeBaseName().contains(QLatin1String(".run-")))
        return false;
    // A database that failed after waiting is not waited for again here: the records are only counted.
    const bool moving = m_offlineSince < 0 && locked && namesFile(file.fd, path);
    QString current = path;
    bool setAside = false;
    QString whyInPlace;
    Fd writable;
    if (moving) {
        const QFileInfo info(path);
        if (info.completeBaseName().contains(QLatin1String(".moving-"))) {
            setAside = true; // an earlier move-in that did not finish
        } else {
            // Set aside first: records written from now on go to a new file, and a move-in cut short leaves the
            // file under a name the next run finds.
            const QString aside = info.dir().filePath(
                QFileInfo(m_unsavedPath).completeBaseName() +
                QStringLiteral(".moving-%1-%2.").arg(::getpid()).arg(QDateTime::currentMSecsSinceEpoch()) +
                info.suffix());
            if (::rename(QFile::encodeName(path).constData(), QFile::encodeName(aside).constData()) == 0) {
                current = aside;
                setAside = true;
            } else {
                whyInPlace = systemError(errno);
                writable.fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
    }

    // Records go in as they are read, committed every batchRecords: nothing but the current line is held. Lines
    // that do not read go to a file of their own as they come (however many there are), which joins the rejected
    // file once the records are in, and goes when they are not.
    const QString partPath = m_report.rejectedPath + QStringLiteral(".part-%1").arg(::getpid());
    Fd part;
    qint64 rejected = 0;
    bool partFailed = false;
    int partErrno = 0;
    bool partOpened = false;
    // A line, or a piece of one (`end`: with its line end).
    const auto reject = [&](const QByteArray &bad, bool end = true) {
        if (!partOpened) {
            partOpened = true;
            ::unlink(QFile::encodeName(partPath).constData()); // left by a killed process of the same number
            part.fd = ::open(QFile::encodeName(partPath).constData(),
                             O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        }
        if (!partFailed && (part.fd < 0 || !WriteAll(part.fd, end ? bad + '\n' : bad))) {
            partFailed = true;
            partErrno = errno;
        }
    };
    const auto dropPart = [&] {
        if (partOpened)
            ::unlink(QFile::encodeName(partPath).constData());
    };
    int records = 0, inserted = 0, already = 0, pending = 0, pendingInserted = 0;
    bool failed = !moving;
    QString dbError;
    const auto attempt = [&](const auto &operation) {
        const qint64 started = monotonicMs();
        if (operation())
            return;
        failed = true;
        if (monotonicMs() - started >= m_options.waitedMs)
            m_offlineSince = monotonicMs(); // the database failed after waiting: no more waiting for it
    };
    const auto commit = [&] {
        attempt([&] { return commitMoveIn(&dbError); });
        if (!failed) {
            inserted += pendingInserted;
            already += pending - pendingInserted;
        }
        pending = pendingInserted = 0;
    };
    bool continuing = false; // within a line longer than any record
    while (reader.next(line)) {
        if (reader.cut() || continuing) {
            if (!continuing)
                ++rejected; // one line, however many pieces
            reject(line, !reader.cut());
            continuing = reader.cut();
            continue;
        }
        if (line.endsWith('\r'))
            line.chop(1);
        if (line.isEmpty() || line == headerLine)
            continue;
        const std::optional<QVariantList> values = parseRecord(line);
        if (!values) {
            ++rejected;
            reject(line);
            continue;
        }
        ++records;
        if (failed)
            continue;
        bool stored = false;
        attempt([&] { return moveInRecord(*values, &stored, &dbError); });
        if (failed)
            continue;
        ++pending;
        pendingInserted += stored ? 1 : 0;
        if (pending >= m_options.batchRecords)
            commit();
    }
    if (!failed)
        commit();
    m_report.movedIn += inserted;
    m_report.alreadyStored += already;
    if (reader.failed() && !failed) {
        failed = true;
        dbError = QStringLiteral("读取 %1 出错").arg(current);
    }
    if (failed) {
        dropPart();
        m_report.waiting += records - inserted - already;
        if (moving)
            m_report.problems.append(
                QStringLiteral("%1 中的记录未能全部存入历史数据库（%2），下次运行时再补存").arg(current, dbError));
        return false;
    }

    const bool canEmpty = setAside || writable.fd >= 0;
    if (rejected > 0) {
        if (!canEmpty) {
            m_report.problems.append(QStringLiteral("%1 中有 %2 行无法读取，留在原处").arg(path).arg(rejected));
        } else {
            QString error;
            const QByteArray note =
                QStringLiteral("# %1 中无法读取的行（%2 %3）\n")
                    .arg(QFileInfo(path).fileName(), QDateTime::currentDateTime().toString(SendDateFormat), m_header)
                    .toUtf8();
            if (partFailed)
                error = QStringLiteral("无法写入 %1：%2").arg(partPath, systemError(partErrno));
            if (partFailed || !appendToStateFile(m_report.rejectedPath, {}, note, &error, part.fd)) {
                dropPart();
                m_report.problems.append(QStringLiteral("%1 中有 %2 行无法读取，也未能另存（%3），该文件保留")
                                             .arg(current)
                                             .arg(rejected)
                                             .arg(error));
                return false;
            }
            m_report.setAside += int(rejected);
        }
    }
    dropPart();
    if (setAside) {
        if (::unlink(QFile::encodeName(current).constData()) != 0)
            m_report.problems.append(QStringLiteral("无法删除 %1：%2（其中的记录已在历史数据库中，不会重复保存）")
                                         .arg(current, systemError(errno)));
    } else if (writable.fd < 0 || ::ftruncate(writable.fd, 0) != 0) {
        m_report.problems.append(
            QStringLiteral("%1 既无法改名（%2）也无法清空：其中的记录已在历史数据库中，不会重复保存")
                .arg(path, whyInPlace));
    }
    return true;
}

WaitingRecords HistoryWriter::waitingRecords() const
{
    WaitingRecords report = m_report;
    report.waiting += m_keptThisRun;
    report.waitingPath = m_unsavedPath;
    return report;
}

bool HistoryWriter::keepUnsaved(const QVariantList &values, QString *error)
{
    QStringList fields;
    for (const QVariant &value : values)
        fields.append(TsvField(value.toString()));
    const QByteArray line = fields.join(QLatin1Char('\t')).toUtf8() + '\n';
    // Reading records: owner only, whatever the umask.
    if (!appendToStateFile(m_unsavedPath, m_header.toUtf8() + '\n', line, error))
        return false;
    ++m_keptThisRun;
    return true;
}

SaveStatus HistoryWriter::record(const ReminderGrid::Row &row, const QDateTime &at, QString *error)
{
    QVariantList values = {at.toString(SendDateFormat), row[ReminderGrid::ColName], row[ReminderGrid::ColCardNo],
                           row[ReminderGrid::ColEmail], row[ReminderGrid::ColLoans]};
    for (QVariant &value : values) {
        if (value.toString().isNull())
            value = QStringLiteral(""); // as a waiting record reads back, so a later move-in finds it
    }
    QString why;
    if (m_staging && stage(values)) {
        if (m_staged.size() < m_options.stageRecords && monotonicMs() - m_lastMove < m_options.moveIntervalMs)
            return SaveStatus::Saved;
        const qint64 started = monotonicMs();
        if (moveStaged(&why))
            return SaveStatus::Saved;
        if (monotonicMs() - started >= m_options.waitedMs)
            m_offlineSince = monotonicMs();
        // This record and the ones before it wait; the rest of the run stores record by record.
        QString kept;
        keepStaged(why, &kept);
        *error = kept;
        return SaveStatus::Failed;
    }
    const bool offline = m_offlineSince >= 0;
    if (offline && monotonicMs() - m_offlineSince < m_options.retryIntervalMs) {
        why = QStringLiteral("历史数据库刚才等待后仍未能保存记录，%1 秒内不再尝试")
                  .arg((m_options.retryIntervalMs + 999) / 1000);
    } else {
        qint64 started = monotonicMs();
        if (insert(values, &why)) {
            m_offlineSince = -1;
            return SaveStatus::Saved;
        }
        bool waited = monotonicMs() - started >= m_options.waitedMs;
        if (!waited && !offline) {
            // An instant failure (a dropped connection) is tried once more on a fresh one.
            m_insert.reset();
            m_moveIn.reset();
            m_session.reset();
            started = monotonicMs();
            if (insert(values, &why))
                return SaveStatus::Saved;
            waited = monotonicMs() - started >= m_options.waitedMs;
        }
        if (waited || offline)
            m_offlineSince = monotonicMs();
    }
    QString kept;
    if (keepUnsaved(values, &kept))
        *error = QStringLiteral("发送记录未能保存到历史数据库（%1），已暂存到 %2，下次能连接历史数据库时补存")
                     .arg(why, m_unsavedPath);
    else
        *error = QStringLiteral("发送记录未能保存到历史数据库（%1），也未能暂存：%2").arg(why, kept);
    return SaveStatus::Failed;
}

// One write per record: once write() returns, the line is the kernel's, and a killed process cannot lose it.
bool HistoryWriter::stage(const QVariantList &values)
{
    if (m_runFd < 0) {
        const QFileInfo info(m_unsavedPath);
        if (!QDir().mkpath(info.path())) {
            m_staging = false;
            return false;
        }
        m_runPath = info.dir().filePath(
            info.completeBaseName() +
            QStringLiteral(".run-%1-%2.").arg(::getpid()).arg(QDateTime::currentMSecsSinceEpoch()) + info.suffix());
        const QByteArray header = m_header.toUtf8() + '\n';
        m_runFd = ::open(QFile::encodeName(m_runPath).constData(),
                         O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_runFd < 0 || !lockFile(m_runFd, false) || !WriteAll(m_runFd, header)) {
            if (m_runFd >= 0) {
                ::unlink(QFile::encodeName(m_runPath).constData());
                ::close(m_runFd);
            }
            m_runFd = -1;
            m_staging = false;
            return false;
        }
        m_runHeaderSize = header.size();
    }
    QStringList fields;
    for (const QVariant &value : values)
        fields.append(TsvField(value.toString()));
    if (!WriteAll(m_runFd, fields.join(QLatin1Char('\t')).toUtf8() + '\n')) {
        // Cut back to the records already written; they are moved in or kept as waiting records.
        m_staging = false;
        return false;
    }
    m_staged.append(values);
    return true;
}

// The written records in one transaction; then the run's file is cut back to its first line. Killed between the
// commit and the cut, the next writer moves them in again and finds them stored.
bool HistoryWriter::moveStaged(QString *error)
{
    m_lastMove = monotonicMs();
    if (m_staged.isEmpty())
        return true;
    checkDatabaseFile();
    bool done = false;
    for (int attempt = 0; attempt < 2 && !done; ++attempt) {
        if (!m_insert) {
            try {
                connect();
            } catch (const DuelarkError &e) {
                *error = e.text();
                continue;
            }
        }
        QSqlDatabase db = m_session->database();
        if (!db.transaction()) {
            *error = db.lastError().text();
        } else {
            done = true;
            for (const QVariantList &values : std::as_const(m_staged)) {
                for (int i = 0; i < values.size(); ++i)
                    m_insert->bindValue(i, values.at(i));
                if (!m_insert->exec() || m_insert->numRowsAffected() <= 0) {
                    *error = m_insert->lastError().isValid() ? m_insert->lastError().text()
                                                             : QStringLiteral("数据库未保存该记录");
                    done = false;
                    break;
                }
                m_insert->finish();
            }
            if (done && !db.commit()) {
                *error = db.lastError().text();
                done = false;
            }
            if (!done)
                db.rollback();
        }
        if (!done) {
            // A fresh connection for the second attempt.
            m_insert.reset();
            m_moveIn.reset();
            db = QSqlDatabase();
            m_session.reset();
        }
    }
    m_lastMove = monotonicMs();
    if (!done)
        return false;
    m_staged.clear();
    if (::ftruncate(m_runFd, m_runHeaderSize) != 0)
        m_staging = false; // stored, and found stored when the next writer moves the file in
    return true;
}

// After a failed move: the staged records join the waiting file, and the rest of the run stores record by record.
int HistoryWriter::keepStaged(const QString &why, QString *error)
{
    m_staging = false;
    const int count = int(m_staged.size());
    if (count == 0)
        return 0;
    QByteArray lines;
    for (const QVariantList &values : std::as_const(m_staged)) {
        QStringList fields;
        for (const QVariant &value : values)
            fields.append(TsvField(value.toString()));
        lines += fields.join(QLatin1Char('\t')).toUtf8() + '\n';
    }
    m_staged.clear();
    QString kept;
    if (appendToStateFile(m_unsavedPath, m_header.toUtf8() + '\n', lines, &kept)) {
        // If not cut, the next move-in finds the copies and stores them once.
        [[maybe_unused]] const int cut = ::ftruncate(m_runFd, m_runHeaderSize);
        m_keptThisRun += count;
        *error = QStringLiteral("发送记录未能保存到历史数据库（%1），已暂存到 %2，下次能连接历史数据库时补存")
                     .arg(why, m_unsavedPath);
    } else {
        // They stay in the run's file, which the next writer moves in as well.
        m_keptThisRun += count;
        *error = QStringLiteral("发送记录未能保存到历史数据库（%1），已暂存到 %2，下次能连接历史数据库时补存")
                     .arg(why, m_runPath);
    }
    return count;
}

int HistoryWriter::finish(QString *error)
{
    int waiting = 0;
    if (!m_staged.isEmpty()) {
        QString why;
        if (!moveStaged(&why))
            waiting = keepStaged(why, error);
    }
    if (m_runFd >= 0) {
        struct stat st {
        };
        // Emptied: nothing waits in it. Otherwise it stays for the next writer.
        if (::fstat(m_runFd, &st) == 0 && st.st_size <= m_runHeaderSize)
            ::unlink(QFile::encodeName(m_runPath).constData());
        ::close(m_runFd);
        m_runFd = -1;
    }
    m_staging = false;
    return waiting;
}

namespace
{

// Bytes 18 and 19 of a SQLite file's header are 2 in WAL mode, 1 with a rollback journal.
bool isWalFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith("SQLite format 3") && header.at(18) == 2;
}

std::unique_ptr<QueryTableModel> emptyHistory()
{
    auto model = std::make_unique<QueryTableModel>(QStringList{QStringLiteral("SendDate"), QStringLiteral("PName"),
                                                               QStringLiteral("CardNo"), QStringLiteral("Email"),
                                                               QStringLiteral("F200")},
                                                   QList<QVariantList>{});
    model->setTitles(QString::fromUtf16(SendHistoryCaptions).split(QLatin1Char(',')));
    return model;
}

} // namespace

std::unique_ptr<QueryTableModel> SearchSendHistory(const Settings &settings, const QDate &start, const QDate &end,
                                                   const QString &keyword, QString *notice)
{
    if (notice)
        notice->clear();
    const ConnectionSettings history = settings.history();
    const BoundSql query = BuildHistoryQuery(start, end, keyword);
    if (history.driver != DatabaseDriver::Sqlite)
        return BindGridToQuery(history, query.sql, QString::fromUtf16(SendHistoryCaptions), query.params);

    // A search only reads: a history file that no run has written yet is not created, and holds no records. Its
    // folder missing is a mistake in the settings, and a file closed to this user is not an empty history.
    QString problem;
    if (!history.dataSource.isEmpty() && !SqliteFileUsable(history.dataSource, true, &problem)) {
        struct stat st {
        };
        const QString folder = QFileInfo(history.dataSource).absolutePath();
        if (::stat(QFile::encodeName(history.dataSource).constData(), &st) != 0 && errno == ENOENT) {
            if (!QFileInfo(folder).isDir())
                throw DatabaseError(
                    QStringLiteral("无法读取历史记录文件 %1：它所在的目录 %2 不存在。请检查 [mssql] DataSource")
                        .arg(history.dataSource, folder));
            if (notice)
                *notice = QStringLiteral("还没有发送历史：历史记录文件 %1 还不存在（还没有保存过发送记录）")
                              .arg(history.dataSource);
            return emptyHistory();
        }
        throw DatabaseError(QStringLiteral("无法读取历史记录文件 %1：%2").arg(history.dataSource, problem));
    }
    // Staff of the history group may read the file but not write in its folder. The service leaves the file with
    // a rollback journal after each run, which such a reader reads like any file; a WAL-mode file (a run is under
    // way, or one was killed) is read through its -shm while a run holds it, and as it stands on disk otherwise.
    DbOpenOptions options;
    options.readOnly = true;
    if (isWalFile(history.dataSource) && !QFileInfo::exists(history.dataSource + QStringLiteral("-shm")) &&
        ::euidaccess(QFile::encodeName(QFileInfo(history.dataSource).absolutePath()).constData(), W_OK) != 0)
        options.immutable = true;
    {
        DbSession session(history, options);
        QSqlQuery table = session.exec(
            QStringLiteral("select count(*) from sqlite_master where type = 'table' and name = 'tb_SendHistory'"));
        const bool there = table.next() && table.value(0).toInt() > 0;
        table.finish();
        if (!there) {
            if (notice)
                *notice = QStringLiteral("还没有发送历史：历史记录文件 %1 中还没有发送记录").arg(history.dataSource);
            return emptyHistory();
        }
    }
    return BindGridToQuery(history, query.sql, QString::fromUtf16(SendHistoryCaptions), query.params, options);
}

bool ProbeSendHistory(const Settings &configuration, QString *detail)
{
    try {
        const ConnectionSettings settings = configuration.history();
        if (settings.driver != DatabaseDriver::Server)
            return true;
        DbSession session(settings);
        QSqlDatabase db = session.database();
        if (!db.transaction())
            session.fail(QStringLiteral("数据库 [mssql] 无法开始事务"), db.lastError());
        const QVariantList values{QDateTime::currentDateTime().toString(SendDateFormat),
                                  QStringLiteral("检查 외국인𠮷"), QStringLiteral("duelark-check"),
                                  QStringLiteral("check@example.org"), QStringLiteral("《检查》")};
        bool stands = false;
        try {
            session.execUnicode(InsertSql, values);
            stands = session.execUnicode(QStringLiteral("select count(*) from tb_SendHistory where SendDate = ? and "
                                                        "PName = ? and CardNo = ? and Email = ? and F200 = ?"),
                                         values, true) > 0;
        } catch (...) {
            db.rollback();
            throw;
        }
        if (!db.rollback())
            session.fail(QStringLiteral("数据库 [mssql] 无法撤回检查用的记录"), db.lastError());
        if (!stands) {
            *detail = QStringLiteral("tb_SendHistory 未能原样保存检查用的记录（含中文和 GBK 以外的字符）：各列应为 "
                                     "nvarchar，见 sql/tb_SendHistory.sql");
            return false;
        }
        return true;
    } catch (const DuelarkError &e) {
        *detail = e.text();
        return false;
    }
}
