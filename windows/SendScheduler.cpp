#include "windows/SendScheduler.h"

#include <QTime>

const QString SendScheduler::DateTimePattern = QStringLiteral("yyyy-MM-dd hh:mm:ss");

namespace
{

const QString TimePattern = QStringLiteral("hh:mm:ss");

// Hours, minutes and whole seconds of a time difference, as a time of day shows them.
QString DifferenceText(qint64 msecs)
{
    const qint64 seconds = qAbs(msecs) / 1000;
    // The day daylight saving time ends has 25 hours: its first hour reads "24:..", not "00:.." (which would arm).
    const qint64 hours = seconds / 3600 < 25 ? seconds / 3600 : (seconds / 3600) % 24;
    return QStringLiteral("%1:%2:%3")
        .arg(hours, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace

SendScheduler::SendScheduler(Clock clock, QObject *parent)
    : QObject(parent), m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); }))
{
}

void SendScheduler::NextSendTime(const QString &hour, const QString &minute, const QString &second)
{
    m_nextSendTime = m_clock().date().toString(QStringLiteral("yyyy-MM-dd")) + QLatin1Char(' ') + hour +
                     QLatin1Char(':') + minute + QLatin1Char(':') + second;
    emit changed();
}

void SendScheduler::tmPresentTimeTimer()
{
    const QDateTime now = m_clock();
    m_presentTime = now.toString(DateTimePattern);

    const QDateTime sendTime = QDateTime::fromString(m_nextSendTime, DateTimePattern);
    QDateTime next = sendTime;
    // A tick that comes late (busy loop, suspend, clock set forward) still arms the send time it passed.
    const bool passed = m_previousTick.isValid() && sendTime.isValid() && m_previousTick < sendTime && sendTime <= now;
    // A calendar day, not 86,400 seconds: across a change to or from daylight saving time the send time stays put.
    if (next.isValid() && now > next)
        next = next.addDays(1);
    if (next.isValid())
        m_nextSendTime = next.toString(DateTimePattern);
    m_previousTick = now;

    const qint64 left = next.isValid() ? m_clock().msecsTo(next) : -1;
    m_remainingTime = next.isValid() ? DifferenceText(left) : QString();
    if (passed && m_armedFor != sendTime) {
        m_armedFor = sendTime;
        arm();
    } else if (left >= 0 && m_remainingTime == QLatin1String("00:00:00") && m_armedFor != next) {
        m_armedFor = next;
        arm();
    }
    emit changed();
}

void SendScheduler::arm()
{
    setReadyInterval(ReadyInterval);
    m_timeout = QStringLiteral("00:05:00");
    setTimeoutInterval(TimeoutInterval);
    m_timeoutVisible = true;
}

void SendScheduler::tmTimeoutTimer()
{
    if (m_timeout == QLatin1String("00:00:00")) {
        setTimeoutInterval(0);
        m_timeoutVisible = false;
    } else {
        m_timeout = QTime::fromString(m_timeout, TimePattern).addSecs(-1).toString(TimePattern);
    }
    emit changed();
}

void SendScheduler::tmReadyToDoTimer()
{
    if (m_busy)
        return;
    emit autoRunDue();
}

void SendScheduler::autoRunFinished(bool completed, bool mayRepeat)
{
    if (completed || !mayRepeat)
        setReadyInterval(0);
}

void SendScheduler::setReadyInterval(int msec)
{
    if (m_readyInterval == msec)
        return;
    m_readyInterval = msec;
    emit readyIntervalChanged(msec);
}

void SendScheduler::setTimeoutInterval(int msec)
{
    if (m_timeoutInterval == msec)
        return;
    m_timeoutInterval = msec;
    emit timeoutIntervalChanged(msec);
}
