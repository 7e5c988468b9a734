/*
 * Qt Test cases for the database layer: reading connection settings from config.ini through
 * Settings, building FreeTDS ODBC connection strings, session statements, running statements and
 * queries on SQLite files, the errors for bad settings and unreachable servers, the modes of new
 * SQLite history files, TestDatabaseConnection leaving a folder unchanged, binding a query to a
 * grid model, and use from a worker thread. Most cases write a section with writeDbSection into a
 * QTemporaryDir and read it back through Settings. Several check afterwards that no QSqlDatabase
 * connection stays registered.
 */
#include "app/Settings.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "tests/DatabaseFixture.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/stat.h>

using namespace DatabaseFixture;

namespace
{

// One statement on a connection of its own, with the saved settings of a kind: the rows it affected (-1: not said).
int execute(const QString &configDir, const QString &kind, const QString &sql, const QVariantList &params = {})
{
    // The session lives until return, so each call opens and drops its own connection.
    DbSession session(Settings(configDir).database(kind));
    QSqlQuery query = session.exec(sql, params);
    const int affected = query.numRowsAffected();
    // The count is taken before finish releases the result, and the result is released before the
    // session closes.
    query.finish();
    return affected;
}

} // namespace

class TestADOHelper : public QObject
{
    Q_OBJECT

private slots:
    // A server needs all four keys: one never written fails before connecting. A SQLite file needs only its
    // DataSource.
    void absentDatabaseKeyFailsBeforeConnecting()
    {
        QTemporaryDir dir;
        // Arguments are folder, kind, Driver, DataSource, Database, UserID and Password; the null
        // Database is the key never written.
        writeDbSection(dir.path(), QStringLiteral("sybase"), {}, QStringLiteral("127.0.0.1,1"), QString(),
                       QStringLiteral("u"), QStringLiteral("p"));
        // The port-1 server is never reached: the error must come from the settings before any
        // connection.
        QVERIFY_THROWS_EXCEPTION(ConvertError, OpenQuery(Settings(dir.path()).database(QStringLiteral("sybase")),
                                                         QStringLiteral("select 1")));
        QTemporaryDir sqlite;
        writeDbSection(sqlite.path(), QStringLiteral("sybase"), QStringLiteral("sqlite"), QStringLiteral("lib.db"),
                       QString(), QString(), QString());
        // A zero-length file is an empty SQLite database, so "select 1" still returns one row.
        TestSupport::writeFile(sqlite.filePath(QStringLiteral("lib.db")), {});
        QVERIFY(
            OpenQuery(Settings(sqlite.path()).database(QStringLiteral("sybase")), QStringLiteral("select 1"))->next());
    }

    // An unusable connection key names the file, the section and the key, and how to set it.
    void connectionKeyErrorsSayWhatToDo_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("expected");
        // The kind is asked for in capitals, yet the message names the lower-case section.
        QTest::newRow("no config.ini") << "none"
                                       << "SYBASE"
                                       << QStringList{QStringLiteral("[sybase] DataSource 从未设置"),
                                                      QStringLiteral("duelark config set sybase DataSource <值>")};
        QTest::newRow("Database never set") << "noDatabase"
                                            << "sybase"
                                            << QStringList{QStringLiteral("[sybase] Database 从未设置"),
                                                           QStringLiteral("duelark config set sybase Database <值>")};
        // UserID is overwritten with "ZZ", which is not hexadecimal and cannot be decoded.
        QTest::newRow("not hexadecimal") << "badHex"
                                         << "mssql"
                                         << QStringList{QStringLiteral("[mssql] UserID 无法解密"),
                                                        QStringLiteral("十六进制"),
                                                        QStringLiteral("duelark config set mssql UserID <值>")};
    }

    void connectionKeyErrorsSayWhatToDo()
    {
        QFETCH(QString, setup);
        QFETCH(QString, kind);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        // Setup "none" writes nothing, so config.ini does not exist.
        if (setup == QLatin1String("noDatabase"))
            writeDbSection(dir.path(), QStringLiteral("sybase"), {}, QStringLiteral("h"), QString(),
                           QStringLiteral("u"), QStringLiteral("p"));
        if (setup == QLatin1String("badHex")) {
            writeDbSection(dir.path(), QStringLiteral("mssql"), {}, QStringLiteral("h"), QStringLiteral("d"),
                           QStringLiteral("u"), QStringLiteral("p"));
            // This replaces the UserID that writeDbSection wrote just before.
            QVERIFY(
                WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("UserID"), QStringLiteral("ZZ")));
        }
        // Every message must also name config.ini's full path in native form.
        expected.append(QDir::toNativeSeparators(dir.filePath(QStringLiteral("config.ini"))));
        // Attempt 0 reads the settings alone, attempt 1 goes through DbSession; both must throw a
        // ConvertError with every expected part.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                if (attempt == 0)
                    Settings(dir.path()).database(kind);
                else
                    DbSession session(Settings(dir.path()).database(kind));
                QFAIL("no error");
            } catch (const ConvertError &e) {
                for (const QString &part : expected)
                    QVERIFY2(e.text().contains(part), qPrintable(e.text()));
            }
        }
    }

    void odbcConnectionString_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("dataSource");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("expected");
        // Sybase rows take port 5000 and TDS 5.0 with no DATABASE key; SQL Server rows take 1433,
        // TDS 7.4 and the catalog.
        QTest::newRow("sybase host") << "sybase"
                                     << "ase.lib"
                                     << "pw"
                                     << "DRIVER={FreeTDS};SERVER=ase.lib;PORT=5000;TDS_Version=5.0;UID=sa;PWD=pw;"
                                        "ClientCharset=UTF-8;Timeout=300;";
        // Sybase writes the port after a colon; the SQL Server row below uses a comma.
        QTest::newRow("sybase host:port") << "sybase"
                                          << "10.0.0.5:4100"
                                          << "pw"
                                          << "DRIVER={FreeTDS};SERVER=10.0.0.5;PORT=4100;TDS_Version=5.0;UID=sa;"
                                             "PWD=pw;ClientCharset=UTF-8;Timeout=300;";
        QTest::newRow("mssql host,port with catalog")
            << "mssql"
            << "sql.lib,14330"
            << "pw"
            << "DRIVER={FreeTDS};SERVER=sql.lib;PORT=14330;TDS_Version=7.4;"
               "DATABASE=History;UID=sa;PWD=pw;ClientCharset=UTF-8;Timeout=300;";
        QTest::newRow("mssql default port") << "mssql"
                                            << "sql.lib"
                                            << "pw"
                                            << "DRIVER={FreeTDS};SERVER=sql.lib;PORT=1433;TDS_Version=7.4;"
                                               "DATABASE=History;UID=sa;PWD=pw;ClientCharset=UTF-8;Timeout=300;";
        // "sulcmis" matches a name in the list passed in the call, regardless of case, so the
        // string uses SERVERNAME and has no PORT.
        QTest::newRow("freetds.conf name") << "sybase"
                                           << "sulcmis"
                                           << "pw"
                                           << "DRIVER={FreeTDS};SERVERNAME=SULCMIS;TDS_Version=5.0;UID=sa;PWD=pw;"
                                              "ClientCharset=UTF-8;Timeout=300;";
        QTest::newRow("password braced") << "sybase"
                                         << "ase.lib"
                                         << "a;b}c"
                                         << "DRIVER={FreeTDS};SERVER=ase.lib;PORT=5000;TDS_Version=5.0;UID=sa;"
                                            "PWD={a;b}c};ClientCharset=UTF-8;Timeout=300;"; // FreeTDS doubles nothing
        // A kind other than sybase or mssql gives an empty string.
        QTest::newRow("other kind") << "oracle"
                                    << "x"
                                    << "pw"
                                    << "";
    }

    void odbcConnectionString()
    {
        QFETCH(QString, kind);
        QFETCH(QString, dataSource);
        QFETCH(QString, password);
        QFETCH(QString, expected);
        ConnectionSettings s;
        s.kind = kind;
        s.dataSource = dataSource;
        s.database = QStringLiteral("History");
        s.userId = QStringLiteral("sa");
        s.password = password;
        // The second argument is the list of server names; only SULCMIS matters, in the
        // "freetds.conf name" row.
        QCOMPARE(BuildOdbcConnectionString(s, {QStringLiteral("egServer50"), QStringLiteral("SULCMIS")}), expected);
    }

    // QueryTimeout: plain whole seconds; absent or empty means 300; anything else stops before connecting.
    void queryTimeoutSetting_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("value"); // null: key absent
        QTest::addColumn<int>("expected");  // 0: refused
        // 86400 is the largest accepted value; 0, 86401, a fraction and a unit are all refused.
        QTest::newRow("absent") << "sybase" << QString() << 300;
        QTest::newRow("empty") << "mssql" << QStringLiteral("") << 300;
        QTest::newRow("20") << "sybase" << QStringLiteral("20") << 20;
        QTest::newRow("86400") << "mssql" << QStringLiteral("86400") << 86400;
        QTest::newRow("0") << "sybase" << QStringLiteral("0") << 0;
        QTest::newRow("86401") << "mssql" << QStringLiteral("86401") << 0;
        QTest::newRow("2.5") << "sybase" << QStringLiteral("2.5") << 0;
        QTest::newRow("5m") << "mssql" << QStringLiteral("5m") << 0;
    }

    void queryTimeoutSetting()
    {
        QFETCH(QString, kind);
        QFETCH(QString, value);
        QFETCH(int, expected);
        QTemporaryDir dir;
        writeDbSection(dir.path(), kind, {}, QStringLiteral("db.lib"), QStringLiteral("d"), QStringLiteral("u"),
                       QStringLiteral("p"));
        // A null value leaves the key out; the empty string is written as an empty value.
        if (!value.isNull())
            QVERIFY(WriteConfigString(dir.path(), kind, QStringLiteral("QueryTimeout"), value));
        // Refused values throw DatabaseError when the settings are read, naming the section and
        // key.
        if (expected == 0) {
            try {
                Settings(dir.path()).database(kind);
                QFAIL("no error");
            } catch (const DatabaseError &e) {
                QVERIFY2(e.text().contains(QStringLiteral("[%1] QueryTimeout").arg(kind)), qPrintable(e.text()));
            }
            return;
        }
        const ConnectionSettings s = Settings(dir.path()).database(kind);
        QCOMPARE(s.queryTimeoutSeconds, expected);
        // The accepted timeout reaches the ODBC string as its last key.
        QVERIFY(BuildOdbcConnectionString(s, {}).endsWith(QStringLiteral(";Timeout=%1;").arg(expected)));
    }

    void badPortIsAClearError()
    {
        // A non-numeric port after the colon is refused when the data source is parsed; 5000 is
        // the default port and the name list is empty.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, ParseDataSource(QStringLiteral("host:abc"), 5000, {}));
    }

    // FreeTDS refuses a closed port at once; the error is the driver's, without the secret.
    void unreachableServerErrorHidesSecrets()
    {
        QTemporaryDir dir;
        const QString password = QStringLiteral("S3cret;pw");
        writeDbSection(dir.path(), QStringLiteral("mssql"), {}, QStringLiteral("127.0.0.1:1"),
                       QStringLiteral("History"), QStringLiteral("sa"), password);
        try {
            execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("select 1"));
            QFAIL("no error");
        } catch (const DatabaseError &e) {
            // Neither the password nor the PWD key may appear, while the section's kind must.
            QVERIFY2(!e.text().contains(QStringLiteral("S3cret")), qPrintable(e.text()));
            QVERIFY2(!e.text().contains(QStringLiteral("PWD")), qPrintable(e.text()));
            QVERIFY2(e.text().contains(QStringLiteral("mssql")), qPrintable(e.text()));
            // The driver's own words, not ours.
            QVERIFY2(e.text().contains(QStringLiteral("FreeTDS")) ||
                         e.text().contains(QStringLiteral("Adaptive Server")),
                     qPrintable(e.text()));
            // Printed so the driver's exact text can be read in the test log.
            qInfo("%s", qPrintable(e.text()));
        }
    }

    void sessionStatements_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("driver");
        QTest::addColumn<QStringList>("expected");
        // Both server kinds get the same single statement.
        const QStringList server{QStringLiteral("SET QUOTED_IDENTIFIER OFF")};
        QTest::newRow("sybase server") << "sybase" << int(DatabaseDriver::Server) << server;
        QTest::newRow("mssql server") << "mssql" << int(DatabaseDriver::Server) << server;
        QTest::newRow("sqlite history") << "mssql" << int(DatabaseDriver::Sqlite)
                                        << QStringList{QStringLiteral("PRAGMA synchronous=NORMAL")};
        QTest::newRow("sqlite library") << "sybase" << int(DatabaseDriver::Sqlite) << QStringList();
    }

    void sessionStatements()
    {
        QFETCH(QString, kind);
        QFETCH(int, driver);
        QFETCH(QStringList, expected);
        ConnectionSettings settings;
        settings.kind = kind;
        settings.driver = DatabaseDriver(driver);
        QCOMPARE(SessionStatements(settings), expected);
    }

    // The same open path runs the session statements for every driver: the SQLite history shows its pragma.
    void sessionStatementsRunOnOpen()
    {
        QTemporaryDir dir;
        ConnectionSettings settings;
        settings.kind = QStringLiteral("mssql");
        settings.driver = DatabaseDriver::Sqlite;
        settings.dataSource = dir.filePath(QStringLiteral("h.db"));
        DbSession session(settings);
        QSqlQuery query = session.exec(QStringLiteral("PRAGMA synchronous"));
        QVERIFY(query.next());
        QCOMPARE(query.value(0).toInt(), 1); // NORMAL; SQLite's default is FULL (2)
    }

    void sqliteExecuteAndQuery()
    {
        QTemporaryDir dir;
        writeDbSection(dir.path(), QStringLiteral("mssql"), QStringLiteral("sqlite"), QStringLiteral("h.db"), QString(),
                       QStringLiteral(""), QStringLiteral(""));
        // Database absent: a SQLite file needs only its DataSource.
        QCOMPARE(execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("create table t0 (a text)")), 0);
        // Database is now present but empty; the statements below still run against h.db, so an
        // empty Database is accepted too.
        writeDbSection(dir.path(), QStringLiteral("mssql"), {}, QString(), QStringLiteral(""), QString(), QString());

        // A create statement affects no rows.
        QCOMPARE(execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("create table t (a text, b text)")), 0);
        // Bound parameters carry a quote and non-ASCII text unchanged.
        QCOMPARE(execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("insert into t values (?, ?)"),
                         {QStringLiteral("it's"), QStringLiteral("张三")}),
                 1);
        // The kind in capitals still finds the [mssql] section.
        QCOMPARE(execute(dir.path(), QStringLiteral("MSSQL"), QStringLiteral("insert into t values ('x', 'y')")), 1);
        // Relative to the configuration directory, not the working directory.
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("h.db"))));

        // Ordered by a, "it's" sorts before "x".
        auto cursor = OpenQuery(Settings(dir.path()).database(QStringLiteral("mssql")),
                                QStringLiteral("select a, b from t order by a"));
        QCOMPARE(cursor->fieldCount(), 2);
        QVERIFY(cursor->next());
        QCOMPARE(cursor->value(0).toString(), QStringLiteral("it's"));
        QCOMPARE(cursor->value(1).toString(), QStringLiteral("张三"));
        QVERIFY(cursor->next());
        // Exactly the two inserted rows, then the end.
        QVERIFY(!cursor->next());
    }

    void sqliteFailures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("driverText");
        // driverText is matched against the error without regard to case.
        QTest::newRow("missing table") << "mssql"
                                       << "h.db"
                                       << "select * from tb_None"
                                       << "no such table";
        QTest::newRow("syntax") << "mssql"
                                << "h.db"
                                << "selec 1"
                                << "syntax error";
        // The library kind does not create a missing file, unlike the history file made in the
        // test above.
        QTest::newRow("library file missing") << "sybase"
                                              << "none.db"
                                              << "select 1"
                                              << "none.db：文件不存在";
        // The library file is opened read-only, so a write statement fails.
        QTest::newRow("library opened read-only") << "sybase"
                                                  << "lib.db"
                                                  << "create table x (a)"
                                                  << "readonly";
    }

    void sqliteFailures()
    {
        QFETCH(QString, kind);
        QFETCH(QString, file);
        QFETCH(QString, sql);
        QFETCH(QString, driverText);
        QTemporaryDir dir;
        // lib.db is made for every row; h.db is not, so the history rows open a new, empty file.
        execSqlite(dir.filePath(QStringLiteral("lib.db")), {QStringLiteral("create table C_Loan (ID integer)")});
        writeDbSection(dir.path(), kind, QStringLiteral("sqlite"), file, QStringLiteral(""), QStringLiteral(""),
                       QStringLiteral(""));
        try {
            execute(dir.path(), kind, sql);
            QFAIL("no error");
        } catch (const DatabaseError &e) {
            QVERIFY2(e.text().contains(driverText, Qt::CaseInsensitive), qPrintable(e.text()));
        }
        // Nothing left registered after a failure.
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    }

    // Whatever the umask, a new history file and its journal are the owner's alone; an existing file keeps its mode.
    void sqliteHistoryFileIsOwnerOnly_data()
    {
        // existingMode 0 means a new file, a positive mode a file made beforehand with that mode,
        // a negative mode the set-group-ID folder case.
        QTest::addColumn<QString>("journalMode");
        QTest::addColumn<QStringList>("sideFiles");
        QTest::addColumn<int>("existingMode");
        QTest::newRow("rollback journal") << "delete" << QStringList{QStringLiteral("-journal")} << 0;
        QTest::newRow("WAL") << "wal" << QStringList{QStringLiteral("-wal"), QStringLiteral("-shm")} << 0;
        QTest::newRow("existing file keeps its mode") << "delete" << QStringList{QStringLiteral("-journal")} << 0644;
        // A set-group-ID folder (a service's history folder) shares the history with its group, read-only.
        QTest::newRow("set-group-ID folder") << "delete" << QStringList{QStringLiteral("-journal")} << -0640;
    }

    void sqliteHistoryFileIsOwnerOnly()
    {
        QFETCH(QString, journalMode);
        QFETCH(QStringList, sideFiles);
        QFETCH(int, existingMode);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("h.db"));
        const bool shared = existingMode < 0;
        if (shared) {
            // 02750 sets the set-group-ID bit on the folder.
            QCOMPARE(::chmod(QFile::encodeName(dir.path()).constData(), 02750), 0);
            existingMode = 0;
        }
        if (existingMode) {
            execSqlite(path, {QStringLiteral("create table old (a)")});
            QCOMPARE(::chmod(QFile::encodeName(path).constData(), mode_t(existingMode)), 0);
        }
        // With umask 077 the group bits could not come from the umask, and with 022 a plain create
        // would give 0644, so the expected modes must come from the code.
        const mode_t oldMask = ::umask(shared ? 077 : 022); // a service's umask: the group bit is set on purpose
        const auto restoreMask = qScopeGuard([oldMask] { ::umask(oldMask); });
        const auto modeOf = [](const QString &file) {
            struct stat st {
            };
            return ::stat(QFile::encodeName(file).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
        };
        // New file: 0600; set-group-ID folder: 0640; a file made as 0644 stays 0644.
        const int expected = existingMode ? existingMode : shared ? 0640 : 0600;
        {
            ConnectionSettings settings;
            settings.kind = QStringLiteral("mssql");
            settings.driver = DatabaseDriver::Sqlite;
            settings.dataSource = path;
            DbSession session(settings);
            // Checked right after opening, before anything is written.
            QCOMPARE(modeOf(path), expected);
            session.exec(QStringLiteral("PRAGMA journal_mode=") + journalMode).finish();
            session.exec(QStringLiteral("create table t (a)"));
            // An open transaction with an insert keeps the side files on disk while their modes
            // are checked.
            QVERIFY(session.database().transaction());
            session.exec(QStringLiteral("insert into t values (1)"));
            for (const QString &side : sideFiles)
                QCOMPARE(modeOf(path + side), expected);
            QVERIFY(session.database().commit());
        }
        // The mode holds after the session has closed.
        QCOMPARE(modeOf(path), expected);
    }

    // The settings windows and `check` try settings before they are saved: nothing is created or changed.
    void testDatabaseConnection_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("driverText");
        QTest::newRow("library present") << "sybase"
                                         << "lib.db" << true << "";
        QTest::newRow("history present") << "mssql"
                                         << "lib.db" << true << "";
        QTest::newRow("library missing") << "sybase"
                                         << "none.db" << false << "none.db：文件不存在";
        QTest::newRow("history missing") << "mssql"
                                         << "none.db" << false << "none.db：文件不存在";
        // 4096 bytes of 'x' lack an SQLite header, so opening reports "not a database".
        QTest::newRow("not a database") << "mssql"
                                        << "garbage.db" << false << "not a database";
    }

    void testDatabaseConnection()
    {
        QFETCH(QString, kind);
        QFETCH(QString, file);
        QFETCH(bool, ok);
        QFETCH(QString, driverText);
        QTemporaryDir dir;
        execSqlite(dir.filePath(QStringLiteral("lib.db")), {QStringLiteral("create table C_Loan (ID integer)")});
        QFile garbage(dir.filePath(QStringLiteral("garbage.db")));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write(QByteArray(4096, 'x'));
        garbage.close();
        // The listing is compared afterwards: no missing file is created and no journal is left.
        const QStringList before = QDir(dir.path()).entryList(QDir::Files);
        ConnectionSettings settings;
        settings.kind = kind;
        settings.driver = DatabaseDriver::Sqlite;
        settings.dataSource = dir.filePath(file);
        // Starting from "stale" shows that success clears the error.
        QString error = QStringLiteral("stale");
        QCOMPARE(TestDatabaseConnection(settings, &error), ok);
        if (ok)
            QCOMPARE(error, QString());
        else
            QVERIFY2(error.contains(driverText, Qt::CaseInsensitive), qPrintable(error));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), before);
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    }

    // A file name given without Driver sqlite would reach FreeTDS as a host name: the error says what to set.
    void fileWithoutSqliteDriverGetsAHint()
    {
        ConnectionSettings settings;
        settings.kind = QStringLiteral("sybase");
        settings.dataSource = QStringLiteral("/var/lib/duelark/library.db");
        settings.database = QStringLiteral("lib");
        QString error;
        QVERIFY(!TestDatabaseConnection(settings, &error, 2));
        QVERIFY2(error.contains(QStringLiteral("Driver sqlite")), qPrintable(error));
        // A host,port data source is taken for a server, so no hint.
        settings.dataSource = QStringLiteral("127.0.0.1,%1").arg(1); // a server: no hint
        QVERIFY(!TestDatabaseConnection(settings, &error, 2));
        QVERIFY2(!error.contains(QStringLiteral("Driver sqlite")), qPrintable(error));
    }

    void testServerConnectionHidesSecrets()
    {
        ConnectionSettings settings;
        settings.kind = QStringLiteral("sybase");
        settings.dataSource = QStringLiteral("127.0.0.1:1");
        settings.userId = QStringLiteral("sa");
        settings.password = QStringLiteral("S3cret;pw");
        QString error;
        QVERIFY(!TestDatabaseConnection(settings, &error, 5));
        QVERIFY2(!error.contains(QStringLiteral("S3cret")) && !error.contains(QStringLiteral("PWD")),
                 qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("Adaptive Server")) || error.contains(QStringLiteral("FreeTDS")),
                 qPrintable(error));
    }

    void unknownDriverAndKind()
    {
        QTemporaryDir dir;
        // An unknown Driver and, below, a kind other than sybase or mssql both throw
        // DatabaseError.
        writeDbSection(dir.path(), QStringLiteral("mssql"), QStringLiteral("oracle"), QStringLiteral("h"),
                       QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("select 1")));
        writeDbSection(dir.path(), QStringLiteral("other"), QStringLiteral("sqlite"), QStringLiteral("o.db"),
                       QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
        QVERIFY_THROWS_EXCEPTION(DatabaseError,
                                 execute(dir.path(), QStringLiteral("other"), QStringLiteral("select 1")));
    }

    void bindGridToHistoryQuery()
    {
        QTemporaryDir dir;
        writeDbSection(dir.path(), QStringLiteral("mssql"), QStringLiteral("sqlite"), QStringLiteral("h.db"),
                       QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
        execSqlite(dir.filePath(QStringLiteral("h.db")),
                   {QStringLiteral("create table t (d text, n text, extra text)"),
                    QStringLiteral("insert into t values ('2024-05-01 08:00:00', '张三', null)"),
                    QStringLiteral("insert into t values ('2024-05-02 09:30:00', '李四', 'x')")});
        // Titles come from the comma-separated list, one per column.
        auto model =
            BindGridToQuery(Settings(dir.path()).history(), QStringLiteral("select d, n, extra from t order by d"),
                            QStringLiteral("发送日期,读者姓名"));
        QCOMPARE(model->recordCount(), 2);
        QCOMPARE(model->title(0), QStringLiteral("发送日期"));
        QCOMPARE(model->title(1), QStringLiteral("读者姓名"));
        QCOMPARE(model->title(2), QStringLiteral("extra")); // beyond the list: the field name
        // A NULL field is read as a null QString.
        QCOMPARE(model->recordTexts(0),
                 (QStringList{QStringLiteral("2024-05-01 08:00:00"), QStringLiteral("张三"), QString()}));
        QCOMPARE(model->data(model->index(1, 1)).toString(), QStringLiteral("李四"));
        QVERIFY(QSqlDatabase::connectionNames().isEmpty()); // the whole result is read; no connection stays
    }

    // The job runs on a worker thread: connections are made and dropped there.
    void worksOnAWorkerThread()
    {
        QTemporaryDir dir;
        writeDbSection(dir.path(), QStringLiteral("mssql"), QStringLiteral("sqlite"), QStringLiteral("h.db"),
                       QStringLiteral(""), QStringLiteral(""), QStringLiteral(""));
        int inserted = 0;
        QString error;
        // Captures by reference; inserted and error are read only after wait has seen the thread
        // finish.
        QThread *worker = QThread::create([&] {
            try {
                execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("create table t (a)"));
                for (int i = 0; i < 20; ++i)
                    inserted +=
                        execute(dir.path(), QStringLiteral("mssql"), QStringLiteral("insert into t values (?)"), {i});
            } catch (const DuelarkError &e) {
                error = e.text();
            }
        });
        worker->start();
        // Thirty seconds bound the wait; the thread object is deleted only after it has finished.
        QVERIFY(worker->wait(30000));
        delete worker;
        QCOMPARE(error, QString());
        QCOMPARE(inserted, 20);
        // Connections made on the worker were removed there, leaving none registered.
        QVERIFY(QSqlDatabase::connectionNames().isEmpty());
    }
};

// GUILESS: the tests run under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestADOHelper)
#include "tst_ADOHelper.moc"
