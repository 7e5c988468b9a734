// The main window's responsiveness while the job works on its worker thread: the longest gap between the ticks of
// a 5 ms timer on the window's thread during (a) the search over 100,000 loans of 20,000 readers and (b) a run of
// 500 readers against an SMTP server that answers every command 100 ms late. Reference: no stall over 50 ms. Then
// the search's own time against the headless query plus drawing the grid.
#include "bench/BenchSupport.h"
#include "app/DueLoanQuery.h"
#include "app/Settings.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"
#include "tests/SmtpFixture.h"
#include "windows/MainFrm.h"
#include "windows/ReminderGridModel.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPixmap>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <vector>

namespace
{

constexpr double StallReferenceMs = 50;
constexpr int SearchRounds = 5;

bool MakeLibrary(const QString &path, int loans, int readers, const QString &mix)
{
    QProcess py;
    py.start(QStringLiteral(DUELARK_PYTHON),
             {QStringLiteral(DUELARK_SOURCE_DIR "/tools/make_library_db.py"), path, QStringLiteral("--loans"),
              QString::number(loans), QStringLiteral("--readers"), QString::number(readers), QStringLiteral("--mix"),
              mix});
    return py.waitForFinished(300000) && py.exitCode() == 0;
}

void Write(const QString &dir, const QString &section, const QString &key, const QString &value, bool scramble)
{
    WriteConfigString(dir, section, key, scramble ? EncryptPassword(value, dir) : value);
}

void WriteSettings(const QString &dir, int smtpPort)
{
    const auto plain = [&](const char *section, const char *key, const QString &value) {
        Write(dir, QString::fromLatin1(section), QString::fromLatin1(key), value, false);
    };
    const auto scrambled = [&](const char *section, const char *key, const QString &value) {
        Write(dir, QString::fromLatin1(section), QString::fromLatin1(key), value, true);
    };
    plain("Main", "QueryType", QStringLiteral("1"));
    plain("Main", "PreDates", QStringLiteral("3"));
    plain("Main", "SufDates", QStringLiteral("3"));
    plain("Main", "SaveHistory", QStringLiteral("False"));
    plain("sybase", "Driver", QStringLiteral("sqlite"));
    scrambled("sybase", "DataSource", QStringLiteral("library.db"));
    for (const char *key : {"Database", "UserID", "Password"})
        scrambled("sybase", key, QString());
    scrambled("MailServer", "Host", QStringLiteral("127.0.0.1"));
    scrambled("MailServer", "SenderMail", QStringLiteral("lib@library.example.org"));
    scrambled("MailServer", "Username", QString());
    scrambled("MailServer", "Password", QString());
    scrambled("MailServer", "AuthType", QStringLiteral("satNone"));
    scrambled("MailServer", "AdminEmail", QStringLiteral("admin@library.example.org"));
    plain("MailServer", "Port", QString::number(smtpPort));
    plain("MailServer", "Security", QStringLiteral("none"));
    QFile::copy(QStringLiteral(DUELARK_SOURCE_DIR "/MailContent.xml"),
                QDir(dir).filePath(QStringLiteral("MailContent.xml")));
}

// CPU time of the calling thread: a gap during which the window's thread burnt no CPU was the machine's doing
// (the thread was not scheduled), not the window's.
double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU time of every thread: what a side costs when the shared machine stretches its wall time.
double ProcessCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

struct Measured {
    double busyMs = 0; // the most CPU the window's thread spent inside one gap
    double stallMs = 0;
    int over = 0; // gaps above the reference
    double totalMs = 0;
    JobResult result;
};

// Ticks every 5 ms on the window's thread and records the longest gap between two ticks, and the window thread's
// CPU time inside the busiest gap, into `m` while it runs.
class StallMeter
{
public:
    explicit StallMeter(Measured &m) : m_measured(m)
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const double gap = m_sinceTick.nsecsElapsed() / 1e6;
            const double now = ThreadCpuMs();
            m_measured.stallMs = qMax(m_measured.stallMs, gap);
            m_measured.busyMs = qMax(m_measured.busyMs, now - m_cpu);
            m_measured.over += gap > StallReferenceMs;
            m_sinceTick.restart();
            m_cpu = now;
        });
    }

    void start()
    {
        m_cpu = ThreadCpuMs();
        m_sinceTick.start();
        m_timer.start();
    }

private:
    Measured &m_measured;
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    double m_cpu = 0;
};

// Runs one command of the window and measures the longest gap between 5 ms ticks until the job has ended.
Measured Measure(TFrmMain &frm, void (TFrmMain::*command)())
{
    Measured m;
    StallMeter meter(m);
    QEventLoop loop;
    QObject::connect(&frm, &TFrmMain::jobFinished, &loop, [&](const JobResult &result) {
        m.result = result;
        loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    meter.start();
    (frm.*command)();
    loop.exec();
    m.totalMs = clock.nsecsElapsed() / 1e6;
    return m;
}

} // namespace

// Lets the window appear and paint once (fonts load on the first paint), so only the job's time is measured.
void Settle(TFrmMain &frm)
{
    frm.show();
    QEventLoop loop;
    QTimer::singleShot(500, &loop, &QEventLoop::quit);
    loop.exec();
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    MessageBox::setApplicationTitle(QStringLiteral("bench_window"));
    MessageBox::setHook([](const MessageBox::Shown &box) {
        std::fprintf(stderr, "box: %s\n", qPrintable(box.text));
        return true;
    });

    SmtpServer smtp({QStringLiteral("--delay"), QStringLiteral("100")});
    if (!smtp.isRunning()) {
        std::fprintf(stderr, "SMTP server: %s\n", qPrintable(smtp.error()));
        return 1;
    }

    const QStringList parts = app.arguments().size() > 1 ? app.arguments().mid(1)
                                                         : QStringList{QStringLiteral("search"), QStringLiteral("run")};
    QTemporaryDir big;
    QTemporaryDir small;
    if (!MakeLibrary(QDir(big.path()).filePath(QStringLiteral("library.db")), 100000, 20000, QStringLiteral("due")) ||
        !MakeLibrary(QDir(small.path()).filePath(QStringLiteral("library.db")), 5000, 500, QStringLiteral("due"))) {
        std::fprintf(stderr, "make_library_db.py failed\n");
        return 1;
    }
    WriteSettings(big.path(), smtp.port());
    WriteSettings(small.path(), smtp.port());

    {
        // The same meter on an idle window: what the shared machine alone costs.
        TFrmMain frm(small.path());
        Settle(frm);
        Measured idle;
        StallMeter meter(idle);
        QEventLoop loop;
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        meter.start();
        loop.exec();
        std::printf("idle window, 10 s: longest stall %7.1f ms (window thread busy %.1f ms of it at most), %d gaps "
                    "over %.0f ms\n",
                    idle.stallMs, idle.busyMs, idle.over, StallReferenceMs);
    }
    if (parts.contains(QLatin1String("search"))) {
        TFrmMain frm(big.path());
        Settle(frm);
        // The window's search against the headless query (what `duelark query` runs) plus drawing the grid it
        // filled, alternating, medians; the reference is the headless side.
        std::vector<double> window, headless, drawing, windowCpu, headlessCpu;
        Measured search;
        for (int round = 0; round < SearchRounds; ++round) {
            ReminderGrid none;
            int readers = 0;
            qint64 loans = 0;
            double query = 0, queryCpu = 0;
            const auto headlessQuery = [&] {
                const Settings settings(big.path()); // read before the clock, as a job reads it before its query
                const double cpu = ProcessCpuMs();
                QElapsedTimer clock;
                clock.start();
                readers = SearchReaders(settings, none, [&](const ReaderLoans &r) { loans += r.loans; }).readers;
                query = clock.nsecsElapsed() / 1e6;
                queryCpu = ProcessCpuMs() - cpu;
            };
            if (round % 2 == 0)
                headlessQuery();
            const double cpu = ProcessCpuMs();
            search = Measure(frm, &TFrmMain::tbtnSearchBooksClick);
            const double searchCpu = ProcessCpuMs() - cpu;
            QElapsedTimer clock;
            const double drawCpu = ProcessCpuMs();
            clock.start();
            const QPixmap drawn = frm.grab();
            const double draw = clock.nsecsElapsed() / 1e6;
            const double drawnCpu = ProcessCpuMs() - drawCpu;
            if (round % 2 == 1)
                headlessQuery();
            if (drawn.isNull() || readers != search.result.readers || loans != search.result.loans) {
                std::fprintf(stderr, "the window's search and the headless query differ\n");
                return 1;
            }
            window.push_back(search.totalMs + draw);
            headless.push_back(query + draw);
            drawing.push_back(draw);
            windowCpu.push_back(searchCpu + drawnCpu);
            headlessCpu.push_back(queryCpu + drawnCpu);
            std::printf("  round %d: headless + drawing %7.1f ms (CPU %7.1f ms), window %7.1f ms (CPU %7.1f ms)\n",
                        round + 1, headless.back(), headlessCpu.back(), window.back(), windowCpu.back());
        }
        std::printf("search   %6d loans %6d readers: longest stall %7.1f ms (reference %.0f ms), %d gaps over it; "
                    "window thread busy at most %.1f ms in one gap; total %8.0f ms\n",
                    search.result.loans, search.result.readers, search.stallMs, StallReferenceMs, search.over,
                    search.busyMs, search.totalMs);
        const double w = Median(window), h = Median(headless);
        std::printf("search, median of %d rounds, alternating:\n"
                    "  headless query (SearchReaders) + drawing the grid : %8.1f ms (drawing %.1f ms)\n"
                    "  window's search, click to grid drawn               : %8.1f ms\n"
                    "  ratio                                              : %8.2f  (target <= 1.00) %s\n"
                    "  CPU time, all threads: headless + drawing %.1f ms, window %.1f ms, ratio %.2f\n",
                    SearchRounds, h, Median(drawing), w, w / h, w <= h ? "met" : "NOT met", Median(headlessCpu),
                    Median(windowCpu), Median(windowCpu) / Median(headlessCpu));
    }
    if (parts.contains(QLatin1String("run"))) {
        TFrmMain frm(small.path());
        Settle(frm);
        Measure(frm, &TFrmMain::tbtnSearchBooksClick);
        Settle(frm);
        const Measured run = Measure(frm, &TFrmMain::tbtnSendClick);
        std::printf(
            "run      %6d readers, server 100 ms per reply: longest stall %7.1f ms (reference %.0f ms), "
            "%d gaps over it; window thread busy at most %.1f ms in one gap; total %8.0f ms, sent %d failed %d\n",
            frm.gridModel()->grid().dataRowCount(), run.stallMs, StallReferenceMs, run.over, run.busyMs, run.totalMs,
            run.result.run.sent, run.result.run.failed);
    }
    return 0;
}
