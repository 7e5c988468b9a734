#include "dialogs/BackgroundTask.h"

#include <QThread>

BackgroundTask::BackgroundTask(QObject *parent) : QObject(parent) {}

BackgroundTask::~BackgroundTask()
{
    // Every worker is a child: each must end before QObject deletes it. Their own time limits bound this wait.
    wait();
}

bool BackgroundTask::startThread(std::function<void(const CancellationToken &)> work, std::function<void()> done,
                                 CancellationToken token)
{
    if (m_current)
        return false;
    m_token = token;
    m_done = std::move(done);
    QThread *thread = QThread::create([work = std::move(work), token = std::move(token)] { work(token); });
    thread->setParent(this); // deleted when done, or with the runner after it ended
    m_current = thread;
    // Emitted on the worker thread: queued to this object's thread.
    connect(thread, &QThread::finished, this, [this, thread] { threadFinished(thread); });
    thread->start();
    return true;
}

void BackgroundTask::threadFinished(QThread *thread)
{
    thread->wait(); // `finished` comes just before the thread's very end
    thread->deleteLater();
    if (thread != m_current)
        return; // dropped
    m_current = nullptr;
    const std::function<void()> done = std::move(m_done);
    m_done = nullptr;
    done();
    emit finished();
}

void BackgroundTask::cancel()
{
    if (m_current)
        m_token.cancel();
}

void BackgroundTask::drop()
{
    if (!m_current)
        return;
    m_token.cancel();
    m_current = nullptr;
    m_done = nullptr; // what it would have shown goes with it
}

bool BackgroundTask::wait(QDeadlineTimer deadline)
{
    for (QThread *thread : findChildren<QThread *>(Qt::FindDirectChildrenOnly)) {
        if (!thread->wait(deadline))
            return false;
    }
    return true;
}
