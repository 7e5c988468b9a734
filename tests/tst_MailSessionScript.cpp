// The mail session's SMTP conversation checked line by line against scripted exchanges (tests/ScriptedSmtp.h): the
// order of its commands, and what it makes of replies that a real server gives only on a bad day: a 421 between
// mails, replies broken across packets, odd EHLO capabilities, a connection that drops after DATA's 354.
#include "support/MailSession.h"
#include "tests/ScriptedSmtp.h"
#include "tests/SmtpFixture.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

const QString Sender = QStringLiteral("lib@example.org");

MailAccount scriptedAccount(int port)
{
    MailAccount account;
    account.authType = QStringLiteral("satNone");
    account.host = QStringLiteral("127.0.0.1");
    account.sender = Sender;
    account.transport = TestTransport(port, MailSecurity::None);
    account.transport.heloName = QStringLiteral("desk.example.org");
    return account;
}

// The greeting and a plain EHLO exchange, as every connection of these scripts starts.
const char *const Hello = "S: 220 mx.example.org ESMTP\n"
                          "C: EHLO desk.example.org\n"
                          "S: 250-mx.example.org\n"
                          "S: 250 8BITMIME\n";

// One mail, accepted.
QString mailTo(const char *address)
{
    return QStringLiteral("C: MAIL FROM:<lib@example.org>\n"
                          "S: 250 2.1.0 Ok\n"
                          "C: RCPT TO:<%1>\n"
                          "S: 250 2.1.5 Ok\n"
                          "C: DATA\n"
                          "S: 354 End data with <CR><LF>.<CR><LF>\n"
                          "M:\n"
                          "S: 250 2.0.0 Ok: queued\n")
        .arg(QLatin1String(address));
}

const char *const Quit = "C: QUIT\n"
                         "S: 221 2.0.0 Bye\n";

struct Sent {
    bool sent;
    MailFailure failure;
};

} // namespace

class TestMailSessionScript : public QObject
{
    Q_OBJECT

private slots:
    // Mails over one session against a script; each mail's outcome, then whether the conversation kept to it.
    void conversation_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("recipients"); // one mail each, over one session
        QTest::addColumn<QList<bool>>("sent");
        QTest::addColumn<QString>("reason"); // part of the last mail's reason

        const QString hello = QString::fromLatin1(Hello);
        const QString quit = QString::fromLatin1(Quit);
        QTest::newRow("one mail, each command waiting for its reply")
            << hello + mailTo("a@example.org") + quit << QStringList{QStringLiteral("a@example.org")}
            << QList<bool>{true} << QString();

        QTest::newRow("two mails over one connection")
            << hello + mailTo("a@example.org") + mailTo("b@example.org") + quit
            << QStringList{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")} << QList<bool>{true, true}
            << QString();

        // A server going down between two mails says 421 unasked and closes: the next mail takes a fresh connection.
        QTest::newRow("421 between mails")
            << hello + mailTo("a@example.org") +
                   QStringLiteral("S: 421 4.3.2 Service shutting down\n"
                                  "X:\n"
                                  "--\n") +
                   hello + mailTo("b@example.org") + quit
            << QStringList{QStringLiteral("a@example.org"), QStringLiteral("b@example.org")} << QList<bool>{true, true}
            << QString();

        // Replies arrive as TCP delivers them: a line in two pieces, a multi-line reply across packets.
        QTest::newRow("replies split across packets")
            << QStringLiteral("S> 22\n"
                              "P:\n"
                              "S: 0 mx.example.org ESMTP\n"
                              "C: EHLO desk.example.org\n"
                              "S: 250-mx.example.org\n"
                              "P:\n"
                              "S> 250-ENHANCED\n"
                              "P:\n"
                              "S: STATUSCODES\n"
                              "S: 250 8BITMIME\n"
                              "C: MAIL FROM:<lib@example.org>\n"
                              "S> 250 2.1.0\n"
                              "P:\n"
                              "S:  Ok\n"
                              "C: RCPT TO:<a@example.org>\n"
                              "S: 250 2.1.5 Ok\n"
                              "C: DATA\n"
                              "S> 354 go\n"
                              "P:\n"
                              "S: \n"
                              "M:\n"
                              "S> 2\n"
                              "P:\n"
                              "S> 50 2.0.0 Ok:\n"
                              "P:\n"
                              "S:  queued\n") +
                   quit
            << QStringList{QStringLiteral("a@example.org")} << QList<bool>{true} << QString();

        // This session waits for every reply, even where the server offers PIPELINING: a command sent ahead fails.
        QTest::newRow("PIPELINING offered, commands one by one")
            << QStringLiteral("S: 220 mx.example.org ESMTP\n"
                              "C: EHLO desk.example.org\n"
                              "S: 250-mx.example.org\n"
                              "S: 250-PIPELINING\n"
                              "S: 250 8BITMIME\n") +
                   mailTo("a@example.org") + quit
            << QStringList{QStringLiteral("a@example.org")} << QList<bool>{true} << QString();

        // Capabilities a mail does not need, in any case and with any parameters, change nothing.
        QTest::newRow("multi-line EHLO with odd capabilities")
            << QStringLiteral("S: 220-mx.example.org ESMTP\n"
                              "S: 220 no UCE\n"
                              "C: EHLO desk.example.org\n"
                              "S: 250-mx.example.org Hello desk.example.org [127.0.0.1]\n"
                              "S: 250-x-exps gssapi ntlm\n"
                              "S: 250-AUTH=LOGIN\n"
                              "S: 250-ETRN\n"
                              "S: 250-DSN\n"
                              "S: 250-XFOO bar=1 baz\n"
                              "S: 250-8bitmime\n"
                              "S: 250 HELP\n") +
                   mailTo("a@example.org") + quit
            << QStringList{QStringLiteral("a@example.org")} << QList<bool>{true} << QString();

        // The connection drops after DATA's 354: the mail is not sent, and not tried again behind the reader's back
        // on a fresh connection (it may have been delivered).
        QTest::newRow("connection cut after DATA's 354")
            << hello + QStringLiteral("C: MAIL FROM:<lib@example.org>\n"
                                      "S: 250 2.1.0 Ok\n"
                                      "C: RCPT TO:<a@example.org>\n"
                                      "S: 250 2.1.5 Ok\n"
                                      "C: DATA\n"
                                      "S: 354 End data with <CR><LF>.<CR><LF>\n"
                                      "X:\n")
            << QStringList{QStringLiteral("a@example.org")} << QList<bool>{false} << QStringLiteral("发送邮件内容");
    }

    void conversation()
    {
        QFETCH(QString, script);
        QFETCH(QStringList, recipients);
        QFETCH(QList<bool>, sent);
        QFETCH(QString, reason);
        ScriptedSmtp server(script);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        MailResult last;
        {
            MailSession session(scriptedAccount(server.port()));
            for (qsizetype i = 0; i < recipients.size(); ++i) {
                last = session.send(recipients[i], QStringLiteral("到期提醒"), {QStringLiteral("<p>您好</p>")});
                if (last.sent != sent[i])
                    QFAIL(qPrintable(QStringLiteral("mail %1: %2; %3").arg(i).arg(last.reason, server.verdict())));
            }
            session.close();
        }
        QVERIFY2(last.reason.contains(reason), qPrintable(last.reason));
        const QString verdict = server.verdict();
        QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
    }

    // The fixture itself: a command other than the script's, a command sent before its reply, and a connection
    // beyond the script are each reported.
    void scriptDifferencesAreReported_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected");
        const QString hello = QString::fromLatin1(Hello);
        QTest::newRow("other command") << hello + QStringLiteral("C: MAIL FROM:<someone@example.org>\n")
                                       << QStringLiteral("MAIL FROM:<lib@example.org>");
        QTest::newRow("connection beyond the script") << hello + QStringLiteral("C: MAIL FROM:<lib@example.org>\n"
                                                                                "S: 421 4.3.2 try later\n"
                                                                                "X:\n")
                                                      << QStringLiteral("connection beyond");
    }

    void scriptDifferencesAreReported()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        ScriptedSmtp server(script);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        MailAccount account = scriptedAccount(server.port());
        account.transport.deferralBudget = 2;
        {
            MailSession session(account);
            QVERIFY(!session.send(QStringLiteral("a@example.org"), QStringLiteral("s"), {QStringLiteral("x")}).sent);
        }
        const QString verdict = server.verdict();
        QVERIFY2(verdict.startsWith(u"FAIL") && verdict.contains(expected), qPrintable(verdict));
    }

    // Flights: C: lines in a row may come in one write (pipelining); where the script puts a reply between them,
    // the second command coming before that reply is a failure. A client that sends two commands at once:
    void flightsAreChecked_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("expected"); // empty: kept to the script
        QTest::newRow("one flight, as scripted") << QStringLiteral("S: 220 hi\n"
                                                                   "C: EHLO x\n"
                                                                   "C: MAIL FROM:<a@example.org>\n"
                                                                   "S: 250 hello\n"
                                                                   "S: 250 ok\n"
                                                                   "C: QUIT\n"
                                                                   "S: 221 bye\n")
                                                 << QString();
        QTest::newRow("sent ahead of its reply") << QStringLiteral("S: 220 hi\n"
                                                                   "C: EHLO x\n"
                                                                   "S: 250 hello\n"
                                                                   "C: MAIL FROM:<a@example.org>\n"
                                                                   "S: 250 ok\n"
                                                                   "C: QUIT\n"
                                                                   "S: 221 bye\n")
                                                 << QStringLiteral("sent ahead");
    }

    void flightsAreChecked()
    {
        QFETCH(QString, script);
        QFETCH(QString, expected);
        ScriptedSmtp server(script);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        {
            const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(quint16(server.port()));
            QVERIFY(::connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
            QByteArray received;
            const auto replyLine = [&] {
                char buffer[512];
                ssize_t n = 1;
                while (!received.contains("\r\n") && n > 0) {
                    n = ::recv(client, buffer, sizeof buffer, 0);
                    if (n > 0)
                        received.append(buffer, n);
                }
                const qsizetype end = received.indexOf("\r\n");
                const QByteArray line = end < 0 ? received : received.left(end);
                received.remove(0, end < 0 ? received.size() : end + 2);
                return line;
            };
            const auto send = [&](const QByteArray &bytes) {
                return ::send(client, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
            };
            QVERIFY(replyLine().startsWith("220"));
            QVERIFY(send("EHLO x\r\nMAIL FROM:<a@example.org>\r\n")); // one write, one flight
            if (replyLine().startsWith("250") && replyLine().startsWith("250") && send("QUIT\r\n"))
                replyLine();
            ::close(client);
        }
        const QString verdict = server.verdict();
        if (expected.isEmpty())
            QVERIFY2(verdict.isEmpty(), qPrintable(verdict));
        else
            QVERIFY2(verdict.contains(expected), qPrintable(verdict));
    }
};

QTEST_GUILESS_MAIN(TestMailSessionScript)
#include "tst_MailSessionScript.moc"
