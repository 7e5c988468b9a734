#include "app/ReminderJob.h"
#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/SmtpFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// Records what the job reported, and can ask it to stop at a chosen point.
class Recorder : public JobProgress
{
public:
    std::atomic_bool stop = false;
    int stopAfterRow = -1; // 0: once merged
    QStringList events;
    QList<RowReport> rows;

    void captionChanged(const QString &caption) override { events << QStringLiteral("caption ") + caption; }
    void loansCounted(int total) override { events << QStringLiteral("loans %1").arg(total); }
    void merged(const ReminderGrid &, int readers) override
    {
        events << QStringLiteral("merged %1").arg(readers);
        if (stopAfterRow == 0)
            stop = true;
    }
    void runStarted(int rows) override { events << QStringLiteral("run %1").arg(rows); }
    void rowFinished(const RowReport &report) override
    {
        rows.append(report);
        if (report.row == stopAfterRow)
            stop = true;
    }
};

} // namespace

class tst_ReminderJob : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_dir.emplace();
        m_server.emplace();
        QVERIFY2(m_server->isRunning(), qPrintable(m_server->error()));
        InstallationFixture::writeLibraryInstallation(m_dir->path(), m_server->port());
    }

    void search_queriesAndMergesWithoutMailing()
    {
        ReminderGrid grid;
        Recorder progress;
        const JobRequest request = Request(JobKind::Search);
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.loans, 6);
        QCOMPARE(result.readers, 3);
        QVERIFY(!result.ran);
        QCOMPARE(progress.events, (QStringList{QStringLiteral("loans 6"), QStringLiteral("merged 3")}));
        QCOMPARE(grid.dataRowCount(), 3);
        QCOMPARE(grid.visibleColumns(), 4);
        QVERIFY(m_server->messages().isEmpty());
        QCOMPARE(RunLock(m_dir->path()).tryLock(), RunLock::State::Held); // a search leaves no run lock behind
    }

    void automaticRun_queriesMailsAndSummarises()
    {
        ReminderGrid grid;
        Recorder progress;
        const JobRequest request = Request(JobKind::AutomaticRun, QStringLiteral("2026-12-13 06:05:00"));
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(progress.events.first(), QStringLiteral("caption 上次自动发送结果(时间: 2026-12-13 06:05:00)"));
        QVERIFY(progress.events.contains(QStringLiteral("run 3")));
        QCOMPARE(result.run.sent, 2);
        QCOMPARE(result.run.failed, 1); // the reader without an address
        QCOMPARE(result.run.saved, 2);
        QVERIFY(result.run.summarySent);
        QCOMPARE(m_server->messages().size(), 3);
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 2), QStringLiteral("电子邮箱错误"));
        QCOMPARE(RunLock(m_dir->path()).tryLock(), RunLock::State::Held); // released at the end
    }

    void manualRun_sendsTheGridAsGiven()
    {
        ReminderGrid grid;
        grid.setCell(ReminderGrid::ColName, 1, QStringLiteral("钱七"));
        grid.setCell(ReminderGrid::ColCardNo, 1, QStringLiteral("Q007"));
        grid.setCell(ReminderGrid::ColEmail, 1, QStringLiteral("q@example.org"));
        Recorder progress;
        JobRequest request = Request(JobKind::ManualRun, QStringLiteral("2026-12-13 10:00:00"));
        request.totalRecords = QStringLiteral("1");
        request.isSaveHistory = false;
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.loans, -1); // no query
        QCOMPARE(progress.events.first(), QStringLiteral("caption 上次手动发送结果(时间: 2026-12-13 10:00:00)"));
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 1), QStringLiteral("成功"));
        QCOMPARE(progress.rows.size(), 1);
        QCOMPARE(progress.rows[0].save, SaveStatus::Unwritten);
        const QList<QJsonObject> mails = m_server->messages();
        QCOMPARE(mails.size(), 2); // the reader and the summary
        QVERIFY(!mails[1].value(u"body").toString().contains(QStringLiteral("未能发送"))); // no failures, no list
    }

    // Reading records are private: readers whose card number is missing, or holds only invisible characters (a
    // zero-width space, a byte-order mark, blanks), are never folded into one mail.
    void readersWithoutCardNumber_eachGetTheirOwnMail()
    {
        using DatabaseFixture::day;
        const QString library = QDir(m_dir->path()).filePath(QStringLiteral("library.db"));
        QVERIFY(QFile::remove(library));
        const QStringList cards = {QString(),
                                   QStringLiteral(""),
                                   QString(),
                                   QStringLiteral("\u200b"),
                                   QStringLiteral("\u200b"),
                                   QStringLiteral(" \ufeff")};
        QList<DatabaseFixture::Loan> loans;
        QStringList addresses, books;
        for (int i = 0; i < cards.size(); ++i) {
            addresses.append(QStringLiteral("r%1@example.org").arg(i));
            books.append(QStringLiteral("书%1").arg(i));
            loans.append({QStringLiteral("读者%1").arg(i),
                          cards.at(i),
                          addresses.last(),
                          books.last(),
                          day(-10 + i),
                          day(1),
                          {}});
        }
        DatabaseFixture::writeLibrary(library, loans);
        ReminderGrid grid;
        Recorder progress;
        const JobResult result = RunReminderJob(Request(JobKind::AutomaticRun), grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.readers, cards.size());
        QCOMPARE(result.run.sent, cards.size());
        const QList<QJsonObject> mails = m_server->messages();
        QCOMPARE(mails.size(), cards.size() + 1); // every reader and the summary
        for (int i = 0; i < cards.size(); ++i) {
            const QStringList to = JsonStrings(mails[i].value(u"rcpt_tos"));
            QCOMPARE(to.size(), 1);
            const QString body = mails[i].value(u"body").toString();
            const qsizetype index = addresses.indexOf(to.first());
            QVERIFY(index >= 0);
            for (int b = 0; b < books.size(); ++b)
                QCOMPARE(body.contains(books[b]), b == index);
        }
    }

    void runWhileAnotherHoldsTheLock_isRefusedBeforeAnything()
    {
        RunLock other(m_dir->path());
        QCOMPARE(other.tryLock(), RunLock::State::Held);
        ReminderGrid grid;
        Recorder progress;
        const JobResult result = RunReminderJob(Request(JobKind::AutomaticRun), grid, progress);
        QVERIFY(result.error.contains(QStringLiteral("正在运行")));
        QVERIFY(result.mayRepeat());
        QVERIFY(progress.events.isEmpty());
        QVERIFY(m_server->messages().isEmpty());
    }

    // The lock is the plain flock(2) an administrator's flock(1) takes too, and it goes with its holder.
    void lockOfAKilledHolder_isFreeAtOnce()
    {
        QProcess holder;
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("-o"), m_dir->path(), QStringLiteral("sleep"), QStringLiteral("10")});
        QVERIFY(holder.waitForStarted());
        QTRY_COMPARE(RunLock(m_dir->path()).tryLock(), RunLock::State::Busy);
        RunLock lock(m_dir->path());
        holder.kill(); // SIGKILL: flock(1) never unlocks; its sleep, started without the descriptor, lives on
        QVERIFY(holder.waitForFinished());
        QCOMPARE(lock.tryLock(), RunLock::State::Held);
    }

    void stop_data()
    {
        QTest::addColumn<int>("stopAfterRow");
        QTest::addColumn<int>("mailed");
        QTest::addColumn<bool>("mayRepeat");
        QTest::newRow("after the merge") << 0 << 0 << true;
        QTest::newRow("after the first reader") << 1 << 1 << false;
    }

    void stop()
    {
        QFETCH(int, stopAfterRow);
        QFETCH(int, mailed);
        QFETCH(bool, mayRepeat);
        ReminderGrid grid;
        Recorder progress;
        progress.stopAfterRow = stopAfterRow;
        JobRequest request = Request(JobKind::AutomaticRun);
        request.stop = &progress.stop;
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY(result.cancelled);
        QVERIFY(!result.ok());
        QCOMPARE(result.mayRepeat(), mayRepeat);
        QCOMPARE(int(m_server->messages().size()), mailed); // no summary after a stop
        QCOMPARE(progress.rows.size(), qsizetype(stopAfterRow));
    }

    void failingQuery_isAnErrorAndNothingIsMailed()
    {
        QVERIFY(QFile::remove(QDir(m_dir->path()).filePath(QStringLiteral("library.db"))));
        ReminderGrid grid;
        Recorder progress;
        const JobResult result = RunReminderJob(Request(JobKind::AutomaticRun), grid, progress);
        QVERIFY(!result.error.isEmpty());
        QVERIFY(!result.ran);
        QVERIFY(result.mayRepeat());
        QVERIFY(m_server->messages().isEmpty());
    }

private:
    JobRequest Request(JobKind kind, const QString &presentTime = {}) const
    {
        JobRequest request;
        request.configDir = m_dir->path();
        request.kind = kind;
        request.presentTime = presentTime;
        return request;
    }

    std::optional<QTemporaryDir> m_dir;
    std::optional<SmtpServer> m_server;
};

QTEST_GUILESS_MAIN(tst_ReminderJob)
#include "tst_ReminderJob.moc"
