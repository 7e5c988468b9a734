/*
 * Runs one connection attempt at a time on a BackgroundTask worker, while a single-shot QTimer
 * limits how long the operator waits. start disables the button, shows the busy bar and arms the
 * timer. The worker's result goes to deliver. So does the timer's own failure result, after the
 * timeout handler drops the worker. deliver undoes the busy state, masks the secrets through
 * ConnectionTestText, shows the notice and emits finished. isRunning only reports whether that
 * timer is active, so stopping the timer is what ends a test.
 */
#include "dialogs/ConnectionTest.h"

#include "dialogs/BackgroundTask.h"
#include "dialogs/MessageBox.h"

#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

ConnectionTestRunner::ConnectionTestRunner(QWidget *owner, QPushButton *button, QProgressBar *busy)
    : QObject(owner), m_owner(owner), m_button(button), m_busy(busy), m_worker(new BackgroundTask(this)),
      m_limit(new QTimer(this))
{
    // A range of 0 to 0 makes the bar an indeterminate busy indicator rather than a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->hide();
    m_limit->setSingleShot(true);
    connect(m_limit, &QTimer::timeout, this, [this] {
        // The attempt's own waits are bounded by the limit; a late outcome is not shown.
        m_worker->drop();
        const QString late = QStringLiteral("在 %1 秒内没有完成。").arg(m_timeLimitSeconds);
        // Example: limit 10 and tried "数据库文件 x" give the sentence "试连数据库文件 x在 10 秒内没有完成。" with an
        // empty message. An empty m_tried leaves only the late sentence.
        deliver({false, {}, m_tried.isEmpty() ? late : QStringLiteral("试连%1").arg(m_tried) + late});
    });
    // A test still under way when its window closes is of no interest to anyone.
    owner->installEventFilter(this);
}

bool ConnectionTestRunner::eventFilter(QObject *watched, QEvent *event)
{
    // Closed or cancelled; a window minimised with its parent (a spontaneous hide) keeps its test.
    if (watched == m_owner && event->type() == QEvent::Hide && !event->spontaneous())
        drop();
    // Returning false lets the hide event reach the window as usual.
    return false;
}

bool ConnectionTestRunner::isRunning() const
{
    return m_limit->isActive();
}

void ConnectionTestRunner::drop()
{
    // After delivery or an earlier drop the timer is stopped, so a repeated call leaves the button
    // and the bar alone.
    if (!isRunning())
        return;
    m_worker->drop(); // its late outcome is never shown
    m_limit->stop();
    m_busy->hide();
    m_button->setEnabled(true);
}

void ConnectionTestRunner::start(ConnectionAttempt attempt, int timeLimitSeconds, const QStringList &secrets,
                                 const QString &tried)
{
    // A second click during an attempt is ignored, not queued.
    if (isRunning())
        return;
    // Kept for deliver, which runs later, either from the worker or from the timeout.
    m_secrets = secrets;
    m_tried = tried;
    m_timeLimitSeconds = timeLimitSeconds;
    m_button->setEnabled(false);
    m_busy->show();
    m_worker->start([attempt = std::move(attempt),
                     timeLimitSeconds](const CancellationToken &) { return attempt(timeLimitSeconds); },
                    [this](const ConnectionTestResult &result) { deliver(result); });
    // The extra second gives an attempt that honours its own limit the chance to report its own,
    // more precise timeout first.
    m_limit->start((timeLimitSeconds + 1) * 1000);
}

void ConnectionTestRunner::waitForWorker()
{
    m_worker->wait();
}

void ConnectionTestRunner::deliver(const ConnectionTestResult &result)
{
    // Stopping the timer here is what makes isRunning false, so the next start can proceed.
    m_limit->stop();
    m_busy->hide();
    m_button->setEnabled(true);
    const QString text = ConnectionTestText(result, m_secrets);
    MessageBox::showNotice(m_owner, text);
    emit finished(result.ok, text);
}

QString ConnectionTestText(const ConnectionTestResult &result, const QStringList &secrets)
{
    const auto masked = [&secrets](QString text) {
        for (const QString &secret : secrets) {
            if (!secret.isEmpty())
                text.replace(secret, QStringLiteral("******"));
        }
        return text.trimmed();
    };
    const QString message = masked(result.message);
    const QString sentence = masked(result.sentence);
    QString text = result.ok ? QStringLiteral("连接成功！") : QStringLiteral("连接失败：");
    // Example: failure, sentence "连不上X。" and message "timeout" give "连接失败：连不上X。" followed by a
    // line "（timeout）".
    if (sentence.isEmpty())
        return text + message; // nothing to lead with: the library's text alone
    text += sentence;
    if (!message.isEmpty())
        text += QStringLiteral("\n（%1）").arg(message);
    return text;
}
