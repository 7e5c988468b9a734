#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class BackgroundTask;
class QProgressBar;
class QPushButton;
class QTimer;
class QWidget;

// "测试连接": one attempt with the values as typed, on a worker thread so the window stays responsive, with a
// busy indicator and a time limit. The outcome goes to a "温馨提示" box.

struct ConnectionTestResult {
    bool ok = false;
    QString message;  // the server's, driver's or library's own text
    QString sentence; // a Chinese sentence naming what was tried (host and port, the file's path) and how it went
};

// Runs on the worker thread; must honour the time limit (seconds) it is given as far as it can.
using ConnectionAttempt = std::function<ConnectionTestResult(int timeLimitSeconds)>;

class ConnectionTestRunner : public QObject
{
    Q_OBJECT

public:
    ConnectionTestRunner(QWidget *owner, QPushButton *button, QProgressBar *busy);
    // Waits for attempts still under way (its worker's destructor): each holds no more than its own time limit.
    ~ConnectionTestRunner() override = default;

    // Starts an attempt unless one is under way. Each text in `secrets` is masked in whatever is shown. `tried` names
    // what is tried ("邮件服务器 host 的 25 端口"), for the box shown when the time limit passes.
    void start(ConnectionAttempt attempt, int timeLimitSeconds, const QStringList &secrets, const QString &tried = {});
    // Forgets the attempt under way: its outcome is never shown. The owner's closing does this.
    void drop();
    bool isRunning() const;
    // Blocks until every attempt's worker has ended, dropped ones included (tests, shutdown).
    void waitForWorker();

signals:
    // After the box was shown.
    void finished(bool ok, const QString &shown);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void deliver(const ConnectionTestResult &result);

    QWidget *m_owner;
    QPushButton *m_button;
    QProgressBar *m_busy;
    BackgroundTask *m_worker;
    QTimer *m_limit; // the promise to the operator: an outcome within the time limit and a second
    QStringList m_secrets;
    QString m_tried;
    int m_timeLimitSeconds = 0;
};

// The text shown for an outcome, with every secret masked: "连接成功！" or "连接失败：", the sentence, then the
// library's own text in parentheses.
QString ConnectionTestText(const ConnectionTestResult &result, const QStringList &secrets);
