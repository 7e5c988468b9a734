/*
 * Starts and stops TDS test servers by sending one-line JSON commands to a single long-lived
 * Python process and reading its one-line answers. serverProcess starts that process on first use,
 * replaces it if it has exited, and registers one post routine that shuts it down when the
 * application object goes. ask writes a compact command and blocks until a whole line comes back.
 * TdsServer's constructor writes the rows file when no SQLite file is given, builds the script's
 * arguments and asks for "start", taking the port from a "ready PORT" answer. The destructor asks
 * for "stop" with that port, and the SQL log is read from the instance's temporary directory.
 */
#include "tests/TdsFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace
{

// The test program's one server process, asked on stdin for servers; ended when the application object goes.
QProcess *serverProcess(QString *error)
{
    // Function-local static, so every TdsServer in the test program shares this one process.
    static QProcess *process = nullptr;
    // A process that is still running is reused; one that has ended is deleted below and replaced
    // by a fresh start.
    if (process && process->state() == QProcess::Running)
        return process;
    delete process;
    process = new QProcess;
    // Forwarding stderr to the test's own stderr keeps stdout for answers only, which ask reads
    // line by line.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QStringLiteral(DUELARK_PYTHON),
                   {QStringLiteral(DUELARK_SOURCE_DIR "/tests/tds/tds_server.py"), QStringLiteral("--serve")});
    // On failure the pointer is reset to null, so the next call tries to start the script again.
    if (!process->waitForStarted(10000)) {
        *error = QStringLiteral("cannot start %1: %2").arg(QStringLiteral(DUELARK_PYTHON), process->errorString());
        delete process;
        process = nullptr;
        return nullptr;
    }
    // Registered once only: the routine reads the static pointer when it runs, so it ends
    // whichever process is current at exit.
    static bool cleanup = false;
    if (!cleanup) {
        cleanup = true;
        qAddPostRoutine([] {
            if (!process)
                return;
            // Closing stdin gives the script end of input; if it has not exited after 5 s it is
            // killed, then waited for again.
            process->closeWriteChannel();
            if (!process->waitForFinished(5000)) {
                process->kill();
                process->waitForFinished(5000);
            }
            delete process;
            process = nullptr;
        });
    }
    return process;
}

// One command to the server process and its one-line answer.
QString ask(const QJsonObject &command, QString *error)
{
    QProcess *process = serverProcess(error);
    if (!process)
        return {};
    // Compact JSON has no line breaks, so the trailing newline marks the end of exactly one
    // command.
    process->write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
    // A read may bring only part of a line, so this keeps waiting; each wait gives up after 30 s
    // without new data.
    while (!process->canReadLine()) {
        if (!process->waitForReadyRead(30000)) {
            *error = QStringLiteral("the TDS server process did not answer");
            return {};
        }
    }
    // trimmed drops the line's newline, leaving e.g. "ready 40123".
    return QString::fromUtf8(process->readLine()).trimmed();
}

} // namespace

TdsServer::TdsServer(const Options &options) : m_options(options)
{
    QString db = options.db;
    // Without an SQLite file, the rows are written as a JSON array to circulation.json in the
    // temporary directory and passed as --rows.
    if (db.isEmpty()) {
        QFile rows(m_dir.filePath(QStringLiteral("circulation.json")));
        if (!rows.open(QIODevice::WriteOnly) || rows.write(QJsonDocument(options.rows).toJson()) < 0) {
            m_error = QStringLiteral("cannot write %1").arg(rows.fileName());
            return;
        }
    }
    // Port 0 lets the script pick a free port and report it in its answer.
    QJsonArray arguments{QStringLiteral("--port"),     QStringLiteral("0"),
                         QStringLiteral("--tds"),      options.tds,
                         QStringLiteral("--charset"),  options.charset,
                         QStringLiteral("--user"),     options.user,
                         QStringLiteral("--password"), options.password,
                         QStringLiteral("--log"),      m_dir.filePath(QStringLiteral("sql.log"))};
    if (db.isEmpty())
        arguments << QStringLiteral("--rows") << m_dir.filePath(QStringLiteral("circulation.json"));
    else
        arguments << QStringLiteral("--db") << db;
    if (!options.database.isEmpty())
        arguments << QStringLiteral("--database") << options.database;
    if (!options.collation.isEmpty())
        arguments << QStringLiteral("--collation") << options.collation;
    // Delays are passed only when positive, so the default 0 leaves the flags off.
    if (options.delayLogin > 0)
        arguments << QStringLiteral("--delay-login") << QString::number(options.delayLogin);
    if (options.delayQuery > 0)
        arguments << QStringLiteral("--delay-query") << QString::number(options.delayQuery);
    if (options.hangQuery)
        arguments << QStringLiteral("--hang-query");
    const QString answer = ask(QJsonObject{{QStringLiteral("start"), arguments}}, &m_error);
    // If ask failed it has already set m_error, which is kept; otherwise the script's own answer
    // becomes the error. m_port stays 0, so isRunning is false.
    if (!answer.startsWith(QLatin1String("ready "))) {
        if (m_error.isEmpty())
            m_error = QStringLiteral("the TDS server said: %1").arg(answer);
        return;
    }
    // mid(6) skips "ready ": "ready 40123" gives 40123. A non-numeric rest gives 0, which keeps
    // isRunning false.
    m_port = answer.mid(6).toInt();
}

TdsServer::~TdsServer()
{
    // Only a started server is stopped; the error from this last command is ignored.
    if (m_port > 0) {
        QString error;
        ask(QJsonObject{{QStringLiteral("stop"), m_port}}, &error);
    }
}

QString TdsServer::dataSource() const
{
    return QStringLiteral("127.0.0.1%1%2")
        .arg(m_options.tds == QLatin1String("5.0") ? QLatin1Char(':') : QLatin1Char(','))
        .arg(m_port);
}

QString TdsServer::databaseFile() const
{
    // When built from rows, the database lives as circulation.db in the instance's temporary
    // directory.
    return m_options.db.isEmpty() ? m_dir.filePath(QStringLiteral("circulation.db")) : m_options.db;
}

QStringList TdsServer::sqlLog() const
{
    QStringList texts;
    QFile file(m_dir.filePath(QStringLiteral("sql.log")));
    // No log file yet gives an empty list.
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    // Blank lines, including the empty piece after the final newline, are skipped.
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
    // Same column order as Options::rows: name, card number, email, title, loan date, due date.
    return QJsonArray{name, cardNo, email, title, dateLoan, dateDue};
}
