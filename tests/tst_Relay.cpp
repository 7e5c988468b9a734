#include "app/ReminderGrid.h"
#include "app/ReminderRun.h"
#include "app/Settings.h"
#include "cli/HeadlessCommands.h"
#include "support/IniHelper.h"
#include "support/MailSession.h"
#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/RelayFixture.h"
#include "tests/SmtpFixture.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <map>
#include <memory>
#include <thread>

// The run and the check against Postfix as relays are really set up: refusing, throttling, wanting TLS or a
// qualified HELO name, in front of the recording server. Postfix's own log says how each connection ended.

namespace
{

struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

Result Command(const QString &dir, const QStringList &args)
{
    QString in, out, err;
    QTextStream inStream(&in), outStream(&out), errStream(&err);
    const int code =
        Headless::Run(QStringList{QStringLiteral("--config-dir"), dir} + args, inStream, outStream, errStream);
    outStream.flush();
    errStream.flush();
    return {code, out, err};
}

void WritePlain(const QString &dir, const QString &key, const QString &value)
{
    if (!WriteConfigString(dir, QStringLiteral("MailServer"), key, value))
        qFatal("cannot write config.ini in %s", qPrintable(dir));
}

// An installation that mails through the relay, with one due reader (C001, C002, ...) per address cell.
void WriteInstallation(const QString &dir, int relayPort, const QStringList &addresses)
{
    InstallationFixture::writeLibraryInstallation(dir, relayPort);
    QList<DatabaseFixture::Loan> loans;
    for (int i = 1; i <= addresses.size(); ++i)
        loans.append({QStringLiteral("读者%1").arg(i),
                      QStringLiteral("C%1").arg(i, 3, 10, QLatin1Char('0')),
                      addresses.at(i - 1),
                      QStringLiteral("书%1").arg(i),
                      DatabaseFixture::day(-20),
                      DatabaseFixture::day(1),
                      {}});
    const QString library = QDir(dir).filePath(QStringLiteral("library.db"));
    QFile::remove(library);
    DatabaseFixture::writeLibrary(library, loans);
}

QStringList Addresses(int readers)
{
    QStringList addresses;
    for (int i = 1; i <= readers; ++i)
        addresses.append(QStringLiteral("r%1@example.org").arg(i));
    return addresses;
}

// An installation of eight readers with addresses (all due) that mails through the relay.
void WriteInstallation(const QString &dir, int relayPort, int readers = 8)
{
    WriteInstallation(dir, relayPort, Addresses(readers));
}

// How many times each address was a recipient of the mails that reached the next hop.
std::map<QString, int> Received(const QList<QJsonObject> &messages)
{
    std::map<QString, int> received;
    for (const QJsonObject &m : messages) {
        for (const QJsonValue &to : m.value(u"rcpt_tos").toArray())
            ++received[to.toString()];
    }
    return received;
}

// One entry per mail the relay took: a relay stopped while it hands a mail on delivers it again after its start
// (its queue had not noted the delivery), under the same queue ID in its Received line. A mail the program sent
// twice is taken twice, under two queue IDs.
QString QueueId(const QJsonObject &mail)
{
    static const QRegularExpression queueId(QStringLiteral("\\(Postfix\\) with \\S+ id (\\w+)"));
    return queueId.match(mail.value(u"raw").toString()).captured(1);
}

QList<QJsonObject> DistinctMails(const QList<QJsonObject> &messages)
{
    QList<QJsonObject> distinct;
    QSet<QString> seen;
    for (const QJsonObject &m : messages) {
        const QString id = QueueId(m);
        if (id.isEmpty() || !seen.contains(id))
            distinct.append(m);
        seen.insert(id);
    }
    return distinct;
}

// The mails that reached the next hop once `count` have (Postfix relays them on its own time), or after a minute.
QList<QJsonObject> Arrived(SmtpServer &next, int count)
{
    QList<QJsonObject> arrived;
    for (int i = 0; i < 600 && (arrived = next.messages()).size() < count; ++i)
        QTest::qWait(100);
    return arrived;
}

// A run the mail server stopped: 75 for the service to repeat, 1 from 23:55 on (no repeat on the next day).
int TryLaterStatus()
{
    return QTime::currentTime() < QTime(23, 55) ? Headless::ExitTryLater : Headless::ExitFailed;
}

QStringList Fields(const QString &line)
{
    return line.split(QLatin1Char('\t'));
}

// "mail=1", "mail=0/1": how many times a command was given on one connection.
int Given(const QString &disconnect, const QString &command)
{
    const QRegularExpression counted(QStringLiteral("\\b%1=(\\d+)(?:/(\\d+))?").arg(command));
    const QRegularExpressionMatch m = counted.match(disconnect);
    if (!m.hasMatch())
        return 0;
    return (m.captured(2).isEmpty() ? m.captured(1) : m.captured(2)).toInt();
}

int GivenInAll(const QStringList &disconnects, const QString &command)
{
    int total = 0;
    for (const QString &line : disconnects)
        total += Given(line, command);
    return total;
}

} // namespace

class tst_Relay : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void refusingRelay_runStopsAfterThreeReaders_data();
    void refusingRelay_runStopsAfterThreeReaders();
    void refusingRelay_repeatableOutcome();
    void check_triesTheEnvelope_data();
    void check_triesTheEnvelope();
    void fqdnHelo_runMailsEveryReader();
    void rateLimit_quitsAndWaitsBetweenConnections();
    void deferringRelay_runStopsWhenTheBudgetIsSpent();
    void unverifiedRecipient_otherReadersMailedOnce();
    void relayDomains_everyRelayableReaderMailedOnce();
    void rateLimit_everyReaderMailedAtTheRate();
    void recipientLimit_furtherTransaction();
    void noSmtpUtf8_onlyThatAddressRefused();
    void wrongPassword_oneLoginAttempt();
    void restartedRelay_runWaitsAndGoesOn();
    void starttlsNotOffered_sessionEndsWithQuit();

private:
    // One relay per policy, shared by the tests; its log is read from where a test began.
    PostfixRelay &relay(const QString &policy);

    std::unique_ptr<SmtpServer> m_recorder;
    std::map<QString, std::unique_ptr<PostfixRelay>> m_relays;
};

void tst_Relay::initTestCase()
{
    m_recorder = std::make_unique<SmtpServer>();
    QVERIFY2(m_recorder->isRunning(), qPrintable(m_recorder->error()));
    PostfixRelay &open = relay(QStringLiteral("open"));
    if (!open.isRunning())
        QSKIP(qPrintable(open.skipReason()));
}

void tst_Relay::cleanupTestCase()
{
    m_relays.clear();
    m_recorder.reset();
}

PostfixRelay &tst_Relay::relay(const QString &policy)
{
    std::unique_ptr<PostfixRelay> &r = m_relays[policy];
    if (!r)
        r = std::make_unique<PostfixRelay>(policy, m_recorder->port());
    return *r;
}

// Every reader refused for the server's reason: three tried, the rest not, the server quoted; the exit status and
// the reason are the same whether the mails share a connection or not, and no connection is cut without QUIT.
void tst_Relay::refusingRelay_runStopsAfterThreeReaders_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("heloName"); // empty: the program's own choice
    QTest::addColumn<QString>("reuse");
    QTest::addColumn<QString>("quoted");

    for (const QString &reuse : {QStringLiteral("true"), QStringLiteral("false")}) {
        const QByteArray tag = ", reuse " + reuse.toLatin1();
        QTest::newRow(QByteArray("relay denied" + tag).constData())
            << "relay-denied" << QString() << reuse
            << "RCPT TO 被拒绝: 554 5.7.1 <r3@example.org>: Relay access denied";
        QTest::newRow(QByteArray("TLS required, Security none" + tag).constData())
            << "tls-required" << QString() << reuse
            << "MAIL FROM 被拒绝: 530 5.7.0 Must issue a STARTTLS command first";
        QTest::newRow(QByteArray("unqualified HELO name" + tag).constData())
            << "fqdn-helo"
            << "vm" << reuse << "RCPT TO 被拒绝: 504 5.5.2 <vm>: Helo command rejected";
    }
}

void tst_Relay::refusingRelay_runStopsAfterThreeReaders()
{
    QFETCH(QString, policy);
    QFETCH(QString, heloName);
    QFETCH(QString, reuse);
    QFETCH(QString, quoted);

    PostfixRelay &r = relay(policy);
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port());
    WritePlain(dir.path(), QStringLiteral("ReuseConnection"), reuse);
    if (!heloName.isEmpty())
        WritePlain(dir.path(), QStringLiteral("HeloName"), heloName);
    const qsizetype logStart = r.log().size();

    const Result run = Command(dir.path(), {QStringLiteral("run")});
    QCOMPARE(run.exitCode, TryLaterStatus()); // the service repeats it; the day ledger keeps it from mailing twice
    QVERIFY2(run.err.contains(QStringLiteral("邮件服务器拒绝发送（连续 3 位读者被拒绝，其余读者未发送）：") + quoted),
             qPrintable(run.err));
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 8);
    for (int i = 0; i < 8; ++i) {
        const QStringList fields = Fields(lines.at(i));
        QCOMPARE(fields.size(), 6);
        if (i < 3)
            QVERIFY2(fields.at(5).contains(quoted.section(u'<', 0, 0)), qPrintable(lines.at(i)));
        else
            QCOMPARE(fields.at(5), QStringLiteral("未发送：邮件服务器拒绝发送"));
    }
    QVERIFY(m_recorder->messages().isEmpty());

    // Three readers and the summary's one try; every connection ended with QUIT.
    const QStringList ends = r.disconnects(logStart);
    QVERIFY2(GivenInAll(ends, QStringLiteral("mail")) <= 4, qPrintable(ends.join(u'\n')));
    QVERIFY2(ends.size() <= 4, qPrintable(ends.join(u'\n')));
    for (const QString &end : ends)
        QVERIFY2(end.contains(QStringLiteral(" quit=1")), qPrintable(end));
}

// The outcome the scheduler reads: the server's stop, repeatable while nobody was mailed.
void tst_Relay::refusingRelay_repeatableOutcome()
{
    PostfixRelay &r = relay(QStringLiteral("relay-denied"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 0);
    ReminderGrid grid;
    grid.setDataRowCount(6);
    for (int i = 1; i <= 6; ++i) {
        grid.setCell(ReminderGrid::ColCardNo, i, QStringLiteral("C%1").arg(i));
        grid.setCell(ReminderGrid::ColEmail, i, QStringLiteral("r%1@example.org").arg(i));
    }
    const RunResult result = Send(Settings(dir.path()), grid, false, QStringLiteral("c"), QStringLiteral("6"));
    QCOMPARE(result.outcome, RunOutcome::ServerRefused);
    QVERIFY(result.mayRepeat());
    QCOMPARE(result.sent, 0);
    QCOMPARE(result.failed, 6);
    QVERIFY(!result.summarySent);
    QVERIFY2(result.error.contains(QStringLiteral("Relay access denied")), qPrintable(result.error));
}

void tst_Relay::check_triesTheEnvelope_data()
{
    QTest::addColumn<QString>("policy");
    QTest::addColumn<QString>("heloName");
    QTest::addColumn<QString>("expected"); // the mail server line's detail, in part
    QTest::newRow("open relay") << "open" << QString() << "已应答";
    QTest::newRow("relay denied") << "relay-denied" << QString() << "RCPT TO 被拒绝: 554 5.7.1";
    QTest::newRow("TLS required") << "tls-required" << QString() << "MAIL FROM 被拒绝: 530 5.7.0";
    QTest::newRow("unqualified HELO name") << "fqdn-helo"
                                           << "vm"
                                           << "RCPT TO 被拒绝: 504 5.5.2";
    QTest::newRow("qualified HELO name by default") << "fqdn-helo" << QString() << "已应答";
}

void tst_Relay::check_triesTheEnvelope()
{
    QFETCH(QString, policy);
    QFETCH(QString, heloName);
    QFETCH(QString, expected);

    PostfixRelay &r = relay(policy);
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port());
    if (!heloName.isEmpty())
        WritePlain(dir.path(), QStringLiteral("HeloName"), heloName);
    const qsizetype logStart = r.log().size();

    const Result check = Command(dir.path(), {QStringLiteral("check")});
    const bool passes = expected == u"已应答";
    QString line;
    for (const QString &l : check.out.split(QLatin1Char('\n'))) {
        if (Fields(l).value(1) == u"邮件服务器")
            line = l;
    }
    QVERIFY2(Fields(line).value(0) == (passes ? u"通过" : u"失败"), qPrintable(check.out));
    QVERIFY2(Fields(line).value(2).contains(expected), qPrintable(line));
    QCOMPARE(check.exitCode, passes ? 0 : 1);

    // The envelope was tried, undone and the session ended; nothing was mailed.
    const QStringList ends = r.disconnects(logStart);
    QCOMPARE(ends.size(), 1);
    QVERIFY2(ends.first().contains(QStringLiteral(" quit=1")), qPrintable(ends.first()));
    QCOMPARE(Given(ends.first(), QStringLiteral("mail")), 1);
    if (passes) {
        QVERIFY2(ends.first().contains(QStringLiteral(" rcpt=1 rset=1 ")), qPrintable(ends.first()));
    }
    QCOMPARE(Given(ends.first(), QStringLiteral("data")), 0);
    QVERIFY(m_recorder->messages().isEmpty());
}

// A relay that wants a qualified HELO name takes the program's own choice: the machine's qualified name, or the
// local end's address literal.
void tst_Relay::fqdnHelo_runMailsEveryReader()
{
    PostfixRelay &r = relay(QStringLiteral("fqdn-helo"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 3);
    const qsizetype logStart = r.log().size();
    const Result run = Command(dir.path(), {QStringLiteral("run")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    // Postfix found nothing to complain about (pipelining, bare line feeds, 8-bit data).
    const QStringList ends = r.disconnects(logStart);
    QCOMPARE(ends.size(), 1);
    QVERIFY2(ends.first().contains(QStringLiteral(" mail=4 rcpt=4 data=4 ")), qPrintable(ends.first()));
    static const QRegularExpression complaint(
        QStringLiteral("postfix/(smtpd|cleanup)\\[\\d+\\]: (warning|[0-9A-F]+: reject)"));
    QVERIFY2(!r.log().mid(logStart).contains(complaint), qPrintable(r.log().mid(logStart)));
    // Relayed on: three reminders and the summary reach the recording server.
    QList<QJsonObject> arrived;
    for (int i = 0; i < 100 && (arrived = m_recorder->messages()).size() < 4; ++i)
        QTest::qWait(100);
    QCOMPARE(arrived.size(), 4);
    const QString received = HeaderValue(arrived.first().value(u"headers").toObject(), QStringLiteral("Received"));
    QVERIFY2(received.contains(QRegularExpression(QStringLiteral("^from (\\[127\\.0\\.0\\.1\\]|[^ ]+\\.[^ ]+) "))),
             qPrintable(received));
}

// 10 mails a minute: the eleventh is deferred. The session says QUIT, waits, and tries once more on a fresh
// connection (here its limit is two deferrals) instead of hammering the relay.
void tst_Relay::rateLimit_quitsAndWaitsBetweenConnections()
{
    PostfixRelay &r = relay(QStringLiteral("rate-limited"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    const qsizetype logStart = r.log().size();
    MailTransport transport;
    transport.port = r.port();
    transport.security = MailSecurity::None;
    transport.connectTimeout = 5;
    transport.timeout = 10;
    transport.deferralBudget = 1; // one wait of 1 s, then given up
    MailSession session(MailAccount{
        QStringLiteral("satNone"), QStringLiteral("127.0.0.1"), InstallationFixture::Sender, {}, {}, transport});
    int sent = 0;
    MailResult last;
    QElapsedTimer timer;
    timer.start();
    for (int i = 1; i <= 12 && (i == 1 || last.sent); ++i) {
        last = session.send(QStringLiteral("r%1@example.org").arg(i), QStringLiteral("s"), {QStringLiteral("b")});
        sent += last.sent ? 1 : 0;
    }
    session.close();
    QCOMPARE(sent, 10);
    QCOMPARE(last.failure, MailFailure::Deferred);
    QVERIFY2(last.reason.startsWith(QStringLiteral("MAIL FROM 被拒绝: 450 4.7.1")), qPrintable(last.reason));
    QVERIFY(timer.elapsed() >= 1000); // the wait between the two connections

    const QStringList ends = r.disconnects(logStart, 2);
    QCOMPARE(ends.size(), 2);
    QCOMPARE(GivenInAll(ends, QStringLiteral("mail")), 12);
    for (const QString &end : ends)
        QVERIFY2(end.contains(QStringLiteral(" quit=1")), qPrintable(end));
}

// A relay that defers every recipient (Debian's defer_unauth_destination) before it has taken any: waits of 1 and
// 2 s use up a deferral budget of 3 s, then the run stops and the rest are not tried.
void tst_Relay::deferringRelay_runStopsWhenTheBudgetIsSpent()
{
    PostfixRelay &r = relay(QStringLiteral("relay-deferred"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 0);
    WritePlain(dir.path(), QStringLiteral("DeferralBudget"), QStringLiteral("3"));
    const qsizetype logStart = r.log().size();
    ReminderGrid grid;
    grid.setDataRowCount(4);
    for (int i = 1; i <= 4; ++i) {
        grid.setCell(ReminderGrid::ColCardNo, i, QStringLiteral("C%1").arg(i));
        grid.setCell(ReminderGrid::ColEmail, i, QStringLiteral("r%1@example.org").arg(i));
    }
    QList<RowReport> reports;
    SendHooks hooks;
    hooks.onRowFinished = [&](const RowReport &report) { reports.append(report); };
    const RunResult result = Send(Settings(dir.path()), grid, false, QStringLiteral("c"), QStringLiteral("4"), hooks);
    QCOMPARE(result.outcome, RunOutcome::ServerDeferred);
    QVERIFY(result.mayRepeat());
    QVERIFY2(result.error.contains(QStringLiteral("邮件服务器暂缓接收")), qPrintable(result.error));
    QVERIFY2(result.error.contains(QStringLiteral("454 4.7.1")), qPrintable(result.error));
    QCOMPARE(reports.size(), 4);
    QVERIFY2(reports[0].reason.contains(QStringLiteral("454 4.7.1")), qPrintable(reports[0].reason));
    for (int i = 1; i < 4; ++i)
        QCOMPARE(reports[i].reason, QStringLiteral("未发送：邮件服务器暂缓接收"));

    // Three connections for the first reader and one for the summary, each ended with QUIT.
    const QStringList ends = r.disconnects(logStart, 4);
    QCOMPARE(ends.size(), 4);
    for (const QString &end : ends)
        QVERIFY2(end.contains(QStringLiteral(" quit=1")), qPrintable(end));
}

// reject_unverified_recipient: the missing mailbox is "450 4.1.1", that reader's own; every other reader is mailed,
// once, and the missing one is asked for once more at the end, then listed as deferred.
void tst_Relay::unverifiedRecipient_otherReadersMailedOnce()
{
    const QString gone = QStringLiteral("r5@example.org");
    SmtpServer next({QStringLiteral("--refuse-rcpt-to"), gone});
    QVERIFY2(next.isRunning(), qPrintable(next.error()));
    PostfixRelay r(QStringLiteral("unverified-recipient"), next.port());
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 8);
    QElapsedTimer timer;
    timer.start();
    const Result run = Command(dir.path(), {QStringLiteral("run")});
    const qint64 took = timer.elapsed();
    QCOMPARE(run.exitCode, 3); // one valid address not mailed
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 8);
    for (const QString &line : lines) {
        const QStringList fields = Fields(line);
        if (fields.at(2) == gone) {
            QCOMPARE(fields.at(3), QStringLiteral("电子邮箱错误"));
            QVERIFY2(fields.at(5).contains(QStringLiteral("450 4.1.1")), qPrintable(line));
        } else {
            QVERIFY2(fields.at(3) == u"成功", qPrintable(line));
        }
    }
    // Asked for in its turn and at the end; refused both times.
    QCOMPARE(r.waitForLog(QStringLiteral("reject: RCPT from .*: 450 4\\.1\\.1 <r5@example\\.org>"), 0, 2), 2);

    const QList<QJsonObject> arrived = Arrived(next, 8);
    QCOMPARE(arrived.size(), 8); // seven readers and the summary
    const std::map<QString, int> received = Received(arrived);
    for (const QString &address : Addresses(8))
        QCOMPARE(received.count(address) ? received.at(address) : 0, address == gone ? 0 : 1);
    QString summary;
    for (const QJsonObject &m : arrived) {
        if (JsonStrings(m.value(u"rcpt_tos")) == QStringList{InstallationFixture::Admin})
            summary = m.value(u"body").toString();
    }
    const qsizetype deferredAt = summary.indexOf(QStringLiteral("服务器暂缓接收的读者"));
    QVERIFY2(deferredAt > 0 && summary.indexOf(gone, deferredAt) > deferredAt, qPrintable(summary));
    qInfo("reject_unverified_recipient: 7 of 7 mailable readers mailed in %lld ms", took);
}

// relay_domains for half the readers, in mixed order: every relayable reader is mailed once. The others are each
// refused ("554 5.7.1 Relay access denied"), which after the relay has taken one of this run's recipients is the
// reader's own failure, even three in a row; a repeat the same day (the mailed ones skipped) does not stop either.
void tst_Relay::relayDomains_everyRelayableReaderMailedOnce()
{
    PostfixRelay &r = relay(QStringLiteral("relay-domains"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    // U: a domain the relay does not serve; R: one it does. Refused first, then runs of three refused.
    const QString order = QStringLiteral("URUUURRUUURRURRR");
    const QStringList elsewhere = {QStringLiteral("qq.example"), QStringLiteral("163.example"),
                                   QStringLiteral("mail.example")};
    const QStringList served = {QStringLiteral("campus.example"), QStringLiteral("library.example.org")};
    QStringList addresses, relayable;
    for (int i = 0; i < order.size(); ++i) {
        const bool ours = order.at(i) == u'R';
        addresses.append(QStringLiteral("r%1@%2").arg(i + 1).arg(ours ? served.at(i % 2) : elsewhere.at(i % 3)));
        if (ours)
            relayable.append(addresses.last());
    }
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), addresses);
    const QString admin = QStringLiteral("admin@library.example.org");
    InstallationFixture::writeMailKey(dir.path(), QStringLiteral("AdminEmail"), admin);

    QElapsedTimer timer;
    timer.start();
    const Result run = Command(dir.path(), {QStringLiteral("run")});
    const qint64 took = timer.elapsed();
    QCOMPARE(run.exitCode, 3); // the readers the relay does not serve were not mailed
    QVERIFY2(!run.err.contains(QStringLiteral("邮件服务器拒绝发送")), qPrintable(run.err));
    const QStringList lines = run.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), addresses.size());
    for (const QString &line : lines) {
        const QStringList fields = Fields(line);
        const bool ours = relayable.contains(fields.at(2));
        QVERIFY2(fields.at(3) == (ours ? u"成功" : u"电子邮箱错误"), qPrintable(line));
        if (!ours)
            QVERIFY2(fields.at(5).contains(QStringLiteral("554 5.7.1")), qPrintable(line));
    }
    QList<QJsonObject> arrived = Arrived(*m_recorder, int(relayable.size()) + 1);
    std::map<QString, int> received = Received(arrived);
    for (const QString &address : addresses)
        QCOMPARE(received.count(address) ? received.at(address) : 0, relayable.contains(address) ? 1 : 0);
    QCOMPARE(received[admin], 1);

    // The repeat: the mailed readers are skipped, the rest refused again; it neither stops nor mails anyone twice.
    const Result again = Command(dir.path(), {QStringLiteral("run")});
    QCOMPARE(again.exitCode, 3);
    QVERIFY2(!again.err.contains(QStringLiteral("邮件服务器拒绝发送")), qPrintable(again.err));
    QCOMPARE(again.out.count(QStringLiteral("今日已发送")), relayable.size());
    arrived = Arrived(*m_recorder, int(relayable.size()) + 2);
    received = Received(arrived);
    QCOMPARE(arrived.size(), relayable.size() + 2);
    QCOMPARE(received[admin], 2);
    qInfo("relay_domains: %d of %d relayable readers mailed in %lld ms", int(relayable.size()), int(relayable.size()),
          took);
}

// smtpd_client_message_rate_limit = 10 a minute, 30 readers: the run waits out each rate window (waits growing to
// a minute, within the deferral budget) and mails every reader once, and the summary, in about the minutes the
// rate asks for. Takes more than three minutes: run by its own test entry (label "slow").
void tst_Relay::rateLimit_everyReaderMailedAtTheRate()
{
    if (qEnvironmentVariableIsEmpty("DUELARK_SLOW_RELAY_TESTS"))
        QSKIP("takes minutes: ctest -L slow (DUELARK_SLOW_RELAY_TESTS=1) runs it");
    SmtpServer next;
    QVERIFY2(next.isRunning(), qPrintable(next.error()));
    PostfixRelay r(QStringLiteral("rate-limited"), next.port());
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 30);
    QElapsedTimer timer;
    timer.start();
    const Result run = Command(dir.path(), {QStringLiteral("run"), QStringLiteral("--quiet")});
    const qint64 took = timer.elapsed();
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QList<QJsonObject> arrived = Arrived(next, 31);
    QCOMPARE(arrived.size(), 31);
    const std::map<QString, int> received = Received(arrived);
    for (const QString &address : Addresses(30))
        QCOMPARE(received.count(address) ? received.at(address) : 0, 1);
    QCOMPARE(received.at(InstallationFixture::Admin), 1);
    // 31 mails at 10 a minute need three full windows; no more than about one window beyond that.
    QVERIFY2(took >= 170000 && took <= 270000, qPrintable(QString::number(took)));
    qInfo("rate limit 10/min: 30 of 30 readers and the summary mailed in %lld ms", took);
}

// smtpd_recipient_limit = 2: the third address of a reader is put off with 452 and goes in a further transaction.
void tst_Relay::recipientLimit_furtherTransaction()
{
    PostfixRelay &r = relay(QStringLiteral("recipient-limit"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    const QStringList three = {QStringLiteral("a1@example.org"), QStringLiteral("a2@example.org"),
                               QStringLiteral("a3@example.org")};
    WriteInstallation(dir.path(), r.port(), {three.join(QStringLiteral(", ")), QStringLiteral("r2@example.org")});
    const qsizetype logStart = r.log().size();
    const Result run = Command(dir.path(), {QStringLiteral("run")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    const QStringList first = Fields(run.out.section(QLatin1Char('\n'), 0, 0));
    QCOMPARE(first.value(3), QStringLiteral("成功"));
    QCOMPARE(first.value(5), QString()); // nobody refused
    const std::map<QString, int> received = Received(Arrived(*m_recorder, 4));
    for (const QString &address : three)
        QCOMPARE(received.count(address) ? received.at(address) : 0, 1);
    QCOMPARE(received.at(QStringLiteral("r2@example.org")), 1);
    const QStringList ends = r.disconnects(logStart, 1);
    QCOMPARE(ends.size(), 1); // one connection: the further transaction went over it
    qInfo("recipient limit 2: 2 of 2 readers (4 of 4 addresses) mailed");
}

// smtputf8_enable = no: an address with a Chinese local part is the only one refused; the reader's other address
// gets the mail, and even with --quiet stderr warns which address was left out.
void tst_Relay::noSmtpUtf8_onlyThatAddressRefused()
{
    PostfixRelay &r = relay(QStringLiteral("no-smtputf8"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(),
                      {QStringLiteral("张三@example.org，zhang@example.org"), QStringLiteral("r2@example.org")});
    const Result run = Command(dir.path(), {QStringLiteral("run"), QStringLiteral("--quiet")});
    QVERIFY2(run.exitCode == 0, qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("1 位读者的部分地址被服务器拒绝")), qPrintable(run.err));
    QVERIFY2(
        run.err.contains(QStringLiteral("C001: RCPT TO 被拒绝（其余收件人已收到）: 张三@example.org: 服务器不支持")),
        qPrintable(run.err));
    const QList<QJsonObject> arrived = Arrived(*m_recorder, 3);
    const std::map<QString, int> received = Received(arrived);
    QCOMPARE(received.at(QStringLiteral("zhang@example.org")), 1);
    QCOMPARE(received.at(QStringLiteral("r2@example.org")), 1);
    QCOMPARE(received.count(QStringLiteral("张三@example.org")), size_t(0));
    QString summary;
    for (const QJsonObject &m : arrived) {
        if (JsonStrings(m.value(u"rcpt_tos")) == QStringList{InstallationFixture::Admin})
            summary = m.value(u"body").toString();
    }
    const qsizetype partlyAt = summary.indexOf(QStringLiteral("部分地址被拒绝的读者"));
    QVERIFY2(partlyAt > 0 && summary.indexOf(QStringLiteral("张三@example.org"), partlyAt) > partlyAt,
             qPrintable(summary));
    qInfo("smtputf8_enable = no: 2 of 2 readers mailed (1 of 2 addresses of the mixed cell)");
}

// A wrong password: one AUTH, refused, then QUIT; no other reader and no summary tries the same login. The right
// one mails everyone (the login is our own, over the connection curl set up).
void tst_Relay::wrongPassword_oneLoginAttempt()
{
    PostfixRelay &r = relay(QStringLiteral("sasl"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 3);
    InstallationFixture::writeMailKey(dir.path(), QStringLiteral("AuthType"), QStringLiteral("satDefault"));
    InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Username"), QStringLiteral("duelark"));
    InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Password"), QStringLiteral("wrong-Secret"));
    qsizetype logStart = r.log().size();
    const Result run = Command(dir.path(), {QStringLiteral("run")});
    QCOMPARE(run.exitCode, 1); // a repeat cannot mend a password
    QVERIFY2(run.err.contains(QStringLiteral("邮件服务器拒绝登录")), qPrintable(run.err));
    QVERIFY2(run.err.contains(QStringLiteral("汇总邮件未发出")), qPrintable(run.err));
    QVERIFY(!run.err.contains(QStringLiteral("wrong-Secret")));
    QStringList ends = r.disconnects(logStart, 1);
    QCOMPARE(ends.size(), 1);
    QVERIFY2(ends.first().contains(QStringLiteral(" auth=0/1 ")) && ends.first().contains(QStringLiteral(" quit=1")),
             qPrintable(ends.first()));
    QCOMPARE(r.log().mid(logStart).count(QStringLiteral("authentication failed")), 1);

    InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Password"), QStringLiteral("relay-secret"));
    logStart = r.log().size();
    const Result good = Command(dir.path(), {QStringLiteral("run")});
    QVERIFY2(good.exitCode == 0, qPrintable(good.err));
    ends = r.disconnects(logStart, 1);
    QCOMPARE(ends.size(), 1);
    QVERIFY2(ends.first().contains(QStringLiteral(" auth=1 ")), qPrintable(ends.first()));
    QCOMPARE(Arrived(*m_recorder, 4).size(), 4);
}

// Postfix restarted during a run: the reused connection is gone and for a moment nothing listens. The server was
// reached earlier in the run, so it is waited for (growing waits, within the budget), and every reader is mailed.
void tst_Relay::restartedRelay_runWaitsAndGoesOn()
{
    PostfixRelay &r = relay(QStringLiteral("open"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QVERIFY(m_recorder->reset());
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 0);
    ReminderGrid grid;
    grid.setDataRowCount(10);
    for (int i = 1; i <= 10; ++i) {
        grid.setCell(ReminderGrid::ColCardNo, i, QStringLiteral("C%1").arg(i));
        grid.setCell(ReminderGrid::ColEmail, i, QStringLiteral("r%1@example.org").arg(i));
    }
    std::thread restarter;
    bool stopped = false;
    SendHooks hooks;
    hooks.onRowFinished = [&](const RowReport &report) {
        if (report.row != 4)
            return;
        stopped = r.stop();
        restarter = std::thread([&r] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            r.start();
        });
    };
    QElapsedTimer timer;
    timer.start();
    const RunResult result = Send(Settings(dir.path()), grid, false, QStringLiteral("c"), QStringLiteral("10"), hooks);
    const qint64 took = timer.elapsed();
    if (restarter.joinable())
        restarter.join();
    QVERIFY(stopped);
    QCOMPARE(result.outcome, RunOutcome::Completed);
    QCOMPARE(result.sent, 10);
    QVERIFY2(result.summarySent, qPrintable(result.summaryReason));
    QVERIFY(took >= 2000); // it waited for the relay
    const QList<QJsonObject> arrived = DistinctMails(Arrived(*m_recorder, 11));
    for (const QJsonObject &mail : arrived)
        QVERIFY2(!QueueId(mail).isEmpty(), qPrintable(mail.value(u"raw").toString().left(400)));
    QCOMPARE(arrived.size(), 11);
    const std::map<QString, int> received = Received(arrived);
    for (const QString &address : Addresses(10))
        QCOMPARE(received.at(address), 1);
    qInfo("Postfix restarted after reader 4: 10 of 10 readers mailed in %lld ms", took);
}

// Security starttls against a relay that offers no STARTTLS: refused before anything is sent, and the session still
// ends with QUIT.
void tst_Relay::starttlsNotOffered_sessionEndsWithQuit()
{
    PostfixRelay &r = relay(QStringLiteral("open"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 1);
    WritePlain(dir.path(), QStringLiteral("Security"), QStringLiteral("starttls"));
    const qsizetype logStart = r.log().size();
    const Result check = Command(dir.path(), {QStringLiteral("check")});
    QCOMPARE(check.exitCode, 1);
    QVERIFY2(check.out.contains(QStringLiteral("STARTTLS")), qPrintable(check.out));
    const QStringList ends = r.disconnects(logStart, 1);
    QCOMPARE(ends.size(), 1);
    QVERIFY2(ends.first().contains(QStringLiteral(" quit=1")), qPrintable(ends.first()));
}

QTEST_GUILESS_MAIN(tst_Relay)
#include "tst_Relay.moc"
