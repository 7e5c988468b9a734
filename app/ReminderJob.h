#pragma once

#include "app/DueLoanQuery.h"
#include "app/ReminderGrid.h"
#include "app/ReminderRun.h"

#include <QString>

#include <atomic>
#include <optional>

// The reminder job as one call, for every face of the program: the headless `run` and `query`, and the window's
// search, manual run and automatic run. It never throws, never touches a widget or a model and never processes
// events: it reports through JobProgress on the thread that calls it, which may be a worker thread.

enum class JobKind {
    Search,       // the query, then the merge
    ManualRun,    // the run over the grid as it stands
    AutomaticRun, // the query, the merge, then the run (the scheduler's and the headless `run`)
};

struct JobRequest {
    QString configDir;
    // The settings of configDir as the caller has read and checked them; null: read once when the job starts.
    const Settings *settings = nullptr;
    JobKind kind = JobKind::Search;
    QString presentTime;  // the clock's text quoted in the run's caption; empty: now
    QString totalRecords; // ManualRun: the reader count the window shows, quoted by the summary
    // AutomaticRun: point every valid address at the administrator before sending; ManualRun: the grid's addresses
    // were pointed there (the test command). Either way the day ledger is neither read nor written.
    bool testAddresses = false;
    // AutomaticRun: mail the readers the day ledger holds as well (a deliberate resend); what is sent is noted.
    bool again = false;
    bool isSaveHistory = true;
    const std::atomic_bool *stop = nullptr;  // checked between rows: the mail under way finishes and is recorded
    const std::atomic_bool *abort = nullptr; // also aborts the mail under way (set it with stop)
    // AutomaticRun: write every mail as NNNN.eml into this existing directory instead of sending it; nothing is
    // recorded (set isSaveHistory false) and no failure notice goes out.
    QString previewDir;
    // AutomaticRun: when the run stops with an error after the mail settings could be read, and the mail server
    // is not what failed, mail AdminEmail a short notice with the error and failureFix (what to do about it).
    // For unattended runs that nobody watches; the window shows its errors and repeats failed runs itself.
    bool notifyAdministrator = false;
    QString failureFix;
};

// Called on the job's thread. Every default does nothing.
class JobProgress
{
public:
    virtual ~JobProgress() = default;
    // The run's caption (gbResult), before anything else a run does.
    virtual void captionChanged(const QString &caption) { Q_UNUSED(caption); }
    // The query's row count is known (lblTotalBooks), then rows are read.
    virtual void loansCounted(int total) { Q_UNUSED(total); }
    virtual void loansRead(int read) { Q_UNUSED(read); }
    // Something the operator should know that did not stop the job (loans whose dates do not read).
    virtual void warning(const QString &text) { Q_UNUSED(text); }
    // The query and the merge are done: the grid as it stands now, one row per reader (lblTotalRecords). A
    // window copies it here (QList copies share until written).
    virtual void merged(const ReminderGrid &grid, int readers)
    {
        Q_UNUSED(grid);
        Q_UNUSED(readers);
    }
    // Search only. A face that needs each reader once and not the grid (the headless query) answers true: every
    // reader then comes through readerMerged() as soon as the merge completes it, before loansCounted(), no loan
    // line is kept, and merged() gets the grid without data rows.
    virtual bool takesReaders() const { return false; }
    virtual void readerMerged(const ReaderLoans &reader) { Q_UNUSED(reader); }
    // Settings and texts loaded, status columns captioned, counters at 0.
    virtual void runStarted(int rows) { Q_UNUSED(rows); }
    virtual void rowStarted(int row) { Q_UNUSED(row); }
    virtual void rowFinished(const RowReport &report) { Q_UNUSED(report); }
    // A row reported with saveSettled false: how its record ended (SendHooks::onSaveSettled).
    virtual void saveSettled(int row, SaveStatus save)
    {
        Q_UNUSED(row);
        Q_UNUSED(save);
    }
};

struct JobResult {
    int loans = -1;   // the query's count; -1 when no query ran or it failed
    int readers = -1; // after the merge; -1 when no merge ran
    bool ran = false; // the run was started (its result is in run)
    RunResult run;
    QString error;   // what stopped the job (refused lock, failed query, settings); empty when nothing did
    QString warning; // what the operator should know although it stopped nothing
    // Loans whose text held bytes the library's character set does not define (also in warning).
    QString textWarning;
    QString quietWarning; // the warnings without readers' personal data (counts and what to do), for the journal
    bool cancelled = false;
    bool noticeSent = false; // notifyAdministrator: the failure notice went out
    QString noticeError;     // ... or why it did not (empty when none was due)
    bool noted = false;      // the run noted its mails in the day ledger, which an automatic run reads

    bool ok() const { return error.isEmpty() && !cancelled && (!ran || run.ok()); }
    // Whether an automatic run may do the job again without mailing a reader twice: nothing was mailed, or every
    // mail is in the day ledger, so the repeat mails only who is left.
    bool mayRepeat() const { return !ran || (noted && run.outcome != RunOutcome::LedgerFailed) || run.mayRepeat(); }
};

// Runs the job on `grid` (a search or an automatic run refills it; a manual run works on it as given).
// Runs take the configuration directory's run lock first and refuse to start while another run holds it. Then
// they open today's day ledger (DayLedger) and note every mail in it; an automatic run skips the readers it holds
// (unless `again`), a manual run mails the grid as the clerk chose it. A ledger that cannot be opened stops the
// run before anything is sent.
JobResult RunReminderJob(const JobRequest &request, ReminderGrid &grid, JobProgress &progress);

// "★yyyy-MM-dd 图书馆自动邮件催还未完成★": the failure notice's subject.
QString FailureNoticeSubject(const QDate &day);

// "上次手动发送结果(时间: T)" or "上次自动发送结果(时间: T)".
QString RunCaption(JobKind kind, const QString &presentTime);

// The lock that keeps two runs on one configuration directory apart, whoever runs them (root by hand, the
// service's user from its timer, the window): an advisory lock (flock) on the directory itself, opened read-only,
// so a user who may only read the settings takes it too. The directory, not config.ini: saving a setting replaces
// config.ini by a rename, which would leave a lock on the file behind on the old copy. The kernel drops the lock
// when its process ends, however it ends, so a crashed run never blocks the next.
class RunLock
{
public:
    explicit RunLock(const QString &configDir);
    ~RunLock();
    RunLock(const RunLock &) = delete;
    RunLock &operator=(const RunLock &) = delete;

    enum class State { Held, Busy, Failed };
    // Never waits. Failed: the directory could not be opened (*error says why).
    State tryLock(QString *error = nullptr);
    void unlock();

private:
    QString m_dir;
    int m_fd = -1;
};

// The file the run lock is taken on.
QString RunLockPath(const QString &configDir);
