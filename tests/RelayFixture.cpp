/*
 * Runs a Postfix relay for one test through tools/relay.sh in a temporary directory, and reads the
 * relay's mail log. The constructor checks for Postfix and root, runs the start script and takes
 * the port from its standard output. Any failure leaves m_port at 0 with the reason in m_error.
 * stop and start restart the same instance on the first port. log, waitForLog and disconnects
 * reread the whole maillog on each call, and the waiting ones poll every 50 ms for up to a minute.
 */
#include "tests/RelayFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <unistd.h>

namespace
{

QString RelayScript()
{
    // DUELARK_SOURCE_DIR is pasted in as a string literal, so the script's path is fixed when this
    // file is compiled.
    return QStringLiteral(DUELARK_SOURCE_DIR "/tools/relay.sh");
}

} // namespace

PostfixRelay::PostfixRelay(const QString &policy, int nextHopPort) : m_policy(policy), m_nextHop(nextHopPort)
{
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/postfix"))) {
        m_error = QStringLiteral("Postfix is not installed (tools/setup.sh installs it): no relay to test against");
        return;
    }
    if (::geteuid() != 0) {
        m_error = QStringLiteral("Postfix's master starts as root: run the relay tests as root");
        return;
    }
    QProcess start;
    start.start(QStringLiteral("/bin/bash"),
                {RelayScript(), QStringLiteral("start"), m_dir.path(), QStringLiteral("--policy"), policy,
                 QStringLiteral("--next-hop"), QString::number(nextHopPort), QStringLiteral("--quick")});
    // A timeout, a crash or a non-zero exit all fail the start. kill() ends a script still
    // running, and its standard error becomes the reason.
    if (!start.waitForFinished(60000) || start.exitStatus() != QProcess::NormalExit || start.exitCode() != 0) {
        start.kill();
        m_error = QStringLiteral("tools/relay.sh did not start Postfix: %1")
                      .arg(QString::fromUtf8(start.readAllStandardError()).trimmed());
        return;
    }
    // Standard output, trimmed, must be the port number alone; anything else reads as 0.
    m_port = start.readAllStandardOutput().trimmed().toInt();
    if (m_port <= 0)
        m_error = QStringLiteral("tools/relay.sh reported no port");
}

PostfixRelay::~PostfixRelay()
{
    // Stops when a port was reported or when etc/main.cf exists, so a start that wrote its
    // configuration but reported no port is still stopped. The directory is removed after this
    // body, as a member.
    if (m_port <= 0 && !QFile::exists(m_dir.filePath(QStringLiteral("etc/main.cf"))))
        return;
    QProcess stop;
    stop.start(QStringLiteral("/bin/bash"), {RelayScript(), QStringLiteral("stop"), m_dir.path()});
    stop.waitForFinished(30000);
}

QString PostfixRelay::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("maillog")));
    // A log not yet written reads as empty, so the waiting callers simply poll again.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool PostfixRelay::stop()
{
    QProcess stop;
    stop.start(QStringLiteral("/bin/bash"), {RelayScript(), QStringLiteral("stop"), m_dir.path()});
    // Success needs the script to finish within 30 seconds with exit code 0.
    return stop.waitForFinished(30000) && stop.exitCode() == 0;
}

bool PostfixRelay::start()
{
    QProcess start;
    // Unlike the constructor, this passes --port with the first port, so clients keep the same
    // address.
    start.start(QStringLiteral("/bin/bash"),
                {RelayScript(), QStringLiteral("start"), m_dir.path(), QStringLiteral("--policy"), m_policy,
                 QStringLiteral("--next-hop"), QString::number(m_nextHop), QStringLiteral("--port"),
                 QString::number(m_port), QStringLiteral("--quick")});
    return start.waitForFinished(60000) && start.exitCode() == 0;
}

int PostfixRelay::waitForLog(const QString &pattern, qsizetype from, int count) const
{
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        // from is a character offset into the log text, normally an earlier log().size(), so only
        // later lines count. After a minute the count seen so far is returned even if it is short.
        const int seen = int(log().mid(from).count(expression));
        if (seen >= count || waited.elapsed() > 60000)
            return seen;
        QThread::msleep(50);
    }
}

QStringList PostfixRelay::disconnects(qsizetype from, int atLeast) const
{
    static const QRegularExpression connect(QStringLiteral("postfix/smtpd\\[\\d+\\]: connect from "));
    static const QRegularExpression disconnect(QStringLiteral("postfix/smtpd\\[\\d+\\]: (disconnect from .*)$"),
                                               QRegularExpression::MultilineOption);
    QElapsedTimer waited;
    waited.start();
    for (;;) {
        const QString text = log().mid(from);
        QStringList ends;
        for (const QRegularExpressionMatch &m : disconnect.globalMatch(text))
            ends.append(m.captured(1));
        const qsizetype starts = text.count(connect);
        // Waits until there are as many disconnect lines as connect lines and at least atLeast of
        // them. A connection still open keeps it waiting for the full minute.
        if ((ends.size() >= starts && ends.size() >= atLeast) || waited.elapsed() > 60000)
            return ends;
        QThread::msleep(50);
    }
}
