#pragma once

#include "support/TimeLimits.h"

#include <QAbstractTableModel>
#include <QList>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <memory>
#include <optional>

class IniFile;

// Database access by kind: "sybase" (the SULCMIS library database) or "mssql" (the history database). Each kind
// names a section of config.ini with the scrambled keys DataSource, Database, UserID and Password, plus the plain
// key Driver: "sqlite" makes DataSource the path of a SQLite file; absent or empty means the server, reached through
// FreeTDS's ODBC driver.
//
// Every operation opens its own connection under a unique name on the calling thread and removes it when done,
// so the job may run on a worker thread. Failures throw DatabaseError with the driver's own text; no error text
// ever carries a connection string or a password. A connection key that cannot be unscrambled throws ConvertError
// before any connection is tried.
//
// Time limits on the servers: the login (60 s for sybase, 15 s for mssql, or what a connection test asks for) and
// every statement (the plain key QueryTimeout of the kind's section, default 300 s). A limit that is hit throws
// DatabaseError naming the section and the server; nothing is left half done, so the operation may be repeated.

inline constexpr char16_t KindSybase[] = u"sybase";
inline constexpr char16_t KindMssql[] = u"mssql";

enum class DatabaseDriver { Server, Sqlite };

// The connection settings of one kind, unscrambled.
struct ConnectionSettings {
    QString kind; // lower-cased
    DatabaseDriver driver = DatabaseDriver::Server;
    QString dataSource;
    QString database;
    QString userId;
    QString password;
    int queryTimeoutSeconds = DefaultQueryTimeoutSeconds; // QueryTimeout: seconds a statement on the server may take
};
// The login limit of a kind when nothing else is asked for: the library's 60 s, the history's 15 s.
int DefaultLoginTimeoutSeconds(const QString &kind);

// ASCII letters lower-cased; other characters untouched.
QString NormalizeKind(const QString &kind);

// Reads the section once and unscrambles DataSource, Database, UserID and Password in that order, for every kind.
// Throws ConvertError for an absent or malformed key, DatabaseError for a Driver value other than empty or "sqlite"
// or a QueryTimeout that is not a whole number of seconds from 1 to 86400 (empty or absent: 300).
// A relative SQLite DataSource is resolved against baseDir.
ConnectionSettings ReadConnectionSettings(const IniFile &ini, const QByteArray &scrambleKey, const QString &kind,
                                          const QString &baseDir);

// "host", "host:port", "host,port" or a freetds.conf server name.
struct TdsAddress {
    QString serverName; // set when DataSource names a freetds.conf entry
    QString host;
    int port = 0;
};
TdsAddress ParseDataSource(const QString &dataSource, int defaultPort, const QStringList &freeTdsServerNames);
// Section names of the freetds.conf files FreeTDS reads ($FREETDSCONF, ~/.freetds.conf, /etc/freetds/freetds.conf).
QStringList FreeTdsServerNames();
// The server as the operator knows it, for messages: "host:port", or the freetds.conf name; the file for SQLite.
QString DescribeServer(const ConnectionSettings &settings);

// Tries the given (perhaps unsaved) settings: connects within the login timeout and runs a trivial query, creating
// and changing nothing. False with the driver's own text in *error (no password, no connection string).
// Whether a SQLite file can be opened by this user: read-only, it must exist and be readable; otherwise readable and
// writable, or absent in a directory (SQLite creates it). False with the reason in *problem (the path not included).
bool SqliteFileUsable(const QString &path, bool readOnly, QString *problem);

bool TestDatabaseConnection(const ConnectionSettings &settings, QString *error,
                            int loginTimeoutSeconds = TestLoginTimeoutSeconds);

// One ODBC attribute value: braced when it contains ';' or '}' or could be misread at its ends, as FreeTDS reads
// braces: up to the first "};", nothing doubled. A value holding "};" cannot be passed.
QString OdbcValue(const QString &value);
// The FreeTDS ODBC connection string for a server kind: TDS 5.0 for sybase, 7.4 for mssql (with the database as
// initial catalog), UTF-8 client charset, the statement time limit (Timeout), ending with ';'. Empty for other
// kinds.
QString BuildOdbcConnectionString(const ConnectionSettings &settings, const QStringList &freeTdsServerNames);

// Run on every new connection, in this order, before anything else. On the servers: quoted identifiers off, so
// the library SQL's double-quoted literals (isnull(Email,"...")) stay strings whatever the driver's default.
QStringList SessionStatements(const ConnectionSettings &settings);

// How a connection is opened when it is only being tried.
struct DbOpenOptions {
    int loginTimeoutSeconds = 0; // 0: DefaultLoginTimeoutSeconds of the kind
    bool readOnly = false;       // a missing SQLite file is an error, not a new database
    // With readOnly: a SQLite file read as it stands on disk, without locks and without its -shm file (a WAL-mode
    // file in a folder this user may not write). Only for a file that nobody is writing at the moment.
    bool immutable = false;
};

// An open connection of one kind; closed and removed from the registry on destruction.
class DbSession
{
public:
    explicit DbSession(const ConnectionSettings &settings, const DbOpenOptions &options = {});
    ~DbSession();
    DbSession(const DbSession &) = delete;
    DbSession &operator=(const DbSession &) = delete;

    const ConnectionSettings &settings() const { return m_settings; }
    QSqlDatabase database() const;

    // A forward-only query, prepared with positional parameters when any are given, and executed.
    QSqlQuery exec(const QString &sql, const QVariantList &params = {});

    // On a server: runs the statement with its text values bound as Unicode (NVARCHAR), so no character set or
    // collation between here and the table changes them, and returns the rows it affected, or with `scalar` the
    // first column of its first row as a number (0 without rows). Elsewhere: as exec(). Throws DatabaseError.
    qint64 execUnicode(const QString &sql, const QVariantList &params, bool scalar = false);

    // Throws DatabaseError with the failing operation's driver text, scrubbed of secrets.
    [[noreturn]] void fail(const QString &what, const QSqlError &error) const;

private:
    void open();
    void openOrRelease();
    void login(QSqlDatabase &db, int seconds);

    [[noreturn]] void failQueryTimeout() const;

    ConnectionSettings m_settings;
    DbOpenOptions m_options;
    QString m_name;
    QString m_connectionString;
    // Ends a statement that runs past QueryTimeout even when the server does not acknowledge the driver's cancel.
    std::unique_ptr<class StatementWatchdog> m_watchdog;
};

// A query result read row by row. Owns its connection; release it to close.
class QueryCursor
{
public:
    QueryCursor(std::unique_ptr<DbSession> session, const QString &sql, const QVariantList &params);
    ~QueryCursor();

    // False at the end; throws DatabaseError when the driver fails while fetching.
    bool next();
    QVariant value(int field) const;
    // Character values of the current row that held bytes their character set does not define: read with U+FFFD
    // in place of each such sequence.
    int undecodableInRow() const { return m_undecodableInRow; }
    int fieldCount() const { return m_fieldCount; }
    QStringList fieldNames() const;
    const ConnectionSettings &settings() const { return m_session->settings(); }

    // How a server's text reaches us: UTF-16 (Wide), its bytes decoded here (Utf8, Gbk, Cp1252), or, for a
    // character set not known here, converted by the driver (Driver: what it cannot convert reads as U+FFFD).
    enum class TextBytes { None, Wide, Utf8, Gbk, Cp1252, Driver };

private:
    void readTexts();

    std::unique_ptr<DbSession> m_session;
    std::optional<QSqlQuery> m_query;
    int m_fieldCount = 0;
    // Every character column on a server is read here, whole, rather than by Qt's ODBC driver, which reads only
    // what the declared width promises (a width in the server's bytes, while the value grows in UTF-8) and empties
    // a value the driver cannot convert. Unicode columns come as UTF-16; the others as the server's bytes.
    QList<TextBytes> m_text;
    QList<QVariant> m_textValues;
    TextBytes m_serverBytes = TextBytes::Driver;
    int m_undecodableInRow = 0;
};

std::unique_ptr<QueryCursor> OpenQuery(const ConnectionSettings &settings, const QString &sql,
                                       const QVariantList &params = {}, const DbOpenOptions &options = {});

// A whole query result with column titles, for the history window and the headless history listing.
class QueryTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    QueryTableModel(QStringList fieldNames, QList<QVariantList> rows, QObject *parent = nullptr);

    int recordCount() const { return int(m_rows.size()); }
    const QStringList &fieldNames() const { return m_fieldNames; }
    // Titles for the first columns; the others keep their field names. Extra titles are ignored.
    void setTitles(const QStringList &titles);
    QString title(int column) const;
    // The record's fields as display text (date-times as "yyyy-MM-dd hh:mm:ss", null as empty).
    QStringList recordTexts(int row) const;

    static QString valueText(const QVariant &value);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    QStringList m_fieldNames;
    QStringList m_titles;
    QList<QVariantList> m_rows;
};

// Runs the query and returns its whole result with the comma-separated captions as titles; throws on failure, so
// a caller's current result stays as it was. The record count is the model's recordCount().
std::unique_ptr<QueryTableModel> BindGridToQuery(const ConnectionSettings &settings, const QString &sql,
                                                 const QString &captions, const QVariantList &params = {},
                                                 const DbOpenOptions &options = {});
