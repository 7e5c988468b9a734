#include "app/SendHistory.h"

#include "support/Errors.h"

#include <QCoreApplication>
#include <QThread>

namespace
{

// A SQLite history file gets its table on first use; the server's table comes from sql/tb_SendHistory.sql.
void ensureSqliteTable(const QString &configDir)
{
    const ConnectionSettings settings = ReadConnectionSettings(configDir, QString::fromUtf16(KindMssql));
    if (settings.driver != DatabaseDriver::Sqlite)
        return;
    const QStringList statements = SqliteSendHistoryDdl().split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &statement : statements) {
        if (!statement.trimmed().isEmpty())
            ExecuteHistorySql(configDir, statement);
    }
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
    const QString pattern = QLatin1Char('%') + trimBlanksAndControls(keyword) + QLatin1Char('%');
    BoundSql query;
    query.sql = QStringLiteral(" select SendDate,PName,CardNo,Email,F200 \r\n"
                               " from tb_SendHistory \r\n"
                               " where (SendDate between ? and ?) and (F200 like ? or PName like ? or CardNo like ?)"
                               "\r\n");
    query.params = {start.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 00:00:00"),
                    end.toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 23:59:59"), pattern, pattern,
                    pattern};
    return query;
}

bool SaveSendSuccess(const QString &configDir, ReminderGrid &grid, int row)
{
    const QDateTime now = QDateTime::currentDateTime();
    // The window's thread keeps painting during a run; a worker thread has no events of its own to serve here.
    if (QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread())
        QCoreApplication::processEvents();
    ensureSqliteTable(configDir);
    const BoundSql insert = BuildSendHistoryInsert(grid, row, now);
    const bool stored = ExecuteHistorySql(configDir, insert.sql, insert.params) > 0;
    grid.setCell(ReminderGrid::ColSaveStatus, row, stored ? QStringLiteral("成功") : QStringLiteral("失败"));
    return stored;
}

std::unique_ptr<QueryTableModel> SearchSendHistory(const QString &configDir, const QDate &start, const QDate &end,
                                                   const QString &keyword)
{
    ensureSqliteTable(configDir);
    const BoundSql query = BuildHistoryQuery(start, end, keyword);
    return BindGridToHistoryQuery(configDir, query.sql, QString::fromUtf16(SendHistoryCaptions), query.params);
}
