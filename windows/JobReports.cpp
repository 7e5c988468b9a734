#include "windows/JobReports.h"

#include <QMutexLocker>

JobReports::JobReports(QObject *parent) : QObject(parent) {}

JobReports::Batch JobReports::take()
{
    QMutexLocker lock(&m_mutex);
    Batch batch = std::move(m_batch);
    m_batch = Batch{};
    m_empty = true;
    return batch;
}

void JobReports::requestStop()
{
    // Between rowStarted and rowFinished a mail is on its way: let it finish and be recorded, stop before the
    // next row. Before the run (query, merge) nothing is lost by stopping at once.
    QMutexLocker lock(&m_mutex);
    if (m_runStarted)
        m_stopAfterRow = true;
    else
        m_stop.cancel();
}

void JobReports::requestAbort()
{
    QMutexLocker lock(&m_mutex);
    m_stop.cancel();
    m_abort.cancel();
}

void JobReports::touched()
{
    if (m_empty) {
        m_empty = false;
        emit pending();
    }
}

void JobReports::captionChanged(const QString &caption)
{
    QMutexLocker lock(&m_mutex);
    m_batch.caption = caption;
    touched();
}

void JobReports::loansCounted(int total)
{
    QMutexLocker lock(&m_mutex);
    m_batch.loansTotal = total;
    touched();
}

void JobReports::loansRead(int read)
{
    QMutexLocker lock(&m_mutex);
    m_batch.loansRead = read;
    touched();
}

void JobReports::merged(const ReminderGrid &grid, int readers)
{
    QMutexLocker lock(&m_mutex);
    m_batch.merged = grid; // shares the rows until the job writes them
    m_batch.readers = readers;
    touched();
}

void JobReports::runStarted(int rows)
{
    QMutexLocker lock(&m_mutex);
    m_runStarted = true;
    if (m_stopAfterRow)
        m_stop.cancel();
    m_batch.runRows = rows;
    touched();
}

void JobReports::rowStarted(int row)
{
    QMutexLocker lock(&m_mutex);
    m_batch.currentRow = row;
    touched();
}

void JobReports::saveSettled(int row, SaveStatus save)
{
    QMutexLocker lock(&m_mutex);
    m_batch.settled.append({row, save});
    touched();
}

void JobReports::rowFinished(const RowReport &report)
{
    QMutexLocker lock(&m_mutex);
    m_batch.rows.append(report);
    // The mail asked for is sent and recorded: nothing after it (the QUIT) is worth a wait.
    if (m_stopAfterRow) {
        m_stop.cancel();
        m_abort.cancel();
    }
    touched();
}
