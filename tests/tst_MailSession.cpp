/*
 * Runs MailSession, SendOneMail, CheckMailServer and IsValidHeloName against local SMTP test
 * servers, which are started with command-line switches and shared per switch list. Each test
 * builds a MailAccount, often through Account, which points TestTransport at the server's port. It
 * sends a small message and compares the MailResult or reason string with what the server recorded
 * in its JSON message list. initTestCase must run first: it makes certificates with openssl and
 * faketime, and clears a path when a step fails so that tls, tlsTrust and starttlsOnWrapperPort
 * skip rather than fail. QElapsedTimer bounds show that each timeout limits only its own step.
 */
#include "support/MailSession.h"
#include "tests/SmtpFixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Needed so MailFailure can be a QTest data column and be read back with QFETCH in timeouts,
// failureKinds, checkMailServer and refusalKinds.
Q_DECLARE_METATYPE(MailFailure)

namespace
{

const QString Sender = QStringLiteral("lib@library.example.org");
const QString Reader = QStringLiteral("reader@example.org");
// The account name every login-capable server is started with through --user; rows change the
// client's user, never this one.
const QString User = QStringLiteral("circulation");
// The server's password. Failing login tests search the reason for the password the client sent,
// so it must never appear there.
const QString Password = QStringLiteral("Pa55-w0rd!");

} // namespace

class tst_MailSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // Drops the shared servers once all tests are done, so none outlives the test run.
    void cleanupTestCase() { m_servers.clear(); }

    void refusedRecipients_failBeforeConnecting_data();
    void refusedRecipients_failBeforeConnecting();

    void someRecipientsRefused_othersGetTheMail_data();
    void someRecipientsRefused_othersGetTheMail();
    void authenticationTypes_data();
    void authenticationTypes();
    void echoedLogin_scrubbedFromReason_data();
    void echoedLogin_scrubbedFromReason();
    void exchangeFailures_data();
    void exchangeFailures();
    void tls_data();
    void tls();

    void unansweredQuit_boundedByTimeout();
    void timeouts_data();
    void timeouts();
    void session_returnsOnceDataAccepted();
    void session_reusesConnection_data();
    void session_reusesConnection();
    void failureKinds_data();
    void failureKinds();
    void stopFlag_cancelsMailUnderWay();
    void beforeFinalDot_runsBeforeTheMessageEnds_data();
    void beforeFinalDot_runsBeforeTheMessageEnds();
    void checkMailServer_data();
    void checkMailServer();
    void refusalKinds_data();
    void refusalKinds();
    void refusedRset_freshConnection();
    void tlsTrust_data();
    void tlsTrust();
    void internationalAddress_needsSmtpUtf8_data();
    void internationalAddress_needsSmtpUtf8();
    void heloName_data();
    void heloName();
    void isValidHeloName_data();
    void isValidHeloName();
    void greeting421_isTheServerClosing();
    void starttlsOnWrapperPort_saysUseSsl();

private:
    // One server per configuration, shared by the tests that use it; reset before each use.
    SmtpServer &shared(const QStringList &arguments) { return m_servers.get(arguments); }

    // Keyed by the argument list given to shared(), so tests passing the same switches get the
    // same server.
    SmtpServers m_servers;
    // Owns the generated keys and certificates; the directory and its files go away when the test
    // object is destroyed.
    QTemporaryDir m_certDir;
    // Self-signed certificate path; cleared by initTestCase when openssl fails, which is what the
    // TLS tests check before skipping.
    QString m_cert;
    // Private key for m_cert, used only with it.
    QString m_key;
    // A private certificate authority and a server certificate it signed (for 127.0.0.1 and localhost).
    QString m_ca;
    // Carries subjectAltName entries for both the loopback address and localhost, so a client that
    // trusts m_ca can verify the name when it connects to 127.0.0.1.
    QString m_signedCert;
    // The one key behind m_signedCert, m_otherNameCert and m_expiredCert, so tlsTrust serves all
    // three with it.
    QString m_signedKey;
    // Signed by the same authority: for a name that is not the host's, and expired.
    QString m_otherNameCert;
    // Never cleared on failure on its own; tlsTrust relies on m_otherNameCert being cleared
    // whenever the second batch of steps breaks.
    QString m_expiredCert;
};

// Builds every certificate the TLS tests need in three groups: a self-signed one, a private
// authority with a server certificate, then two more signed by that authority. Each group clears
// one path on failure so the dependent tests can skip.
void tst_MailSession::initTestCase()
{
    // A self-signed certificate for the STARTTLS server, made fresh so none is kept in the repository.
    m_cert = m_certDir.filePath(QStringLiteral("cert.pem"));
    // -nodes below leaves the key unencrypted so the test server can load it without a passphrase;
    // -days 2 keeps the certificate valid for the run only.
    m_key = m_certDir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"), m_key,
                   QStringLiteral("-out"), m_cert});
    // A 30 s cap keeps a stuck openssl from hanging the suite; clearing m_cert is the signal tls
    // and starttlsOnWrapperPort test for.
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        m_cert.clear();

    m_ca = m_certDir.filePath(QStringLiteral("ca.pem"));
    m_signedCert = m_certDir.filePath(QStringLiteral("server.pem"));
    m_signedKey = m_certDir.filePath(QStringLiteral("server-key.pem"));
    // The authority's key is only needed to sign, so it stays a local path in the temporary
    // directory.
    const QString caKey = m_certDir.filePath(QStringLiteral("ca-key.pem"));
    const QString request = m_certDir.filePath(QStringLiteral("server.csr"));
    const QList<QStringList> steps = {
        {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
         QStringLiteral("/CN=Duelark Test CA"), QStringLiteral("-addext"),
         QStringLiteral("basicConstraints=critical,CA:TRUE"), QStringLiteral("-addext"),
         QStringLiteral("keyUsage=critical,keyCertSign,cRLSign"), QStringLiteral("-keyout"), caKey,
         QStringLiteral("-out"), m_ca},
        {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
         QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost"), QStringLiteral("-keyout"), m_signedKey,
         QStringLiteral("-out"), request},
        {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request, QStringLiteral("-CA"), m_ca,
         QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
         QStringLiteral("2"), QStringLiteral("-copy_extensions"), QStringLiteral("copyall"), QStringLiteral("-out"),
         m_signedCert},
    };
    // Stops at the first failed step; an empty m_ca also stops the next loop, since later steps
    // need the authority.
    for (const QStringList &step : steps) {
        QProcess run;
        run.start(QStringLiteral("openssl"), step);
        if (!run.waitForFinished(30000) || run.exitCode() != 0) {
            m_ca.clear();
            break;
        }
    }
    // The server key again, certified for another name, and (dated back by faketime) for a day long past.
    m_otherNameCert = m_certDir.filePath(QStringLiteral("other.pem"));
    m_expiredCert = m_certDir.filePath(QStringLiteral("expired.pem"));
    const QString otherRequest = m_certDir.filePath(QStringLiteral("other.csr"));
    // Each entry starts with the program to run, so one loop can run openssl directly or under
    // faketime.
    const QList<QStringList> more = {
        {QStringLiteral("openssl"), QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-key"), m_signedKey,
         QStringLiteral("-subj"), QStringLiteral("/CN=mail.other.example"), QStringLiteral("-addext"),
         QStringLiteral("subjectAltName=DNS:mail.other.example"), QStringLiteral("-out"), otherRequest},
        {QStringLiteral("openssl"), QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), otherRequest,
         QStringLiteral("-CA"), m_ca, QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"),
         QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-copy_extensions"), QStringLiteral("copyall"),
         QStringLiteral("-out"), m_otherNameCert},
        {QStringLiteral("faketime"), QStringLiteral("-f"), QStringLiteral("-400d"), QStringLiteral("openssl"),
         QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), request, QStringLiteral("-CA"), m_ca,
         QStringLiteral("-CAkey"), caKey, QStringLiteral("-CAcreateserial"), QStringLiteral("-days"),
         QStringLiteral("2"), QStringLiteral("-copy_extensions"), QStringLiteral("copyall"), QStringLiteral("-out"),
         m_expiredCert},
    };
    // faketime -f -400d dates the third signing 400 days back, so a 2-day certificate expired long
    // before now.
    for (const QStringList &step : more) {
        QProcess run;
        // step.first() is the program and step.mid(1) its arguments, which lets the faketime entry
        // wrap openssl.
        run.start(step.first(), step.mid(1));
        // Checking m_ca here clears m_otherNameCert too when the authority was never made, so
        // tlsTrust's skip covers every certificate from this batch.
        if (m_ca.isEmpty() || !run.waitForFinished(30000) || run.exitCode() != 0) {
            m_otherNameCert.clear();
            break;
        }
    }
}

// Each row is a recipient string the session must reject before opening a connection: empty, no
// address, non-ASCII in the local part, or a header injection attempt through a line break, a
// comment or a folded line.
void tst_MailSession::refusedRecipients_failBeforeConnecting_data()
{
    QTest::addColumn<QString>("recipients");
    QTest::newRow("empty") << QString();
    QTest::newRow("no address mark") << QStringLiteral("空");
    QTest::newRow("emoji in a good address") << QStringLiteral("reader😀@example.org");
    QTest::newRow("no at sign") << QStringLiteral("reader.example.org");
    QTest::newRow("line break and Bcc") << QStringLiteral("reader@example.org\r\nBcc: y@evil.org");
    QTest::newRow("address in a comment") << QStringLiteral("reader@example.org (c) y@evil.org");
    QTest::newRow("folded line") << QStringLiteral("reader@example.org,\r\n y@evil.org");
}

// Proves each bad recipient is caught up front: the send fails, the reason carries the recipient
// prefix, and the running server records no message.
void tst_MailSession::refusedRecipients_failBeforeConnecting()
{
    QFETCH(QString, recipients);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    QVERIFY(!SendOneMail(
        {QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, TestTransport(server.port())},
        recipients, QStringLiteral("s"), {QStringLiteral("b")}, &reason));
    QVERIFY2(reason.startsWith(QStringLiteral("收件人: ")), qPrintable(reason));
    QVERIFY(server.messages().isEmpty());
}

// Rows mix separators (full-width comma, comma, semicolon) to show that each one splits the
// recipient list. The reason pattern tells partial refusal (others delivered, address named) from
// total refusal; with a single recipient no address is named.
void tst_MailSession::someRecipientsRefused_othersGetTheMail_data()
{
    QTest::addColumn<QString>("recipients");
    QTest::addColumn<QStringList>("refuse");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QStringList>("delivered");
    QTest::addColumn<QString>("reason"); // a pattern
    QTest::newRow("one of three refused")
        << QStringLiteral("a@x.org，b@y.org，c@z.org") << QStringList{QStringLiteral("b@y.org")} << true
        << QStringList{QStringLiteral("a@x.org"), QStringLiteral("c@z.org")}
        << QStringLiteral("^RCPT TO 被拒绝（其余收件人已收到）: b@y.org: 550 5.1.1 ");
    QTest::newRow("the first refused") << QStringLiteral("a@x.org, b@y.org") << QStringList{QStringLiteral("a@x.org")}
                                       << true << QStringList{QStringLiteral("b@y.org")}
                                       << QStringLiteral("^RCPT TO 被拒绝（其余收件人已收到）: a@x.org: 550");
    QTest::newRow("all refused") << QStringLiteral("a@x.org; b@y.org")
                                 << QStringList{QStringLiteral("a@x.org"), QStringLiteral("b@y.org")} << false
                                 << QStringList{} << QStringLiteral("^RCPT TO 被拒绝: a@x.org: 550 .*; b@y.org: 550 ");
    QTest::newRow("the only one refused") << QStringLiteral("a@x.org") << QStringList{QStringLiteral("a@x.org")}
                                          << false << QStringList{} << QStringLiteral("^RCPT TO 被拒绝: 550 5.1.1 ");
}

void tst_MailSession::someRecipientsRefused_othersGetTheMail()
{
    QFETCH(QString, recipients);
    QFETCH(QStringList, refuse);
    QFETCH(bool, sent);
    QFETCH(QStringList, delivered);
    QFETCH(QString, reason);
    QStringList arguments;
    // The server takes --refuse-rcpt-to once per address, so a row refusing two addresses starts
    // it with four extra arguments.
    for (const QString &address : refuse)
        arguments << QStringLiteral("--refuse-rcpt-to") << address;
    SmtpServer &server = shared(arguments);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailSession session(
        {QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, TestTransport(server.port())});
    const MailResult result = session.send(recipients, QStringLiteral("s"), {QStringLiteral("b")});
    QCOMPARE(result.sent, sent);
    QCOMPARE(result.failure, sent ? MailFailure::None : MailFailure::Address);
    QVERIFY2(result.reason.contains(QRegularExpression(reason)), qPrintable(result.reason));
    // The session stays usable for the next reader.
    const MailResult next =
        session.send(QStringLiteral("next@example.org"), QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(next.sent && next.reason.isEmpty(), qPrintable(next.reason));
    session.close();
    const QList<QJsonObject> messages = server.messages();
    // Only an envelope with at least one accepted recipient is stored: "one of three refused"
    // stores two messages, "all refused" stores one, the second send's.
    QCOMPARE(messages.size(), sent ? 2 : 1);
    if (sent)
        QCOMPARE(JsonStrings(messages.first().value(u"rcpt_tos")), delivered);
    QCOMPARE(JsonStrings(messages.last().value(u"rcpt_tos")), QStringList{QStringLiteral("next@example.org")});
}

// The rows pin how the authType string is read: case does not matter for satNone, a leading blank
// or an unknown name falls back to default login, and "atSASL" or trailing-blank "satsasl" pick a
// SASL path that sends nothing here. The mechanism column names what the server saw, empty when no
// login took place.
void tst_MailSession::authenticationTypes_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QString>("authType");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("mechanism"); // empty: sent without login

    const QStringList login = {QStringLiteral("--auth"), QStringLiteral("login")};
    // A relay that offers only PLAIN and refuses mail from anyone not logged in.
    const QStringList plainRelay = {QStringLiteral("--auth"), QStringLiteral("plain"),
                                    QStringLiteral("--auth-required")};
    const QStringList noAuth = {};
    const QString LOGIN = QStringLiteral("LOGIN");
    const QString PLAIN = QStringLiteral("PLAIN");
    const QString none;

    QTest::newRow("satDefault, LOGIN offered") << login << "satDefault" << User << Password << true << LOGIN;
    QTest::newRow("satDefault, only PLAIN offered") << plainRelay << "satDefault" << User << Password << true << PLAIN;
    QTest::newRow("satDefault, no AUTH offered") << noAuth << "satDefault" << User << Password << true << none;
    QTest::newRow("satDefault, wrong password") << login << "satDefault" << User << "wrong-Secret" << false << none;
    QTest::newRow("satDefault, PLAIN relay, wrong password")
        << plainRelay << "satDefault" << User << "wrong-Secret" << false << none;
    // An empty user skips login even under satDefault, so the mail goes out unauthenticated and
    // the mechanism is empty.
    QTest::newRow("satDefault, empty user") << login << "satDefault" << QString() << Password << true << none;
    QTest::newRow("satNone, LOGIN offered") << login << "satNone" << User << Password << true << none;
    QTest::newRow("SATNONE in capitals") << login << "SATNONE" << User << Password << true << none;
    QTest::newRow("satNone, relay needs a login") << plainRelay << "satNone" << User << Password << false << none;
    QTest::newRow("blank before satNone: default") << login << " satNone" << User << Password << true << LOGIN;
    QTest::newRow("satSASL without blanks: default") << login << "satSASL" << User << Password << true << LOGIN;
    QTest::newRow("satsasl and two blanks: SASL") << login << "satsasl  " << User << Password << false << none;
    QTest::newRow("atSASL: SASL") << login << "atSASL" << User << Password << false << none;
    QTest::newRow("unknown name: default") << login << "认证方式" << User << Password << true << LOGIN;
    QTest::newRow("atdefault") << login << "atdefault" << User << Password << true << LOGIN;
}

void tst_MailSession::authenticationTypes()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, authType);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, sent);
    QFETCH(QString, mechanism);

    // The server always holds User and Password; only the client's credentials vary by row, which
    // is how the wrong-password rows fail.
    SmtpServer &server =
        shared(serverArgs + QStringList{QStringLiteral("--user"), User, QStringLiteral("--password"), Password});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    const bool result =
        SendOneMail({authType, QStringLiteral("127.0.0.1"), Sender, user, password, TestTransport(server.port())},
                    Reader, QStringLiteral("s"), {QStringLiteral("b")}, &reason);
    QVERIFY2(result == sent, qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), sent ? 1 : 0);
    if (sent) {
        QCOMPARE(messages.first().value(u"auth_mechanism").toString(), mechanism);
    } else {
        // A failed send must explain itself without echoing the password the client used.
        QVERIFY(!reason.isEmpty());
        QVERIFY2(!reason.contains(password), qPrintable(reason));
    }
}

void tst_MailSession::echoedLogin_scrubbedFromReason_data()
{
    QTest::addColumn<QString>("offered");
    QTest::newRow("AUTH LOGIN answers echoed") << QStringLiteral("login");
    QTest::newRow("AUTH PLAIN blob echoed") << QStringLiteral("plain");
}

// Also covers the case where the client's password shows up in the server's reply, not only in the
// client's own text.
void tst_MailSession::echoedLogin_scrubbedFromReason()
{
    // The server quotes what it was sent in its 535 reply.
    QFETCH(QString, offered);
    const QString wrong = QStringLiteral("wr0ng-Secret");
    SmtpServer &server = shared({QStringLiteral("--auth"), offered, QStringLiteral("--user"), User,
                                 QStringLiteral("--password"), Password, QStringLiteral("--echo-auth")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    QVERIFY(!SendOneMail(
        {QStringLiteral("satDefault"), QStringLiteral("127.0.0.1"), Sender, User, wrong, TestTransport(server.port())},
        Reader, QStringLiteral("s"), {QStringLiteral("b")}, &reason));
    QVERIFY2(reason.contains(QStringLiteral("535 5.7.8 Authentication failed: ***")), qPrintable(reason));
    const QByteArray u = User.toUtf8();
    const QByteArray p = wrong.toUtf8();
    // Covers the three shapes the secret can travel in: the raw password, its base64 as an AUTH
    // LOGIN answer, and base64 of NUL, user, NUL, password as an AUTH PLAIN blob.
    for (const QByteArray &form : {p, p.toBase64(), ('\0' + u + '\0' + p).toBase64()})
        QVERIFY2(!reason.contains(QString::fromLatin1(form)), qPrintable(reason));
}

void tst_MailSession::exchangeFailures_data()
{
    QTest::addColumn<QString>("peer"); // "closed" or the script's arguments
    QTest::addColumn<QString>("reasonPattern");

    // The connect-failure reason names the address and port; the pattern takes any port because
    // closedPort picks one at run time.
    QTest::newRow("connection refused") << QStringLiteral("closed") << QStringLiteral("^连接 127.0.0.1:\\d+: ");
    QTest::newRow("never greets") << QStringLiteral("--mode silent") << QStringLiteral("[Tt]imeout|timed out");
    QTest::newRow("RCPT refused") << QStringLiteral("--refuse-rcpt")
                                  << QStringLiteral("^RCPT TO 被拒绝: 550 5.1.1 .*rejected");
    QTest::newRow("message refused") << QStringLiteral("--refuse-data")
                                     << QStringLiteral("^发送邮件内容 被拒绝: 554 5.7.1 Message rejected");
    QTest::newRow("dropped during DATA") << QStringLiteral("--mode drop-data") << QStringLiteral("^发送邮件内容: ");
}

void tst_MailSession::exchangeFailures()
{
    QFETCH(QString, peer);
    QFETCH(QString, reasonPattern);

    SmtpServer *server = nullptr;
    int port = 0;
    // "closed" means nothing listens, so no server is started and the message check at the end is
    // skipped.
    if (peer == u"closed") {
        port = SmtpServer::closedPort();
    } else {
        server = &shared(peer.split(u' '));
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        port = server->port();
    }
    MailTransport transport = TestTransport(port);
    // The 3000 ms bound below equals timeout, so a silent peer passes only if the greeting wait is
    // limited by the 1 s connectTimeout.
    transport.connectTimeout = 1; // the silent peer costs this long, no more
    transport.timeout = 3;
    QElapsedTimer timer;
    timer.start();
    QString reason;
    QVERIFY(!SendOneMail({QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, transport}, Reader,
                         QStringLiteral("s"), {QStringLiteral("b")}, &reason));
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(reason.contains(QRegularExpression(reasonPattern)), qPrintable(reason));
    // Every peer here fails before the message is complete, so a running server must have stored
    // nothing.
    if (server)
        QVERIFY(server->messages().isEmpty());
}

// Opportunistic upgrades when STARTTLS is offered and accepts the self-signed certificate;
// StartTls verifies the certificate, so it fails on the self-signed one and also fails when
// STARTTLS is missing.
void tst_MailSession::tls_data()
{
    QTest::addColumn<MailSecurity>("security");
    QTest::addColumn<bool>("offered");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("tls");

    QTest::newRow("opportunistic, offered: upgraded, self-signed accepted")
        << MailSecurity::Opportunistic << true << true << true;
    QTest::newRow("opportunistic, not offered: plain") << MailSecurity::Opportunistic << false << true << false;
    QTest::newRow("none: plain even when offered") << MailSecurity::None << true << true << false;
    QTest::newRow("starttls: certificate checked") << MailSecurity::StartTls << true << false << false;
    QTest::newRow("starttls: not offered") << MailSecurity::StartTls << false << false << false;
}

void tst_MailSession::tls()
{
    QFETCH(MailSecurity, security);
    QFETCH(bool, offered);
    QFETCH(bool, sent);
    QFETCH(bool, tls);
    if (m_cert.isEmpty())
        QSKIP("openssl could not make a test certificate");

    QStringList args = {QStringLiteral("--auth"),     QStringLiteral("login"),
                        QStringLiteral("--user"),     User,
                        QStringLiteral("--password"), Password};
    // The server offers STARTTLS only when given a certificate and key, so these switches are the
    // "offered" column.
    if (offered)
        args << QStringLiteral("--tls-cert") << m_cert << QStringLiteral("--tls-key") << m_key;
    SmtpServer &server = shared(args);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    const bool result = SendOneMail({QStringLiteral("satDefault"), QStringLiteral("127.0.0.1"), Sender, User, Password,
                                     TestTransport(server.port(), security)},
                                    Reader, QStringLiteral("s"), {QStringLiteral("b")}, &reason);
    QVERIFY2(result == sent, qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), sent ? 1 : 0);
    if (sent) {
        // The server's tls flag shows whether the session really upgraded before the message was
        // sent, not merely whether it went out.
        QCOMPARE(messages.first().value(u"tls").toBool(), tls);
        QCOMPARE(messages.first().value(u"auth_mechanism").toString(), QStringLiteral("LOGIN"));
    }
}

// Sets User while leaving the auth type at satNone by default, so a login is configured but only
// used when a test passes another type.
MailAccount Account(int port, const QString &authType = QStringLiteral("satNone"), const QString &password = Password)
{
    return {authType, QStringLiteral("127.0.0.1"), Sender, User, password, TestTransport(port)};
}

// Counts distinct connection ids across the stored messages; messages sent over one reused
// connection collapse to one entry.
QSet<int> Connections(const QList<QJsonObject> &messages)
{
    QSet<int> ports;
    for (const QJsonObject &m : messages)
        ports.insert(m.value(u"connection").toInt());
    return ports;
}

// With QUIT never answered and timeout 2, the 3000 ms bound shows the QUIT wait is cut off by
// timeout and does not undo the accepted mail.
void tst_MailSession::unansweredQuit_boundedByTimeout()
{
    SmtpServer &server = shared({QStringLiteral("--no-quit")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailTransport transport = TestTransport(server.port());
    transport.timeout = 2;
    QElapsedTimer timer;
    timer.start();
    QString reason;
    QVERIFY2(SendOneMail({QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, transport}, Reader,
                         QStringLiteral("s"), {QStringLiteral("b")}, &reason),
             qPrintable(reason)); // accepted data stays sent whatever QUIT does
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(server.messages().size(), 1);
}

void tst_MailSession::timeouts_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("dataTimeout");
    QTest::addColumn<MailFailure>("failure");
    // About eight exchanges per mail, each answered 400 ms late: the whole mail takes longer than Timeout.
    QTest::newRow("each reply late, within Timeout") << "--delay 400" << 1 << 600 << MailFailure::None;
    // The reply to the final dot comes after 1500 ms: longer than the 1 s timeout, shorter than
    // the 600 s dataTimeout, so the mail counts as sent.
    QTest::newRow("final reply later than Timeout, within DataTimeout")
        << "--data-delay 1500" << 1 << 600 << MailFailure::None;
    // A 5000 ms delay against a 1 s dataTimeout leaves the mail unconfirmed even though timeout is
    // 10 s.
    QTest::newRow("final reply later than DataTimeout") << "--data-delay 5000" << 10 << 1 << MailFailure::Unconfirmed;
}

// Timeout bounds each exchange, not the whole mail; the reply to the final "." waits up to DataTimeout, and one that
// does not come in time leaves the mail unconfirmed: the server has it.
void tst_MailSession::timeouts()
{
    QFETCH(QString, peer);
    QFETCH(int, timeout);
    QFETCH(int, dataTimeout);
    QFETCH(MailFailure, failure);
    SmtpServer &server = shared(peer.split(u' '));
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    account.transport.timeout = timeout;
    account.transport.dataTimeout = dataTimeout;
    MailSession session(account);
    QElapsedTimer timer;
    timer.start();
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(result.failure == failure,
             qPrintable(QStringLiteral("%1: %2").arg(int(result.failure)).arg(result.reason)));
    QCOMPARE(result.sent, failure == MailFailure::None);
    // The server stores the message in every row, the unconfirmed one included: a late reply does
    // not mean the server lost it.
    QCOMPARE(server.messages().size(), 1);
    if (failure == MailFailure::Unconfirmed) {
        // About 1 s of dataTimeout plus the exchanges before it must stay well under the server's
        // 5 s delay, shown by the 4000 ms bound.
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(result.reason.startsWith(QStringLiteral("未确认")), qPrintable(result.reason));
        // After an unconfirmed mail the session drops its connection, so a late reply to this dot
        // cannot be read as the answer to the next mail.
        QVERIFY(!session.isConnected()); // the next mail gets a connection of its own
    }
}

// send must report success as soon as the data is accepted, with the connection still open; close
// then has to end within 2000 ms although QUIT is never answered and timeout is 1.
void tst_MailSession::session_returnsOnceDataAccepted()
{
    // The caller can record the mail while the connection is still open: the server never answers QUIT.
    SmtpServer &server = shared({QStringLiteral("--no-quit")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    account.transport.timeout = 1;
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(result.sent, qPrintable(result.reason));
    QCOMPARE(result.failure, MailFailure::None);
    // The open connection after send shows that QUIT is not part of send.
    QVERIFY(session.isConnected());
    QCOMPARE(server.messages().size(), 1);
    QElapsedTimer timer;
    timer.start();
    session.close();
    QVERIFY(!session.isConnected());
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

// Seven mails per row, and the connection count comes from the stored messages only. With
// --close-after 3 or --421-after 3 that gives 3 connections (3+3+1). A refused second envelope is
// stored nowhere, so with reuse off the six accepted mails give 6 connections.
void tst_MailSession::session_reusesConnection_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<bool>("reuse");
    QTest::addColumn<QString>("outcomes"); // one letter per mail: s sent, a address refused
    QTest::addColumn<int>("connections");

    const QStringList plain;
    QTest::newRow("reused") << plain << true << "sssssss" << 1;
    QTest::newRow("reuse off: one connection per mail") << plain << false << "sssssss" << 7;
    QTest::newRow("server closes after every third mail")
        << QStringList{QStringLiteral("--close-after"), QStringLiteral("3")} << true << "sssssss" << 3;
    QTest::newRow("server answers 421 after every third mail")
        << QStringList{QStringLiteral("--421-after"), QStringLiteral("3")} << true << "sssssss" << 3;
    QTest::newRow("second envelope refused")
        << QStringList{QStringLiteral("--refuse-envelope"), QStringLiteral("2")} << true << "sasssss" << 1;
    QTest::newRow("second envelope refused, reuse off")
        << QStringList{QStringLiteral("--refuse-envelope"), QStringLiteral("2")} << false << "sasssss" << 6;
}

void tst_MailSession::session_reusesConnection()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(bool, reuse);
    QFETCH(QString, outcomes);
    QFETCH(int, connections);

    SmtpServer &server = shared(serverArgs);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    account.transport.reuseConnection = reuse;
    MailSession session(account);
    QStringList expectedRecipients;
    // Each mail has its own recipient and subject index, so the order and count of stored
    // recipients show any loss, duplication or reordering.
    for (int i = 0; i < outcomes.size(); ++i) {
        const QString recipient = QStringLiteral("reader%1@example.org").arg(i);
        const MailResult result = session.send(recipient, QStringLiteral("s%1").arg(i), {QStringLiteral("b")});
        const bool sent = outcomes.at(i) == u's';
        QVERIFY2(result.sent == sent, qPrintable(QStringLiteral("mail %1: %2").arg(i).arg(result.reason)));
        if (sent) {
            expectedRecipients.append(recipient);
        } else {
            // Only 'a' rows reach here; a refused envelope must be an address failure with a 550
            // RCPT reason, not a connection failure.
            QCOMPARE(result.failure, MailFailure::Address);
            QVERIFY2(result.reason.startsWith(QStringLiteral("RCPT TO 被拒绝: 550")), qPrintable(result.reason));
        }
    }
    session.close();

    // Every accepted mail exactly once, in order.
    const QList<QJsonObject> messages = server.messages();
    QStringList received;
    for (const QJsonObject &m : messages)
        received += JsonStrings(m.value(u"rcpt_tos"));
    QCOMPARE(received, expectedRecipients);
    // Distinct connection ids show whether the session reused its connection, reconnected after
    // the server closed it, or opened one per mail.
    QCOMPARE(Connections(messages).size(), connections);
}

// Maps each kind of trouble to its MailFailure class: no connection is Unreachable, a bad login
// Login, a refused recipient Address, a problem before the dot Message, and anything after the
// whole message went out Unconfirmed.
void tst_MailSession::failureKinds_data()
{
    QTest::addColumn<QString>("peer"); // "closed" or the script's arguments
    QTest::addColumn<QString>("authType");
    QTest::addColumn<QString>("password");
    QTest::addColumn<MailFailure>("failure");

    const QString none = QStringLiteral("satNone");
    const QString login = QStringLiteral("satDefault");
    // One string, split on blanks in failureKinds into the server's arguments; safe here because
    // User and Password contain no blanks.
    const QString auth = QStringLiteral("--auth login --user ") + User + QStringLiteral(" --password ") + Password;
    QTest::newRow("nothing listening") << "closed" << none << Password << MailFailure::Unreachable;
    QTest::newRow("never greets") << "--mode silent" << none << Password << MailFailure::Unreachable;
    // The server offers no login and, with no certificate, no STARTTLS; a StartTls transport
    // therefore cannot proceed and reports Unreachable.
    QTest::newRow("TLS required, not offered")
        << "--auth none" << none << Password << MailFailure::Unreachable; // transport below asks for STARTTLS
    QTest::newRow("wrong password") << auth << login << "wrong" << MailFailure::Login;
    // atSASL selects a SASL path that, with no mechanism available here, ends as a Login failure
    // rather than a plain send.
    QTest::newRow("SASL without mechanisms") << auth << QStringLiteral("atSASL") << Password << MailFailure::Login;
    QTest::newRow("recipient refused") << "--refuse-rcpt" << none << Password << MailFailure::Address;
    QTest::newRow("message refused") << "--refuse-data" << none << Password << MailFailure::Message;
    QTest::newRow("dropped during the message") << "--mode drop-data" << none << Password << MailFailure::Message;
    // The whole message went out: the server may have delivered it, so no run may blame the address or mail again.
    QTest::newRow("closed after the final dot")
        << "--mode drop-after-dot" << none << Password << MailFailure::Unconfirmed;
    QTest::newRow("no reply to the final dot")
        << "--mode silent-after-dot" << none << Password << MailFailure::Unconfirmed;
}

void tst_MailSession::failureKinds()
{
    QFETCH(QString, peer);
    QFETCH(QString, authType);
    QFETCH(QString, password);
    QFETCH(MailFailure, failure);

    SmtpServer *server = nullptr;
    // Defaults to a port with no listener, so only the "closed" row leaves server null.
    int port = SmtpServer::closedPort();
    if (peer != u"closed") {
        server = &shared(peer.split(u' '));
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        port = server->port();
    }
    MailAccount account = Account(port, authType, password);
    account.transport.connectTimeout = 1;
    account.transport.timeout = 2;
    account.transport.dataTimeout = 2;
    // Chosen by the row's tag rather than a column: only the "TLS required" row needs a StartTls
    // transport.
    if (QByteArrayView(QTest::currentDataTag()).startsWith("TLS"))
        account.transport.security = MailSecurity::StartTls;
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY(!result.sent);
    QVERIFY2(result.failure == failure,
             qPrintable(QStringLiteral("%1: %2").arg(int(result.failure)).arg(result.reason)));
    QVERIFY(!result.reason.isEmpty());
    // Every row fails before the server stores anything, including the two after the dot: the
    // server modes used there do not keep the mail.
    if (server)
        QVERIFY(server->messages().isEmpty());
}

// The hook runs once per mail with the message on its way but not ended: the server has nothing yet. Refused, the
// "." never goes out and the server keeps nothing; the session serves the next mail.
void tst_MailSession::beforeFinalDot_runsBeforeTheMessageEnds_data()
{
    QTest::addColumn<bool>("allow");
    QTest::newRow("allowed") << true;
    QTest::newRow("refused") << false;
}

// receivedMeanwhile starts at -1, so reading 0 afterwards shows the hook ran and found the server
// holding nothing at that moment.
void tst_MailSession::beforeFinalDot_runsBeforeTheMessageEnds()
{
    QFETCH(bool, allow);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailSession session(Account(server.port()));
    int calls = 0;
    qsizetype receivedMeanwhile = -1;
    session.setBeforeFinalDot([&](QString *error) {
        ++calls;
        // The 200 ms pause gives a server that already had the end of the message time to store
        // it, so 0 is a real check.
        QTest::qWait(200); // a server that had the end would have stored the mail by now
        receivedMeanwhile = server.messages().size();
        *error = QStringLiteral("无法记下");
        return allow;
    });
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QCOMPARE(calls, 1);
    QCOMPARE(receivedMeanwhile, 0);
    QCOMPARE(result.sent, allow);
    if (!allow) {
        QCOMPARE(result.failure, MailFailure::Message);
        QCOMPARE(result.reason, QStringLiteral("无法记下"));
    }
    // Clearing the hook lets the second mail go out with no check, which shows a refusal by the
    // hook does not spoil the session.
    session.setBeforeFinalDot({});
    QVERIFY(session.send(Reader, QStringLiteral("s2"), {QStringLiteral("b")}).sent);
    session.close();
    // Allowed: both mails stored; refused: only the second, since the first never got its final
    // dot.
    QCOMPARE(server.messages().size(), allow ? 2 : 1);
}

void tst_MailSession::stopFlag_cancelsMailUnderWay()
{
    // A server that never greets keeps the session waiting, with 20 s timeouts, so only the stop
    // flag can end the send quickly.
    SmtpServer &server = shared({QStringLiteral("--mode"), QStringLiteral("silent")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    std::atomic_bool stop{false};
    MailAccount account = Account(server.port());
    account.transport.connectTimeout = 20;
    account.transport.timeout = 20;
    account.transport.stop = &stop;
    MailSession session(account);
    // Raises the flag from another thread after 300 ms; the 2500 ms bound shows the session polls
    // the flag while waiting instead of sitting out the 20 s.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    QElapsedTimer timer;
    timer.start();
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    // Joined before the checks so the thread never outlives stop, which it captures by reference.
    stopper.join();
    QVERIFY(!result.sent);
    QCOMPARE(result.failure, MailFailure::Cancelled);
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    // A stopped session sends nothing more.
    QCOMPARE(session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")}).failure, MailFailure::Cancelled);
}

void tst_MailSession::checkMailServer_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<MailFailure>("failure");
    QTest::addColumn<QString>("errorPattern");

    // An empty error matches "^$", so a passing check must leave error empty.
    QTest::newRow("login accepted") << "server" << Password << true << MailFailure::None << "^$";
    // With --echo-auth the server quotes the client's answers; the pattern expects every quoted
    // part masked as three asterisks and nothing else.
    QTest::newRow("wrong password")
        << "server"
        << "wr0ng-Secret" << false << MailFailure::Login
        << "^AUTH 被拒绝: 535 5.7.8 Authentication failed: \\*\\*\\* \\*\\*\\* \\(\\*\\*\\*\\)$";
    QTest::newRow("nothing listening") << "closed" << Password << false << MailFailure::Unreachable
                                       << "^连接 127.0.0.1:\\d+: ";
    // A user name is set, but the login could not be tried: said so, not passed as accepted.
    QTest::newRow("no AUTH offered") << "no auth" << Password << false << MailFailure::Login
                                     << "^登录未进行: 服务器没有提供登录 \\(AUTH\\).*satNone";
    // The server offers AUTH only after STARTTLS, but the account never upgrades, so the error
    // points to setting Security to starttls.
    QTest::newRow("AUTH only after STARTTLS, Security none")
        << "auth after tls" << Password << false << MailFailure::Login
        << "^登录未进行: 服务器在 STARTTLS 之前不提供登录 \\(AUTH\\).*Security 设为 starttls";
}

void tst_MailSession::checkMailServer()
{
    QFETCH(QString, peer);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    QFETCH(MailFailure, failure);
    QFETCH(QString, errorPattern);

    SmtpServer *server = nullptr;
    int port = SmtpServer::closedPort();
    const QStringList login = {QStringLiteral("--auth"),     QStringLiteral("login"),
                               QStringLiteral("--user"),     User,
                               QStringLiteral("--password"), Password};
    // Each peer value picks a server setup; "closed" matches none and keeps the closed port.
    if (peer == u"server")
        server = &shared(login + QStringList{QStringLiteral("--echo-auth")});
    else if (peer == u"no auth")
        server = &shared({});
    else if (peer == u"auth after tls")
        server = &shared(login + QStringList{QStringLiteral("--tls-cert"), m_cert, QStringLiteral("--tls-key"), m_key,
                                             QStringLiteral("--auth-after-tls")});
    if (server) {
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        port = server->port();
    }
    MailAccount account = Account(port, QStringLiteral("satDefault"), password);
    if (peer == u"auth after tls")
        account.transport.security = MailSecurity::None;
    QString error;
    // Started at Cancelled, a kind none of the rows expects, so the comparison shows
    // CheckMailServer set it in every row, even to None.
    MailFailure kind = MailFailure::Cancelled;
    QCOMPARE(CheckMailServer(account, Reader, &error, &kind), ok);
    QCOMPARE(kind, failure);
    QVERIFY2(error.contains(QRegularExpression(errorPattern)), qPrintable(error));
    if (server)
        QVERIFY(server->messages().isEmpty());
}

// Who a refusal blames: the reader's own mailbox, the server's policy for every mail, or "not now".
void tst_MailSession::refusalKinds_data()
{
    QTest::addColumn<QString>("rcptReply");
    QTest::addColumn<MailFailure>("failure");
    QTest::addColumn<QString>("refusalText"); // empty: the reply names the reader's own mailbox
    QTest::addColumn<bool>("tryLater");

    // %s stands where the server's reply names an address; the rows expect refusalText empty when
    // the reply names the reader's own mailbox in angle brackets, and the reply with that part
    // removed otherwise.
    QTest::newRow("unknown user") << "550 5.1.1 <%s>: Recipient address rejected" << MailFailure::Address << ""
                                  << false;
    QTest::newRow("mailbox full") << "552 5.2.2 <%s>: Mailbox full" << MailFailure::Address << "" << false;
    // Without angle brackets the address text is dropped from the saved refusal: "550 <%s>
    // relaying not allowed" is expected back as "550 relaying not allowed".
    QTest::newRow("no enhanced code") << "550 <%s> relaying not allowed" << MailFailure::Address
                                      << "550 relaying not allowed" << false;
    QTest::newRow("address named bare") << "550 %s: no" << MailFailure::Address << "550 : no" << false;
    // A 554 5.7.1 relay denial is the server's policy for all mail, so it counts as Refused rather
    // than the reader's address.
    QTest::newRow("relay access denied") << "554 5.7.1 <%s>: Relay access denied" << MailFailure::Refused << ""
                                         << false;
    QTest::newRow("HELO refused") << "504 5.5.2 <vm>: Helo command rejected" << MailFailure::Refused << "" << false;
    QTest::newRow("TLS first") << "530 Must issue a STARTTLS command first" << MailFailure::Refused << "" << false;
    // "Not now" about the reader's own mailbox or domain: the reader's, to try again later; anything else: the
    // server's, waited out within the deferral budget (none here).
    QTest::newRow("mailbox not verified now")
        << "450 4.1.1 <%s>: Recipient address rejected: unverified address" << MailFailure::Address << "" << true;
    QTest::newRow("domain not found now")
        << "450 4.1.2 <%s>: Recipient address rejected: Domain not found" << MailFailure::Address << "" << true;
    QTest::newRow("mailbox busy") << "450 4.2.0 <%s>: try again later" << MailFailure::Address << "" << true;
    // A 454 4.7.1 is temporary and about the server, not the mailbox, so with a zero budget it
    // ends as Deferred and tryLater stays false.
    QTest::newRow("deferred by policy") << "454 4.7.1 <%s>: Relay access denied" << MailFailure::Deferred << ""
                                        << false;
}

void tst_MailSession::refusalKinds()
{
    QFETCH(QString, rcptReply);
    QFETCH(MailFailure, failure);
    QFETCH(QString, refusalText);
    QFETCH(bool, tryLater);
    // --refuse-rcpt together with --rcpt-reply makes the server answer RCPT TO with the row's
    // reply text.
    SmtpServer &server = shared({QStringLiteral("--refuse-rcpt"), QStringLiteral("--rcpt-reply"), rcptReply});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    account.transport.deferralBudget = 0; // given up at the first deferral: no wait
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY(!result.sent);
    QVERIFY2(result.failure == failure,
             qPrintable(QStringLiteral("%1: %2").arg(int(result.failure)).arg(result.reason)));
    // replyCode is the reply's first three characters as a number, for example 550 from "550 5.1.1
    // ...".
    QCOMPARE(result.replyCode, rcptReply.left(3).toInt());
    QCOMPARE(result.refusalText, refusalText);
    QCOMPARE(result.tryLater, tryLater);
    QVERIFY2(result.reason.startsWith(QStringLiteral("RCPT TO 被拒绝: ") + rcptReply.left(3)),
             qPrintable(result.reason));
}

// A refused RSET is no verdict on the mail: the next envelope goes over a fresh connection.
void tst_MailSession::refusedRset_freshConnection()
{
    // The server refuses RSET and refuses one address, so after the first mail fails the session's
    // RSET is refused too.
    SmtpServer &server = shared(
        {QStringLiteral("--refuse-rset"), QStringLiteral("--refuse-rcpt-to"), QStringLiteral("refused@example.org")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailSession session(Account(server.port()));
    QVERIFY(!session.send(QStringLiteral("refused@example.org"), QStringLiteral("s"), {QStringLiteral("b")}).sent);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(result.sent, qPrintable(result.reason));
    session.close();
    // Only the second mail is stored, and it arrived even though the RSET that should have reset
    // the old connection was refused.
    QCOMPARE(server.messages().size(), 1);
}

void tst_MailSession::tlsTrust_data()
{
    // "other-name" and "expired" also come from the private authority; they test name and date
    // checks, not trust.
    QTest::addColumn<QString>("serverCert"); // "signed": by the private authority; "self": self-signed
    QTest::addColumn<QString>("caFile");     // "private", "self" or empty
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("advice"); // what the reason tells the operator to do

    QTest::newRow("private authority, not trusted") << "signed"
                                                    << "" << false << "CAFile";
    QTest::newRow("private authority in CAFile") << "signed"
                                                 << "private" << true << "";
    QTest::newRow("self-signed, another CAFile") << "self"
                                                 << "private" << false << "CAFile";
    // Trusting another authority mends neither of these.
    QTest::newRow("another host's name") << "other-name"
                                         << "private" << false << "证书上的名称与 [MailServer] Host 不符";
    // Expected even with the private authority trusted, since trust does not make an expired
    // certificate valid.
    QTest::newRow("expired") << "expired"
                             << "private" << false << "证书已过期";
}

void tst_MailSession::tlsTrust()
{
    QFETCH(QString, serverCert);
    QFETCH(QString, caFile);
    QFETCH(bool, sent);
    QFETCH(QString, advice);
    // m_otherNameCert stands for the whole faketime batch, so it also guards m_expiredCert.
    if (m_ca.isEmpty() || m_cert.isEmpty() || m_otherNameCert.isEmpty())
        QSKIP("openssl (or faketime) could not make the test certificates");
    const bool isSelf = serverCert == u"self";
    const QString cert = isSelf                        ? m_cert
                         : serverCert == u"other-name" ? m_otherNameCert
                         : serverCert == u"expired"    ? m_expiredCert
                                                       : m_signedCert;
    // Only the self-signed certificate has its own key; every authority-signed certificate was
    // made from m_signedKey.
    SmtpServer &server =
        shared({QStringLiteral("--tls-cert"), cert, QStringLiteral("--tls-key"), isSelf ? m_key : m_signedKey});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailTransport transport = TestTransport(server.port(), MailSecurity::StartTls);
    // Leaving caFile unset keeps the transport's default trust, which does not hold the private
    // authority.
    if (caFile == u"private")
        transport.caFile = m_ca;
    QString reason;
    const bool result = SendOneMail({QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, transport},
                                    Reader, QStringLiteral("s"), {QStringLiteral("b")}, &reason);
    QVERIFY2(result == sent, qPrintable(reason));
    if (sent) {
        QCOMPARE(server.messages().size(), 1);
        QVERIFY(server.messages().first().value(u"tls").toBool());
    } else {
        // The greeting came; the certificate after STARTTLS failed, and the reason says what would mend it.
        QVERIFY2(reason.startsWith(QStringLiteral("STARTTLS: ")), qPrintable(reason));
        QVERIFY2(reason.contains(advice), qPrintable(reason));
        // For name and date failures the reason must not suggest CAFile, which would not help.
        if (advice != u"CAFile")
            QVERIFY2(!reason.contains(QStringLiteral("CAFile")), qPrintable(reason));
        QVERIFY(server.messages().isEmpty());
    }
}

// The local-part row fails because the server lacks SMTPUTF8; a non-ASCII domain alone is sent
// with its labels converted to the ASCII form in the envelope column.
void tst_MailSession::internationalAddress_needsSmtpUtf8_data()
{
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("envelope");
    QTest::newRow("Chinese local part") << QStringLiteral("张三@example.org") << false << QString();
    QTest::newRow("Chinese domain only: A-labels")
        << QStringLiteral("zhang@图书馆.中国") << true << QStringLiteral("zhang@xn--1jq52s681d.xn--fiqs8s");
}

// The tests' server offers no SMTPUTF8: a UTF-8 local part cannot be sent, and is the reader's own failure.
void tst_MailSession::internationalAddress_needsSmtpUtf8()
{
    QFETCH(QString, recipient);
    QFETCH(bool, sent);
    QFETCH(QString, envelope);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailSession session(Account(server.port()));
    const MailResult result = session.send(recipient, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(result.sent == sent, qPrintable(result.reason));
    if (sent) {
        // value(0) gives an empty object if nothing was stored, so the comparison fails instead of
        // crashing.
        QCOMPARE(JsonStrings(server.messages().value(0).value(u"rcpt_tos")), QStringList{envelope});
    } else {
        QCOMPARE(result.failure, MailFailure::Address);
        QVERIFY2(result.reason.contains(QStringLiteral("服务器不支持国际化邮箱地址")), qPrintable(result.reason));
        QVERIFY(server.messages().isEmpty());
        // The session stays usable for the next reader.
        QVERIFY(session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")}).sent);
    }
}

void tst_MailSession::heloName_data()
{
    QTest::addColumn<QString>("setting");
    // An empty setting leaves the name to the program, which the test then requires to be a dotted
    // valid name or the connection's address literal.
    QTest::newRow("the program's choice") << QString();
    QTest::newRow("set") << QStringLiteral("desk.library.example.org");
    QTest::newRow("address literal set") << QStringLiteral("[192.0.2.7]");
}

// Never the bare machine name: a qualified name or an address literal (RFC 5321), unless set otherwise.
void tst_MailSession::heloName()
{
    QFETCH(QString, setting);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailTransport transport = TestTransport(server.port());
    transport.heloName = setting;
    QString reason;
    QVERIFY2(SendOneMail({QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, transport}, Reader,
                         QStringLiteral("s"), {QStringLiteral("b")}, &reason),
             qPrintable(reason));
    const QString helo = server.messages().value(0).value(u"helo").toString();
    if (!setting.isEmpty())
        QCOMPARE(helo, setting);
    else
        QVERIFY2(helo == u"[127.0.0.1]" || (helo.contains(u'.') && IsValidHeloName(helo)), qPrintable(helo));
}

// The rows expect a single label to pass and a bare IPv4 address to fail, while bracketed IPv4 and
// IPv6 literals pass; an incomplete literal, blanks, line breaks, empty labels and a leading
// hyphen are rejected.
void tst_MailSession::isValidHeloName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::newRow("qualified") << "desk.library.example.org" << true;
    QTest::newRow("single label") << "vm" << true;
    QTest::newRow("address literal") << "[192.0.2.1]" << true;
    QTest::newRow("IPv6 literal") << "[IPv6:2001:db8::1]" << true;
    QTest::newRow("bad address literal") << "[192.0.2]" << false;
    QTest::newRow("blank inside") << "desk library.org" << false;
    QTest::newRow("line break") << "a.org\r\nMAIL FROM:<x@y.org>" << false;
    QTest::newRow("empty label") << "a..org" << false;
    QTest::newRow("leading hyphen") << "-a.org" << false;
    QTest::newRow("bare address") << "192.0.2.1" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_MailSession::isValidHeloName()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(IsValidHeloName(name), valid);
}

// Builds main without a GUI application object, since the tests need no display.
QTEST_GUILESS_MAIN(tst_MailSession)
#include "tst_MailSession.moc"

// 421 instead of a greeting is the server closing for now (busy, restarting), not a refusal of this mail.
void tst_MailSession::greeting421_isTheServerClosing()
{
    // In greet-421 mode the server answers the connection with 421 instead of a greeting.
    SmtpServer &server = shared({QStringLiteral("--mode"), QStringLiteral("greet-421")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    // A zero budget means the session gives up at the first temporary answer instead of waiting to
    // retry.
    account.transport.deferralBudget = 0; // "come back later": no waiting here
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY(!result.sent);
    QCOMPARE(result.failure, MailFailure::Deferred);
    QCOMPARE(result.replyCode, 421);
    QVERIFY2(result.reason.startsWith(QStringLiteral("服务器问候: 服务器关闭了连接: 421 4.3.2")),
             qPrintable(result.reason));
    // The reason must not use the refusal wording, since a 421 greeting is a temporary closure,
    // not a verdict on this mail.
    QVERIFY2(!result.reason.contains(QStringLiteral("被拒绝")), qPrintable(result.reason));
}

// Security starttls against a port that speaks TLS from the first byte (smtps, 465): the server never greets in
// clear; the reason says to use ssl rather than only that time ran out.
void tst_MailSession::starttlsOnWrapperPort_saysUseSsl()
{
    if (m_cert.isEmpty())
        QSKIP("openssl could not make the test certificate");
    // closedPort is used here as a free port for openssl s_server, a TLS-only listener that never
    // speaks clear text.
    const int port = SmtpServer::closedPort();
    QProcess wrapper;
    wrapper.start(QStringLiteral("openssl"), {QStringLiteral("s_server"), QStringLiteral("-quiet"),
                                              QStringLiteral("-accept"), QStringLiteral("127.0.0.1:%1").arg(port),
                                              QStringLiteral("-cert"), m_cert, QStringLiteral("-key"), m_key});
    QVERIFY(wrapper.waitForStarted());
    bool listening = false;
    // Polls up to 400 times, 50 ms apart (about 20 s in all), opening a new socket each try until
    // s_server accepts a connection.
    for (int i = 0; i < 400 && !listening; ++i) {
        // SOCK_CLOEXEC keeps the probe socket from passing into child processes started later.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        ::close(fd);
        if (!listening)
            QTest::qWait(50);
    }
    QVERIFY2(listening, "openssl s_server did not listen");
    MailAccount account = Account(port);
    account.transport.security = MailSecurity::StartTls;
    // After connecting, the session waits for a clear-text greeting the TLS listener will never
    // send; the 2 s connectTimeout limits that wait.
    account.transport.connectTimeout = 2;
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    // Killed before the checks so a failing QVERIFY, which returns early, still leaves no openssl
    // process running.
    wrapper.kill();
    wrapper.waitForFinished();
    QVERIFY(!result.sent);
    QCOMPARE(result.failure, MailFailure::Unreachable);
    // The reason must suggest Security ssl rather than only report the timeout.
    QVERIFY2(result.reason.contains(QStringLiteral("Security 设为 ssl")), qPrintable(result.reason));
}
