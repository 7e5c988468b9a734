#include "app/SendHistory.h"

#include "app/ReminderList.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>

#include <fcntl.h>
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
    return QStringLiteral("create table if not exists tb_SendHistory (ID integer primary key, SendDate text not null, "
                          "PName text, CardNo text, Email text, F200 text);"
                          "create index if not exists IX_tb_SendHistory_SendDate on tb_SendHistory (SendDate);");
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

bool SaveSendSuccess(const QString &configDir, ReminderGrid &grid, int row)
{
    const QDateTime now = QDateTime::currentDateTime();
    // One connection and one read of config.ini for the table check and the record.
    DbSession session(configDir, MssqlKind);
    ensureSqliteTable(session);
    const BoundSql insert = BuildSendHistoryInsert(grid, row, now);
    QSqlQuery query = session.exec(insert.sql, insert.params);
    const bool stored = query.numRowsAffected() > 0;
    query.finish();
    grid.setCell(ReminderGrid::ColSaveStatus, row, StatusText(stored ? SaveStatus::Saved : SaveStatus::Failed));
    return stored;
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

namespace
{

// One record per line: tabs between the fields, and the characters that would break a line escaped.
QString tsvField(const QString &value)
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

QString tsvValue(QStringView field)
{
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c != QLatin1Char('\\') || i + 1 == field.size()) {
            out += c;
            continue;
        }
        const QChar next = field.at(++i);
        out += next == QLatin1Char('t')   ? QChar(u'\t')
               : next == QLatin1Char('n') ? QChar(u'\n')
               : next == QLatin1Char('r') ? QChar(u'\r')
                                          : next;
    }
    return out;
}

} // namespace

HistoryWriter::HistoryWriter(const QString &configDir, const QString &unsavedPath)
    : m_configDir(configDir), m_unsavedPath(unsavedPath)
{
    try {
        m_settings = ReadConnectionSettings(configDir, MssqlKind);
        connect();
    } catch (const DuelarkError &e) {
        throw DatabaseError(QStringLiteral("历史数据库（%1 的 [mssql] 节）无法打开，未发送任何邮件：%2")
                                .arg(ConfigFilePath(configDir), e.text()));
    }
    // The file's first line names the database its records belong to; records of another configuration's
    // database wait in a file of their own and are never moved into this one.
    m_header = QStringLiteral("# ") +
               (m_settings.driver == DatabaseDriver::Sqlite
                    ? QStringLiteral("sqlite ") + m_settings.dataSource
                    : QStringLiteral("server ") + m_settings.dataSource + u'/' + m_settings.database);
    QFile existing(m_unsavedPath);
    if (existing.open(QIODevice::ReadOnly)) {
        const QString first = QString::fromUtf8(existing.readLine()).trimmed();
        if (!first.isEmpty() && first != m_header) {
            const QByteArray key = QCryptographicHash::hash(m_header.toUtf8(), QCryptographicHash::Sha1).toHex();
            const QFileInfo info(m_unsavedPath);
            m_unsavedPath = info.dir().filePath(info.completeBaseName() + u'-' + QString::fromLatin1(key.left(8)) +
                                                u'.' + info.suffix());
        }
    }
    recoverUnsaved();
}

HistoryWriter::~HistoryWriter()
{
    m_insert.reset();
    m_session.reset();
}

void HistoryWriter::connect()
{
    m_insert.reset();
    m_session.reset();
    auto session = std::make_unique<DbSession>(m_settings);
    if (m_settings.driver == DatabaseDriver::Sqlite) {
        // Another program holding the file for a moment must not cost a record.
        session->exec(QStringLiteral("pragma busy_timeout=15000")).finish();
        ensureSqliteTable(*session);
        // The run's one connection: with the log, a commit costs no fsync (synchronous=NORMAL).
        session->exec(QStringLiteral("pragma journal_mode=WAL")).finish();
    }
    QSqlQuery insert(session->database());
    if (!insert.prepare(InsertSql))
        session->fail(QStringLiteral("无法准备历史记录语句"), insert.lastError());
    m_insert.emplace(std::move(insert));
    m_session = std::move(session);
}

bool HistoryWriter::insert(const QVariantList &values, QString *error)
{
    if (!m_insert) {
        try {
            connect();
        } catch (const DuelarkError &e) {
            *error = e.text();
            return false;
        }
    }
    for (int i = 0; i < values.size(); ++i)
        m_insert->bindValue(i, values.at(i));
    if (!m_insert->exec()) {
        *error = m_insert->lastError().text();
        m_insert.reset();
        m_session.reset();
        return false;
    }
    const bool stored = m_insert->numRowsAffected() > 0;
    m_insert->finish();
    if (!stored)
        *error = QStringLiteral("数据库未保存该记录");
    return stored;
}

bool HistoryWriter::keepUnsaved(const QVariantList &values, QString *error)
{
    const QFileInfo info(m_unsavedPath);
    if (!QDir().mkpath(info.path())) {
        *error = QStringLiteral("无法创建目录 %1").arg(info.path());
        return false;
    }
    QStringList fields;
    for (const QVariant &value : values)
        fields.append(tsvField(value.toString()));
    QByteArray line = fields.join(QLatin1Char('\t')).toUtf8() + '\n';
    if (QFileInfo(m_unsavedPath).size() == 0)
        line.prepend(m_header.toUtf8() + '\n');
    // Reading records: owner only, whatever the umask.
    const int fd = ::open(QFile::encodeName(m_unsavedPath).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                          0600);
    if (fd < 0) {
        *error = QStringLiteral("无法写入 %1").arg(m_unsavedPath);
        return false;
    }
    const bool written = ::write(fd, line.constData(), size_t(line.size())) == line.size() && ::fsync(fd) == 0;
    ::close(fd);
    if (!written)
        *error = QStringLiteral("无法写入 %1").arg(m_unsavedPath);
    return written;
}

SaveStatus HistoryWriter::record(const ReminderGrid::Row &row, const QDateTime &at, QString *error)
{
    const QVariantList values = {at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")), row[ReminderGrid::ColName],
                                 row[ReminderGrid::ColCardNo], row[ReminderGrid::ColEmail],
                                 row[ReminderGrid::ColLoans]};
    QString first;
    if (insert(values, &first))
        return SaveStatus::Saved;
    QString second;
    m_insert.reset();
    m_session.reset(); // the retry gets a fresh connection
    if (insert(values, &second))
        return SaveStatus::Saved;
    QString kept;
    if (keepUnsaved(values, &kept))
        *error = QStringLiteral("发送记录未能保存到历史数据库（%1），已暂存到 %2，下次能连接历史数据库时补存")
                     .arg(second, m_unsavedPath);
    else
        *error = QStringLiteral("发送记录未能保存到历史数据库（%1），也未能暂存：%2").arg(second, kept);
    return SaveStatus::Failed;
}

void HistoryWriter::recoverUnsaved()
{
    QFile file(m_unsavedPath);
    if (!file.exists() || !file.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = file.readAll();
    file.close();
    QList<QVariantList> records;
    for (const QByteArray &line : content.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QString text = QString::fromUtf8(line);
        const QList<QStringView> fields = QStringView(text).split(QLatin1Char('\t'));
        if (fields.size() != 5)
            return; // not ours to judge: leave the file for a person to look at
        QVariantList values;
        for (const QStringView field : fields)
            values.append(tsvValue(field));
        records.append(values);
    }
    if (records.isEmpty())
        return;
    QSqlDatabase db = m_session->database();
    db.transaction();
    for (const QVariantList &values : records) {
        QString ignored;
        if (!insert(values, &ignored)) {
            if (m_session)
                m_session->database().rollback();
            if (!m_insert) {
                try {
                    connect();
                } catch (const DuelarkError &) {
                }
            }
            return; // all or nothing: the file stays for the next run
        }
    }
    if (!db.commit())
        return;
    // Empty the file rather than remove it: its directory may not be ours to write.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
    m_recovered = int(records.size());
}

std::unique_ptr<QueryTableModel> SearchSendHistory(const QString &configDir, const QDate &start, const QDate &end,
                                                   const QString &keyword)
{
    if (const ConnectionSettings settings = ReadConnectionSettings(configDir, MssqlKind);
        settings.driver == DatabaseDriver::Sqlite) {
        DbSession session(settings);
        ensureSqliteTable(session);
    }
    const BoundSql query = BuildHistoryQuery(start, end, keyword);
    return BindGridToHistoryQuery(configDir, query.sql, QString::fromUtf16(SendHistoryCaptions), query.params);
}
