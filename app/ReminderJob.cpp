#include "app/ReminderJob.h"

#include "app/DueLoanQuery.h"
#include "support/Errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{

bool stopRequested(const JobRequest &request)
{
    return (request.stop && request.stop->load()) || (request.abort && request.abort->load());
}

// The query, then the merge; false when either ended the job (result says why).
bool searchAndCombine(const JobRequest &request, ReminderGrid &grid, JobProgress &progress, JobResult &result)
{
    SearchBooksHooks hooks;
    hooks.onRowRead = [&](int read) { progress.loansRead(read); };
    hooks.onTotal = [&](int total) { progress.loansCounted(total); };
    hooks.onUnreadableDates = [&](int count, const QString &firstCardNo) {
        result.warning = QStringLiteral("%1 条借阅的借书日期或应还日期无法识别，已按原样列出（第一条的图书证号: %2）")
                             .arg(count)
                             .arg(firstCardNo);
        progress.warning(result.warning);
    };
    hooks.stop = request.stop;
    // The rows arrive in card order, so the merge runs as they are read.
    int readers = 0;
    try {
        if (request.kind == JobKind::Search && progress.takesReaders())
            result.loans = SearchReaders(
                request.configDir, grid, readers, [&](const ReaderLoans &reader) { progress.readerMerged(reader); },
                hooks);
        else
            result.loans = SearchAndCombineBooks(request.configDir, grid, readers, hooks);
    } catch (const CancelledError &) {
        result.cancelled = true;
        return false;
    } catch (const DuelarkError &e) {
        result.error = e.text();
        return false;
    }
    result.readers = readers;
    progress.merged(grid, result.readers);
    if (stopRequested(request)) {
        result.cancelled = true;
        return false;
    }
    return true;
}

} // namespace

QString RunCaption(JobKind kind, const QString &presentTime)
{
    const QString time = presentTime.isEmpty()
                             ? QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                             : presentTime;
    return (kind == JobKind::ManualRun ? QStringLiteral("上次手动发送结果(时间: ")
                                       : QStringLiteral("上次自动发送结果(时间: ")) +
           time + u')';
}

QString RunLockPath(const QString &configDir)
{
    return QFileInfo(configDir).absoluteFilePath();
}

RunLock::RunLock(const QString &configDir) : m_dir(RunLockPath(configDir)) {}

RunLock::~RunLock()
{
    unlock();
}

RunLock::State RunLock::tryLock(QString *error)
{
    if (m_fd >= 0)
        return State::Held;
    const QByteArray path = QFile::encodeName(m_dir);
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
        const int saved = errno;
        ::close(fd);
        if (saved == EWOULDBLOCK)
            return State::Busy;
        if (error)
            *error = QString::fromLocal8Bit(strerror(saved));
        return State::Failed;
    }
    m_fd = fd;
    return State::Held;
}

void RunLock::unlock()
{
    if (m_fd < 0)
        return;
    ::flock(m_fd, LOCK_UN);
    ::close(m_fd);
    m_fd = -1;
}

JobResult RunReminderJob(const JobRequest &request, ReminderGrid &grid, JobProgress &progress)
{
    JobResult result;
    if (request.kind == JobKind::Search) {
        searchAndCombine(request, grid, progress, result);
        return result;
    }

    // A timer run and a hand-started one on the same settings would mail every reader twice.
    RunLock lock(request.configDir);
    QString lockError;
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

    QString totalRecords = request.totalRecords;
    if (request.kind == JobKind::AutomaticRun) {
        if (!searchAndCombine(request, grid, progress, result))
            return result;
        totalRecords = QString::number(result.readers);
        if (request.testAddresses) {
            try {
                ApplyTestAddresses(request.configDir, grid);
            } catch (const DuelarkError &e) {
                result.error = e.text();
                return result;
            }
        }
    }

    SendHooks hooks;
    hooks.onStarted = [&] { progress.runStarted(grid.dataRowCount()); };
    hooks.onRowStarted = [&](int row) { progress.rowStarted(row); };
    hooks.onRowFinished = [&](const RowReport &report) { progress.rowFinished(report); };
    hooks.stop = request.stop;
    hooks.abort = request.abort;
    result.ran = true;
    result.run = Send(request.configDir, grid, request.isSaveHistory, caption, totalRecords, hooks);
    if (const QString waiting = result.run.waiting.text(); !waiting.isEmpty()) {
        result.warning += (result.warning.isEmpty() ? QString() : QStringLiteral("；")) + waiting;
        progress.warning(waiting);
    }
    if (result.run.outcome == RunOutcome::StoppedBeforeSending || result.run.serverStopped())
        result.error = result.run.error;
    else if (result.run.outcome == RunOutcome::Cancelled)
        result.cancelled = true;
    return result;
}
