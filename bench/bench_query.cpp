// Query, fill, format and merge the due loans of a SQLite library file in-process (the window's search and the
// headless query's reader counts), and time the sqlite3 shell running the same SELECT into /dev/null in the same
// run. tools/bench_query.sh makes the file, runs this, and compares the whole `duelark query` process.
//
//   bench_query <library.db> [runs]
//   bench_query --sql        the SELECT as the program sends it to SQLite now

#include "bench/BenchSupport.h"
#include "app/DueLoanQuery.h"
#include "app/ReminderGrid.h"
#include "app/ReminderList.h"
#include "app/Settings.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"
#include "tests/ReferenceVersions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{

// ru_maxrss is the process's peak resident set size, in kilobytes on Linux. It is a high-water
// mark, so a later reading is never below an earlier one.
long peakRssKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() == 2 && args.at(1) == QLatin1String("--sql")) {
        // Uses the same 1, 3, 3 that are written below as QueryType, PreDates and SufDates.
        const QString sql = BuildDueLoanSql(1, 3, 3, QDateTime::currentDateTime(), SqlDialect::Sqlite);
        std::fputs(sql.toUtf8().constData(), stdout);
        return 0;
    }
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: bench_query <library.db> [runs]\n");
        return 2;
    }
    const QString dbPath = QFileInfo(args.at(1)).absoluteFilePath();
    // At least one run, 5 by default; a non-numeric count reads as 0 and becomes 1.
    const int runs = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 5;

    QTemporaryDir configDir;
    const QString dir = configDir.path();
    // The library connection is configured under "sybase" with the sqlite driver and the database
    // path as DataSource.
    const QString section = QStringLiteral("sybase");
    WriteConfigString(dir, section, QStringLiteral("Driver"), QStringLiteral("sqlite"));
    WriteConfigString(dir, section, QStringLiteral("DataSource"), EncryptPassword(dbPath, dir));
    for (const char *key : {"Database", "UserID", "Password"})
        WriteConfigString(dir, section, QString::fromLatin1(key), EncryptPassword(QString(), dir));
    WriteConfigString(dir, QStringLiteral("Main"), QStringLiteral("QueryType"), QStringLiteral("1"));
    WriteConfigString(dir, QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("3"));
    WriteConfigString(dir, QStringLiteral("Main"), QStringLiteral("SufDates"), QStringLiteral("3"));

    // Built once, so every shell run is sent the same text.
    const QString sql = BuildDueLoanSql(1, 3, 3, QDateTime::currentDateTime(), SqlDialect::Sqlite);

    std::vector<double> shell, ours, query, merge, counts;
    int loans = 0, readers = 0, countedReaders = 0;
    long countsRssKb = 0;
    for (int i = 0; i < runs; ++i) {
        QProcess sqlite;
        // The shell's rows are discarded in /dev/null, so its output never fills a pipe and its
        // time is the query plus process start.
        sqlite.setStandardOutputFile(QStringLiteral("/dev/null"));
        QElapsedTimer t;
        t.start();
        sqlite.start(QStringLiteral("sqlite3"), {QStringLiteral("-readonly"), dbPath});
        sqlite.write(sql.toUtf8());
        // Closing stdin gives the shell end of input, so it exits after the statement;
        // waitForFinished(-1) waits with no timeout.
        sqlite.closeWriteChannel();
        sqlite.waitForFinished(-1);
        // nsecsElapsed / 1e6 keeps fractional milliseconds.
        shell.push_back(t.nsecsElapsed() / 1e6);
        if (sqlite.exitCode() != 0) {
            std::fprintf(stderr, "sqlite3 failed: %s\n", sqlite.readAllStandardError().constData());
            return 1;
        }

        // The headless query first, so its peak is not the grid's.
        ReminderGrid grid;
        t.restart();
        qint64 loanSum = 0;
        // The callback runs once per reader; loanSum totals their loans, to be checked against the
        // loans of the combined search.
        countedReaders = SearchReaders(Settings(dir), grid, [&](const ReaderLoans &r) { loanSum += r.loans; }).readers;
        counts.push_back(t.nsecsElapsed() / 1e6);
        // Peak RSS is read only in the first run, right after the headless query, before any grid
        // search.
        if (i == 0)
            countsRssKb = peakRssKb();

        t.restart();
        // Fills grid, which is checked below against the per-loan grid after its merge.
        const SearchResult found = SearchAndCombineBooks(Settings(dir), grid);
        loans = found.loans;
        readers = found.readers;
        ours.push_back(t.nsecsElapsed() / 1e6);

        // The former way, query then merge, for comparison.
        ReminderGrid perLoan;
        t.restart();
        SearchBooks(Settings(dir), perLoan);
        // q is the query, fill and format time; the merge time is the total elapsed after
        // CombineBooks minus q.
        const double q = t.nsecsElapsed() / 1e6;
        CombineBooks(perLoan);
        query.push_back(q);
        merge.push_back(t.nsecsElapsed() / 1e6 - q);
        // Both ways must agree on rows, readers and loans, or the timings are not comparable; any
        // difference ends with exit code 1.
        if (perLoan.dataRows() != grid.dataRows() || countedReaders != readers || loanSum != loans) {
            std::fprintf(stderr, "merging while reading differs from query then merge\n");
            return 1;
        }
    }

    // Each ratio is against the shell median s.
    const double s = Median(shell), o = Median(ours);
    std::printf("due-loan query of %s: %d loans, %d readers after the merge, median of %d runs\n", qPrintable(dbPath),
                loans, readers, runs);
    std::printf("  sqlite3 shell, same SELECT > /dev/null : %8.1f ms\n", s);
    std::printf("  SearchReaders (headless query)         : %8.1f ms  ratio %.2f, peak RSS so far %.1f MB\n",
                Median(counts), Median(counts) / s, countsRssKb / 1024.0);
    std::printf("  SearchAndCombineBooks (window search)  : %8.1f ms  ratio %.2f\n", o, o / s);
    std::printf("  SearchBooks + CombineBooks (reference) : %8.1f ms  (query+fill+format %.1f ms, merge %.1f ms)\n",
                Median(query) + Median(merge), Median(query), Median(merge));
    // Read after all runs, so this covers every search made so far, including the per-loan grid.
    std::printf("  peak RSS with the per-loan grid        : %8.1f MB\n", peakRssKb() / 1024.0);
    return 0;
}
