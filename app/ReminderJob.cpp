/*
 * Runs one job: a search alone, or a manual or automatic mailing run. Settings are loaded once
 * unless the request carries them. A search runs the query and merge and returns. A run first
 * takes an exclusive flock on the configuration directory, opens the day ledger unless mails go to
 * test addresses or a preview, lets automatic runs search themselves while manual runs send the
 * grid they are handed, then calls Send with hooks that forward every step to JobProgress. An
 * automatic run that stops before sending mails the administrator a failure notice.
 */
#include "app/ReminderJob.h"

#include "app/DayLedger.h"
#include "app/DueLoanQuery.h"
#include "app/ReminderList.h"
#include "support/Errors.h"

#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <optional>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

bool stopRequested(const JobRequest &request)
{
    // Either flag ends the job, and either pointer may be null.
    return (request.stop && request.stop->load()) || (request.abort && request.abort->load());
}

// The query, then the merge; false when either ended the job (result says why).
bool searchAndCombine(const JobRequest &request, const Settings &settings, ReminderGrid &grid, JobProgress &progress,
                      JobResult &result)
{
    SearchBooksHooks hooks;
    hooks.onRowRead = [&](int read) { progress.loansRead(read); };
    hooks.onTotal = [&](int total) { progress.loansCounted(total); };
    hooks.onUnreadableDates = [&](int count, const QString &firstCardNo) {
        // The full warning names the first card number; the quiet form leaves it out and says
        // where to find it.
        result.warning = QStringLiteral("%1 条借阅的借书日期或应还日期无法识别，已按原样列出（第一条的图书证号: %2）")
                             .arg(count)
                             .arg(firstCardNo);
        result.quietWarning = QStringLiteral("%1 条借阅的借书日期或应还日期无法识别，已按原样列出（图书证号见汇总邮件，"
                                             "或不带 --quiet 运行 query）")
                                  .arg(count);
        progress.warning(result.warning);
    };
    hooks.onUndecodableText = [&](int count, const QString &firstCardNo) {
        result.textWarning =
            QStringLiteral(
                "%1 条借阅的文字含有图书馆数据库字符集中没有定义的字节，已显示为“\uFFFD”（第一条的图书证号: %2）")
                .arg(count)
                .arg(firstCardNo);
        // Joined to any date warning with a full-width semicolon so both reach the result, while
        // progress is told only the new text warning.
        result.warning += (result.warning.isEmpty() ? QString() : QStringLiteral("；")) + result.textWarning;
        result.quietWarning +=
            (result.quietWarning.isEmpty() ? QString() : QStringLiteral("；")) +
            QStringLiteral(
                "%1 条借阅的文字含有图书馆数据库字符集中没有定义的字节，已显示为“\uFFFD”（图书证号见汇总邮件，"
                "或不带 --quiet 运行 query）")
                .arg(count);
        progress.warning(result.textWarning);
    };
    // Only stop reaches the query, so abort is checked once the merge is done.
    hooks.stop = request.stop;
    // The rows arrive in card order, so the merge runs as they are read.
    SearchResult found;
    try {
        // Only a search whose progress takes readers gets the per-reader path that keeps no loan
        // lines; runs always get the grid of loan lines.
        if (request.kind == JobKind::Search && progress.takesReaders())
            found = SearchReaders(
                settings, grid, [&](const ReaderLoans &reader) { progress.readerMerged(reader); }, hooks);
        else
            found = SearchAndCombineBooks(settings, grid, hooks);
    } catch (const DuelarkError &e) {
        result.error = e.text();
        return false;
    }
    if (found.cancelled) {
        result.cancelled = true;
        return false;
    }
    result.loans = found.loans;
    result.readers = found.readers;
    progress.merged(grid, result.readers);
    // A second check, because abort is not watched during the query and a stop may come after the
    // last row.
    if (stopRequested(request)) {
        result.cancelled = true;
        return false;
    }
    return true;
}

// What an unattended run that stopped tells the administrator: that nobody was mailed, why, and what to do.
void notifyFailure(const JobRequest &request, const Settings &configuration, const QString &caption, JobResult &result)
{
    MailSettings settings;
    try {
        // Reading the mail settings can throw; the failure is then recorded as noticeError and
        // nothing is sent.
        settings = configuration.mailServer();
    } catch (const DuelarkError &e) {
        result.noticeError = QStringLiteral("邮件设置无法读取，未通知管理员：%1").arg(e.text());
        return;
    }
    // Without a fix text from the caller, the administrator is pointed to the configuration
    // directory.
    const QString fix = request.failureFix.isEmpty()
                            ? QStringLiteral("检查配置目录 %1 中的设置，改正后重新发送。").arg(request.configDir)
                            : request.failureFix;
    const QStringList body = {
        EscapeHtmlText(caption) + QStringLiteral("<br/>"),
        QStringLiteral("本次自动催还没有完成，没有读者收到催还邮件。<br/>"),
        QStringLiteral("原因:") + StyledSpan(HighlightStyle, EscapeHtmlText(result.error)) + QStringLiteral("<br/>"),
        QStringLiteral("处理:") + EscapeHtmlText(fix) + QStringLiteral("<br/>"),
    };
    MailTransport transport = settings.transport;
    // The notice can be interrupted by the same abort flag as the job.
    transport.stop = request.abort;
    MailSession session(MailAccount{settings.AuthType, settings.Host, settings.SenderMail, settings.Username,
                                    settings.Password, transport});
    const MailResult notice = session.send(settings.AdminEmail, FailureNoticeSubject(QDate::currentDate()), body);
    session.close(); // a failed QUIT does not undo an accepted mail
    result.noticeSent = notice.sent;
    // The server's reason is kept so the caller can report why the administrator was not told.
    if (!result.noticeSent)
        result.noticeError = QStringLiteral("未能通知管理员：%1").arg(notice.reason);
}

} // namespace

QString FailureNoticeSubject(const QDate &day)
{
    return QStringLiteral("★") + day.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(" 图书馆自动邮件催还未完成★");
}

QString RunCaption(JobKind kind, const QString &presentTime)
{
    // An empty presentTime takes the current local time, e.g. "上次自动发送结果(时间: 2000-01-02 03:04:05)".
    const QString time = presentTime.isEmpty()
                             ? QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                             : presentTime;
    return (kind == JobKind::ManualRun ? QStringLiteral("上次手动发送结果(时间: ")
                                       : QStringLiteral("上次自动发送结果(时间: ")) +
           time + u')';
}

QString RunLockPath(const QString &configDir)
{
    // The absolute path is what is opened for the lock and what the lock-failure message shows.
    return QFileInfo(configDir).absoluteFilePath();
}

RunLock::RunLock(const QString &configDir) : m_dir(RunLockPath(configDir)) {}

RunLock::~RunLock()
{
    unlock();
}

RunLock::State RunLock::tryLock(QString *error)
{
    // A second call while the lock is held returns Held without opening the directory again.
    if (m_fd >= 0)
        return State::Held;
    const QByteArray path = QFile::encodeName(m_dir);
    // O_CLOEXEC keeps the locked descriptor out of any child process, which could otherwise keep
    // the lock alive after this one ends.
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = QString::fromLocal8Bit(strerror(errno));
        return State::Failed;
    }
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // errno is saved because close may overwrite it.
        const int saved = errno;
        ::close(fd);
        // Another process holds the lock: Busy, with no error text.
        if (saved == EWOULDBLOCK)
            return State::Busy;
        if (error)
            *error = QString::fromLocal8Bit(strerror(saved));
        return State::Failed;
    }
    // The lock lasts as long as this descriptor stays open; unlock or the destructor releases it.
    m_fd = fd;
    return State::Held;
}

void RunLock::unlock()
{
    // Safe to call more than once; the destructor calls it again after an explicit unlock.
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

JobResult RunReminderJob(const JobRequest &request, ReminderGrid &grid, JobProgress &progress)
{
    JobResult result;
    // config.ini and the scramble key are read once for the whole job.
    std::optional<Settings> loaded;
    // Loaded only when the caller supplied no settings, so a reference to the owned copy stays
    // valid for the whole job.
    if (!request.settings)
        loaded.emplace(request.configDir);
    const Settings &settings = request.settings ? *request.settings : *loaded;
    // A search mails nobody, so it takes neither the lock nor the ledger.
    if (request.kind == JobKind::Search) {
        searchAndCombine(request, settings, grid, progress, result);
        return result;
    }

    // A timer run and a hand-started one on the same settings would mail every reader twice.
    RunLock lock(request.configDir);
    QString lockError;
    // Every outcome other than Held ends the run before anything is read or sent.
    switch (lock.tryLock(&lockError)) {
    case RunLock::State::Held:
        break;
    case RunLock::State::Busy:
        result.error = QStringLiteral("同一配置目录的发送任务正在运行，本次不发送: %1").arg(request.configDir);
        return result;
    case RunLock::State::Failed:
        result.error = QStringLiteral("无法锁定配置目录 %1: %2").arg(RunLockPath(request.configDir), lockError);
        return result;
    }

    const QString caption = RunCaption(request.kind, request.presentTime);
    progress.captionChanged(caption);

    // The notice is for a run that stopped on its own: not a cancelled one, not a preview, and not when the mail
    // server is what failed (the notice could not get through either).
    const bool notify =
        request.kind == JobKind::AutomaticRun && request.notifyAdministrator && request.previewDir.isEmpty();
    // Mails to test addresses and a preview are not the readers' reminders: they neither skip nor count as one.
    std::optional<DayLedger> ledger;
    // A ledger that cannot be opened ends the run before any mail goes out.
    if (!request.testAddresses && request.previewDir.isEmpty()) {
        try {
            ledger.emplace(request.configDir);
        } catch (const DuelarkError &e) {
            result.error = e.text();
            return result;
        }
    }

    // A manual run keeps the caller's total; an automatic one replaces it with the number of
    // merged readers.
    QString totalRecords = request.totalRecords;
    if (request.kind == JobKind::AutomaticRun) {
        if (!searchAndCombine(request, settings, grid, progress, result)) {
            // Only a failure with an error text is notified; a cancelled search returns quietly.
            if (notify && !result.error.isEmpty())
                notifyFailure(request, settings, caption, result);
            return result;
        }
        totalRecords = QString::number(result.readers);
        if (request.testAddresses) {
            try {
                ApplyTestAddresses(settings, grid);
            } catch (const DuelarkError &e) {
                result.error = e.text(); // the mail settings: no notice can go out
                return result;
            }
        }
    }

    SendHooks hooks;
    hooks.onStarted = [&] { progress.runStarted(grid.dataRowCount()); };
    hooks.onRowStarted = [&](int row) { progress.rowStarted(row); };
    hooks.onRowFinished = [&](const RowReport &report) { progress.rowFinished(report); };
    hooks.onSaveSettled = [&](int row, SaveStatus save) { progress.saveSettled(row, save); };
    hooks.stop = request.stop;
    hooks.abort = request.abort;
    hooks.ledger = ledger ? &*ledger : nullptr;
    // Only an automatic run, and only without again, skips readers the ledger already shows as
    // mailed today.
    hooks.skipNoted = request.kind == JobKind::AutomaticRun && !request.again;
    // The date or text warning is carried into the administrator's summary.
    if (!result.warning.isEmpty())
        hooks.summaryNotes.append(result.warning);
    result.ran = true;
    result.noted = ledger.has_value();
    // History is saved only when it is switched on and the run is not a preview.
    result.run = Send(settings, grid, request.isSaveHistory && request.previewDir.isEmpty(), caption, totalRecords,
                      hooks, request.previewDir);
    if (const QString waiting = result.run.waiting.text(); !waiting.isEmpty()) {
        result.warning += (result.warning.isEmpty() ? QString() : QStringLiteral("；")) + waiting;
        result.quietWarning += (result.quietWarning.isEmpty() ? QString() : QStringLiteral("；")) + waiting;
        progress.warning(waiting);
    }
    // These outcomes make the run's own error the job's error.
    if (result.run.outcome == RunOutcome::StoppedBeforeSending || result.run.serverStopped() ||
        result.run.outcome == RunOutcome::LedgerFailed)
        result.error = result.run.error;
    // The notice goes out only when nothing was sent; a run the server stopped or the ledger
    // failed is reported but not notified.
    if (notify && result.run.outcome == RunOutcome::StoppedBeforeSending)
        notifyFailure(request, settings, caption, result);
    else if (result.run.outcome == RunOutcome::Cancelled)
        result.cancelled = true;
    return result;
}
