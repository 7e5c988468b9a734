#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <memory>

class QProgressBar;
class QPushButton;
class QWidget;

// "测试连接": one attempt with the values as typed, on a worker thread so the window stays responsive, with a
// busy indicator and a time limit. The outcome goes to a "温馨提示" box.

struct ConnectionTestResult {
    bool ok = false;
    QString message; // the server's or driver's own text on failure
};

// Runs on the worker thread; must honour the time limit (seconds) it is given as far as it can.
using ConnectionAttempt = std::function<ConnectionTestResult(int timeLimitSeconds)>;

class ConnectionTestRunner : public QObject
{
    Q_OBJECT

public:
    ConnectionTestRunner(QWidget *owner, QPushButton *button, QProgressBar *busy);
    // Waits for attempts still under way: each holds no more than its own time limit.
    ~ConnectionTestRunner() override;

    // Starts an attempt unless one is under way. Each text in `secrets` is masked in whatever is shown.
    void start(ConnectionAttempt attempt, int timeLimitSeconds, const QStringList &secrets);
    bool isRunning() const { return m_running; }
    // Blocks until the worker of the latest attempt has ended (tests, shutdown).
    void waitForWorker();

signals:
    // After the box was shown.
    void finished(bool ok, const QString &shown);

private:
    void deliver(unsigned generation, const ConnectionTestResult &result);

    QWidget *m_owner;
    QPushButton *m_button;
    QProgressBar *m_busy;
    QPointer<QThread> m_thread;
    QStringList m_secrets;
    unsigned m_generation = 0;
    bool m_running = false;
};

// The text shown for an outcome, with every secret masked.
QString ConnectionTestText(const ConnectionTestResult &result, const QStringList &secrets);
