#include "tests/TdsFixture.h"

#include "tests/SmtpFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>

TdsServer::TdsServer(const Options &options) : m_options(options)
{
    QFile rows(m_dir.filePath(QStringLiteral("rows.json")));
    if (!rows.open(QIODevice::WriteOnly) || rows.write(QJsonDocument(options.rows).toJson()) < 0) {
        m_error = QStringLiteral("cannot write %1").arg(rows.fileName());
        return;
    }
    rows.close();
    // A free port is taken by the time the server binds it only rarely: try another one then.
    for (int attempt = 0; attempt < 3 && !start(); ++attempt) {
    }
}

bool TdsServer::start()
{
    const int port = SmtpServer::closedPort();
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList arguments{QStringLiteral(DUELARK_SOURCE_DIR "/tests/tds/tds_server.py"),
                          QStringLiteral("--port"),
                          QString::number(port),
                          QStringLiteral("--tds"),
                          m_options.tds,
                          QStringLiteral("--charset"),
                          m_options.charset,
                          QStringLiteral("--user"),
                          m_options.user,
                          QStringLiteral("--password"),
                          m_options.password,
                          QStringLiteral("--rows"),
                          m_dir.filePath(QStringLiteral("rows.json")),
                          QStringLiteral("--log"),
                          m_dir.filePath(QStringLiteral("sql.log"))};
    if (m_options.delayLogin > 0)
        arguments << QStringLiteral("--delay-login") << QString::number(m_options.delayLogin);
    if (m_options.delayQuery > 0)
        arguments << QStringLiteral("--delay-query") << QString::number(m_options.delayQuery);
    m_process.start(QStringLiteral(DUELARK_PYTHON), arguments);
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("cannot start %1: %2").arg(QStringLiteral(DUELARK_PYTHON), m_process.errorString());
        return false;
    }
    while (!m_process.canReadLine()) {
        if (!m_process.waitForReadyRead(20000)) {
            m_error = QStringLiteral("the TDS server did not say ready on port %1").arg(port);
            m_process.kill();
            m_process.waitForFinished(5000);
            return false;
        }
    }
    if (m_process.readLine().trimmed() != "ready") {
        m_error = QStringLiteral("the TDS server said something else than ready");
        return false;
    }
    m_port = port;
    m_error.clear();
    return true;
}

TdsServer::~TdsServer()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString TdsServer::dataSource() const
{
    return QStringLiteral("127.0.0.1%1%2")
        .arg(m_options.tds == QLatin1String("5.0") ? QLatin1Char(':') : QLatin1Char(','))
        .arg(m_port);
}

QStringList TdsServer::sqlLog() const
{
    QStringList texts;
    QFile file(m_dir.filePath(QStringLiteral("sql.log")));
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // Each line is one JSON string; wrapped in an array it is a JSON document.
        texts.append(QJsonDocument::fromJson('[' + line + ']').array().at(0).toString());
    }
    return texts;
}

QJsonArray TdsServer::loan(const QString &name, const QString &cardNo, const QJsonValue &email, const QString &title,
                           const QString &dateLoan, const QString &dateDue)
{
    return QJsonArray{name, cardNo, email, title, dateLoan, dateDue};
}
