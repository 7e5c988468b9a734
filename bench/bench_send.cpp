// Reminder run throughput against postfix's smtp-sink, beside smtp-source as the reference client.
// 2,000 reminders, one connection per mail; smtp-source sends 2,000 one-message sessions of the same size to the
// same sink. Sink and both clients share CPU 0, so the ratio compares client cost, not scheduler luck. Beside the
// run, a MailSession that keeps its connection sends the same reminders to the sink.
// Then connection reuse against a relay with network latency: the tests' SMTP server with every reply 10 ms late
// and a login, 2,000 reminders over one reused connection against one connection per mail, in the same run.
// --part ledger: what the day ledger adds to each mail of a run (a note written and synced before the next mail),
// beside a bare append and fdatasync of the same line in the same directory.
// Usage: bench_send [--rounds N] [--count N] [--history both|off|on] [--delayed-count N] [--delay-ms N]
//                   [--part all|sink|delayed|ledger]   (tools/bench_send.sh builds and runs it)

#include "bench/BenchSupport.h"
#include "app/DayLedger.h"
#include "app/ReminderGrid.h"
#include "app/ReminderRun.h"
#include "app/Settings.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"
#include "support/MailSession.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QThread>

#include <curl/curl.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// Milliseconds per note: DayLedger::note against write + fdatasync of the same line, alternating rounds.
int LedgerPart(int count, int rounds)
{
    // QTemporaryDir replaces XXXXXX with a unique suffix and removes the directory and its files
    // when the function returns.
    QTemporaryDir state(QDir::home().filePath(QStringLiteral(".bench-ledger-XXXXXX"))); // a real disk, not tmpfs
    QTemporaryDir config;
    std::vector<double> notes, bare;
    // The same bytes are appended and synced for each note of the bare reference.
    const QByteArray line = "08:30:00\tsent\t20000007\treader7@mail.library.example.org\t\n";
    for (int round = 0; round < rounds; ++round) {
        // A new DayLedger in each round, with a different day: 2026-01-01 plus the round number.
        DayLedger ledger(config.path(), QDate(2026, 1, 1).addDays(round), state.path());
        // Only the email and card number are set; the card number changes per note, from 20000000
        // to 20000000 + count − 1.
        ReminderGrid::Row row;
        row[ReminderGrid::ColEmail] = QStringLiteral("reader7@mail.library.example.org");
        QElapsedTimer timer;
        timer.start();
        for (int i = 0; i < count; ++i) {
            row[ReminderGrid::ColCardNo] = QString::number(20000000 + i);
            QString error;
            // A failed note prints its error and ends with exit code 1.
            if (!ledger.note(row, DayLedger::Mark::Sent, &error)) {
                std::fprintf(stderr, "%s\n", qPrintable(error));
                return 1;
            }
        }
        // Average milliseconds per note: the round's total divided by count.
        notes.push_back(timer.nsecsElapsed() / 1e6 / count);

        const QByteArray path = QFile::encodeName(state.filePath(QStringLiteral("bare-%1.tsv").arg(round)));
        // O_APPEND puts each write at the end of the file; O_CREAT with mode 0600 creates it on
        // the first round.
        const int fd = ::open(path.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        timer.restart();
        for (int i = 0; i < count; ++i) {
            // A short write or a failed fdatasync ends the part with exit code 1.
            if (::write(fd, line.constData(), size_t(line.size())) != line.size() || ::fdatasync(fd) != 0)
                return 1;
        }
        bare.push_back(timer.nsecsElapsed() / 1e6 / count);
        ::close(fd);
        std::printf("round %d: DayLedger::note %.2f ms   write+fdatasync %.2f ms\n", round + 1, notes.back(),
                    bare.back());
    }
    // The estimate is per-note time × count: 2 ms × 2000 notes gives 4.0 s.
    const double n = Median(notes), b = Median(bare);
    std::printf("\nmedian per mail: DayLedger::note %.2f ms, write+fdatasync %.2f ms (reference), ratio %.2f;\n"
                "a run of %d readers spends about %.1f s on its notes\n",
                n, b, n / b, count, n * count / 1000);
    return 0;
}

// Binds a loopback socket to port 0 so the kernel picks a free port. It reads the port back with
// getsockname, then closes the socket so smtp-sink can bind that port.
int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so sin_port is 0, the request for any free port.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    close(fd);
    // getsockname returns the port in network byte order.
    return ntohs(address.sin_port);
}

// Three loan lines, each ending in CRLF. They are shared by every grid row, by the payload size
// estimate and by the session bodies, so all senders carry the same text.
const QString Loans = QStringLiteral(
    "《数据结构(C语言版)》 借书日期:<span style=\"color:red;font-weight:bold;\">2015-02-01</span> 应还日期:<span "
    "style=\"color:red;font-weight:bold;\">2015-03-03</span>；<br />\r\n"
    "《算法导论》 借书日期:<span style=\"color:red;font-weight:bold;\">2015-02-03</span> 应还日期:<span "
    "style=\"color:red;font-weight:bold;\">2015-03-05</span>；<br />\r\n"
    "《计算机程序设计艺术·第一卷》 借书日期:<span style=\"color:red;font-weight:bold;\">2015-02-04</span> "
    "应还日期:<span "
    "style=\"color:red;font-weight:bold;\">2015-03-06</span>；<br />\r\n");
// The closing text, put into MailContent.xml as CDATA and appended to each session body.
const QString Tail = QStringLiteral("<span style=\"color:red;\">温馨提示 ：</span></br>"
                                    "1、此通知仅在邮件能够送达您的信箱时提醒您办理还书手续。</br>"
                                    "2、本邮件由系统自动生成，请勿回复。");

void FillGrid(ReminderGrid &grid, int count)
{
    QList<ReminderGrid::Row> rows;
    rows.reserve(count);
    for (int i = 0; i < count; ++i) {
        ReminderGrid::Row row;
        row[ReminderGrid::ColName] = QStringLiteral("读者%1").arg(i);
        row[ReminderGrid::ColCardNo] = QStringLiteral("C%1").arg(i, 6, 10, QLatin1Char('0'));
        row[ReminderGrid::ColEmail] = QStringLiteral("reader%1@example.org").arg(i);
        row[ReminderGrid::ColLoans] = Loans;
        rows.append(row);
    }
    grid.replaceDataRows(std::move(rows));
}

// ReuseConnection of the runs: "true" (the default) or "false" (one connection per mail, as before sessions).
QString RunReuse = QStringLiteral("true");

void Configure(const QString &dir, int port)
{
    // Writes the value through EncryptPassword with the same dir; Port and ReuseConnection are
    // written as plain text.
    const auto scrambled = [&](const QString &section, const QString &key, const QString &value) {
        WriteConfigString(dir, section, key, EncryptPassword(value, dir));
    };
    const QString mail = QStringLiteral("MailServer");
    scrambled(mail, QStringLiteral("Host"), QStringLiteral("127.0.0.1"));
    scrambled(mail, QStringLiteral("SenderMail"), QStringLiteral("lib@library.example.org"));
    scrambled(mail, QStringLiteral("Username"), QString());
    scrambled(mail, QStringLiteral("Password"), QString());
    scrambled(mail, QStringLiteral("AuthType"), QStringLiteral("satNone"));
    scrambled(mail, QStringLiteral("AdminEmail"), QStringLiteral("admin@library.example.org"));
    WriteConfigString(dir, mail, QStringLiteral("Port"), QString::number(port));
    // RunReuse is read at each call, so a --run-reuse option applies to every run of every round.
    WriteConfigString(dir, mail, QStringLiteral("ReuseConnection"), RunReuse);
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("Driver"), QStringLiteral("sqlite"));
    scrambled(QStringLiteral("mssql"), QStringLiteral("DataSource"), QStringLiteral("history.db"));
    scrambled(QStringLiteral("mssql"), QStringLiteral("Database"), QString());
    scrambled(QStringLiteral("mssql"), QStringLiteral("UserID"), QString());
    scrambled(QStringLiteral("mssql"), QStringLiteral("Password"), QString());
    QFile xml(QDir(dir).filePath(QStringLiteral("MailContent.xml")));
    xml.open(QIODevice::WriteOnly);
    // arg(Tail) fills %1 inside the CDATA; toUtf8 matches the encoding the XML header declares.
    xml.write(
        QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MailContent><Subject>xxx大学图书馆图书催还通知"
                       "</Subject><Content><![CDATA[%1]]></Content></MailContent>\n")
            .arg(Tail)
            .toUtf8());
}

// The payload smtp-source should send to match one reminder: the base64 body plus what our headers add beyond
// smtp-source's own few.
int ReminderPayloadSize()
{
    // The body of reader 1000 with card C001000, so the size matches a mid-range reminder.
    const QString body = QStringLiteral("亲爱的<span style=\"color:red;font-weight:bold;\">读者1000(C001000)</span>") +
                         MailContentHeadText() + Loans + QStringLiteral("<span style=\"color:#999;\">") + Tail +
                         QStringLiteral("</span>\r\n");
    // The size is measured in GBK bytes, the encoding used here for the body.
    QStringEncoder gbk("GBK");
    const QByteArray encoded = gbk.encode(body);
    const qsizetype bytes = encoded.size();
    // Base64 turns every started group of 3 bytes into 4 characters: 1000 bytes give (1002 / 3) ×
    // 4 = 1336.
    const qsizetype base64 = (bytes + 2) / 3 * 4;
    // Adds a CRLF per 76 characters and 200 bytes of headers: 1336 + 17 × 2 + 200 = 1570.
    return int(base64 + base64 / 76 * 2 + 200);
}

// libcurl alone, a fresh handle and connection per mail with a ready-made message of the same size: the ceiling
// any libcurl-based sender can reach here, to tell our own cost from libcurl's.
double BareLibcurlRate(const QString &endpoint, int count, int payload)
{
    // Read cursor for the upload callback: the message and how many bytes have already been handed
    // to libcurl.
    struct Upload {
        const QByteArray *data;
        qsizetype offset;
    };
    // Headers, a blank line, then payload bytes of 'A' and a final CRLF, so the size matches what
    // smtp-source sends.
    const QByteArray message = "From: <lib@library.example.org>\r\nTo: <reader@example.org>\r\nSubject: bench\r\n\r\n" +
                               QByteArray(payload, 'A') + "\r\n";
    // The path after the host, bench.local, is the name libcurl gives in its greeting, the same
    // name given smtp-source with -M.
    const QByteArray url = "smtp://" + endpoint.toLatin1() + "/bench.local";
    curl_global_init(CURL_GLOBAL_DEFAULT);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        // A new handle for each mail, and FORBID_REUSE below, so every mail opens and closes its
        // own connection, as smtp-source's one-message sessions do.
        CURL *h = curl_easy_init();
        curl_slist *rcpt = curl_slist_append(nullptr, "<reader@example.org>");
        Upload upload{&message, 0};
        curl_easy_setopt(h, CURLOPT_URL, url.constData());
        curl_easy_setopt(h, CURLOPT_MAIL_FROM, "<lib@library.example.org>");
        curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_READDATA, &upload);
        // The unary + turns the capture-less lambda into a plain function pointer, which the
        // variadic curl_easy_setopt needs. The callback copies up to size × n bytes and returns 0
        // once the message is used up, which ends the upload.
        curl_easy_setopt(
            h, CURLOPT_READFUNCTION, +[](char *buffer, size_t size, size_t n, void *user) -> size_t {
                auto *u = static_cast<Upload *>(user);
                const qsizetype take = qMin(qsizetype(size * n), u->data->size() - u->offset);
                memcpy(buffer, u->data->constData() + u->offset, size_t(take));
                u->offset += take;
                return size_t(take);
            });
        // NOSIGNAL keeps libcurl from using signals, which matters in a process with threads.
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
        const CURLcode code = curl_easy_perform(h);
        curl_easy_cleanup(h);
        curl_slist_free_all(rcpt);
        // Any failed transfer makes the whole rate 0.
        if (code != CURLE_OK)
            return 0;
    }
    // Mails per second: count divided by the elapsed seconds.
    return count / (timer.nsecsElapsed() / 1e9);
}

// A reminder's body as the run composes it, for mails sent through MailSession directly.
QStringList ReminderBody(int i)
{
    // Four parts: the greeting with name and card number (i = 5 gives 读者5(C000005)), the head
    // text, the loans and the grey closing text.
    return {QStringLiteral("亲爱的<span style=\"color:red;font-weight:bold;\">读者%1(C%2)</span>")
                .arg(i)
                .arg(i, 6, 10, QLatin1Char('0')),
            MailContentHeadText(), Loans,
            QStringLiteral("<span style=\"color:#999;\">") + Tail + QStringLiteral("</span>")};
}

// Mails per second through one MailSession; 0 when a mail failed.
double SessionRate(const MailAccount &account, int count)
{
    // One session for every mail; whether it keeps its connection is decided by
    // account.transport.reuseConnection.
    MailSession session(account);
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < count; ++i) {
        const MailResult result = session.send(QStringLiteral("reader%1@example.org").arg(i),
                                               QStringLiteral("xxx大学图书馆图书催还通知"), ReminderBody(i));
        // The first failure prints its reason and returns 0, before close() is called.
        if (!result.sent) {
            std::fprintf(stderr, "mail %d failed: %s\n", i, qPrintable(result.reason));
            return 0;
        }
    }
    // close() is inside the timed span, so the end of the session counts toward the rate.
    session.close();
    return count / (timer.nsecsElapsed() / 1e9);
}

// The tests' SMTP server with every reply late and a login required, as a relay across a network.
int DelayedPart(int count, int delayMs)
{
    QTemporaryDir outdir;
    QProcess server;
    // The server's stderr goes to ours; its stdout stays readable for the port it reports.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(QStringLiteral(DUELARK_PYTHON),
                 {QStringLiteral(DUELARK_SMTP_SCRIPT), QStringLiteral("--outdir"), outdir.path(),
                  QStringLiteral("--delay"), QString::number(delayMs), QStringLiteral("--auth"),
                  QStringLiteral("login"), QStringLiteral("--user"), QStringLiteral("circulation"),
                  QStringLiteral("--password"), QStringLiteral("Pa55-w0rd!")});
    // Waits up to 10 s for the server to start and up to 10 s more for its first output.
    if (!server.waitForStarted(10000) || !server.waitForReadyRead(10000)) {
        std::fprintf(stderr, "cannot start the SMTP test server\n");
        return 1;
    }
    // The first line the server prints is its port; a line that is not a number reads as 0.
    const int port = server.readLine().trimmed().toInt();
    // The login name and password match the --user and --password the server was started with.
    MailAccount account{
        QStringLiteral("satDefault"),  QStringLiteral("127.0.0.1"),  QStringLiteral("lib@library.example.org"),
        QStringLiteral("circulation"), QStringLiteral("Pa55-w0rd!"), {}};
    account.transport.port = port;
    account.transport.security = MailSecurity::None;
    std::printf("\ndelayed relay: %d mails each way, every reply %d ms late, AUTH LOGIN, port %d\n", count, delayMs,
                port);
    std::fflush(stdout);
    // The same count is sent twice, first one connection per mail, then over one reused
    // connection, so the server should hold 2 × count messages.
    account.transport.reuseConnection = false;
    const double single = SessionRate(account, count);
    account.transport.reuseConnection = true;
    const double reused = SessionRate(account, count);
    // Each received mail is counted as one *.json file in outdir.
    const qsizetype received = QDir(outdir.path()).entryList({QStringLiteral("*.json")}, QDir::Files).size();
    server.kill();
    server.waitForFinished(5000);
    // The part fails when either side failed or the server did not receive all 2 × count mails.
    if (single == 0 || reused == 0 || received != 2 * count) {
        std::fprintf(stderr, "delayed run failed: %lld of %d mails received\n", qint64(received), 2 * count);
        return 1;
    }
    std::printf("one connection per mail  %7.1f mails/s   %6.1f s\n", single, count / single);
    std::printf("connection reused        %7.1f mails/s   %6.1f s   %.2fx   target >= 2x %s\n", reused, count / reused,
                reused / single, reused / single >= 2 ? "met" : "NOT met");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = 3;
    int count = 2000;
    QString history = QStringLiteral("both"); // or "off" / "on", for profiling one of them
    int delayedCount = 2000;
    int delayMs = 10;
    QString part = QStringLiteral("all");
    const QStringList args = app.arguments();
    // i + 1 < size means every option needs a value after it; a trailing option without one and
    // unknown options are ignored. A non-numeric count becomes 1, and a non-numeric delay becomes
    // 0.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args[i] == u"--rounds")
            rounds = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--count")
            count = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--history")
            history = args[i + 1];
        else if (args[i] == u"--delayed-count")
            delayedCount = std::max(1, args[i + 1].toInt());
        else if (args[i] == u"--delay-ms")
            delayMs = std::max(0, args[i + 1].toInt());
        else if (args[i] == u"--part")
            part = args[i + 1];
        else if (args[i] == u"--run-reuse")
            RunReuse = args[i + 1];
    }

    // Everything on CPU 0; the sink and smtp-source inherit it and are pinned by taskset as well.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(0, &cpus);
    // Pid 0 means this process; children started later inherit the CPU set.
    sched_setaffinity(0, sizeof cpus, &cpus);

    // The delayed and ledger parts return before smtp-sink is started.
    if (part == u"delayed")
        return DelayedPart(delayedCount, delayMs);
    if (part == u"ledger")
        return LedgerPart(count, rounds);

    const int port = FreePort();
    const QString endpoint = QStringLiteral("127.0.0.1:%1").arg(port);
    QProcess sink;
    // taskset -c 0 pins the sink to CPU 0 as well.
    QStringList sinkArgs = {QStringLiteral("-c"), QStringLiteral("0"), QStringLiteral("/usr/sbin/smtp-sink")};
    // When running as root, smtp-sink is told to run as nobody.
    if (geteuid() == 0)
        sinkArgs << QStringLiteral("-u") << QStringLiteral("nobody");
    // The last argument, 256, is smtp-sink's listen backlog.
    sinkArgs << endpoint << QStringLiteral("256");
    sink.start(QStringLiteral("taskset"), sinkArgs);
    if (!sink.waitForStarted(5000)) {
        std::fprintf(stderr, "cannot start smtp-sink\n");
        return 1;
    }
    // waitForStarted only says the process started, so there is a short wait for the sink to start
    // listening.
    QThread::msleep(300);

    const int payload = ReminderPayloadSize();
    std::printf("bench_send: %d mails per client per round, %d rounds, sink %s, CPU 0; smtp-source and bare libcurl "
                "one connection per mail, the runs ReuseConnection=%s\n",
                count, rounds, qPrintable(endpoint), qPrintable(RunReuse));
    std::printf("message payload for smtp-source: %d bytes (a reminder with three loans)\n\n", payload);

    std::vector<double> source, bare, off, on, session;
    for (int round = 0; round < rounds; ++round) {
        QProcess smtpSource;
        QElapsedTimer timer;
        timer.start();
        // -s 1 keeps one session at a time; -m is the message count, -l the payload size, -f and
        // -t sender and recipient, and -M the greeting name, all through the same pinned CPU.
        smtpSource.start(QStringLiteral("taskset"),
                         {QStringLiteral("-c"), QStringLiteral("0"), QStringLiteral("/usr/sbin/smtp-source"),
                          QStringLiteral("-s"), QStringLiteral("1"), QStringLiteral("-m"), QString::number(count),
                          QStringLiteral("-l"), QString::number(payload), QStringLiteral("-f"),
                          QStringLiteral("lib@library.example.org"), QStringLiteral("-t"),
                          QStringLiteral("reader@example.org"), QStringLiteral("-M"), QStringLiteral("bench.local"),
                          endpoint});
        smtpSource.waitForFinished(-1);
        // The time includes starting the smtp-source process.
        const double sourceSeconds = timer.nsecsElapsed() / 1e9;
        if (smtpSource.exitCode() != 0) {
            std::fprintf(stderr, "smtp-source failed: %s\n", smtpSource.readAllStandardError().constData());
            return 1;
        }
        source.push_back(count / sourceSeconds);
        bare.push_back(BareLibcurlRate(endpoint, count, payload));

        // Each round runs the reminder run twice, first without and then with saving history. A
        // side skipped by --history pushes 0, so every vector keeps one value per round and its
        // ratio prints as 0.
        for (const bool saving : {false, true}) {
            if ((saving && history == u"off") || (!saving && history == u"on")) {
                (saving ? on : off).push_back(0);
                continue;
            }
            // A new config directory and a newly filled grid for each run.
            QTemporaryDir dir;
            Configure(dir.path(), port);
            ReminderGrid grid;
            FillGrid(grid, count);
            timer.restart();
            const RunResult result = Send(Settings(dir.path()), grid, saving,
                                          QStringLiteral("上次手动发送结果(时间: bench)"), QString::number(count));
            const double seconds = timer.nsecsElapsed() / 1e9;
            // The run fails unless every reminder was sent and, when saving, every one was saved.
            if (!result.ok() || result.sent != count || (saving && result.saved != count)) {
                std::fprintf(stderr, "run failed: sent %d, saved %d, %s\n", result.sent, result.saved,
                             qPrintable(result.error));
                return 1;
            }
            (saving ? on : off).push_back((count + 1) / seconds); // the summary is a mail too
        }
        // No login and no password, against the same sink as the other clients.
        MailAccount account{QStringLiteral("satNone"),
                            QStringLiteral("127.0.0.1"),
                            QStringLiteral("lib@library.example.org"),
                            {},
                            {},
                            {}};
        account.transport.port = port;
        session.push_back(SessionRate(account, count));
        std::printf("round %d: smtp-source %5.0f/s   bare libcurl %5.0f/s (%.2f)   history off %5.0f/s (%.2f)   "
                    "history SQLite %5.0f/s (%.2f)   session reused %5.0f/s (%.2f)\n",
                    round + 1, source.back(), bare.back(), bare.back() / source.back(), off.back(),
                    off.back() / source.back(), on.back(), on.back() / source.back(), session.back(),
                    session.back() / source.back());
        std::fflush(stdout);
    }
    sink.kill();
    sink.waitForFinished(5000);

    // Medians over the rounds; every ratio is against smtp-source's median.
    const double s = Median(source), c = Median(bare), a = Median(off), b = Median(on), r = Median(session);
    std::printf("\nmedian          mails/s   ratio   target\n");
    std::printf("smtp-source     %7.0f    1.00    (reference)\n", s);
    std::printf("bare libcurl    %7.0f    %.2f    (ceiling for a libcurl sender)\n", c, c / s);
    // The target for both runs is at least 1.5 times smtp-source's rate.
    std::printf("history off     %7.0f    %.2f    >= 1.50 %s\n", a, a / s, a / s >= 1.5 ? "met" : "NOT met");
    std::printf("history SQLite  %7.0f    %.2f    >= 1.50 %s\n", b, b / s, b / s >= 1.5 ? "met" : "NOT met");
    std::printf("session reused  %7.0f    %.2f    (MailSession, one connection for all mails)\n", r, r / s);
    // With --part sink the benchmark ends here; with the default "all" it goes on to the delayed
    // relay.
    if (part == u"sink")
        return 0;
    return DelayedPart(delayedCount, delayMs);
}
