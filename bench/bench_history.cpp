// The history window's search over a large SQLite history: how long the search takes, and the longest time the
// window's thread went without handling an event meanwhile (a 10 ms timer keeps asking). Offscreen.
//
//   QT_QPA_PLATFORM=offscreen bench_history [records] [runs]

#include "bench/BenchSupport.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <vector>

namespace
{

// Writes the "mssql" section of dir's config so it names a SQLite file history.db in dir. It then
// creates that file's tables from SqliteSendHistoryDdl() and inserts `records` rows in one
// transaction. It returns false once any open, statement, insert or commit fails, and prints the
// query's last error in that case.
bool makeHistory(const QString &dir, int records)
{
    const QString file = QDir(dir).filePath(QStringLiteral("history.db"));
    // DataSource holds the file's full path passed through EncryptPassword with the same dir;
    // Database, UserID and Password each get EncryptPassword of an empty string, so every key of
    // the section is present.
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("Driver"), QStringLiteral("sqlite"));
    WriteConfigString(dir, QStringLiteral("mssql"), QStringLiteral("DataSource"), EncryptPassword(file, dir));
    for (const char *key : {"Database", "UserID", "Password"})
        WriteConfigString(dir, QStringLiteral("mssql"), QString::fromLatin1(key), EncryptPassword({}, dir));
    bool ok = true;
    {
        // A named connection "make" leaves the default connection alone; db and q go out of scope
        // at the closing brace before removeDatabase, which Qt requires so that no handle still
        // uses the connection.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("make"));
        db.setDatabaseName(file);
        ok = db.open();
        QSqlQuery q(db);
        // QSqlQuery::exec runs one statement at a time, so the DDL is split on ';'. SkipEmptyParts
        // drops empty pieces, and the trimmed() check also drops whitespace-only ones, such as
        // what follows the last ';'.
        for (const QString &statement : SqliteSendHistoryDdl().split(u';', Qt::SkipEmptyParts)) {
            if (!statement.trimmed().isEmpty())
                ok = ok && q.exec(statement);
        }
        // One transaction for all inserts, so SQLite does not commit each row on its own.
        db.transaction();
        q.prepare(QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200) values(?,?,?,?,?)"));
        // Every row gets today's date with a time taken from its index: i = 3725 gives 01:02:05
        // (3725/3600 = 1, 3725/60 % 60 = 2, 3725 % 60 = 5). Times repeat after 86,400 rows.
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QString loans = BuildLoanLine(u"数据结构与算法分析", u"2024-03-01", u"2024-04-01") +
                              BuildLoanLine(u"C++ Primer 中文版", u"2024-03-02", u"2024-04-02");
        // Stops at the first failed insert; values are bound in the column order of the prepared
        // insert.
        for (int i = 0; i < records && ok; ++i) {
            q.addBindValue(today + QStringLiteral(" %1:%2:%3")
                                       .arg(i / 3600 % 24, 2, 10, QLatin1Char('0'))
                                       .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                                       .arg(i % 60, 2, 10, QLatin1Char('0')));
            q.addBindValue(QStringLiteral("读者%1").arg(i));
            // Card numbers are zero-padded to 8 digits: i = 42 gives C00000042.
            q.addBindValue(QStringLiteral("C%1").arg(i, 8, 10, QLatin1Char('0')));
            q.addBindValue(QStringLiteral("reader%1@example.org").arg(i));
            q.addBindValue(loans);
            ok = q.exec();
        }
        ok = ok && db.commit();
        if (!ok)
            std::fprintf(stderr, "bench_history: %s\n", qPrintable(q.lastError().text()));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("make"));
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Defaults are 100,000 records and 5 runs; a non-numeric argument reads as 0.
    const int records = argc > 1 ? QString::fromLocal8Bit(argv[1]).toInt() : 100000;
    const int runs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5;
    // Declared before the window, so the window is destroyed before the directory and its database
    // are removed.
    QTemporaryDir dir;
    if (!makeHistory(dir.path(), records))
        return 1;
    MessageBox::setHook([](const MessageBox::Shown &shown) {
        std::fprintf(stderr, "bench_history: %s\n", qPrintable(shown.text));
        return true;
    });

    TFrmHistory window(dir.path());
    window.show();
    std::vector<double> searches, stalls;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer clock, sinceTick;
        qint64 longestGap = 0;
        QTimer tick;
        tick.setInterval(10);
        // Each tick stores the time since the previous tick and restarts the clock, so longestGap
        // is the largest interval in which this thread's event loop delivered no timeout; an
        // answering thread stays near 10 ms.
        QObject::connect(&tick, &QTimer::timeout, [&] { longestGap = std::max(longestGap, sinceTick.restart()); });
        QEventLoop loop;
        bool ok = false;
        // The handle is kept so the lambda, which captures this run's loop and ok, is disconnected
        // before those locals die; without that, a later run's signal would call into destroyed
        // objects.
        const auto connection = QObject::connect(&window, &TFrmHistory::searchFinished, [&](bool done) {
            ok = done;
            loop.quit();
        });
        clock.start();
        // Started just before the click, so time spent inside click() itself counts as a gap.
        sinceTick.start();
        tick.start();
        window.btnSearch->click();
        loop.exec();
        longestGap = std::max(longestGap, sinceTick.elapsed()); // includes binding the result on this thread
        tick.stop();
        QObject::disconnect(connection);
        // A search reported as not done ends the whole benchmark with exit code 1.
        if (!ok)
            return 1;
        // Search time runs from just before the click until the loop returns, including the final
        // gap.
        searches.push_back(double(clock.elapsed()));
        stalls.push_back(double(longestGap));
        std::fprintf(stderr, "run %d: %lld ms search, %lld ms stall\n", run, clock.elapsed(), longestGap);
    }
    // The record count is taken from the window's result after the last run, or 0 when there is
    // none.
    std::printf("history search over %d records (%d found), median of %d runs\n", records,
                window.result() ? window.result()->recordCount() : 0, runs);
    std::printf("  search to result shown: %8.0f ms\n", Median(searches));
    std::printf("  longest wait for an event on the window's thread: %4.0f ms (reference: under 100 ms, a window "
                "that answers; the search on that thread would block it for the whole search)\n",
                Median(stalls));
    return 0;
}
