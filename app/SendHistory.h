#pragma once

#include "app/ReminderGrid.h"
#include "app/Settings.h"
#include "support/ADOHelper.h"

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QVariantList>

#include <QSqlQuery>

#include <memory>
#include <utility>

#include <sys/types.h>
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

// The program's state directory: $STATE_DIRECTORY under systemd (its first entry), else $XDG_STATE_HOME/duelark,
// else ~/.local/state/duelark. Not created here.
QString StateDirectory();

// A value as one field of a state file's tab-separated line: backslash, tab and line breaks escaped.
QString TsvField(const QString &value);

// Where records that could not be stored wait for the next run: unsaved-history.tsv in the state directory.
QString UnsavedHistoryPath();

// The file beside a waiting file where lines that do not read as records are kept for a person to look at:
// unsaved-history.rejected.tsv for unsaved-history.tsv.
QString RejectedHistoryPath(const QString &unsavedPath);

// What became of the records waiting for the history database: moved in when the writer opened, and waiting after
// the run.
struct WaitingRecords {
    int movedIn = 0;       // inserted from waiting files
    int alreadyStored = 0; // found in the table already (an earlier move-in), not inserted again
    int setAside = 0;      // lines that do not read, kept in the rejected file
    int waiting = 0;       // records that still wait for this database
    QString rejectedPath;
    QString waitingPath;
    QStringList problems; // files refused or left alone, database errors of the move-in

    bool isEmpty() const
    {
        return movedIn == 0 && alreadyStored == 0 && setAside == 0 && waiting == 0 && problems.isEmpty();
    }
    // One line for stderr and the status bar; empty when there is nothing to say.
    QString text() const;
    // Lines for the summary mail (HTML), empty when there is nothing to say.
    QStringList summaryLines() const;
};

struct HistoryWriterOptions {
    int busyTimeoutMs = 15000;   // how long a SQLite file held by another program is waited for
    int retryIntervalMs = 60000; // after a record failed after waiting: records go straight to the waiting file
                                 // and the database is tried again at most this often
    int waitedMs = 1000;         // a failure that took this long counts as one after waiting
    int batchRecords = 10000;    // moved in per transaction
    // 0: each record committed on its own. Otherwise (a SQLite history) each record is appended to the run's
    // waiting file, which a killed process cannot lose, and the written records are moved into the table in one
    // transaction every stageRecords records, when moveIntervalMs has passed since the last move, and at finish().
    int stageRecords = 0;
    int moveIntervalMs = 1000;
};

// The history of one run: one connection to the history database, opened before the first mail and held to the
// end, one prepared insert, each record committed as soon as it is written. Settings are read once, here.
//
// Records that could not be stored wait in the state directory, one file per database: the first line names the
// database ("# sqlite PATH" or "# server SOURCE/DATABASE"), then one record per line. Opening the writer moves in
// every waiting file that names its database: each is set aside (renamed) first, read in batches and removed once
// its records are in; a record whose five values already stand in the table is not inserted again, so a file that
// cannot be set aside or emptied is never moved in twice. State files are opened without following links, and one
// that is not a regular file owned by the running user is left alone and named in the report.
class HistoryWriter
{
public:
    // Opens the database (a SQLite file gets its table) and moves waiting records into it. Throws
    // DatabaseError/ConvertError naming the history database's settings when the database cannot be opened: a run
    // must not mail readers it cannot record. A failed move-in throws nothing: it is in waitingRecords().
    explicit HistoryWriter(const Settings &settings, const QString &unsavedPath = UnsavedHistoryPath(),
                           const HistoryWriterOptions &options = {});
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter &) = delete;
    HistoryWriter &operator=(const HistoryWriter &) = delete;

    // Stores name, card number, address and loan lines sent at `at`. An instant failure is tried once more on a
    // fresh connection; a failure after waiting (a busy database) sends this and the following records straight
    // to the waiting file until the retry interval has passed. Returns Saved, or Failed with *error saying why and
    // where the record waits. Never throws.
    SaveStatus record(const ReminderGrid::Row &row, const QDateTime &at, QString *error);

    // Moves the records still in the run's waiting file into the database. Returns how many of this run's records
    // were reported saved but now wait for the next run instead (0 when all are stored), with *error saying why.
    int finish(QString *error);
    // Records written to the run's waiting file and not yet moved into the table (the last ones recorded).
    int staged() const { return int(m_staged.size()); }

    // Records moved from waiting files into the database when the writer opened.
    int recovered() const { return m_report.movedIn; }
    // The move-in and the records this run left waiting.
    WaitingRecords waitingRecords() const;
    const QString &unsavedPath() const { return m_unsavedPath; }

private:
    void connect();
    void checkDatabaseFile();
    bool insert(const QVariantList &values, QString *error);
    bool keepUnsaved(const QVariantList &values, QString *error);
    void moveInWaiting();
    bool moveInFile(const QString &path);
    bool moveInRecord(const QVariantList &values, bool *inserted, QString *error);
    bool moveInServerRecord(const QVariantList &values, bool *inserted, QString *error);
    bool commitMoveIn(QString *error);
    bool stage(const QVariantList &values);
    bool moveStaged(QString *error);
    int keepStaged(const QString &why, QString *error);
    bool failMoveIn(const QString &why, QString *error);

    QString m_unsavedPath;
    QString m_header;
    HistoryWriterOptions m_options;
    ConnectionSettings m_settings;
    std::unique_ptr<DbSession> m_session;
    std::optional<QSqlQuery> m_insert;
    std::optional<QSqlQuery> m_moveIn;
    bool m_moveInOpen = false; // a move-in transaction is open
    WaitingRecords m_report;
    int m_keptThisRun = 0;
    qint64 m_offlineSince = -1; // monotonic ms when a record last failed after waiting; -1: online
    bool m_staging = false;     // records go through the run's waiting file
    int m_runFd = -1;           // the run's waiting file, locked for the whole run; -1: not open yet
    QString m_runPath;
    qint64 m_runHeaderSize = 0;
    QList<QVariantList> m_staged;                          // written to the run's file, not yet in the table
    qint64 m_lastMove = 0;                                 // monotonic ms
    std::optional<std::pair<dev_t, ino_t>> m_fileIdentity; // a SQLite history: the file the connection opened
};

// Whether the history database takes a record as a run writes it: on a server, one insert of a record holding
// Chinese and characters beyond GBK inside a transaction, read back and rolled back (a SQLite file: nothing to
// try). False with why in *detail. Never throws.
bool ProbeSendHistory(const Settings &settings, QString *detail);

// Runs the history search; the record count is the result's recordCount(). Throws on failure. Only reads: a SQLite
// history that no run has written yet is not created; the result is then empty and *notice says so (empty
// otherwise).
std::unique_ptr<QueryTableModel> SearchSendHistory(const Settings &settings, const QDate &start, const QDate &end,
                                                   const QString &keyword, QString *notice = nullptr);
