#pragma once

#include <QJsonArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// The project's TDS test server (tests/tds/tds_server.py) on 127.0.0.1 for one test, spoken to by the real FreeTDS
// ODBC driver: TDS 5.0 (Sybase ASE) or 7.4 (SQL Server), running the SQL it gets against an SQLite file, with its
// log of SQL batches. One Python process per test program serves every TdsServer of it, each on its own port.
class TdsServer
{
public:
    struct Options {
        QString tds = QStringLiteral("7.4"); // "5.0" or "7.4"
        QString charset = QStringLiteral("cp936");
        QString user = QStringLiteral("circ");
        QString password = QStringLiteral("s3cret;pw");
        QJsonArray rows; // [PName, CardNo, Email, F200, DateLoan, DateDue] each, when db is empty
        double delayLogin = 0;
        double delayQuery = 0;
        bool hangQuery = false; // statements on tables never answered, nor their cancel
        QString db = {};        // an SQLite file to serve, in place of rows
        QString database = {}; // the database's name; empty: the file's name without extension ("circulation" for rows)
        QString collation = {}; // TDS 7.4: Chinese_PRC_CI_AS, SQL_Latin1_General_CP1_CI_AS, ..._UTF8; empty: by charset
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
    // The SQLite file the server runs its SQL against (the one built from rows, or Options::db).
    QString databaseFile() const;

    // Every SQL text the server received so far, in order.
    QStringList sqlLog() const;

    static QJsonArray loan(const QString &name, const QString &cardNo, const QJsonValue &email, const QString &title,
                           const QString &dateLoan, const QString &dateDue);

private:
    Options m_options;
    QTemporaryDir m_dir;
    int m_port = 0;
    QString m_error;
};
