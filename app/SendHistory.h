#pragma once

#include "app/ReminderGrid.h"
#include "support/ADOHelper.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <memory>

// The send history in tb_SendHistory of the history database ("mssql" kind): one record per reminder sent, and
// the search the history window and the headless history listing run. Values always go in as bound parameters.

inline constexpr char16_t SendHistoryCaptions[] = u"发送日期,读者姓名,图书证号,电子邮箱,借阅详情";

struct BoundSql {
    QString sql;
    QVariantList params;
};

// The insert for grid row `row` at time `at`: SendDate as "yyyy-MM-dd hh:mm:ss", then columns 0 to 3.
BoundSql BuildSendHistoryInsert(const ReminderGrid &grid, int row, const QDateTime &at);

// The history search: sends from start 00:00:00 to end 23:59:59 whose loan details, name or card number contain
// the keyword (blanks and control characters trimmed from its ends; "%" and "_" stay wildcards).
BoundSql BuildHistoryQuery(const QDate &start, const QDate &end, const QString &keyword);

// The SQLite form of the table, created on first use when the history database is a SQLite file.
QString SqliteSendHistoryDdl();

// Stores grid row `row`, writes its column 5 ("成功" when the database reported a stored row, else "失败") and
// returns whether it was stored. Throws DatabaseError/ConvertError from the database layer, column 5 unwritten.
bool SaveSendSuccess(const QString &configDir, ReminderGrid &grid, int row);

// Holds a SQLite history file open for the length of a run. Every record still goes through a connection of its
// own, but while another connection is open, closing that one does not fold the write-ahead log back into the
// file (two fsyncs per record otherwise). Does nothing for a server, and nothing when the file cannot be opened:
// the first record then reports the error as usual.
class SendHistoryKeeper
{
public:
    explicit SendHistoryKeeper(const QString &configDir);
    ~SendHistoryKeeper();
    SendHistoryKeeper(const SendHistoryKeeper &) = delete;
    SendHistoryKeeper &operator=(const SendHistoryKeeper &) = delete;

private:
    std::unique_ptr<DbSession> m_session;
};

// Runs the history search; the record count is the result's recordCount(). Throws on failure.
std::unique_ptr<QueryTableModel> SearchSendHistory(const QString &configDir, const QDate &start, const QDate &end,
                                                   const QString &keyword);
