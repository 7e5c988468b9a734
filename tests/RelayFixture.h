#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real Postfix relay on 127.0.0.1 for one test (tools/relay.sh), set up with one of the policies real relays use
// (open, relay-denied, relay-deferred, tls-required, rate-limited, fqdn-helo), relaying to nextHopPort (the tests'
// recording server). Needs Postfix and root: without them isRunning() is false and skipReason() says why.
class PostfixRelay
{
public:
    PostfixRelay(const QString &policy, int nextHopPort);
    ~PostfixRelay();
    PostfixRelay(const PostfixRelay &) = delete;
    PostfixRelay &operator=(const PostfixRelay &) = delete;

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    // Why the relay is not running: Postfix missing, not root, or the start's own error.
    QString skipReason() const { return m_error; }

    // The relay's SMTP server's account of each client connection logged after `from` (a log() size), once it has
    // ended ("disconnect from ... ehlo=1 mail=1 rcpt=0/1 rset=1 quit=1 commands=3/4"), waiting (bounded) until
    // every connection it saw is accounted for. A connection cut without QUIT has no "quit=1".
    QStringList disconnects(qsizetype from = 0) const;
    // The log (Postfix's maillog_file).
    QString log() const;

private:
    QTemporaryDir m_dir;
    int m_port = 0;
    QString m_error;
};
