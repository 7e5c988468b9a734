#pragma once

#include "support/MailSession.h"

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real SMTP peer on 127.0.0.1 for one test: fixtures/smtp_server.py run by the system Python (aiosmtpd), on a
// free port it reports itself. Received messages come back as the JSON records the script writes.
class SmtpServer
{
public:
    // Extra arguments for the script, e.g. {"--auth", "login", "--user", "u", "--password", "p"}.
    explicit SmtpServer(const QStringList &arguments = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer &) = delete;
    SmtpServer &operator=(const SmtpServer &) = delete;

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    QString error() const { return m_error; }
    void stop();

    // Messages accepted so far, in order of arrival.
    QList<QJsonObject> messages() const;
    // Forgets the messages and the script's counters, so one server can serve several tests of one configuration.
    bool reset();

    // A port on 127.0.0.1 on which nothing listens: bound and released at once, no server started.
    static int closedPort();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_error;
};

// Reading the recorded messages.
QStringList JsonStrings(const QJsonValue &array);
// A header of a recorded message, its name matched without regard to case (GMime writes "Message-Id").
QString HeaderValue(const QJsonObject &headers, const QString &name);

// Every mail's body is an HTML document: this head, the body lines joined with CRLF, this tail.
inline const QString HtmlHead =
    QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta http-equiv=\"Content-Type\" "
                   "content=\"text/html; charset=gb2312\"></head><body>");
inline const QString HtmlTail = QStringLiteral("</body></html>\r\n");
// The body of a recorded message with its numeric character references (&#22531;) read as the characters they name,
// as a reader's program shows them.
QString ReadableBody(const QJsonObject &message);

// Port and security for the test server, with time limits that keep a failing test short.
MailTransport TestTransport(int port, MailSecurity security = MailSecurity::Opportunistic);

// One mail over a session of its own, ended with QUIT before returning, as a single notice goes out. True when the
// server accepted it; *reason gets the session's reason either way.
bool SendOneMail(const MailAccount &account, const QString &recipients, const QString &subject, const QStringList &body,
                 QString *reason);
