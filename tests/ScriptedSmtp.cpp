/*
 * Starts scripted_smtp.py on a script written into a temporary directory, and takes the port it
 * prints as its first line. Later, verdict asks for the outcome over standard input. A failure to
 * write the script or to get a port leaves m_port at 0 with m_error set, and verdict then returns
 * that error without talking to the process.
 */
#include "tests/ScriptedSmtp.h"

#include <QDir>
#include <QFile>

ScriptedSmtp::ScriptedSmtp(const QString &script)
{
    const QString path = m_dir.filePath(QStringLiteral("script.txt"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(script.toUtf8()) != script.toUtf8().size()) {
        m_error = QStringLiteral("cannot write the script");
        return;
    }
    file.close();
    // Standard error goes straight to the test's, leaving standard output for the port line and
    // the verdict line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(DUELARK_PYTHON),
                    {QDir(QStringLiteral(DUELARK_FIXTURES)).filePath(QStringLiteral("scripted_smtp.py")),
                     QStringLiteral("--script"), path});
    // Waits for a whole line. It gives up when the start fails or ten seconds pass without new
    // output.
    while (m_process.waitForStarted(10000) && !m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(10000))
            break;
    }
    m_port = m_process.canReadLine() ? m_process.readLine().trimmed().toInt() : 0;
    if (m_port <= 0)
        m_error = QStringLiteral("the scripted SMTP fixture reported no port");
}

ScriptedSmtp::~ScriptedSmtp()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString ScriptedSmtp::verdict()
{
    if (!m_error.isEmpty())
        return m_error;
    m_process.write("verdict\n");
    // The client is through, so the fixture has all it needs: the wait is for it to get there.
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(45000))
            return QStringLiteral("the scripted SMTP fixture gave no verdict");
    }
    const QString line = QString::fromUtf8(m_process.readLine()).trimmed();
    // "done" is the success reply and becomes an empty string.
    return line == u"done" ? QString() : line;
}
