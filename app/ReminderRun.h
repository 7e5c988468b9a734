#pragma once

#include "app/ReminderGrid.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "support/MailSession.h"

class DayLedger;

#include <QDate>
#include <QString>

#include <atomic>
#include <functional>

// The reminder run (Send) and what prepares it, without the window: one mail per reader row of the grid, the
// status columns and counters, the history record, the summary to the administrator. It touches no widget and
// needs no event loop: the command line runs it on its own thread, the window on a worker thread that owns the grid
// for the duration and hands its reports to the window in batches.

// "★yyyy-MM-dd 图书馆自动邮件催还结果★"
QString SummarySubject(const QDate &day);

// What one finished row left, for a window or the headless mode to show at once.
struct RowReport {
    int row = 0;
    SendStatus send = SendStatus::Failed;    // column 4
    SaveStatus save = SaveStatus::Unwritten; // column 5; Unwritten: the cell keeps what it held
    int sent = 0;                            // the counters after this row
    int failed = 0;
    int saved = 0;
    QString reason;       // why the mail failed (never the password)
    QString historyError; // the history database's error, on the row where it occurred
    // SentToday: the earlier mail was never confirmed by the server (it may have arrived); the operator decides.
    bool unconfirmedEarlier = false;
    // False: the record is in the run's waiting file on its way into the table, so `save` may still change;
    // SendHooks::onSaveSettled tells how it ended. Show a save status once it is settled.
    bool saveSettled = true;
};

struct SendHooks {
    // Settings and texts loaded, the status columns captioned, counters at 0 (show them now).
    std::function<void()> onStarted;
    // Before row `row` is read.
    std::function<void(int row)> onRowStarted;
    std::function<void(const RowReport &)> onRowFinished;
    // Checked before each row: when set, the run ends there and the summary says how many readers were left.
    const std::atomic_bool *stop = nullptr;
    // When set, the mail under way is aborted as well.
    const std::atomic_bool *abort = nullptr;
    // The day ledger: each mail the server accepted, or never answered, is noted (and synced) before the next
    // mail. With skipNoted, a reader noted today is not mailed again: "今日已发送", counted as sent.
    DayLedger *ledger = nullptr;
    bool skipNoted = false;
    // Warnings of the job before the run (plain text), added to the summary.
    QStringList summaryNotes;
    // A row reported with saveSettled false: its record reached the table (Saved), or waits for the next run
    // (Failed, column 5 "失败").
    std::function<void(int row, SaveStatus save)> onSaveSettled;
};

enum class RunOutcome {
    Completed,
    // Settings, mail texts or (with history saving on) the history database could not be loaded or opened:
    // nothing was sent, the grid is unchanged. Safe to repeat.
    StoppedBeforeSending,
    // Every reader was processed and the summary attempted, but records could not be stored in the history
    // database (they wait in the unsaved file). Report the error; repeating the run would mail readers again.
    HistoryFailed,
    // The operator stopped the run between two rows; rows after it were not mailed (left), the summary says so.
    Cancelled,
    // Three readers in a row failed because the mail server could not be reached; the rest were not tried. The
    // summary was attempted once.
    ServerUnreachable,
    // A mail went out but could not be noted in the day ledger: the run stopped after that row (left readers were
    // not mailed), the summary says so.
    LedgerFailed,
    // Three readers in a row were refused for the server's or the account's reason (relaying denied, TLS first, the
    // HELO name, the login, the sender), or three different readers with the same refusal; as ServerUnreachable.
    ServerRefused,
    // The server kept deferring (or, reached before, stayed unreachable) until MailTransport::deferralBudget was spent;
    // as ServerUnreachable. A refused login stops the run at once as ServerRefused, and no summary is tried.
    ServerDeferred,
};

struct RunResult {
    RunOutcome outcome = RunOutcome::Completed;
    QString error; // StoppedBeforeSending, HistoryFailed, LedgerFailed, and the server's stops (quoting the server)
    int sent = 0;  // mailed, and (skipNoted) found in the day ledger
    int failed = 0;
    int saved = 0;
    int skippedToday = 0;      // of sent: found in the day ledger, not mailed again
    int unconfirmed = 0;       // sent to the final ".", never answered: neither sent nor failed
    int deferred = 0;          // of failed: put off by the server for the reader's own addresses, even at the run's end
    int left = 0;              // Cancelled, LedgerFailed: readers not reached
    bool loginRefused = false; // ServerRefused: the login was refused (settings, not time, mend it)
    bool summarySent = false;
    QString summaryReason;  // why the summary did not go out
    WaitingRecords waiting; // with history saving on: records moved in from waiting files, and left waiting

    bool ok() const { return outcome == RunOutcome::Completed; }
    // The server stopped the run (unreachable, refusing or deferring every mail): the rest were not tried.
    bool serverStopped() const
    {
        return outcome == RunOutcome::ServerUnreachable || outcome == RunOutcome::ServerRefused ||
               outcome == RunOutcome::ServerDeferred;
    }
    // Whether the run may be tried again later without a day ledger to skip whom it mailed: only when it mailed
    // nobody.
    bool mayRepeat() const
    {
        return outcome == RunOutcome::StoppedBeforeSending ||
               ((outcome == RunOutcome::Cancelled || serverStopped()) && sent == skippedToday && unconfirmed == 0);
    }
};

// The run over every data row of the grid as it stands, with the mail settings and texts of `settings` (MailContent.xml
// is read now). gbResultCaption and lblTotalRecords are the texts the
// summary quotes. With isSaveHistory set, the history database is opened before the first mail and each record
// is written as soon as its mail went out (HistoryWriter). A mail the server never confirmed is "未确认": not
// recorded, not counted as failed, listed in the summary. With previewDir, every mail goes into a file there
// instead (MailTransport::previewDir).
RunResult Send(const Settings &settings, ReminderGrid &grid, bool isSaveHistory, const QString &gbResultCaption,
               const QString &lblTotalRecords, const SendHooks &hooks = {}, const QString &previewDir = {});

// The test addresses (btnTestClick's work): every address in column 2 that passes both address checks becomes
// AdminEmail as loaded, unchecked. Returns how many cells were replaced. Throws as Settings::mailServer(), before
// anything changes.
int ApplyTestAddresses(const Settings &settings, ReminderGrid &grid);
