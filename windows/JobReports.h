#pragma once

#include "app/ReminderJob.h"
#include "dialogs/BackgroundTask.h"

#include <QList>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <optional>

// The job's reports, collected on the job's thread and taken by the window in batches: however fast rows come,
// the window's thread receives one queued `pending` per batch and applies what piled up since the last one.
class JobReports : public QObject, public JobProgress
{
    Q_OBJECT

public:
    struct Batch {
        std::optional<QString> caption;
        int loansTotal = -1; // -1: not reported in this batch
        int loansRead = -1;
        std::optional<ReminderGrid> merged;
        int readers = -1;
        int runRows = -1; // the run started over this many rows
        int currentRow = 0;
        QList<RowReport> rows;
        QList<std::pair<int, SaveStatus>> settled; // rows whose record has since reached the table, or not
    };

    explicit JobReports(QObject *parent = nullptr);

    // Window's thread.
    Batch take();
    // Stops a search at once; a run after the row being mailed, whose status and history record are written.
    void requestStop();
    const std::atomic_bool *stopFlag() const { return m_stop.flag(); }
    // Aborts the mail under way as well (its time limits have passed, or the window goes away).
    void requestAbort();
    const std::atomic_bool *abortFlag() const { return m_abort.flag(); }

    // JobProgress, on the job's thread.
    void captionChanged(const QString &caption) override;
    void loansCounted(int total) override;
    void loansRead(int read) override;
    void merged(const ReminderGrid &grid, int readers) override;
    void runStarted(int rows) override;
    void rowStarted(int row) override;
    void rowFinished(const RowReport &report) override;
    void saveSettled(int row, SaveStatus save) override;

signals:
    // Queued to the window: the batch went from empty to holding something.
    void pending();

private:
    // Under m_mutex; emits pending once per batch.
    void touched();

    QMutex m_mutex;
    Batch m_batch;
    bool m_empty = true;
    CancellationToken m_stop;
    CancellationToken m_abort;
    std::atomic_bool m_stopAfterRow{false};
    std::atomic_bool m_runStarted{false};
};
