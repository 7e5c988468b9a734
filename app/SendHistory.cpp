#include "app/SendHistory.h"

#include "app/ReminderList.h"
#include "support/Errors.h"

#include <QCoreApplication>
#include <QSqlQuery>
#include <QThread>

namespace
{

const QString MssqlKind = QString::fromUtf16(KindMssql);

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
    insert.sql = QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200 ) \r\n"
                                " values(?,?,?,?, ?)\r\n");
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
    // The window's thread keeps painting during a run; a worker thread has no events of its own to serve here.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        QCoreApplication::processEvents();
    // One connection and one read of config.ini for the table check and the record.
    DbSession session(configDir, MssqlKind);
    ensureSqliteTable(session);
    const BoundSql insert = BuildSendHistoryInsert(grid, row, now);
    QSqlQuery query = session.exec(insert.sql, insert.params);
    const bool stored = query.numRowsAffected() > 0;
    query.finish();
    grid.setCell(ReminderGrid::ColSaveStatus, row, stored ? QStringLiteral("成功") : QStringLiteral("失败"));
    return stored;
}

SendHistoryKeeper::SendHistoryKeeper(const QString &configDir)
{
    try {
        const ConnectionSettings settings = ReadConnectionSettings(configDir, MssqlKind);
        if (settings.driver != DatabaseDriver::Sqlite)
            return;
        auto session = std::make_unique<DbSession>(settings);
        ensureSqliteTable(*session);
        // Persistent in the file; with synchronous=NORMAL a commit then costs no fsync, a checkpoint does.
        session->exec(QStringLiteral("pragma journal_mode=WAL")).finish();
        // A read maps the log index; only then does this connection count as open for the others' closes.
        session->exec(QStringLiteral("select count(*) from sqlite_master")).finish();
        m_session = std::move(session);
    } catch (const DuelarkError &) {
        // The records report it.
    }
}

SendHistoryKeeper::~SendHistoryKeeper() = default;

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
