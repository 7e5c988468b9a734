#include "dialogs/BackgroundTask.h"

#include <QElapsedTimer>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <memory>

// The runner every window uses for work off its thread: results on the owner's thread, dropped work unseen, and
// no window destroyed under a running worker.
class TestBackgroundTask : public QObject
{
    Q_OBJECT

private slots:
    void resultArrivesOnOwnersThread()
    {
        BackgroundTask task;
        QSignalSpy finished(&task, &BackgroundTask::finished);
        QThread *worker = nullptr;
        QThread *deliveredOn = nullptr;
        int result = 0;
        QVERIFY(task.start(
            [&worker](const CancellationToken &) {
                worker = QThread::currentThread();
                return 42;
            },
            [&](int value) {
                deliveredOn = QThread::currentThread();
                result = value;
            }));
        QVERIFY(task.isRunning());
        QVERIFY(finished.wait(5000));
        QCOMPARE(result, 42);
        QCOMPARE(deliveredOn, QThread::currentThread());
        QVERIFY(worker && worker != QThread::currentThread());
        QVERIFY(!task.isRunning());
    }

    // One piece of work at a time; the refused start neither runs nor replaces the one under way.
    void secondStartRefusedWhileRunning()
    {
        BackgroundTask task;
        QSemaphore release;
        QList<int> delivered;
        QVERIFY(task.start(
            [&release](const CancellationToken &) {
                release.acquire();
                return 1;
            },
            [&delivered](int value) { delivered.append(value); }));
        QVERIFY(!task.start([](const CancellationToken &) { return 2; },
                            [&delivered](int value) { delivered.append(value); }));
        release.release();
        QSignalSpy finished(&task, &BackgroundTask::finished);
        QVERIFY(finished.wait(5000));
        QCOMPARE(delivered, QList<int>{1});
    }

    // Cancelling asks the work to stop through its token; its result still arrives.
    void cancelReachesTheWork()
    {
        BackgroundTask task;
        QSemaphore started;
        bool sawCancel = false;
        QVERIFY(task.start(
            [&started](const CancellationToken &token) {
                started.release();
                while (!token.isCancelled())
                    QThread::msleep(1);
                return true;
            },
            [&sawCancel](bool cancelled) { sawCancel = cancelled; }));
        started.acquire();
        QSignalSpy finished(&task, &BackgroundTask::finished);
        task.cancel();
        QVERIFY(finished.wait(5000));
        QVERIFY(sawCancel);
    }

    // Dropped work runs to its end unseen, and the next work starts at once.
    void droppedResultNeverArrives()
    {
        BackgroundTask task;
        QSemaphore release;
        QList<int> delivered;
        CancellationToken first;
        QVERIFY(task.start(
            [&release](const CancellationToken &) {
                release.acquire();
                return 1;
            },
            [&delivered](int value) { delivered.append(value); }, first));
        task.drop();
        QVERIFY(first.isCancelled());
        QVERIFY(!task.isRunning());
        QSignalSpy finished(&task, &BackgroundTask::finished);
        QVERIFY(task.start([](const CancellationToken &) { return 2; },
                           [&delivered](int value) { delivered.append(value); }));
        QVERIFY(finished.wait(5000));
        release.release();
        QVERIFY(task.wait(QDeadlineTimer(5000)));
        QCoreApplication::processEvents(); // the dropped worker's end is delivered, and ignored
        QCOMPARE(delivered, QList<int>{2});
        QCOMPARE(finished.size(), 1);
    }

    // A runner destroyed under running work waits for it (its own limits bound that), then nothing arrives.
    void destroyedWhileRunning()
    {
        auto task = std::make_unique<BackgroundTask>();
        auto delivered = std::make_shared<bool>(false);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(task->start(
            [](const CancellationToken &) {
                QThread::msleep(200);
                return 1;
            },
            [delivered](int) { *delivered = true; }));
        task.reset();
        QVERIFY(clock.elapsed() >= 150);
        QCoreApplication::processEvents();
        QVERIFY(!*delivered);
    }

    // A result that only moves (a model handed to the window) gets there whole.
    void moveOnlyResult()
    {
        BackgroundTask task;
        std::unique_ptr<QString> got;
        task.start([](const CancellationToken &) { return std::make_unique<QString>(QStringLiteral("结果")); },
                   [&got](std::unique_ptr<QString> value) { got = std::move(value); });
        QSignalSpy finished(&task, &BackgroundTask::finished);
        QVERIFY(finished.wait(5000));
        QVERIFY(got);
        QCOMPARE(*got, QStringLiteral("结果"));
    }
};

QTEST_MAIN(TestBackgroundTask)
#include "tst_gui_BackgroundTask.moc"
