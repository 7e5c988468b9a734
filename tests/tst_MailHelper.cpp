/*
 * Tests the mail code end to end against SmtpServer, a local server whose command-line options set
 * its behaviour: refusals, delays, authentication, STARTTLS or silence. shared() keeps one server
 * per option list in m_servers and reuses it across tests after reset(). messages() returns what
 * the server accepted, one JSON object per mail, and the tests compare it field by field.
 * SendHtmlMail sends one mail and fills a reason on failure. MailSession sends several mails for
 * one account until close(). initTestCase makes the certificates with openssl, and the TLS tests
 * skip when that failed.
 */
#include "support/MailHelper.h"
#include "tests/SmtpFixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <map>
#include <thread>

// Registers MailFailure with Qt's metatype system so that it can serve as a QTest data column, as
// in timeouts_data, failureKinds_data and refusalKinds_data.
Q_DECLARE_METATYPE(MailFailure)

namespace
{

// A bare address, because several tests compare it with the envelope sender the server records.
const QString Sender = QStringLiteral("lib@library.example.org");
const QString Reader = QStringLiteral("reader@example.org");
const QString User = QStringLiteral("circulation");
// Every login server is started with User and this password. A failed login's reason must never
// contain the password the client sent.
const QString Password = QStringLiteral("Pa55-w0rd!");

QStringList Utf8List(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

// Timeouts are in seconds, as the timing tests show: exchangeFailures sets connectTimeout to 1 and
// expects failure within 3000 ms. The defaults of 5 and 10 only bound a test that goes wrong.
MailTransport Transport(int port, MailSecurity security = MailSecurity::Opportunistic)
{
    MailTransport transport;
    transport.port = port;
    transport.security = security;
    transport.connectTimeout = 5;
    transport.timeout = 10;
    return transport;
}

} // namespace

class tst_MailHelper : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { m_servers.clear(); }

    void isValidEmail_data();
    void isValidEmail();
    void hasLeadByte_data();
    void hasLeadByte();
    void listedRecipients_data();
    void listedRecipients();
    void refusedRecipients_failBeforeConnecting_data();
    void refusedRecipients_failBeforeConnecting();
    void recipientsProblem_data();
    void recipientsProblem();

    void chineseMail_arrivesIntact();
    void strictGb2312_namesReadBack_data();
    void strictGb2312_namesReadBack();
    void encodedWordLines_atMost76_data();
    void encodedWordLines_atMost76();
    void someRecipientsRefused_othersGetTheMail_data();
    void someRecipientsRefused_othersGetTheMail();
    void severalRecipients_bareEnvelopeAddresses();
    void consecutiveMails_eachKeepsItsOwnHeaders();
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

private:
    // One server per configuration, shared by the tests that use it; reset before each use.
    SmtpServer &shared(const QStringList &arguments);

    // Keyed by the server's argument list, so tests with the same options share one process. An
    // entry's pointer is emptied when reset() fails and refilled at once by shared().
    std::map<QStringList, std::unique_ptr<SmtpServer>> m_servers;
    QTemporaryDir m_certDir;
    // Self-signed certificate and key; both stay empty-checked through m_cert, which is cleared
    // when openssl fails so that tls and tlsTrust skip.
    QString m_cert;
    QString m_key;
    // A private certificate authority and a server certificate it signed (for 127.0.0.1 and localhost).
    QString m_ca;
    // Filled only when all three openssl steps succeed; otherwise m_ca is cleared and tlsTrust
    // skips.
    QString m_signedCert;
    QString m_signedKey;
};

void tst_MailHelper::initTestCase()
{
    // A self-signed certificate for the STARTTLS server, made fresh so none is kept in the repository.
    m_cert = m_certDir.filePath(QStringLiteral("cert.pem"));
    m_key = m_certDir.filePath(QStringLiteral("key.pem"));
    // -nodes leaves the key unencrypted so the server can load it without a passphrase. If openssl
    // fails or takes longer than 30 s, m_cert is cleared and the TLS tests skip instead of
    // failing.
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"),
                   QStringLiteral("rsa:2048"), QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"),
                   QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-keyout"), m_key,
                   QStringLiteral("-out"), m_cert});
    if (!openssl.waitForFinished(30000) || openssl.exitCode() != 0)
        m_cert.clear();

    m_ca = m_certDir.filePath(QStringLiteral("ca.pem"));
    m_signedCert = m_certDir.filePath(QStringLiteral("server.pem"));
    m_signedKey = m_certDir.filePath(QStringLiteral("server-key.pem"));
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
    for (const QStringList &step : steps) {
        QProcess run;
        run.start(QStringLiteral("openssl"), step);
        // The first failing step clears m_ca and stops, so tlsTrust never runs against a partial
        // chain.
        if (!run.waitForFinished(30000) || run.exitCode() != 0) {
            m_ca.clear();
            break;
        }
    }
}

SmtpServer &tst_MailHelper::shared(const QStringList &arguments)
{
    // operator[] creates an empty entry for a new argument list. A server kept from an earlier
    // test is reused only if reset() succeeds; otherwise it is destroyed and a fresh one starts.
    // Callers still check isRunning(), since a start can fail. The reference stays valid until
    // this entry is replaced or cleanupTestCase clears the map.
    std::unique_ptr<SmtpServer> &server = m_servers[arguments];
    if (server && !server->reset())
        server.reset(); // gone: start another
    if (!server)
        server = std::make_unique<SmtpServer>(arguments);
    return *server;
}

// IsValidEmail looks only at the first at sign: it must not lead, must not be followed directly by
// a dot, and needs a later dot that is not the final character. Lists and stray blanks pass on
// that basis alone. Any control character, tab, DEL, C1 code or line separator makes the whole
// text invalid.
void tst_MailHelper::isValidEmail_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("shortest accepted") << QStringLiteral("a@b.c") << true;
    QTest::newRow("at sign first") << QStringLiteral("@b.c") << false;
    QTest::newRow("dot right after at") << QStringLiteral("a@.c") << false;
    QTest::newRow("no dot after at") << QStringLiteral("a.b@c") << false;
    QTest::newRow("only dot after at is last") << QStringLiteral("a@b.") << false;
    QTest::newRow("second dot at the end") << QStringLiteral("a@x.y.") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("no address mark") << QStringLiteral("空") << false;
    QTest::newRow("no at sign") << QStringLiteral("reader.example.org") << false;
    QTest::newRow("blanks and second at accepted") << QStringLiteral(" a b@c@d.e ") << true;
    QTest::newRow("Chinese accepted") << QStringLiteral("张三@图书馆.中国") << true;
    QTest::newRow("list judged by its first address") << QStringLiteral("a@b.c, bad") << true;
    QTest::newRow("list with a bad first address") << QStringLiteral("bad, a@b.c") << true;
    QTest::newRow("first at has no dot after it") << QStringLiteral("x@y, z") << false;
    QTest::newRow("line break") << QStringLiteral("a@x.org\r\nBcc: y@evil.org") << false;
    QTest::newRow("bare line feed") << QStringLiteral("a@x.org\n y@evil.org") << false;
    QTest::newRow("tab") << QStringLiteral("a@x.org\t") << false;
    QTest::newRow("NUL") << QStringLiteral("a@x.org") + QChar(0) << false;
    QTest::newRow("DEL") << QStringLiteral("a@x.org\x7f") << false;
    QTest::newRow("C1 control") << QStringLiteral("a@x.org\u0085") << false;
    QTest::newRow("line separator") << QStringLiteral("a@x.org\u2028y@evil.org") << false;
}

void tst_MailHelper::isValidEmail()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(IsValidEmail(text), valid);
}

// True wherever a UTF-16 high surrogate appears, even alone. False for a lone low surrogate and
// for Chinese or full-width text inside the Basic Multilingual Plane.
void tst_MailHelper::hasLeadByte_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("lead");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("ASCII") << QStringLiteral("a@b.c") << false;
    QTest::newRow("Chinese and full-width punctuation") << QStringLiteral("张三，李四：") << false;
    QTest::newRow("emoji") << QStringLiteral("a😀@b.c") << true;
    QTest::newRow("supplementary ideograph") << QStringLiteral("𠮷") << true;
    QTest::newRow("lone first half") << QString(QChar(0xD83D)) << true;
    QTest::newRow("lone second half") << QString(QChar(0xDE00)) << false;
}

void tst_MailHelper::hasLeadByte()
{
    QFETCH(QString, text);
    QFETCH(bool, lead);
    QCOMPARE(HasLeadByte(text), lead);
}

// An empty expected list means ListedRecipients must return no value. Separators are ",", ";" and
// the full-width comma outside quotes, and a name in front of "<address>" is dropped. Comments,
// line breaks, tabs, groups, routes, quoted local parts, unclosed brackets, two addresses in one
// entry, an empty cell or more than 100 addresses refuse the whole cell.
void tst_MailHelper::listedRecipients_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("recipients"); // empty: the cell is refused

    const QStringList refused;
    QTest::newRow("one address") << "reader@example.org" << Utf8List({"reader@example.org"});
    QTest::newRow("blanks around") << " reader@example.org " << Utf8List({"reader@example.org"});
    QTest::newRow("names, quoted comma, Chinese")
        << "a@x.org, \"Zhang, San\" <z@y.org>, 李四 <l@z.org>" << Utf8List({"a@x.org", "z@y.org", "l@z.org"});
    QTest::newRow("empty entry skipped") << "a@x.org,, b@y.org," << Utf8List({"a@x.org", "b@y.org"});
    QTest::newRow("bare angle brackets") << "<a@x.org>" << Utf8List({"a@x.org"});
    QTest::newRow("Chinese address") << "张三@图书馆.中国" << Utf8List({"张三@图书馆.中国"});
    QTest::newRow("quoted name holding brackets") << "\"x <y@evil.org>\" <a@x.org>" << Utf8List({"a@x.org"});
    QTest::newRow("comment then address") << "a@x.org (c) y@evil.org" << refused;
    QTest::newRow("comment only") << "a@x.org (y@evil.org)" << refused;
    QTest::newRow("name with comment") << "A (y@evil.org) <a@x.org>" << refused;
    QTest::newRow("CRLF and Bcc") << "a@x.org\r\nBcc: y@evil.org" << refused;
    QTest::newRow("folded line") << "a@x.org,\r\n y@evil.org" << refused;
    QTest::newRow("tab") << "a@x.org,\ty@evil.org" << refused;
    QTest::newRow("group") << "readers: a@x.org, y@evil.org;" << refused;
    // Library records often keep a second address after a semicolon, as mail clients write lists.
    QTest::newRow("semicolon list") << "a@x.org; b@y.org" << Utf8List({"a@x.org", "b@y.org"});
    QTest::newRow("two addresses in one entry") << "a@x.org y@evil.org" << refused;
    QTest::newRow("address as name") << "y@evil.org <a@x.org>" << refused;
    QTest::newRow("route") << "<@evil.org:a@x.org>" << refused;
    QTest::newRow("quoted local part") << "\"a b\"@x.org" << refused;
    QTest::newRow("second at sign") << "a@b@x.org" << refused;
    QTest::newRow("unclosed bracket") << "A <a@x.org" << refused;
    // The library database's values carry "，" where the record had ",".
    QTest::newRow("full-width comma list")
        << "a@x.org，b@y.org， 李四 <l@z.org>" << Utf8List({"a@x.org", "b@y.org", "l@z.org"});
    QTest::newRow("full-width comma inside a quoted name")
        << "\"Zhang，San\" <z@y.org>，a@x.org" << Utf8List({"z@y.org", "a@x.org"});
    QStringList hundred;
    for (int i = 0; i < 101; ++i)
        hundred.append(QStringLiteral("r%1@x.org").arg(i));
    QTest::newRow("100 recipients") << hundred.mid(0, 100).join(u',') << hundred.mid(0, 100);
    QTest::newRow("101 recipients") << hundred.join(u',') << refused;
    QTest::newRow("nothing listed") << " , " << refused;
    QTest::newRow("empty") << "" << refused;
}

void tst_MailHelper::listedRecipients()
{
    QFETCH(QString, text);
    QFETCH(QStringList, recipients);
    const std::optional<QStringList> listed = ListedRecipients(text);
    // A refused cell is checked for having no value; on failure the message shows what was listed,
    // joined by "|".
    if (recipients.isEmpty())
        QVERIFY2(!listed, qPrintable(listed ? listed->join(u'|') : QString()));
    else
        QCOMPARE(listed.value_or(QStringList{}), recipients);
}

// Each cell must make SendHtmlMail fail with a reason under the recipients prefix while the
// running server records no mail. The emoji row refuses an otherwise good address only for its
// character beyond the Basic Multilingual Plane.
void tst_MailHelper::refusedRecipients_failBeforeConnecting_data()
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

void tst_MailHelper::refusedRecipients_failBeforeConnecting()
{
    QFETCH(QString, recipients);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    QVERIFY(!SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, recipients,
                          QStringLiteral("s"), {QStringLiteral("b")}, Transport(server.port()), &reason));
    QVERIFY2(reason.startsWith(QStringLiteral("收件人: ")), qPrintable(reason));
    QVERIFY(server.messages().isEmpty());
}

void tst_MailHelper::recipientsProblem_data()
{
    QTest::addColumn<QString>("recipients");
    // Each row gives the prefix the reason starts with, or nothing when a mail would be tried. The
    // 101-address row uses full-width commas, and its reason gives both the count found and the
    // limit of 100.
    QTest::addColumn<QString>("problem"); // the reason starts with it; empty: a mail would be tried
    QTest::newRow("one address") << QStringLiteral("reader@example.org") << QString();
    QTest::newRow("full-width comma list") << QStringLiteral("a@x.org，b@y.org") << QString();
    QTest::newRow("semicolon list") << QStringLiteral("a@x.org; 李四 <l@z.org>") << QString();
    QTest::newRow("no address mark") << QStringLiteral("空") << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("empty") << QString() << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("emoji") << QStringLiteral("a😀@x.org") << QStringLiteral("收件人: 含有无法处理的字符");
    QTest::newRow("comment") << QStringLiteral("a@x.org (c) y@evil.org")
                             << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("group") << QStringLiteral("readers: a@x.org;") << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("two words") << QStringLiteral("a@x.org b@y.org") << QStringLiteral("收件人: 不是有效的电子邮箱");
    QStringList many;
    for (int i = 0; i < 101; ++i)
        many.append(QStringLiteral("r%1@x.org").arg(i));
    QTest::newRow("101 recipients") << many.join(QStringLiteral("，"))
                                    << QStringLiteral("收件人: 不是有效的电子邮箱（101 个地址，一封邮件最多 100 个）");
}

// The rules a run's exit status goes by are the ones the sender applies: what they refuse never connects.
void tst_MailHelper::recipientsProblem()
{
    QFETCH(QString, recipients);
    QFETCH(QString, problem);
    const std::optional<QString> found = RecipientsProblem(recipients);
    if (problem.isEmpty()) {
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
        return;
    }
    QVERIFY(found);
    QVERIFY2(found->startsWith(problem), qPrintable(*found));
    QString reason;
    // Nothing listens on SmtpServer::closedPort(). A reason equal to RecipientsProblem's text, not
    // a connection failure, shows the send stopped before connecting.
    QVERIFY(!SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, recipients,
                          QStringLiteral("s"), {QStringLiteral("b")}, Transport(SmtpServer::closedPort()), &reason));
    QCOMPARE(reason, *found);
}

void tst_MailHelper::chineseMail_arrivesIntact()
{
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // 堃 喆 "—" "·" are GBK but not GB2312 (whose A1A4 and A1AA are U+30FB and U+2015); 𠮷 and "€" are in neither.
    const QString subject =
        QStringLiteral("xxx大学图书馆图书催还通知——请堃喆两位读者及时归还所借图书，逾期将按规定处理𠮷");
    // Each body line mixes GB2312 text with GBK-only and beyond-GBK characters inside HTML markup,
    // and the second holds "€", which neither charset has.
    const QStringList body = {QStringLiteral("亲爱的<span style=\"color:red;\">王堃·喆(2009𠮷01)</span>"),
                              QStringLiteral("《算法——导论》 €12 <br/>")};
    QString reason;
    QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Reader, subject, body,
                          Transport(server.port()), &reason),
             qPrintable(reason));

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject mail = messages.first();
    const QJsonObject headers = mail.value(u"headers").toObject();
    QCOMPARE(mail.value(u"mail_from").toString(), Sender);
    QCOMPARE(JsonStrings(mail.value(u"rcpt_tos")), QStringList{Reader});
    // The Subject header decodes to the whole subject, characters beyond GBK included, so the
    // header is not held to GB2312 the way the body is.
    QCOMPARE(HeaderValue(headers, QStringLiteral("Subject")), subject);
    QCOMPARE(HeaderValue(headers, QStringLiteral("From")), Sender);
    QCOMPARE(HeaderValue(headers, QStringLiteral("To")), Reader);
    // Headers every mail carries: urgent priority, a MIME version, and automatic-mail markers that
    // Auto-Submitted and X-Auto-Response-Suppress set. A Date and a Message-ID with an at sign
    // must be present.
    QCOMPARE(HeaderValue(headers, QStringLiteral("Priority")), QStringLiteral("urgent"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("X-Priority")), QStringLiteral("1"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("MIME-Version")), QStringLiteral("1.0"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("Auto-Submitted")), QStringLiteral("auto-generated"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("X-Auto-Response-Suppress")), QStringLiteral("OOF, AutoReply"));
    QVERIFY(!HeaderValue(headers, QStringLiteral("Date")).isEmpty());
    QVERIFY(HeaderValue(headers, QStringLiteral("Message-ID")).contains(u'@'));
    // The body is text/html declared as gb2312 and sent base64-encoded, and the server's decoder
    // reported no error.
    QCOMPARE(mail.value(u"content_type").toString(), QStringLiteral("text/html"));
    QCOMPARE(mail.value(u"charset").toString(), QStringLiteral("gb2312"));
    QCOMPARE(mail.value(u"transfer_encoding").toString().toLower(), QStringLiteral("base64"));
    QVERIFY2(mail.value(u"body_error").isNull(), qPrintable(mail.value(u"body_error").toString()));
    // The lines inside a whole document, in GB2312: what it lacks travels as character references.
    QString expected = HtmlHead + body.join(QStringLiteral("\r\n")) + HtmlTail;
    // ReadableBody must equal the original lines wrapped in HtmlHead and HtmlTail, joined with
    // CRLF. The decoded body itself holds each missing character as a decimal reference; for
    // example, 𠮷 becomes "&#134071;" and "€" becomes "&#8364;".
    QCOMPARE(ReadableBody(mail), expected);
    expected.replace(QStringLiteral("𠮷"), QStringLiteral("&#134071;"));
    expected.replace(QStringLiteral("€"), QStringLiteral("&#8364;"));
    expected.replace(QStringLiteral("堃"), QStringLiteral("&#22531;"));
    expected.replace(QStringLiteral("喆"), QStringLiteral("&#21894;"));
    expected.replace(QStringLiteral("—"), QStringLiteral("&#8212;"));
    expected.replace(QStringLiteral("·"), QStringLiteral("&#183;"));
    QCOMPARE(mail.value(u"body").toString(), expected);

    // Strict receivers: CRLF only, and no encoded word longer than 75 characters.
    const QString raw = mail.value(u"raw").toString();
    // The pattern matches a line feed preceded by anything but a carriage return, so one bare LF
    // after the first character anywhere in the raw mail fails the test.
    QVERIFY(!raw.contains(QRegularExpression(QStringLiteral("[^\\r]\\n"))));
    const QString rawSubject = mail.value(u"raw_headers").toObject().value(u"Subject").toString();
    // Matches =?charset?B?text?= or its Q form. The loop needs at least one such word in the raw
    // Subject, so the subject was encoded rather than sent as raw 8-bit text.
    const QRegularExpression word(QStringLiteral("=\\?[^?]+\\?[bBqQ]\\?[^?]*\\?="));
    auto words = word.globalMatch(rawSubject);
    QVERIFY(words.hasNext());
    while (words.hasNext()) {
        const QString w = words.next().captured();
        QVERIFY2(w.size() <= 75, qPrintable(w));
    }
}

void tst_MailHelper::severalRecipients_bareEnvelopeAddresses()
{
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // A quoted display name holding a comma, a plain name and a bare address in one list.
    const QString recipients = QStringLiteral("a@x.org, \"Zhang, San\" <z@y.org>, 李四 <l@z.org>");
    QString reason;
    QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"),
                          QStringLiteral("图书馆 <lib@library.example.org>"), {}, {}, recipients, QStringLiteral("s"),
                          {QStringLiteral("b")}, Transport(server.port()), &reason),
             qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    // The envelope gets bare addresses, with the sender's display name and the recipients' names
    // dropped. The From and To headers keep the texts exactly as given.
    QCOMPARE(messages.first().value(u"mail_from").toString(), Sender);
    QCOMPARE(JsonStrings(messages.first().value(u"rcpt_tos")),
             (QStringList{QStringLiteral("a@x.org"), QStringLiteral("z@y.org"), QStringLiteral("l@z.org")}));
    const QJsonObject headers = messages.first().value(u"headers").toObject();
    QCOMPARE(HeaderValue(headers, QStringLiteral("To")), recipients);
    QCOMPARE(HeaderValue(headers, QStringLiteral("From")), QStringLiteral("图书馆 <lib@library.example.org>"));
}

void tst_MailHelper::consecutiveMails_eachKeepsItsOwnHeaders()
{
    // Header texts are reused while sender and subject stay the same; a change must show in the very next mail.
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // envelopeSender is the bare address inside each mail's From text. Mail 2 changes only the
    // recipient; mail 3 changes sender and subject; mail 4 returns to the first sender and subject
    // with a named recipient. A header kept from the previous mail therefore shows up as a
    // mismatch at that index.
    struct Mail {
        QString sender, recipient, subject, envelopeSender;
    };
    const QList<Mail> mails = {
        {Sender, Reader, QStringLiteral("催还通知"), Sender},
        {Sender, QStringLiteral("other@example.org"), QStringLiteral("催还通知"), Sender},
        {QStringLiteral("图书馆 <desk@library.example.org>"), Reader, QStringLiteral("Plain subject"),
         QStringLiteral("desk@library.example.org")},
        {Sender, QStringLiteral("读者 <r@example.org>"), QStringLiteral("催还通知"), Sender},
    };
    for (const Mail &m : mails) {
        QString reason;
        QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), m.sender, {}, {}, m.recipient,
                              m.subject, {QStringLiteral("b")}, Transport(server.port()), &reason),
                 qPrintable(reason));
    }
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), mails.size());
    for (int i = 0; i < mails.size(); ++i) {
        const QJsonObject headers = messages.at(i).value(u"headers").toObject();
        QCOMPARE(messages.at(i).value(u"mail_from").toString(), mails.at(i).envelopeSender);
        QCOMPARE(HeaderValue(headers, QStringLiteral("From")), mails.at(i).sender);
        QCOMPARE(HeaderValue(headers, QStringLiteral("To")), mails.at(i).recipient);
        QCOMPARE(HeaderValue(headers, QStringLiteral("Subject")), mails.at(i).subject);
    }
}

void tst_MailHelper::strictGb2312_namesReadBack_data()
{
    QTest::addColumn<QString>("name");
    // Whether the decoded body must contain "&#", meaning at least one character of the name had
    // no GB2312 code.
    QTest::addColumn<bool>("reference"); // travels as a character reference
    QTest::newRow("王堃") << QStringLiteral("王堃") << true;
    QTest::newRow("陈喆") << QStringLiteral("陈喆") << true;
    QTest::newRow("镕") << QStringLiteral("朱镕基") << true;
    QTest::newRow("euro") << QStringLiteral("€12") << true;
    QTest::newRow("beyond the BMP") << QStringLiteral("𠮷野") << true;
    QTest::newRow("emoji") << QStringLiteral("小明😀") << true;
    QTest::newRow("em dash") << QStringLiteral("算法——导论") << true;
    QTest::newRow("private use") << QStringLiteral("王\ue000") << true;
    // ICU reads A3A7 as U+00B4, every other decoder as U+FF07: neither is sent as those bytes.
    QTest::newRow("acute accent") << QStringLiteral("O´Neil") << true;
    // Its U+FF07 is sent as a reference as well, so a decoder's choice for those two bytes never
    // matters.
    QTest::newRow("full-width apostrophe") << QStringLiteral("O＇Neil") << true;
    QTest::newRow("middle dot") << QStringLiteral("阿依古丽·买买提") << true;
    // Only characters with GB2312 codes, including full-width digits and U+30FB, so nothing
    // becomes a reference.
    QTest::newRow("GB2312 only") << QStringLiteral("张三、李四（２０２６）：《书》・") << false;
}

// Each name inside a reminder-like body: the body decodes with a strict GB2312 decoder and reads back whole.
void tst_MailHelper::strictGb2312_namesReadBack()
{
    QFETCH(QString, name);
    QFETCH(bool, reference);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // The name sits inside markup and next to "&nbsp;" as in a reminder, so references must not
    // disturb the tags or that entity.
    const QString line = QStringLiteral("亲爱的<span style=\"color:red;font-weight:bold;\">") + name +
                         QStringLiteral("(2009)</span>&nbsp;读者");
    QString reason;
    QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Reader,
                          QStringLiteral("s"), {line}, Transport(server.port()), &reason),
             qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    // A null body_error means the server's strict GB2312 decoder accepted every byte of the body.
    QVERIFY2(messages.first().value(u"body_error").isNull(),
             qPrintable(messages.first().value(u"body_error").toString()));
    QCOMPARE(ReadableBody(messages.first()), HtmlHead + line + HtmlTail);
    QCOMPARE(messages.first().value(u"body").toString().contains(QStringLiteral("&#")), reference);
}

void tst_MailHelper::encodedWordLines_atMost76_data()
{
    // The rows cover a subject mixing symbols and ASCII digits with Chinese, a subject long enough
    // to need several encoded words and folded lines, two all-Chinese subjects one character
    // apart, and display names long enough that the From and To lines must be folded.
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("recipients");
    QTest::addColumn<QString>("subject");
    QTest::newRow("the summary's subject") << Sender << Reader << QStringLiteral("★2026-12-13 图书馆自动邮件催还结果★");
    QTest::newRow("long subject") << Sender << Reader
                                  << QStringLiteral("xxx大学图书馆图书催还通知，请及时归还所借图书，逾期将按规定处理"
                                                    "，谢谢您的合作与支持😀𠮷");
    QTest::newRow("thirteen characters") << Sender << Reader << QStringLiteral("一二三四五六七八九十一二三");
    QTest::newRow("fourteen characters") << Sender << Reader << QStringLiteral("一二三四五六七八九十一二三四");
    QTest::newRow("long Chinese names")
        << QStringLiteral("某某大学图书馆流通部自动催还系统管理员办公室值班人员 <lib@library.example.org>")
        << QStringLiteral("张三李四王五赵六钱七孙八周九吴十郑十一王十二 <r@example.org>, "
                          "某某大学图书馆流通部自动催还系统管理员办公室 <a@example.org>")
        << QStringLiteral("催还通知");
}

// RFC 2047: a header line that holds encoded words is at most 76 characters, and each word at most 75.
void tst_MailHelper::encodedWordLines_atMost76()
{
    QFETCH(QString, sender);
    QFETCH(QString, recipients);
    QFETCH(QString, subject);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), sender, {}, {}, recipients, subject,
                          {QStringLiteral("b")}, Transport(server.port()), &reason),
             qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject headers = messages.first().value(u"headers").toObject();
    QCOMPARE(HeaderValue(headers, QStringLiteral("Subject")), subject);
    // Python keeps a blank between the encoded words of a display name, which RFC 2047 (section 6.2) drops.
    const auto unblanked = [](QString text) { return text.remove(u' '); };
    // A name and an address in the decoded header are compared with blanks removed on both sides.
    QCOMPARE(unblanked(HeaderValue(headers, QStringLiteral("From"))), unblanked(sender));
    QCOMPARE(unblanked(HeaderValue(headers, QStringLiteral("To"))), unblanked(recipients));
    const QString raw = messages.first().value(u"raw").toString();
    // Only the header block is checked: the raw text up to the first empty line, split at CRLF, so
    // each folded continuation line is measured on its own.
    const QStringList lines = raw.left(raw.indexOf(QStringLiteral("\r\n\r\n"))).split(QStringLiteral("\r\n"));
    const QRegularExpression word(QStringLiteral("=\\?[^?]+\\?[bBqQ]\\?[^?]*\\?="));
    // Counts header lines holding an encoded word. At least one must, or the length checks ran
    // over nothing.
    int encoded = 0;
    for (const QString &line : lines) {
        if (!line.contains(word))
            continue;
        ++encoded;
        QVERIFY2(line.size() <= 76, qPrintable(QStringLiteral("%1 characters: %2").arg(line.size()).arg(line)));
        for (auto it = word.globalMatch(line); it.hasNext();) {
            const QString w = it.next().captured();
            QVERIFY2(w.size() <= 75, qPrintable(w));
        }
    }
    QVERIFY(encoded > 0);
}

void tst_MailHelper::someRecipientsRefused_othersGetTheMail_data()
{
    QTest::addColumn<QString>("recipients");
    QTest::addColumn<QStringList>("refuse");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QStringList>("delivered");
    // A regular expression the reason must contain. With some recipients accepted, the reason
    // names each refused address and notes that the others received the mail. With several all
    // refused, each address and its reply are joined by "; ". With a single recipient, the reason
    // holds the reply alone.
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

void tst_MailHelper::someRecipientsRefused_othersGetTheMail()
{
    QFETCH(QString, recipients);
    QFETCH(QStringList, refuse);
    QFETCH(bool, sent);
    QFETCH(QStringList, delivered);
    QFETCH(QString, reason);
    QStringList arguments;
    // One --refuse-rcpt-to pair per address the server must refuse, so each row's refusals form
    // part of the shared server's key.
    for (const QString &address : refuse)
        arguments << QStringLiteral("--refuse-rcpt-to") << address;
    SmtpServer &server = shared(arguments);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailSession session(
        {QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Transport(server.port())});
    // sent is true when at least one recipient accepted the mail; failure is then None, and
    // Address when none did.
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
    // A partly refused mail leaves one message carrying only the delivered addresses, followed by
    // the next reader's mail. A fully refused mail leaves only the latter.
    QCOMPARE(messages.size(), sent ? 2 : 1);
    if (sent)
        QCOMPARE(JsonStrings(messages.first().value(u"rcpt_tos")), delivered);
    QCOMPARE(JsonStrings(messages.last().value(u"rcpt_tos")), QStringList{QStringLiteral("next@example.org")});
}

void tst_MailHelper::authenticationTypes_data()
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
    // Started with only --user and --password: no AUTH is offered, so a satDefault mail goes out
    // without logging in.
    const QStringList noAuth = {};
    const QString LOGIN = QStringLiteral("LOGIN");
    const QString PLAIN = QStringLiteral("PLAIN");
    const QString none;

    // mechanism is the AUTH mechanism the server saw; an empty value means the mail went without a
    // login. With satDefault the client picks LOGIN or PLAIN from what is offered. An empty user
    // skips the login even when one is offered.
    QTest::newRow("satDefault, LOGIN offered") << login << "satDefault" << User << Password << true << LOGIN;
    QTest::newRow("satDefault, only PLAIN offered") << plainRelay << "satDefault" << User << Password << true << PLAIN;
    QTest::newRow("satDefault, no AUTH offered") << noAuth << "satDefault" << User << Password << true << none;
    QTest::newRow("satDefault, wrong password") << login << "satDefault" << User << "wrong-Secret" << false << none;
    QTest::newRow("satDefault, PLAIN relay, wrong password")
        << plainRelay << "satDefault" << User << "wrong-Secret" << false << none;
    QTest::newRow("satDefault, empty user") << login << "satDefault" << QString() << Password << true << none;
    QTest::newRow("satNone, LOGIN offered") << login << "satNone" << User << Password << true << none;
    // The rows pin down how the type name is read. satNone is matched without regard to case, but
    // a leading blank makes it the default. satSASL without blanks, an unknown name or atdefault
    // all fall back to the default. atSASL, or satsasl followed by two blanks, selects SASL, which
    // fails against this server.
    QTest::newRow("SATNONE in capitals") << login << "SATNONE" << User << Password << true << none;
    QTest::newRow("satNone, relay needs a login") << plainRelay << "satNone" << User << Password << false << none;
    QTest::newRow("blank before satNone: default") << login << " satNone" << User << Password << true << LOGIN;
    QTest::newRow("satSASL without blanks: default") << login << "satSASL" << User << Password << true << LOGIN;
    QTest::newRow("satsasl and two blanks: SASL") << login << "satsasl  " << User << Password << false << none;
    QTest::newRow("atSASL: SASL") << login << "atSASL" << User << Password << false << none;
    QTest::newRow("unknown name: default") << login << "认证方式" << User << Password << true << LOGIN;
    QTest::newRow("atdefault") << login << "atdefault" << User << Password << true << LOGIN;
}

void tst_MailHelper::authenticationTypes()
{
    QFETCH(QStringList, serverArgs);
    QFETCH(QString, authType);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(bool, sent);
    QFETCH(QString, mechanism);

    // The server always gets User and Password. The row's user and password are only what the
    // client sends.
    SmtpServer &server =
        shared(serverArgs + QStringList{QStringLiteral("--user"), User, QStringLiteral("--password"), Password});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    const bool result = SendHtmlMail(authType, QStringLiteral("127.0.0.1"), Sender, user, password, Reader,
                                     QStringLiteral("s"), {QStringLiteral("b")}, Transport(server.port()), &reason);
    QVERIFY2(result == sent, qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), sent ? 1 : 0);
    if (sent) {
        QCOMPARE(messages.first().value(u"auth_mechanism").toString(), mechanism);
    } else {
        QVERIFY(!reason.isEmpty());
        // A refused login still yields a reason, and that reason must not quote the password sent.
        QVERIFY2(!reason.contains(password), qPrintable(reason));
    }
}

void tst_MailHelper::echoedLogin_scrubbedFromReason_data()
{
    QTest::addColumn<QString>("offered");
    QTest::newRow("AUTH LOGIN answers echoed") << QStringLiteral("login");
    QTest::newRow("AUTH PLAIN blob echoed") << QStringLiteral("plain");
}

void tst_MailHelper::echoedLogin_scrubbedFromReason()
{
    // The server quotes what it was sent in its 535 reply.
    QFETCH(QString, offered);
    const QString wrong = QStringLiteral("wr0ng-Secret");
    // --echo-auth makes the server quote the credentials it received in its 535 reply, so the
    // reason masks them with "***".
    SmtpServer &server = shared({QStringLiteral("--auth"), offered, QStringLiteral("--user"), User,
                                 QStringLiteral("--password"), Password, QStringLiteral("--echo-auth")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    QVERIFY(!SendHtmlMail(QStringLiteral("satDefault"), QStringLiteral("127.0.0.1"), Sender, User, wrong, Reader,
                          QStringLiteral("s"), {QStringLiteral("b")}, Transport(server.port()), &reason));
    QVERIFY2(reason.contains(QStringLiteral("535 5.7.8 Authentication failed: ***")), qPrintable(reason));
    const QByteArray u = User.toUtf8();
    const QByteArray p = wrong.toUtf8();
    // The password as typed, its base64 as AUTH LOGIN sends it, and the AUTH PLAIN blob, which is
    // base64 of NUL, user, NUL, password. None of these may survive in the reason.
    for (const QByteArray &form : {p, p.toBase64(), ('\0' + u + '\0' + p).toBase64()})
        QVERIFY2(!reason.contains(QString::fromLatin1(form)), qPrintable(reason));
}

void tst_MailHelper::exchangeFailures_data()
{
    QTest::addColumn<QString>("peer"); // "closed" or the script's arguments
    QTest::addColumn<QString>("reasonPattern");

    // A refused connection names host and port after the connection prefix; the other reasons
    // start with the step that failed: RCPT TO or the message content.
    QTest::newRow("connection refused") << QStringLiteral("closed") << QStringLiteral("^连接 127.0.0.1:\\d+: ");
    QTest::newRow("never greets") << QStringLiteral("--mode silent") << QStringLiteral("[Tt]imeout|timed out");
    QTest::newRow("RCPT refused") << QStringLiteral("--refuse-rcpt")
                                  << QStringLiteral("^RCPT TO 被拒绝: 550 5.1.1 .*rejected");
    QTest::newRow("message refused") << QStringLiteral("--refuse-data")
                                     << QStringLiteral("^发送邮件内容 被拒绝: 554 5.7.1 Message rejected");
    QTest::newRow("dropped during DATA") << QStringLiteral("--mode drop-data") << QStringLiteral("^发送邮件内容: ");
}

void tst_MailHelper::exchangeFailures()
{
    QFETCH(QString, peer);
    QFETCH(QString, reasonPattern);

    SmtpServer *server = nullptr;
    int port = 0;
    if (peer == u"closed") {
        port = SmtpServer::closedPort();
    } else {
        // The peer column's words become the server's arguments, so "--mode silent" is two
        // arguments.
        server = &shared(peer.split(u' '));
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        port = server->port();
    }
    MailTransport transport = Transport(port);
    transport.connectTimeout = 1; // the silent peer costs this long, no more
    transport.timeout = 3;
    QElapsedTimer timer;
    timer.start();
    QString reason;
    QVERIFY(!SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Reader,
                          QStringLiteral("s"), {QStringLiteral("b")}, transport, &reason));
    // All five failures, the silent peer included, must come back within 3000 ms, so the wait for
    // a greeting ends with connectTimeout.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY2(reason.contains(QRegularExpression(reasonPattern)), qPrintable(reason));
    // None of these peers accepts a mail, so the server's list stays empty.
    if (server)
        QVERIFY(server->messages().isEmpty());
}

void tst_MailHelper::tls_data()
{
    // offered starts the server with a certificate so that it advertises STARTTLS; tls says
    // whether the accepted mail came over TLS. Opportunistic upgrades without checking the
    // certificate, so the self-signed one is accepted. StartTls requires both the upgrade and a
    // trusted certificate, so the same server fails, as does one not offering STARTTLS.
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

void tst_MailHelper::tls()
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
    if (offered)
        args << QStringLiteral("--tls-cert") << m_cert << QStringLiteral("--tls-key") << m_key;
    SmtpServer &server = shared(args);
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    const bool result =
        SendHtmlMail(QStringLiteral("satDefault"), QStringLiteral("127.0.0.1"), Sender, User, Password, Reader,
                     QStringLiteral("s"), {QStringLiteral("b")}, Transport(server.port(), security), &reason);
    QVERIFY2(result == sent, qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), sent ? 1 : 0);
    if (sent) {
        // Every sent mail logged in with LOGIN, whether or not TLS was used.
        QCOMPARE(messages.first().value(u"tls").toBool(), tls);
        QCOMPARE(messages.first().value(u"auth_mechanism").toString(), QStringLiteral("LOGIN"));
    }
}

MailAccount Account(int port, const QString &authType = QStringLiteral("satNone"), const QString &password = Password)
{
    return {authType, QStringLiteral("127.0.0.1"), Sender, User, password, Transport(port)};
}

// The distinct connection values across the accepted mails. Its size counts only connections that
// carried at least one accepted mail.
QSet<int> Connections(const QList<QJsonObject> &messages)
{
    QSet<int> ports;
    for (const QJsonObject &m : messages)
        ports.insert(m.value(u"connection").toInt());
    return ports;
}

void tst_MailHelper::unansweredQuit_boundedByTimeout()
{
    // The server never answers QUIT.
    SmtpServer &server = shared({QStringLiteral("--no-quit")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailTransport transport = Transport(server.port());
    transport.timeout = 2;
    QElapsedTimer timer;
    timer.start();
    QString reason;
    QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Reader,
                          QStringLiteral("s"), {QStringLiteral("b")}, transport, &reason),
             qPrintable(reason)); // accepted data stays sent whatever QUIT does
    // With timeout 2, the whole call returns within 3000 ms, so waiting for QUIT's reply is cut
    // off by the per-exchange timeout.
    QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(server.messages().size(), 1);
}

void tst_MailHelper::timeouts_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("dataTimeout");
    QTest::addColumn<MailFailure>("failure");
    // About eight exchanges per mail, each answered 400 ms late: the whole mail takes longer than Timeout.
    QTest::newRow("each reply late, within Timeout") << "--delay 400" << 1 << 600 << MailFailure::None;
    // The 1500 ms delay on the final reply exceeds Timeout's 1 s but not DataTimeout's 600 s, so
    // the mail counts as sent. In the next row, 5000 ms exceeds a DataTimeout of 1 s, and the
    // result must come well before the server's reply would.
    QTest::newRow("final reply later than Timeout, within DataTimeout")
        << "--data-delay 1500" << 1 << 600 << MailFailure::None;
    QTest::newRow("final reply later than DataTimeout") << "--data-delay 5000" << 10 << 1 << MailFailure::Unconfirmed;
}

// Timeout bounds each exchange, not the whole mail; the reply to the final "." waits up to DataTimeout, and one that
// does not come in time leaves the mail unconfirmed: the server has it.
void tst_MailHelper::timeouts()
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
    // Every row leaves exactly one message on the server, the unconfirmed one included.
    QCOMPARE(server.messages().size(), 1);
    if (failure == MailFailure::Unconfirmed) {
        QVERIFY2(timer.elapsed() < 4000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY2(result.reason.startsWith(QStringLiteral("未确认")), qPrintable(result.reason));
        // An unconfirmed mail drops the connection rather than leaving a reply pending on it.
        QVERIFY(!session.isConnected()); // the next mail gets a connection of its own
    }
}

void tst_MailHelper::session_returnsOnceDataAccepted()
{
    // The caller can record the mail while the connection is still open: the server never answers QUIT.
    SmtpServer &server = shared({QStringLiteral("--no-quit")});
    // With timeout 1, close() against a server that never answers QUIT must return within 2000 ms
    // and leave the session disconnected.
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    account.transport.timeout = 1;
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(result.sent, qPrintable(result.reason));
    QCOMPARE(result.failure, MailFailure::None);
    // The connection stays open after a successful send, ready for the next mail.
    QVERIFY(session.isConnected());
    QCOMPARE(server.messages().size(), 1);
    QElapsedTimer timer;
    timer.start();
    session.close();
    QVERIFY(!session.isConnected());
    QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
}

void tst_MailHelper::session_reusesConnection_data()
{
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<bool>("reuse");
    QTest::addColumn<QString>("outcomes"); // one letter per mail: s sent, a address refused
    // The number of connections that carried accepted mail. For 7 mails with --close-after 3, that
    // is 3+3+1, so 3. With envelope 2 refused and reuse on, 1. With reuse off, 7 connections open,
    // but only the 6 accepted mails name theirs, so 6.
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

void tst_MailHelper::session_reusesConnection()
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
    for (int i = 0; i < outcomes.size(); ++i) {
        const QString recipient = QStringLiteral("reader%1@example.org").arg(i);
        // Each mail has its own recipient readerN and subject sN, so a lost or repeated mail shows
        // in the received list.
        const MailResult result = session.send(recipient, QStringLiteral("s%1").arg(i), {QStringLiteral("b")});
        const bool sent = outcomes.at(i) == u's';
        QVERIFY2(result.sent == sent, qPrintable(QStringLiteral("mail %1: %2").arg(i).arg(result.reason)));
        if (sent) {
            expectedRecipients.append(recipient);
        } else {
            QCOMPARE(result.failure, MailFailure::Address);
            // A refused envelope is an Address failure whose reason starts with the RCPT TO
            // refusal and its 550 reply.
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
    // Counted from accepted mails only, so a refused mail's connection adds nothing.
    QCOMPARE(Connections(messages).size(), connections);
}

void tst_MailHelper::failureKinds_data()
{
    QTest::addColumn<QString>("peer"); // "closed" or the script's arguments
    QTest::addColumn<QString>("authType");
    QTest::addColumn<QString>("password");
    QTest::addColumn<MailFailure>("failure");

    // Unreachable covers nothing listening, a silent server and a STARTTLS demand the server
    // cannot meet. Login covers a refused password or SASL. Address covers a refused recipient.
    // Message covers refused or dropped content.
    const QString none = QStringLiteral("satNone");
    const QString login = QStringLiteral("satDefault");
    const QString auth = QStringLiteral("--auth login --user ") + User + QStringLiteral(" --password ") + Password;
    QTest::newRow("nothing listening") << "closed" << none << Password << MailFailure::Unreachable;
    QTest::newRow("never greets") << "--mode silent" << none << Password << MailFailure::Unreachable;
    QTest::newRow("TLS required, not offered")
        << "--auth none" << none << Password << MailFailure::Unreachable; // transport below asks for STARTTLS
    QTest::newRow("wrong password") << auth << login << "wrong" << MailFailure::Login;
    QTest::newRow("SASL without mechanisms") << auth << QStringLiteral("atSASL") << Password << MailFailure::Login;
    QTest::newRow("recipient refused") << "--refuse-rcpt" << none << Password << MailFailure::Address;
    QTest::newRow("message refused") << "--refuse-data" << none << Password << MailFailure::Message;
    QTest::newRow("dropped during the message") << "--mode drop-data" << none << Password << MailFailure::Message;
}

void tst_MailHelper::failureKinds()
{
    QFETCH(QString, peer);
    QFETCH(QString, authType);
    QFETCH(QString, password);
    QFETCH(MailFailure, failure);

    SmtpServer *server = nullptr;
    int port = SmtpServer::closedPort();
    if (peer != u"closed") {
        server = &shared(peer.split(u' '));
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        port = server->port();
    }
    MailAccount account = Account(port, authType, password);
    account.transport.connectTimeout = 1;
    account.transport.timeout = 2;
    // The STARTTLS demand is keyed on the row's data tag starting with "TLS", so renaming that row
    // loses it.
    if (QByteArrayView(QTest::currentDataTag()).startsWith("TLS"))
        account.transport.security = MailSecurity::StartTls;
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY(!result.sent);
    QVERIFY2(result.failure == failure,
             qPrintable(QStringLiteral("%1: %2").arg(int(result.failure)).arg(result.reason)));
    QVERIFY(!result.reason.isEmpty());
    if (server)
        QVERIFY(server->messages().isEmpty());
}

void tst_MailHelper::stopFlag_cancelsMailUnderWay()
{
    SmtpServer &server = shared({QStringLiteral("--mode"), QStringLiteral("silent")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // Set from another thread after 300 ms. The session holds a pointer to it, so it must outlive
    // the session; both live in this scope.
    std::atomic_bool stop{false};
    MailAccount account = Account(server.port());
    // Both timeouts are 20 s, so only the stop flag can end the wait within the 2500 ms the test
    // allows.
    account.transport.connectTimeout = 20;
    account.transport.timeout = 20;
    account.transport.stop = &stop;
    MailSession session(account);
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    QElapsedTimer timer;
    timer.start();
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    stopper.join();
    QVERIFY(!result.sent);
    QCOMPARE(result.failure, MailFailure::Cancelled);
    QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    // A stopped session sends nothing more.
    QCOMPARE(session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")}).failure, MailFailure::Cancelled);
}

void tst_MailHelper::checkMailServer_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<MailFailure>("failure");
    QTest::addColumn<QString>("errorPattern");

    // "^$" means the error stays empty on success. With the wrong password, the echoing server's
    // reply comes back with each quoted credential masked as "***".
    QTest::newRow("login accepted") << "server" << Password << true << MailFailure::None << "^$";
    QTest::newRow("wrong password")
        << "server"
        << "wr0ng-Secret" << false << MailFailure::Login
        << "^AUTH 被拒绝: 535 5.7.8 Authentication failed: \\*\\*\\* \\*\\*\\* \\(\\*\\*\\*\\)$";
    QTest::newRow("nothing listening") << "closed" << Password << false << MailFailure::Unreachable
                                       << "^连接 127.0.0.1:\\d+: ";
}

void tst_MailHelper::checkMailServer()
{
    QFETCH(QString, peer);
    QFETCH(QString, password);
    QFETCH(bool, ok);
    QFETCH(MailFailure, failure);
    QFETCH(QString, errorPattern);

    SmtpServer *server = nullptr;
    int port = SmtpServer::closedPort();
    if (peer == u"server") {
        server = &shared(QStringList{QStringLiteral("--auth"), QStringLiteral("login"), QStringLiteral("--user"), User,
                                     QStringLiteral("--password"), Password, QStringLiteral("--echo-auth")});
        QVERIFY2(server->isRunning(), qPrintable(server->error()));
        port = server->port();
    }
    QString error;
    // Starts at Cancelled, which no row expects, so the comparison shows that CheckMailServer set
    // the kind, None included.
    MailFailure kind = MailFailure::Cancelled;
    QCOMPARE(CheckMailServer(Account(port, QStringLiteral("satDefault"), password), Reader, &error, &kind), ok);
    QCOMPARE(kind, failure);
    QVERIFY2(error.contains(QRegularExpression(errorPattern)), qPrintable(error));
    // Checking the server logs in but delivers no mail.
    if (server)
        QVERIFY(server->messages().isEmpty());
}

// Who a refusal blames: the reader's own mailbox, the server's policy for every mail, or "not now".
void tst_MailHelper::refusalKinds_data()
{
    // rcptReply is the server's answer to RCPT TO. refusalText is empty where the reply names the
    // reader's mailbox with an enhanced 5.1.x or 5.2.x code. Without such a code the failure is
    // still Address, but the reply is kept with the address removed: "550 <%s> relaying not
    // allowed" gives "550 relaying not allowed". Relay, HELO and STARTTLS refusals are Refused;
    // 450 is Deferred.
    QTest::addColumn<QString>("rcptReply");
    QTest::addColumn<MailFailure>("failure");
    QTest::addColumn<QString>("refusalText"); // empty: the reply names the reader's own mailbox

    QTest::newRow("unknown user") << "550 5.1.1 <%s>: Recipient address rejected" << MailFailure::Address << "";
    QTest::newRow("mailbox full") << "552 5.2.2 <%s>: Mailbox full" << MailFailure::Address << "";
    QTest::newRow("no enhanced code") << "550 <%s> relaying not allowed" << MailFailure::Address
                                      << "550 relaying not allowed";
    QTest::newRow("address named bare") << "550 %s: no" << MailFailure::Address << "550 : no";
    QTest::newRow("relay access denied") << "554 5.7.1 <%s>: Relay access denied" << MailFailure::Refused << "";
    QTest::newRow("HELO refused") << "504 5.5.2 <vm>: Helo command rejected" << MailFailure::Refused << "";
    QTest::newRow("TLS first") << "530 Must issue a STARTTLS command first" << MailFailure::Refused << "";
    QTest::newRow("deferred") << "450 4.2.0 <%s>: try again later" << MailFailure::Deferred << "";
}

void tst_MailHelper::refusalKinds()
{
    QFETCH(QString, rcptReply);
    QFETCH(MailFailure, failure);
    QFETCH(QString, refusalText);
    SmtpServer &server = shared({QStringLiteral("--refuse-rcpt"), QStringLiteral("--rcpt-reply"), rcptReply});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailAccount account = Account(server.port());
    account.transport.deferralLimit = 1; // given up at the first deferral: no wait
    MailSession session(account);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY(!result.sent);
    QVERIFY2(result.failure == failure,
             qPrintable(QStringLiteral("%1: %2").arg(int(result.failure)).arg(result.reason)));
    // replyCode is the reply's first three digits as a number, such as 550 or 450.
    QCOMPARE(result.replyCode, rcptReply.left(3).toInt());
    QCOMPARE(result.refusalText, refusalText);
    QVERIFY2(result.reason.startsWith(QStringLiteral("RCPT TO 被拒绝: ") + rcptReply.left(3)),
             qPrintable(result.reason));
}

// A refused RSET is no verdict on the mail: the next envelope goes over a fresh connection.
void tst_MailHelper::refusedRset_freshConnection()
{
    // The server refuses RSET and also refuses one recipient. The first send fails, the RSET after
    // it is refused, and the second send must still go through on a new connection.
    SmtpServer &server = shared(
        {QStringLiteral("--refuse-rset"), QStringLiteral("--refuse-rcpt-to"), QStringLiteral("refused@example.org")});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailSession session(Account(server.port()));
    QVERIFY(!session.send(QStringLiteral("refused@example.org"), QStringLiteral("s"), {QStringLiteral("b")}).sent);
    const MailResult result = session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")});
    QVERIFY2(result.sent, qPrintable(result.reason));
    session.close();
    QCOMPARE(server.messages().size(), 1);
}

void tst_MailHelper::tlsTrust_data()
{
    // signed picks the certificate the private CA signed; self picks the self-signed one. A
    // private caFile sets transport.caFile to that CA; an empty one leaves the default trust,
    // which does not hold it.
    QTest::addColumn<QString>("serverCert"); // "signed": by the private authority; "self": self-signed
    QTest::addColumn<QString>("caFile");     // "private", "self" or empty
    QTest::addColumn<bool>("sent");

    QTest::newRow("private authority, not trusted") << "signed"
                                                    << "" << false;
    QTest::newRow("private authority in CAFile") << "signed"
                                                 << "private" << true;
    QTest::newRow("self-signed, another CAFile") << "self"
                                                 << "private" << false;
}

void tst_MailHelper::tlsTrust()
{
    QFETCH(QString, serverCert);
    QFETCH(QString, caFile);
    QFETCH(bool, sent);
    if (m_ca.isEmpty() || m_cert.isEmpty())
        QSKIP("openssl could not make the test certificates");
    const bool isSigned = serverCert == u"signed";
    SmtpServer &server = shared({QStringLiteral("--tls-cert"), isSigned ? m_signedCert : m_cert,
                                 QStringLiteral("--tls-key"), isSigned ? m_signedKey : m_key});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailTransport transport = Transport(server.port(), MailSecurity::StartTls);
    if (caFile == u"private")
        transport.caFile = m_ca;
    QString reason;
    const bool result = SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Reader,
                                     QStringLiteral("s"), {QStringLiteral("b")}, transport, &reason);
    QVERIFY2(result == sent, qPrintable(reason));
    if (sent) {
        QCOMPARE(server.messages().size(), 1);
        QVERIFY(server.messages().first().value(u"tls").toBool());
    } else {
        // The greeting came; the certificate after STARTTLS failed, and the reason says where to trust it.
        QVERIFY2(reason.startsWith(QStringLiteral("STARTTLS: ")), qPrintable(reason));
        // The reason mentions CAFile as the setting that decides trust.
        QVERIFY2(reason.contains(QStringLiteral("CAFile")), qPrintable(reason));
        QVERIFY(server.messages().isEmpty());
    }
}

void tst_MailHelper::internationalAddress_needsSmtpUtf8_data()
{
    QTest::addColumn<QString>("recipient");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QString>("envelope");
    // A Chinese local part needs SMTPUTF8, which the server does not offer. A Chinese domain alone
    // is converted to its ASCII A-label form for the envelope, with the local part unchanged.
    QTest::newRow("Chinese local part") << QStringLiteral("张三@example.org") << false << QString();
    QTest::newRow("Chinese domain only: A-labels")
        << QStringLiteral("zhang@图书馆.中国") << true << QStringLiteral("zhang@xn--1jq52s681d.xn--fiqs8s");
}

// The tests' server offers no SMTPUTF8: a UTF-8 local part cannot be sent, and is the reader's own failure.
void tst_MailHelper::internationalAddress_needsSmtpUtf8()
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
        QCOMPARE(JsonStrings(server.messages().value(0).value(u"rcpt_tos")), QStringList{envelope});
    } else {
        // An address the server cannot take is the reader's own failure (Address), it is refused
        // before any mail is accepted, and the session still works afterwards.
        QCOMPARE(result.failure, MailFailure::Address);
        QVERIFY2(result.reason.contains(QStringLiteral("服务器不支持国际化邮箱地址")), qPrintable(result.reason));
        QVERIFY(server.messages().isEmpty());
        // The session stays usable for the next reader.
        QVERIFY(session.send(Reader, QStringLiteral("s"), {QStringLiteral("b")}).sent);
    }
}

void tst_MailHelper::heloName_data()
{
    QTest::addColumn<QString>("setting");
    // An empty setting lets the program choose the name; a set name or address literal must reach
    // the server unchanged.
    QTest::newRow("the program's choice") << QString();
    QTest::newRow("set") << QStringLiteral("desk.library.example.org");
    QTest::newRow("address literal set") << QStringLiteral("[192.0.2.7]");
}

// Never the bare machine name: a qualified name or an address literal (RFC 5321), unless set otherwise.
void tst_MailHelper::heloName()
{
    QFETCH(QString, setting);
    SmtpServer &server = shared({});
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    MailTransport transport = Transport(server.port());
    transport.heloName = setting;
    QString reason;
    QVERIFY2(SendHtmlMail(QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, Reader,
                          QStringLiteral("s"), {QStringLiteral("b")}, transport, &reason),
             qPrintable(reason));
    const QString helo = server.messages().value(0).value(u"helo").toString();
    if (!setting.isEmpty())
        QCOMPARE(helo, setting);
    else
        QVERIFY2(helo == u"[127.0.0.1]" || (helo.contains(u'.') && IsValidHeloName(helo)), qPrintable(helo));
}

void tst_MailHelper::isValidHeloName_data()
{
    // IsValidHeloName accepts a single label such as "vm", although a name the program chooses
    // must also contain a dot. An address literal must be a whole IPv4 address in brackets or an
    // IPv6 one tagged "IPv6:". A bare address, blanks, line breaks, empty labels, a leading hyphen
    // or an empty name fail.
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

void tst_MailHelper::isValidHeloName()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QCOMPARE(IsValidHeloName(name), valid);
}

QTEST_GUILESS_MAIN(tst_MailHelper)
#include "tst_MailHelper.moc"
