#pragma once

#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

class QThread;

// Asks work on another thread to stop. Copies share one flag, so the worker's copy stays valid after the window
// that made it is gone. Code below the windows takes the plain flag.
class CancellationToken
{
public:
    CancellationToken() : m_flag(std::make_shared<std::atomic_bool>(false)) {}

    void cancel() const { m_flag->store(true); }
    bool isCancelled() const { return m_flag->load(); }
    // Valid while a copy of this token lives.
    const std::atomic_bool *flag() const { return m_flag.get(); }

private:
    std::shared_ptr<std::atomic_bool> m_flag;
};

// Runs one piece of work at a time off the window's thread and hands its result back on the owner's thread by a
// queued signal (the worker thread's end). Work that was dropped keeps running to its own end, unseen; the
// destructor waits for every worker still running, so no result ever arrives at a destroyed window.
class BackgroundTask : public QObject
{
    Q_OBJECT

public:
    explicit BackgroundTask(QObject *parent = nullptr);
    ~BackgroundTask() override;

    // Starts `work(token)` on a new thread unless work is under way (then false). `done(result)` runs on this
    // object's thread when the work returns, unless it was dropped first. `token` is the work's stop request; a
    // fresh one unless the caller keeps its own.
    template <typename Work, typename Done> bool start(Work work, Done done, CancellationToken token = {})
    {
        using Result = std::invoke_result_t<Work &, const CancellationToken &>;
        auto result = std::make_shared<std::optional<Result>>();
        return startThread(
            [work = std::move(work), result](const CancellationToken &t) mutable { result->emplace(work(t)); },
            [done = std::move(done), result]() mutable { done(std::move(**result)); }, std::move(token));
    }

    bool isRunning() const { return m_current != nullptr; }
    // Asks the work under way to stop; its result still arrives.
    void cancel();
    // Cancels the work under way and forgets it: its result never arrives, and new work may start at once.
    void drop();
    // Blocks until every worker thread has ended, dropped ones included; false when the deadline passed first.
    bool wait(QDeadlineTimer deadline = QDeadlineTimer(QDeadlineTimer::Forever));

signals:
    // The current work's result was handed over (after `done` ran).
    void finished();

private:
    bool startThread(std::function<void(const CancellationToken &)> work, std::function<void()> done,
                     CancellationToken token);
    void threadFinished(QThread *thread);

    QThread *m_current = nullptr;
    CancellationToken m_token;
    std::function<void()> m_done;
};
