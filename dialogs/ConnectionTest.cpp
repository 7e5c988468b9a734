#include "dialogs/ConnectionTest.h"

#include "dialogs/MessageBox.h"

#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

ConnectionTestRunner::ConnectionTestRunner(QWidget *owner, QPushButton *button, QProgressBar *busy)
    : QObject(owner), m_owner(owner), m_button(button), m_busy(busy)
{
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->hide();
}

ConnectionTestRunner::~ConnectionTestRunner()
{
    // Attempts past their time limit may still run; each is a child and must end before it is destroyed.
    for (QThread *thread : findChildren<QThread *>())
        thread->wait();
}

void ConnectionTestRunner::start(ConnectionAttempt attempt, int timeLimitSeconds, const QStringList &secrets)
{
    if (m_running)
        return;
    m_running = true;
    m_secrets = secrets;
    const unsigned generation = ++m_generation;
    m_button->setEnabled(false);
    m_busy->show();

    auto result = std::make_shared<ConnectionTestResult>();
    QThread *thread = QThread::create(
        [attempt = std::move(attempt), result, timeLimitSeconds] { *result = attempt(timeLimitSeconds); });
    thread->setParent(this); // deleted when done, or with the runner after it ended
    m_thread = thread;
    connect(thread, &QThread::finished, this, [this, generation, result] { deliver(generation, *result); });
    connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    thread->start();

    // The attempt's own waits are bounded by the limit; this is the promise to the operator.
    QTimer::singleShot((timeLimitSeconds + 1) * 1000, this, [this, generation, timeLimitSeconds] {
        deliver(generation, {false, QStringLiteral("在 %1 秒内没有完成").arg(timeLimitSeconds)});
    });
}

void ConnectionTestRunner::waitForWorker()
{
    if (m_thread)
        m_thread->wait();
}

void ConnectionTestRunner::deliver(unsigned generation, const ConnectionTestResult &result)
{
    if (generation != m_generation || !m_running)
        return; // a late answer of an attempt already reported
    m_running = false;
    m_busy->hide();
    m_button->setEnabled(true);
    const QString text = ConnectionTestText(result, m_secrets);
    MessageBox::showNotice(m_owner, text);
    emit finished(result.ok, text);
}

QString ConnectionTestText(const ConnectionTestResult &result, const QStringList &secrets)
{
    if (result.ok)
        return QStringLiteral("连接成功！");
    QString message = result.message.trimmed();
    for (const QString &secret : secrets) {
        if (!secret.isEmpty())
            message.replace(secret, QStringLiteral("******"));
    }
    return QStringLiteral("连接失败：") + message;
}
