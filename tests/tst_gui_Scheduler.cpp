/*
 * Drives SendScheduler with an injected clock: the constructor takes a function that returns
 * m_now, and each test moves m_now and then calls the tick handlers that the window's timers would
 * call. A present-time tick formats the current and next send times, rolls the send time forward
 * once it is past, and arms the ready timer when the tick falls in the last second before the send
 * time or comes after it. Arming also starts a five-minute countdown that tmTimeoutTimer steps
 * down. tmReadyToDoTimer asks for a run unless the scheduler is busy, and autoRunFinished decides
 * whether the armed timer stays.
 */
#include "windows/SendScheduler.h"

#include <QSignalSpy>
#include <QScopeGuard>
#include <QtTest>

#include <ctime>

// The daily schedule driven by an injected clock: each test sets the time and calls the tick handlers the way
// the window's timers would.
class TestScheduler : public QObject
{
    Q_OBJECT

    QDateTime m_now;
    // A fresh scheduler is made by startAt, or directly in the daylight-saving test, so no state
    // carries over from one test to the next.
    std::unique_ptr<SendScheduler> m_scheduler;

    QDateTime at(const QString &time, int dayOffset = 0) const
    {
        // The time string must carry milliseconds, as in "05:59:59.400"; without them the parse
        // fails and the resulting time is invalid.
        return QDateTime(QDate(2015, 3, 1).addDays(dayOffset), QTime::fromString(time, QStringLiteral("hh:mm:ss.zzz")));
    }
    void tickAt(const QDateTime &now)
    {
        // The clock is set before the tick, because the scheduler reads the time through the
        // injected function while the tick runs.
        m_now = now;
        m_scheduler->tmPresentTimeTimer();
    }
    // Starts at `time` on 2015-03-01 with the start items 06:00:00.
    void startAt(const QString &time)
    {
        m_now = at(time);
        // The lambda reads m_now on each call, so later assignments move the scheduler's clock
        // without recreating it.
        m_scheduler = std::make_unique<SendScheduler>([this] { return m_now; });
        m_scheduler->NextSendTime(QStringLiteral("06"), QStringLiteral("00"), QStringLiteral("00"));
    }
    // Armed means the ready timer runs at ReadyInterval; autoRunFinished and the tests treat any
    // other interval as not armed.
    bool armed() const { return m_scheduler->readyInterval() == SendScheduler::ReadyInterval; }

private slots:
    void startBeforeSendTime_countsDownToday()
    {
        startAt(QStringLiteral("05:00:00.000"));
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-01 06:00:00"));
        tickAt(at(QStringLiteral("05:00:00.200")));
        QCOMPARE(m_scheduler->presentTime(), QStringLiteral("2015-03-01 05:00:00"));
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-01 06:00:00"));
        // From 05:00:00.200 to 06:00:00 is 59 minutes and 59.8 seconds, which is shown cut down to
        // whole seconds.
        QCOMPARE(m_scheduler->remainingTime(), QStringLiteral("00:59:59"));
        QVERIFY(!armed());
        QVERIFY(!m_scheduler->timeoutVisible());
    }

    void startAfterSendTime_movesToTomorrow()
    {
        startAt(QStringLiteral("07:00:00.000"));
        // Until the first tick, the label keeps today's passed time; that tick rolls it to the
        // next day, 23 hours away from 07:00.
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-01 06:00:00"));
        tickAt(at(QStringLiteral("07:00:00.000")));
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-02 06:00:00"));
        QCOMPARE(m_scheduler->remainingTime(), QStringLiteral("23:00:00"));
        QVERIFY(!armed()); // the first tick has no earlier tick to have passed the send time after
    }

    void tickInLastSecond_armsRunAndCountdown()
    {
        startAt(QStringLiteral("05:59:58.000"));
        QSignalSpy ready(m_scheduler.get(), &SendScheduler::readyIntervalChanged);
        // At 05:59:58.400 the send time is 1.6 seconds away, which is outside the last second, so
        // nothing is armed.
        tickAt(at(QStringLiteral("05:59:58.400")));
        QVERIFY(!armed());
        // At 05:59:59.400 only 0.6 seconds remain: the run is armed with a single
        // readyIntervalChanged signal, and the countdown starts at five minutes.
        tickAt(at(QStringLiteral("05:59:59.400")));
        QCOMPARE(m_scheduler->remainingTime(), QStringLiteral("00:00:00"));
        QVERIFY(armed());
        QCOMPARE(ready.count(), 1);
        QCOMPARE(m_scheduler->timeout(), QStringLiteral("00:05:00"));
        QCOMPARE(m_scheduler->timeoutInterval(), SendScheduler::TimeoutInterval);
        QVERIFY(m_scheduler->timeoutVisible());
        // The tick after the send time arms nothing again: one arming per send time.
        m_scheduler->tmTimeoutTimer();
        tickAt(at(QStringLiteral("06:00:00.400")));
        QCOMPARE(m_scheduler->timeout(), QStringLiteral("00:04:59"));
        QCOMPARE(ready.count(), 1);
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-02 06:00:00"));
    }

    // A tick that comes late (the loop was busy, the machine slept, the clock was set forward) still arms the
    // send time it passed, once.
    void lateTick_stillArms_data()
    {
        QTest::addColumn<QDateTime>("before");
        QTest::addColumn<QDateTime>("after");
        QTest::newRow("last second skipped")
            << at(QStringLiteral("05:59:58.900")) << at(QStringLiteral("06:00:01.100"));
        QTest::newRow("busy for minutes") << at(QStringLiteral("05:58:00.000")) << at(QStringLiteral("06:03:00.000"));
        QTest::newRow("clock set forward") << at(QStringLiteral("05:00:00.000")) << at(QStringLiteral("09:00:00.000"));
        QTest::newRow("slept three days")
            << at(QStringLiteral("05:00:00.000")) << at(QStringLiteral("09:00:00.000"), 3);
    }
    void lateTick_stillArms()
    {
        QFETCH(QDateTime, before);
        QFETCH(QDateTime, after);
        startAt(QStringLiteral("05:00:00.000"));
        QSignalSpy ready(m_scheduler.get(), &SendScheduler::readyIntervalChanged);
        tickAt(before);
        QVERIFY(!armed());
        tickAt(after);
        QVERIFY(armed());
        QVERIFY(m_scheduler->timeoutVisible());
        // The label catches up one day per tick and arms nothing more on the way.
        for (int i = 0; i < 4; ++i)
            tickAt(after.addSecs(i + 1));
        QCOMPARE(ready.count(), 1);
        QCOMPARE(QDateTime::fromString(m_scheduler->nextSendTime(), SendScheduler::DateTimePattern),
                 QDateTime(after.date().addDays(after.time() > QTime(6, 0) ? 1 : 0), QTime(6, 0)));
    }

    void countdown_hidesItselfAfterZero()
    {
        startAt(QStringLiteral("05:59:59.500"));
        tickAt(at(QStringLiteral("05:59:59.500")));
        QVERIFY(m_scheduler->timeoutVisible());
        // 300 one-second steps take the countdown from 00:05:00 to 00:00:00 while it is still
        // shown; the next step hides it and stops its timer.
        for (int i = 0; i < 300; ++i)
            m_scheduler->tmTimeoutTimer();
        QCOMPARE(m_scheduler->timeout(), QStringLiteral("00:00:00"));
        QVERIFY(m_scheduler->timeoutVisible());
        m_scheduler->tmTimeoutTimer();
        QVERIFY(!m_scheduler->timeoutVisible());
        QCOMPARE(m_scheduler->timeoutInterval(), 0);
        QVERIFY(armed()); // the countdown is a display; the ready timer runs on
    }

    void readyTick_asksForRunUnlessBusy()
    {
        startAt(QStringLiteral("05:59:59.500"));
        tickAt(at(QStringLiteral("05:59:59.500")));
        QSignalSpy due(m_scheduler.get(), &SendScheduler::autoRunDue);
        m_scheduler->setBusy(true);
        m_scheduler->tmReadyToDoTimer();
        // While busy, a ready tick emits nothing and the run stays armed, so it is asked for again
        // once the busy flag is cleared.
        QCOMPARE(due.count(), 0); // no second run inside one
        QVERIFY(armed());
        m_scheduler->setBusy(false);
        m_scheduler->tmReadyToDoTimer();
        QCOMPARE(due.count(), 1);
    }

    void runEnd_decidesRepetition_data()
    {
        QTest::addColumn<bool>("completed");
        QTest::addColumn<bool>("mayRepeat");
        // Whether the ready timer is still armed after the run ends; only a failure that may
        // repeat keeps it armed.
        QTest::addColumn<bool>("pending");
        QTest::newRow("completed") << true << false << false;
        QTest::newRow("failed before mailing") << false << true << true;
        QTest::newRow("failed after mails went out") << false << false << false;
    }
    void runEnd_decidesRepetition()
    {
        QFETCH(bool, completed);
        QFETCH(bool, mayRepeat);
        QFETCH(bool, pending);
        startAt(QStringLiteral("05:59:59.500"));
        tickAt(at(QStringLiteral("05:59:59.500")));
        QSignalSpy ready(m_scheduler.get(), &SendScheduler::readyIntervalChanged);
        m_scheduler->tmReadyToDoTimer();
        m_scheduler->autoRunFinished(completed, mayRepeat);
        QCOMPARE(armed(), pending);
        // A finished run that is not repeated stops the ready timer, which signals once; a pending
        // timer is left alone and sends no signal.
        QCOMPARE(ready.count(), pending ? 0 : 1); // a pending timer is never restarted
    }

    void completedRun_nextArmingIsTomorrow()
    {
        startAt(QStringLiteral("05:59:59.500"));
        tickAt(at(QStringLiteral("05:59:59.500")));
        m_scheduler->tmReadyToDoTimer();
        m_scheduler->autoRunFinished(true, false);
        tickAt(at(QStringLiteral("06:05:00.000")));
        QVERIFY(!armed());
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-02 06:00:00"));
        // On the next day, 1.3 seconds before the send time is too early, while 0.3 seconds before
        // arms the run, just as on the first day.
        tickAt(at(QStringLiteral("05:59:58.700"), 1));
        QVERIFY(!armed());
        tickAt(at(QStringLiteral("05:59:59.700"), 1));
        QVERIFY(armed());
    }

    void earlierTimeChosen_showsTodayUntilNextTick()
    {
        startAt(QStringLiteral("10:00:00.000"));
        tickAt(at(QStringLiteral("10:00:00.000")));
        m_scheduler->NextSendTime(QStringLiteral("08"), QStringLiteral("30"), QStringLiteral("00"));
        // Choosing a time earlier than now shows today's date until the next tick rolls it
        // forward; that late tick arms nothing.
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-01 08:30:00"));
        tickAt(at(QStringLiteral("10:00:01.000")));
        QCOMPARE(m_scheduler->nextSendTime(), QStringLiteral("2015-03-02 08:30:00"));
        QVERIFY(!armed());
    }

    void timeLessThanOneSecondAhead_armsAtOnce()
    {
        startAt(QStringLiteral("10:00:00.000"));
        tickAt(at(QStringLiteral("10:00:00.000")));
        m_scheduler->NextSendTime(QStringLiteral("10"), QStringLiteral("00"), QStringLiteral("01"));
        // At 10:00:00.300 the new send time is 0.7 seconds away, which is inside the last second,
        // so the run is armed on this tick.
        tickAt(at(QStringLiteral("10:00:00.300")));
        QVERIFY(armed());
    }

    void changeDuringGrace_keepsArmedRun()
    {
        startAt(QStringLiteral("05:59:59.500"));
        tickAt(at(QStringLiteral("05:59:59.500")));
        m_scheduler->tmTimeoutTimer();
        // Changing the send time while the countdown runs neither disarms the armed run nor resets
        // its countdown, which goes on from 00:04:59.
        m_scheduler->NextSendTime(QStringLiteral("20"), QStringLiteral("00"), QStringLiteral("00"));
        tickAt(at(QStringLiteral("06:00:00.500")));
        QVERIFY(armed());
        QVERIFY(m_scheduler->timeoutVisible());
        QCOMPARE(m_scheduler->timeout(), QStringLiteral("00:04:59"));
    }

    // In a zone with daylight saving time the send time stays at its time of day across both changes, and the
    // 25-hour day neither shows "00:.." for its extra hour nor arms then.
    void daylightSaving_sendTimeKeepsTimeOfDay_data()
    {
        QTest::addColumn<QDate>("day"); // the day before the change
        QTest::addColumn<QString>("remaining");
        QTest::newRow("spring forward") << QDate(2026, 3, 28) << "22:00:00";
        QTest::newRow("fall back") << QDate(2026, 10, 24) << "24:00:00";
    }
    void daylightSaving_sendTimeKeepsTimeOfDay()
    {
        QFETCH(QDate, day);
        QFETCH(QString, remaining);
        const QByteArray oldTz = qgetenv("TZ");
        // tzset makes the C library's local time follow the new TZ; the scope guard restores the
        // old value, or unsets it if none was set, whatever the test's outcome.
        qputenv("TZ", "Europe/Berlin");
        tzset();
        const auto restore = qScopeGuard([&] {
            if (oldTz.isNull())
                qunsetenv("TZ");
            else
                qputenv("TZ", oldTz);
            tzset();
        });
        m_now = QDateTime(day, QTime(7, 0));
        m_scheduler = std::make_unique<SendScheduler>([this] { return m_now; });
        m_scheduler->NextSendTime(QStringLiteral("06"), QStringLiteral("00"), QStringLiteral("00"));
        tickAt(m_now);
        QCOMPARE(m_scheduler->nextSendTime(),
                 day.addDays(1).toString(QStringLiteral("yyyy-MM-dd")) + QStringLiteral(" 06:00:00"));
        // Remaining counts real elapsed time: from 07:00 to 06:00 on the next day is 22 hours when
        // the clocks go forward and 24 hours when they go back, not a wrap to 00.
        QCOMPARE(m_scheduler->remainingTime(), remaining);
        QVERIFY(!armed());
        // The run is armed in the last second before 06:00 of the next day, by the wall clock.
        tickAt(QDateTime(day.addDays(1), QTime(5, 59, 59, 300)));
        QCOMPARE(m_scheduler->remainingTime(), QStringLiteral("00:00:00"));
        QVERIFY(armed());
    }
};

QTEST_GUILESS_MAIN(TestScheduler)
#include "tst_gui_Scheduler.moc"
