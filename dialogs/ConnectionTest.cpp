#include "dialogs/ConnectionTest.h"

#include "dialogs/MessageBox.h"

#include <QEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

ConnectionTestRunner::ConnectionTestRunner(QWidget *owner, QPushButton *button, QProgressBar *busy)
    : QObject(owner), m_owner(owner), m_button(button), m_busy(busy)
{
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->hide();
    // A test still under way when its window closes is of no interest to anyone.
    owner->installEventFilter(this);
}

bool ConnectionTestRunner::eventFilter(QObject *watched, QEvent *event)
{
    // Closed or cancelled; a window minimised with its parent (a spontaneous hide) keeps its test.
    if (watched == m_owner && event->type() == QEvent::Hide && !event->spontaneous())
        drop();
    return false;
}

void ConnectionTestRunner::drop()
{
    if (!m_running)
        return;
    ++m_generation; // its late outcome and its time limit both find another generation
    m_running = false;
    m_busy->hide();
    m_button->setEnabled(true);
}

ConnectionTestRunner::~ConnectionTestRunner()
{
    // Attempts past their time limit may still run; each is a child and must end before it is destroyed.
    for (QThread *thread : findChildren<QThread *>())
        thread->wait();
}

void ConnectionTestRunner::start(ConnectionAttempt attempt, int timeLimitSeconds, const QStringList &secrets,
                                 const QString &tried)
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
    QTimer::singleShot((timeLimitSeconds + 1) * 1000, this, [this, generation, timeLimitSeconds, tried] {
        const QString late = QStringLiteral("在 %1 秒内没有完成。").arg(timeLimitSeconds);
        deliver(generation, {false, {}, tried.isEmpty() ? late : QStringLiteral("试连%1").arg(tried) + late});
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
    if (sentence.isEmpty())
        return text + message; // nothing to lead with: the library's text alone
    text += sentence;
    if (!message.isEmpty())
        text += QStringLiteral("\n（%1）").arg(message);
    return text;
}
