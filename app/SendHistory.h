#pragma once

#include "app/ReminderGrid.h"
#include "support/ADOHelper.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <QSqlQuery>

#include <memory>
#include <optional>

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

// The program's state directory: $STATE_DIRECTORY under systemd (its first entry), else $XDG_STATE_HOME/duelark,
// else ~/.local/state/duelark. Not created here.
QString StateDirectory();

// Where records that could not be stored wait for the next run: unsaved-history.tsv in the state directory.
QString UnsavedHistoryPath();

// The history of one run: one connection to the history database, opened before the first mail and held to the
// end, one prepared insert, each record committed as soon as it is written. Settings are read once, here.
class HistoryWriter
{
public:
    // Opens the database (a SQLite file gets its table) and moves records left by earlier runs in
    // unsavedPath into it. Throws DatabaseError/ConvertError naming the history database's settings when the
    // database cannot be opened: a run must not mail readers it cannot record.
    explicit HistoryWriter(const QString &configDir, const QString &unsavedPath = UnsavedHistoryPath());
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter &) = delete;
    HistoryWriter &operator=(const HistoryWriter &) = delete;

    // Stores name, card number, address and loan lines sent at `at`. A failure is tried once more on a fresh
    // connection; a record that still cannot be stored is appended to the unsaved file. Returns Saved, or
    // Failed with *error saying why and where the record waits. Never throws.
    SaveStatus record(const ReminderGrid::Row &row, const QDateTime &at, QString *error);

    // Records moved from the unsaved file into the database when the writer opened.
    int recovered() const { return m_recovered; }
    const QString &unsavedPath() const { return m_unsavedPath; }

private:
    void connect();
    bool insert(const QVariantList &values, QString *error);
    bool keepUnsaved(const QVariantList &values, QString *error);
    void recoverUnsaved();

    QString m_configDir;
    QString m_unsavedPath;
    QString m_header;
    ConnectionSettings m_settings;
    std::unique_ptr<DbSession> m_session;
    std::optional<QSqlQuery> m_insert;
    int m_recovered = 0;
};

// Runs the history search; the record count is the result's recordCount(). Throws on failure.
std::unique_ptr<QueryTableModel> SearchSendHistory(const QString &configDir, const QDate &start, const QDate &end,
                                                   const QString &keyword);
