/*
 * Sends mails through SendOneMail to a local test SMTP server and checks what the server reports
 * having received. The checks cover the envelope sender and recipients, the decoded headers, the
 * GB2312 body with its character references, and the raw text's line endings and encoded-word
 * lengths. Each test starts with freshServer, which keeps one SmtpServer for the whole run and
 * empties it, so server.messages() holds only that test's mails. Each send passes the same
 * positional settings, changing only the From text and the server's port. The data-driven tests
 * take names, subjects and address lists through QFETCH.
 */
#include "support/MailMessage.h"
#include "tests/SmtpFixture.h"

#include <QRegularExpression>
#include <QtTest>

#include <memory>

// The mails as a reader's program receives them: through a session to the test server, read back by Python's mail
// parser and a strict GB2312 decoder.

namespace
{

// Bare address used as the From text and as the expected envelope sender; tests that give the
// sender a display name expect only this bare part in MAIL FROM.
const QString Sender = QStringLiteral("lib@library.example.org");
const QString Reader = QStringLiteral("reader@example.org");

} // namespace

// QtTest runs the private slots in the order they are declared, and pairs each _data slot with the
// test of the same name.
class tst_MailMessage : public QObject
{
    Q_OBJECT

private slots:
    // Releases the shared server once every test has run.
    void cleanupTestCase() { m_server.reset(); }

    void chineseMail_arrivesIntact();
    void strictGb2312_namesReadBack_data();
    void strictGb2312_namesReadBack();
    void encodedWordLines_atMost76_data();
    void encodedWordLines_atMost76();
    void severalRecipients_bareEnvelopeAddresses();
    void consecutiveMails_eachKeepsItsOwnHeaders();

private:
    // One server for every test here, emptied before each use.
    SmtpServer &freshServer();

    // Null only before the first freshServer call; a server whose reset fails is replaced rather
    // than reused.
    std::unique_ptr<SmtpServer> m_server;
};

SmtpServer &tst_MailMessage::freshServer()
{
    // A false reset() means the running server could not be emptied, so it is destroyed here and
    // the next check builds a new one.
    if (m_server && !m_server->reset())
        m_server.reset(); // gone: start another
    if (!m_server)
        m_server = std::make_unique<SmtpServer>();
    return *m_server;
}

void tst_MailMessage::chineseMail_arrivesIntact()
{
    SmtpServer &server = freshServer();
    // A server that failed to start explains why through error(); checking here gives that reason
    // instead of a later send failure.
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // 堃 喆 "—" "·" are GBK but not GB2312 (whose A1A4 and A1AA are U+30FB and U+2015); 𠮷 and "€" are in neither.
    const QString subject =
        QStringLiteral("xxx大学图书馆图书催还通知——请堃喆两位读者及时归还所借图书，逾期将按规定处理𠮷");
    // Two body lines that mix HTML markup, GB2312 text and characters outside GB2312, so both the
    // CRLF joining and the reference substitution are exercised.
    const QStringList body = {QStringLiteral("亲爱的<span style=\"color:red;\">王堃·喆(2009𠮷01)</span>"),
                              QStringLiteral("《算法——导论》 €12 <br/>")};
    QString reason;
    // The settings are positional: "satNone", the host, the From text, two empty fields and the
    // transport for this server's port; on failure reason holds the text that QVERIFY2 prints.
    QVERIFY2(SendOneMail(
                 {QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, TestTransport(server.port())},
                 Reader, subject, body, &reason),
             qPrintable(reason));

    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject mail = messages.first();
    const QJsonObject headers = mail.value(u"headers").toObject();
    QCOMPARE(mail.value(u"mail_from").toString(), Sender);
    // The envelope must name exactly the one reader, with no extra copy.
    QCOMPARE(JsonStrings(mail.value(u"rcpt_tos")), QStringList{Reader});
    QCOMPARE(HeaderValue(headers, QStringLiteral("Subject")), subject);
    QCOMPARE(HeaderValue(headers, QStringLiteral("From")), Sender);
    QCOMPARE(HeaderValue(headers, QStringLiteral("To")), Reader);
    QCOMPARE(HeaderValue(headers, QStringLiteral("Priority")), QStringLiteral("urgent"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("X-Priority")), QStringLiteral("1"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("MIME-Version")), QStringLiteral("1.0"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("Auto-Submitted")), QStringLiteral("auto-generated"));
    QCOMPARE(HeaderValue(headers, QStringLiteral("X-Auto-Response-Suppress")), QStringLiteral("OOF, AutoReply"));
    // Date and Message-ID change from mail to mail, so the test only checks that they are present
    // and that the ID contains an @.
    QVERIFY(!HeaderValue(headers, QStringLiteral("Date")).isEmpty());
    QVERIFY(HeaderValue(headers, QStringLiteral("Message-ID")).contains(u'@'));
    QCOMPARE(mail.value(u"content_type").toString(), QStringLiteral("text/html"));
    QCOMPARE(mail.value(u"charset").toString(), QStringLiteral("gb2312"));
    // Lower-cased so that either spelling of base64 is accepted.
    QCOMPARE(mail.value(u"transfer_encoding").toString().toLower(), QStringLiteral("base64"));
    // body_error stays null when the strict GB2312 decode succeeds; otherwise its text becomes the
    // failure message.
    QVERIFY2(mail.value(u"body_error").isNull(), qPrintable(mail.value(u"body_error").toString()));
    // The lines inside a whole document, in GB2312: what it lacks travels as character references.
    QString expected = HtmlHead + body.join(QStringLiteral("\r\n")) + HtmlTail;
    // With references resolved, the body equals the original lines joined by CRLF between HtmlHead
    // and HtmlTail.
    QCOMPARE(ReadableBody(mail), expected);
    // The decoded body keeps every character outside GB2312 as a decimal reference to its code
    // point, for example € (U+20AC) as &#8364;, while GB2312 characters stay as text.
    expected.replace(QStringLiteral("𠮷"), QStringLiteral("&#134071;"));
    expected.replace(QStringLiteral("€"), QStringLiteral("&#8364;"));
    expected.replace(QStringLiteral("堃"), QStringLiteral("&#22531;"));
    expected.replace(QStringLiteral("喆"), QStringLiteral("&#21894;"));
    expected.replace(QStringLiteral("—"), QStringLiteral("&#8212;"));
    expected.replace(QStringLiteral("·"), QStringLiteral("&#183;"));
    QCOMPARE(mail.value(u"body").toString(), expected);

    // Strict receivers: CRLF only, and no encoded word longer than 75 characters.
    const QString raw = mail.value(u"raw").toString();
    // Fails on any LF preceded by a character other than CR.
    QVERIFY(!raw.contains(QRegularExpression(QStringLiteral("[^\\r]\\n"))));
    const QString rawSubject = mail.value(u"raw_headers").toObject().value(u"Subject").toString();
    // Matches a single encoded word, =?charset?B or Q?text?=; excluding ? keeps a match from
    // running on into the next word.
    const QRegularExpression word(QStringLiteral("=\\?[^?]+\\?[bBqQ]\\?[^?]*\\?="));
    auto words = word.globalMatch(rawSubject);
    // Requires at least one encoded word, so the length loop cannot pass with nothing to check.
    QVERIFY(words.hasNext());
    while (words.hasNext()) {
        const QString w = words.next().captured();
        QVERIFY2(w.size() <= 75, qPrintable(w));
    }
}

void tst_MailMessage::severalRecipients_bareEnvelopeAddresses()
{
    SmtpServer &server = freshServer();
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // A quoted display name containing a comma and a Chinese display name, so splitting at commas
    // alone would give wrong envelope addresses.
    const QString recipients = QStringLiteral("a@x.org, \"Zhang, San\" <z@y.org>, 李四 <l@z.org>");
    QString reason;
    QVERIFY2(SendOneMail({QStringLiteral("satNone"),
                          QStringLiteral("127.0.0.1"),
                          QStringLiteral("图书馆 <lib@library.example.org>"),
                          {},
                          {},
                          TestTransport(server.port())},
                         recipients, QStringLiteral("s"), {QStringLiteral("b")}, &reason),
             qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(messages.first().value(u"mail_from").toString(), Sender);
    // The envelope lists only the bare addresses, in the order written.
    QCOMPARE(JsonStrings(messages.first().value(u"rcpt_tos")),
             (QStringList{QStringLiteral("a@x.org"), QStringLiteral("z@y.org"), QStringLiteral("l@z.org")}));
    const QJsonObject headers = messages.first().value(u"headers").toObject();
    // Unlike the envelope, the To and From headers keep the display names as given.
    QCOMPARE(HeaderValue(headers, QStringLiteral("To")), recipients);
    QCOMPARE(HeaderValue(headers, QStringLiteral("From")), QStringLiteral("图书馆 <lib@library.example.org>"));
}

void tst_MailMessage::consecutiveMails_eachKeepsItsOwnHeaders()
{
    // Header texts are reused while sender and subject stay the same; a change must show in the very next mail.
    SmtpServer &server = freshServer();
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // envelopeSender is the bare address expected in MAIL FROM for that mail's sender text.
    struct Mail {
        QString sender, recipient, subject, envelopeSender;
    };
    // Mail two changes only the recipient; mail three changes sender and subject; mail four goes
    // back to the first sender and subject with a named recipient. Any stale reused header
    // therefore shows in the mail right after a change.
    const QList<Mail> mails = {
        {Sender, Reader, QStringLiteral("催还通知"), Sender},
        {Sender, QStringLiteral("other@example.org"), QStringLiteral("催还通知"), Sender},
        {QStringLiteral("图书馆 <desk@library.example.org>"), Reader, QStringLiteral("Plain subject"),
         QStringLiteral("desk@library.example.org")},
        {Sender, QStringLiteral("读者 <r@example.org>"), QStringLiteral("催还通知"), Sender},
    };
    for (const Mail &m : mails) {
        QString reason;
        QVERIFY2(SendOneMail({QStringLiteral("satNone"),
                              QStringLiteral("127.0.0.1"),
                              m.sender,
                              {},
                              {},
                              TestTransport(server.port())},
                             m.recipient, m.subject, {QStringLiteral("b")}, &reason),
                 qPrintable(reason));
    }
    const QList<QJsonObject> messages = server.messages();
    // Comparing index by index assumes the server stores mails in the order they were sent.
    QCOMPARE(messages.size(), mails.size());
    for (int i = 0; i < mails.size(); ++i) {
        const QJsonObject headers = messages.at(i).value(u"headers").toObject();
        QCOMPARE(messages.at(i).value(u"mail_from").toString(), mails.at(i).envelopeSender);
        QCOMPARE(HeaderValue(headers, QStringLiteral("From")), mails.at(i).sender);
        QCOMPARE(HeaderValue(headers, QStringLiteral("To")), mails.at(i).recipient);
        QCOMPARE(HeaderValue(headers, QStringLiteral("Subject")), mails.at(i).subject);
    }
}

void tst_MailMessage::strictGb2312_namesReadBack_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("reference"); // travels as a character reference
    // Every row except the last holds at least one character that must travel as a reference; the
    // last row uses only GB2312 punctuation and full-width digits, so no &# may appear.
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
    QTest::newRow("full-width apostrophe") << QStringLiteral("O＇Neil") << true;
    QTest::newRow("middle dot") << QStringLiteral("阿依古丽·买买提") << true;
    QTest::newRow("GB2312 only") << QStringLiteral("张三、李四（２０２６）：《书》・") << false;
}

// Each name inside a reminder-like body: the body decodes with a strict GB2312 decoder and reads back whole.
void tst_MailMessage::strictGb2312_namesReadBack()
{
    QFETCH(QString, name);
    QFETCH(bool, reference);
    SmtpServer &server = freshServer();
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    // The line already contains &nbsp;, so the final check searches for &# rather than a bare &.
    const QString line = QStringLiteral("亲爱的<span style=\"color:red;font-weight:bold;\">") + name +
                         QStringLiteral("(2009)</span>&nbsp;读者");
    QString reason;
    QVERIFY2(SendOneMail(
                 {QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), Sender, {}, {}, TestTransport(server.port())},
                 Reader, QStringLiteral("s"), {line}, &reason),
             qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    QVERIFY2(messages.first().value(u"body_error").isNull(),
             qPrintable(messages.first().value(u"body_error").toString()));
    // Read back with references resolved, the whole line must come back unchanged.
    QCOMPARE(ReadableBody(messages.first()), HtmlHead + line + HtmlTail);
    QCOMPARE(messages.first().value(u"body").toString().contains(QStringLiteral("&#")), reference);
}

void tst_MailMessage::encodedWordLines_atMost76_data()
{
    QTest::addColumn<QString>("sender");
    QTest::addColumn<QString>("recipients");
    QTest::addColumn<QString>("subject");
    QTest::newRow("the summary's subject") << Sender << Reader << QStringLiteral("★2026-12-13 图书馆自动邮件催还结果★");
    QTest::newRow("long subject") << Sender << Reader
                                  << QStringLiteral("xxx大学图书馆图书催还通知，请及时归还所借图书，逾期将按规定处理"
                                                    "，谢谢您的合作与支持😀𠮷");
    // Two rows whose subjects differ by exactly one character, so a fault that appears only at one
    // length shows as a single failing row.
    QTest::newRow("thirteen characters") << Sender << Reader << QStringLiteral("一二三四五六七八九十一二三");
    QTest::newRow("fourteen characters") << Sender << Reader << QStringLiteral("一二三四五六七八九十一二三四");
    // Long display names in From and To, so address headers as well as the subject must be split
    // into several encoded words and lines.
    QTest::newRow("long Chinese names")
        << QStringLiteral("某某大学图书馆流通部自动催还系统管理员办公室值班人员 <lib@library.example.org>")
        << QStringLiteral("张三李四王五赵六钱七孙八周九吴十郑十一王十二 <r@example.org>, "
                          "某某大学图书馆流通部自动催还系统管理员办公室 <a@example.org>")
        << QStringLiteral("催还通知");
}

// RFC 2047: a header line that holds encoded words is at most 76 characters, and each word at most 75.
void tst_MailMessage::encodedWordLines_atMost76()
{
    QFETCH(QString, sender);
    QFETCH(QString, recipients);
    QFETCH(QString, subject);
    SmtpServer &server = freshServer();
    QVERIFY2(server.isRunning(), qPrintable(server.error()));
    QString reason;
    QVERIFY2(SendOneMail(
                 {QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), sender, {}, {}, TestTransport(server.port())},
                 recipients, subject, {QStringLiteral("b")}, &reason),
             qPrintable(reason));
    const QList<QJsonObject> messages = server.messages();
    QCOMPARE(messages.size(), 1);
    const QJsonObject headers = messages.first().value(u"headers").toObject();
    QCOMPARE(HeaderValue(headers, QStringLiteral("Subject")), subject);
    // Python keeps a blank between the encoded words of a display name, which RFC 2047 (section 6.2) drops.
    const auto unblanked = [](QString text) { return text.remove(u' '); };
    QCOMPARE(unblanked(HeaderValue(headers, QStringLiteral("From"))), unblanked(sender));
    QCOMPARE(unblanked(HeaderValue(headers, QStringLiteral("To"))), unblanked(recipients));
    const QString raw = messages.first().value(u"raw").toString();
    // Only the header section is checked, everything before the first blank line, split at CRLF so
    // that each folded continuation line is measured on its own.
    const QStringList lines = raw.left(raw.indexOf(QStringLiteral("\r\n\r\n"))).split(QStringLiteral("\r\n"));
    const QRegularExpression word(QStringLiteral("=\\?[^?]+\\?[bBqQ]\\?[^?]*\\?="));
    int encoded = 0;
    for (const QString &line : lines) {
        // Lines without an encoded word, such as plain ASCII headers, are not held to the 76 limit
        // here.
        if (!line.contains(word))
            continue;
        ++encoded;
        // The message gives both the length and the line, so a failure shows which header broke
        // the limit.
        QVERIFY2(line.size() <= 76, qPrintable(QStringLiteral("%1 characters: %2").arg(line.size()).arg(line)));
        for (auto it = word.globalMatch(line); it.hasNext();) {
            const QString w = it.next().captured();
            QVERIFY2(w.size() <= 75, qPrintable(w));
        }
    }
    // Guards against a pass in which no header line was encoded at all.
    QVERIFY(encoded > 0);
}

QTEST_GUILESS_MAIN(tst_MailMessage)
#include "tst_MailMessage.moc"
