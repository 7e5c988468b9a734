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
#include <QTemporaryDir>
#include <QTextStream>
#include <QtTest>

#include <map>
#include <memory>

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

// An installation of eight readers with addresses (all due) that mails through the relay.
void WriteInstallation(const QString &dir, int relayPort, int readers = 8)
{
    InstallationFixture::writeLibraryInstallation(dir, relayPort);
    QList<DatabaseFixture::Loan> loans;
    for (int i = 1; i <= readers; ++i)
        loans.append({QStringLiteral("读者%1").arg(i),
                      QStringLiteral("C%1").arg(i, 3, 10, QLatin1Char('0')),
                      QStringLiteral("r%1@example.org").arg(i),
                      QStringLiteral("书%1").arg(i),
                      DatabaseFixture::day(-20),
                      DatabaseFixture::day(1),
                      {}});
    const QString library = QDir(dir).filePath(QStringLiteral("library.db"));
    QFile::remove(library);
    DatabaseFixture::writeLibrary(library, loans);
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
    void deferringRelay_runStopsAfterFiveDeferrals();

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
    QCOMPARE(run.exitCode, 1);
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
    transport.deferralLimit = 2;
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

    const QStringList ends = r.disconnects(logStart);
    QCOMPARE(ends.size(), 2);
    QCOMPARE(GivenInAll(ends, QStringLiteral("mail")), 12);
    for (const QString &end : ends)
        QVERIFY2(end.contains(QStringLiteral(" quit=1")), qPrintable(end));
}

// A relay that defers every recipient (Debian's defer_unauth_destination): five deferrals with waits of 1, 2, 4
// and 8 s, then the run stops and the rest are not tried.
void tst_Relay::deferringRelay_runStopsAfterFiveDeferrals()
{
    PostfixRelay &r = relay(QStringLiteral("relay-deferred"));
    QVERIFY2(r.isRunning(), qPrintable(r.skipReason()));
    QTemporaryDir dir;
    WriteInstallation(dir.path(), r.port(), 0);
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

    // Five connections for the first reader and one for the summary, each ended with QUIT.
    const QStringList ends = r.disconnects(logStart);
    QCOMPARE(ends.size(), 6);
    for (const QString &end : ends)
        QVERIFY2(end.contains(QStringLiteral(" quit=1")), qPrintable(end));
}

QTEST_GUILESS_MAIN(tst_Relay)
#include "tst_Relay.moc"
