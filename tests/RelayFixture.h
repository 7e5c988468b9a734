#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A real Postfix relay on 127.0.0.1 for one test (tools/relay.sh), set up with one of the policies real relays use
// (open, relay-denied, relay-deferred, tls-required, rate-limited, fqdn-helo, unverified-recipient, relay-domains,
// recipient-limit, no-smtputf8, sasl), relaying to nextHopPort (the tests' recording server). Needs Postfix and root:
// without them isRunning() is false and skipReason() says why.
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
    // every connection it saw is accounted for, and until at least `atLeast` are: Postfix writes its log through
    // a daemon of its own, so a busy machine may show a connection's lines late. A connection cut without QUIT has
    // no "quit=1".
    QStringList disconnects(qsizetype from = 0, int atLeast = 0) const;
    // Waits (at most a minute) until the log after `from` matches `pattern` at least `count` times; the matches.
    int waitForLog(const QString &pattern, qsizetype from = 0, int count = 1) const;
    // The log (Postfix's maillog_file).
    QString log() const;
    // Stops Postfix (its queue stays) and starts it again on the same port, as an administrator's restart does.
    bool stop();
    bool start();

private:
    QTemporaryDir m_dir;
    QString m_policy;
    int m_nextHop = 0;
    int m_port = 0;
    QString m_error;
};
