#include "dialogs/ConnectionTest.h"

#include "dialogs/MessageBox.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"

#include <QProgressBar>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>

ConnectionTestRunner::ConnectionTestRunner(QWidget *owner, QPushButton *button, QProgressBar *busy)
    : QObject(owner), m_owner(owner), m_button(button), m_busy(busy)
{
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->hide();
}

ConnectionTestRunner::~ConnectionTestRunner()
{
    waitForWorker();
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

namespace
{

// One SMTP reply (all its lines); the code, or -1 with the reason in *text.
int readReply(QTcpSocket &socket, int timeoutMs, QString *text)
{
    QString lines;
    for (;;) {
        while (!socket.canReadLine()) {
            if (!socket.waitForReadyRead(timeoutMs)) {
                *text = socket.error() == QAbstractSocket::SocketTimeoutError ? QStringLiteral("服务器没有应答")
                                                                              : socket.errorString();
                return -1;
            }
        }
        const QString line = QString::fromUtf8(socket.readLine()).trimmed();
        lines += (lines.isEmpty() ? QString() : QStringLiteral("\n")) + line;
        if (line.size() < 4 || line.at(3) != u'-') {
            *text = lines;
            bool ok = false;
            const int code = line.left(3).toInt(&ok);
            return ok ? code : -1;
        }
    }
}

} // namespace

ConnectionTestResult ProbeMailServer(const MailServerProbe &probe, int timeLimitSeconds)
{
    const int timeoutMs = timeLimitSeconds * 1000;
    QTcpSocket socket;
    socket.connectToHost(probe.host.trimmed(), quint16(probe.port));
    if (!socket.waitForConnected(timeoutMs))
        return {false, socket.errorString()};
    QString reply;
    const auto command = [&](const QByteArray &line, int expected) {
        socket.write(line + "\r\n");
        socket.waitForBytesWritten(timeoutMs);
        return readReply(socket, timeoutMs, &reply) == expected;
    };
    if (readReply(socket, timeoutMs, &reply) != 220)
        return {false, reply};
    if (!command("EHLO duelark", 250))
        return {false, reply};
    // As the run: a login only when the server offers one.
    if (probe.login && reply.contains(QLatin1String("AUTH"))) {
        const QByteArray plain = QByteArray(1, '\0') + probe.userName.toUtf8() + '\0' + probe.password.toUtf8();
        if (!command("AUTH PLAIN " + plain.toBase64(), 235))
            return {false, reply};
    }
    command("QUIT", 221);
    return {true, {}};
}

ConnectionTestResult ProbeDatabase(const ConnectionSettings &settings, int timeLimitSeconds)
{
    Q_UNUSED(timeLimitSeconds);
    try {
        if (settings.driver == DatabaseDriver::Sqlite) {
            static std::atomic<int> serial{0};
            const QString name = QStringLiteral("duelark-probe-%1").arg(++serial);
            ConnectionTestResult result{true, {}};
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
                db.setDatabaseName(settings.dataSource);
                db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
                if (settings.dataSource.isEmpty()) {
                    result = {false, QStringLiteral("未设置 SQLite 数据库文件")};
                } else if (!db.open()) {
                    result = {false, db.lastError().text()};
                } else {
                    QSqlQuery query(db);
                    if (!query.exec(QStringLiteral("select count(*) from sqlite_master")))
                        result = {false, query.lastError().text()};
                }
                db.close();
            }
            QSqlDatabase::removeDatabase(name);
            return result;
        }
        DbSession session(settings);
        session.exec(QStringLiteral("select 1")).finish();
        return {true, {}};
    } catch (const DuelarkError &e) {
        return {false, e.text()};
    }
}
