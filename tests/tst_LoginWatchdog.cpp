// A database login that runs into its time limit is ended by shutting down its connection from outside (the
// driver's own limit never returns over TDS 5.0). Only that login's connection may go: the process's other
// connections (a run's mail or library connection while a window tests a database) stay as they are, whether the
// server is named by address or by a freetds.conf entry.
#include "support/ADOHelper.h"
#include "tests/TdsFixture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// A connection of this process that has nothing to do with the database: both ends held here.
class Bystander
{
public:
    Bystander()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(m_listener, 1) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(m_client, reinterpret_cast<sockaddr *>(&address), length) != 0)
            return;
        m_server = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~Bystander()
    {
        for (const int fd : {m_client, m_server, m_listener})
            if (fd >= 0)
                ::close(fd);
    }
    Bystander(const Bystander &) = delete;
    Bystander &operator=(const Bystander &) = delete;

    bool isConnected() const { return m_server >= 0; }

    // True when a few bytes still go both ways.
    bool stillWorks() const { return carries(m_server, m_client) && carries(m_client, m_server); }

private:
    static bool carries(int from, int to)
    {
        const char sent[] = "ping";
        if (::send(from, sent, sizeof sent, MSG_NOSIGNAL) != ssize_t(sizeof sent))
            return false;
        char got[sizeof sent] = {};
        size_t have = 0;
        while (have < sizeof got) {
            const ssize_t n = ::recv(to, got + have, sizeof got - have, 0);
            if (n <= 0)
                return false; // end of stream: shut down
            have += size_t(n);
        }
        return std::equal(got, got + sizeof got, sent);
    }

    int m_listener = -1;
    int m_client = -1;
    int m_server = -1;
};

// Whether a TCP connection to the port on 127.0.0.1 is established (the login has reached the server).
bool connectedTo(int port)
{
    QFile tcp(QStringLiteral("/proc/net/tcp"));
    if (!tcp.open(QIODevice::ReadOnly))
        return false;
    const QByteArray remote = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const QByteArray &line : tcp.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 3 && fields[2] == remote && fields[3] == "01")
            return true;
    }
    return false;
}

struct Outcome {
    bool ok = true;
    QString error;
    qint64 elapsed = 0;
};

std::thread testConnection(const ConnectionSettings &settings, Outcome *outcome)
{
    return std::thread([settings, outcome] {
        QElapsedTimer clock;
        clock.start();
        outcome->ok = TestDatabaseConnection(settings, &outcome->error, 2);
        outcome->elapsed = clock.elapsed();
    });
}

} // namespace

class TestLoginWatchdog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;

    // The settings for a server that never answers the login, by address or by a freetds.conf name whose port is
    // given in its section, in [global], or only by TDSPORT.
    ConnectionSettings settingsFor(const TdsServer &server, const QString &form)
    {
        ConnectionSettings settings;
        settings.kind = server.options().tds == u"5.0" ? QStringLiteral("sybase") : QStringLiteral("mssql");
        settings.userId = server.options().user;
        settings.password = server.options().password;
        settings.database = QStringLiteral("circulation");
        if (form == u"address") {
            settings.dataSource = server.dataSource();
            return settings;
        }
        const QString port = QString::number(server.port());
        QString conf;
        if (form == u"name, port in [global]")
            conf = QStringLiteral("[global]\n  port = %1\n").arg(port);
        conf += QStringLiteral("; the library's server\n[DLWATCH]\n  host = 127.0.0.1\n  tds version = %1\n")
                    .arg(server.options().tds);
        if (form == u"name, port in its section")
            conf += QStringLiteral("  port = %1\n").arg(port);
        QFile file(m_dir.filePath(QStringLiteral("freetds.conf")));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(conf.toUtf8()) != conf.toUtf8().size())
            qFatal("cannot write freetds.conf");
        file.close();
        qputenv("FREETDSCONF", QFile::encodeName(file.fileName()));
        if (form == u"name, port from TDSPORT")
            qputenv("TDSPORT", port.toLatin1());
        settings.dataSource = QStringLiteral("dlwatch");
        return settings;
    }

private slots:
    void cleanup()
    {
        qunsetenv("FREETDSCONF");
        qunsetenv("TDSPORT");
    }

    void limitEndsOnlyTheLoginsConnection_data()
    {
        QTest::addColumn<QString>("tds");
        QTest::addColumn<QString>("form");
        for (const char *tds : {"5.0", "7.4"}) {
            for (const char *form :
                 {"address", "name, port in its section", "name, port in [global]", "name, port from TDSPORT"})
                QTest::addRow("TDS %s, %s", tds, form) << QString::fromLatin1(tds) << QString::fromLatin1(form);
        }
    }

    void limitEndsOnlyTheLoginsConnection()
    {
        QFETCH(QString, tds);
        QFETCH(QString, form);
        TdsServer::Options options;
        options.tds = tds;
        options.delayLogin = 3600;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        const ConnectionSettings settings = settingsFor(server, form);

        Outcome outcome;
        std::thread login = testConnection(settings, &outcome);
        // Another thread opens a connection of its own while the login waits for the server.
        QTRY_VERIFY_WITH_TIMEOUT(connectedTo(server.port()), 10000);
        Bystander other;
        login.join();
        QVERIFY(other.isConnected());

        QVERIFY(!outcome.ok);
        QVERIFY2(outcome.error.contains(QStringLiteral("超时")) && outcome.error.contains(QStringLiteral("2 秒")),
                 qPrintable(outcome.error));
        QVERIFY2(outcome.elapsed < 10000, qPrintable(QString::number(outcome.elapsed)));
        QVERIFY(other.stillWorks());
    }

    // Two connection tests of one silent server at once: each ends by its own limit, with its own time-limit
    // message, not by the other's watchdog cutting its connection short.
    void twoLoginsToOneServerEachKeepTheirOwnLimit()
    {
        TdsServer::Options options;
        options.tds = QStringLiteral("5.0");
        options.delayLogin = 3600;
        TdsServer server(options);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        const ConnectionSettings settings = settingsFor(server, QStringLiteral("name, port in its section"));

        Outcome first;
        Outcome second;
        std::thread a = testConnection(settings, &first);
        std::thread b = testConnection(settings, &second);
        a.join();
        b.join();
        for (const Outcome *outcome : {&first, &second}) {
            QVERIFY(!outcome->ok);
            QVERIFY2(outcome->error.contains(QStringLiteral("超时")), qPrintable(outcome->error));
            QVERIFY2(outcome->elapsed < 15000, qPrintable(QString::number(outcome->elapsed)));
        }
    }
};

QTEST_GUILESS_MAIN(TestLoginWatchdog)
#include "tst_LoginWatchdog.moc"
