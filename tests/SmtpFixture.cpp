/*
 * Runs smtp_server.py as a recording SMTP server that writes each message as a JSON file into a
 * temporary directory, and reads those files back. The constructor waits for the server's first
 * output line, its port. reset sends SIGUSR1 and waits for a "reset" line on the same channel. The
 * free functions read recorded messages, build a transport for tests and send one mail through
 * MailSession. closedPort finds a loopback port with no listener.
 */
#include "tests/SmtpFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

SmtpServer::SmtpServer(const QStringList &arguments)
{
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(DUELARK_PYTHON),
                    QStringList{QDir(QStringLiteral(DUELARK_FIXTURES)).filePath(QStringLiteral("smtp_server.py")),
                                QStringLiteral("--outdir"), m_dir.path()} +
                        arguments);
    // If the process never starts, m_port stays 0 and there is nothing to kill.
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(QStringLiteral(DUELARK_PYTHON), m_process.errorString());
        return;
    }
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000)) {
            m_error = QStringLiteral("the SMTP fixture did not report its port");
            // The process that gave no port is killed so it does not linger.
            stop();
            return;
        }
    }
    m_port = m_process.readLine().trimmed().toInt();
    if (m_port <= 0)
        m_error = QStringLiteral("the SMTP fixture reported no port");
}

SmtpServer::~SmtpServer()
{
    stop();
}

void SmtpServer::stop()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QList<QJsonObject> SmtpServer::messages() const
{
    QList<QJsonObject> result;
    const QDir dir(m_dir.path());
    // Files come in name order. A file that cannot be opened is skipped, and one that is not a
    // JSON object yields an empty object.
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            result.append(QJsonDocument::fromJson(file.readAll()).object());
    }
    return result;
}

bool SmtpServer::reset()
{
    // Fails at once when the process is not running or the signal cannot be sent; otherwise it
    // waits up to ten seconds for each piece of output.
    if (m_process.state() != QProcess::Running || ::kill(pid_t(m_process.processId()), SIGUSR1) != 0)
        return false;
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000))
            return false;
    }
    return m_process.readLine().trimmed() == "reset";
}

int SmtpServer::closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // Port 0 in the zeroed address asks the system for any free loopback port, which getsockname
    // reads back. If either call fails, the result is 0.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd); // never listened: a connection to it is refused
    return port;
}

QStringList JsonStrings(const QJsonValue &array)
{
    QStringList list;
    for (const QJsonValue &v : array.toArray())
        list.append(v.toString());
    return list;
}

QString HeaderValue(const QJsonObject &headers, const QString &name)
{
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        // Names match case-insensitively, and the first match in QJsonObject's sorted key order
        // wins.
        if (it.key().compare(name, Qt::CaseInsensitive) == 0)
            return it.value().toString();
    }
    return {};
}

QString ReadableBody(const QJsonObject &message)
{
    // Only decimal references such as "&#65;" are decoded, here to code point 65. Hexadecimal and
    // named entities stay as written.
    static const QRegularExpression reference(QStringLiteral("&#([0-9]+);"));
    const QString body = message.value(QStringLiteral("body")).toString();
    QString text;
    qsizetype last = 0;
    for (auto it = reference.globalMatch(body); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        text += QStringView(body).mid(last, match.capturedStart() - last);
        const char32_t code = match.captured(1).toUInt();
        text += QString::fromUcs4(&code, 1);
        last = match.capturedEnd();
    }
    text += QStringView(body).mid(last);
    return text;
}

MailTransport TestTransport(int port, MailSecurity security)
{
    MailTransport transport;
    transport.port = port;
    transport.security = security;
    // The other MailTransport fields keep their default values.
    transport.connectTimeout = 5;
    transport.timeout = 10;
    return transport;
}

bool SendOneMail(const MailAccount &account, const QString &recipients, const QString &subject, const QStringList &body,
                 QString *reason)
{
    MailSession session(account);
    const MailResult result = session.send(recipients, subject, body);
    session.close(); // a failed QUIT does not undo an accepted mail
    *reason = result.reason;
    return result.sent;
}
