#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The project's TDS test server (tests/tds/tds_server.py) on 127.0.0.1 for one test, spoken to by the real FreeTDS
// ODBC driver: TDS 5.0 (Sybase ASE) or 7.4 (SQL Server), its loans from a JSON file, its log of SQL batches.
class TdsServer
{
public:
    struct Options {
        QString tds = QStringLiteral("7.4"); // "5.0" or "7.4"
        QString charset = QStringLiteral("cp936");
        QString user = QStringLiteral("circ");
        QString password = QStringLiteral("s3cret;pw");
        QJsonArray rows; // [PName, CardNo, Email, F200, DateLoan, DateDue] each
        double delayLogin = 0;
        double delayQuery = 0;
    };

    explicit TdsServer(const Options &options);
    ~TdsServer();
    TdsServer(const TdsServer &) = delete;
    TdsServer &operator=(const TdsServer &) = delete;

    bool isRunning() const { return m_port > 0; }
    int port() const { return m_port; }
    QString error() const { return m_error; }
    const Options &options() const { return m_options; }
    // DataSource as an operator writes it: "127.0.0.1:PORT" for Sybase, "127.0.0.1,PORT" for SQL Server.
    QString dataSource() const;

    // Every SQL text the server received so far, in order.
    QStringList sqlLog() const;

    static QJsonArray loan(const QString &name, const QString &cardNo, const QJsonValue &email, const QString &title,
                           const QString &dateLoan, const QString &dateDue);

private:
    bool start();

    Options m_options;
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_port = 0;
    QString m_error;
};
