#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// An SMTP peer that plays one scripted conversation (fixtures/scripted_smtp.py) and fails when the client's
// commands differ from the script: "S: reply" lines it sends, "C: command" lines it expects exactly, "M:" for the
// message's text, "P:" to send what is queued as a packet of its own, "X:" to close the connection, "--" between
// connections. C: lines in a row form one flight (sent before any reply); a command sent ahead of its reply where
// the script has one is a failure. For the exchanges a real server cannot be made to produce on cue.
class ScriptedSmtp
{
public:
    explicit ScriptedSmtp(const QString &script);
    ~ScriptedSmtp();
    ScriptedSmtp(const ScriptedSmtp &) = delete;
    ScriptedSmtp &operator=(const ScriptedSmtp &) = delete;

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    QString error() const { return m_error; }

    // Call once the client is through: empty when the conversation went as scripted to its end, else the first
    // difference (the script's line and what came instead).
    QString verdict();

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_error;
};
