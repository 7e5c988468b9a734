#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>

// The daily send schedule behind the main window's clock: the texts of lblPresentTime, lblNextSendTime,
// lblRemainingTime and lblTimeout, and the intervals of tmTimeout and tmReadyToDo. The window's timers call the
// tick handlers; tests call them directly with an injected clock, so nothing here waits in real time.
class SendScheduler : public QObject
{
    Q_OBJECT

public:
    using Clock = std::function<QDateTime()>;
    static constexpr int ReadyInterval = 300000;
    static constexpr int TimeoutInterval = 1000;
    static const QString DateTimePattern; // "yyyy-MM-dd hh:mm:ss"

    explicit SendScheduler(Clock clock = {}, QObject *parent = nullptr);

    QDateTime now() const { return m_clock(); }

    // Today's date and the chosen time of day, even when that time has passed (the next tick moves it on).
    void NextSendTime(const QString &hour, const QString &minute, const QString &second);

    // tmPresentTime: clock, next send time moved on by at most one calendar day, remaining time, arming.
    void tmPresentTimeTimer();
    // tmTimeout: the five-minute countdown display.
    void tmTimeoutTimer();
    // tmReadyToDo: asks for the automatic run unless a job is in progress (the timer stays pending then).
    void tmReadyToDoTimer();

    // The window runs a job (any kind): the ready timer's ticks start nothing meanwhile.
    void setBusy(bool busy) { m_busy = busy; }
    bool isBusy() const { return m_busy; }
    // The automatic run ended. A completed run stops the ready timer; a failed one is tried again at its next
    // tick, every five minutes until one completes, when repeating cannot mail a reader twice (mayRepeat: it mailed
    // nobody, or the day ledger holds whom it mailed and the repeat skips them).
    void autoRunFinished(bool completed, bool mayRepeat);

    QString presentTime() const { return m_presentTime; }
    QString nextSendTime() const { return m_nextSendTime; }
    QString remainingTime() const { return m_remainingTime; }
    QString timeout() const { return m_timeout; }
    bool timeoutVisible() const { return m_timeoutVisible; }
    int readyInterval() const { return m_readyInterval; }
    int timeoutInterval() const { return m_timeoutInterval; }

signals:
    // A text or the countdown's visibility changed.
    void changed();
    // 0 stops the timer; the same interval again never restarts a running timer.
    void readyIntervalChanged(int msec);
    void timeoutIntervalChanged(int msec);
    void autoRunDue();

private:
    void arm();
    void setReadyInterval(int msec);
    void setTimeoutInterval(int msec);

    Clock m_clock;
    QString m_presentTime;
    QString m_nextSendTime;
    QString m_remainingTime;
    QString m_timeout = QStringLiteral("00:05:00");
    bool m_timeoutVisible = false;
    int m_readyInterval = 0;
    int m_timeoutInterval = 0;
    bool m_busy = false;
    QDateTime m_previousTick;
    QDateTime m_armedFor; // the send time the last arming was for: one arming per send time
};
