/*
 * Tests the reminder job end to end: each case calls RunReminderJob on a fresh temporary
 * installation, whose mail settings point at a local SMTP fixture server, then checks the
 * JobResult counters, the ReminderGrid cells, the mails that server received and files on disk
 * such as the run lock and the day ledger. init() rebuilds the directory and server before every
 * case, and Request() builds a JobRequest aimed at that directory. Recorder is the JobProgress
 * sink: it logs every callback in order, and can raise the atomic flag that a request's stop
 * pointer refers to. Several cases rewrite the installation first, by replacing library.db or
 * editing MailServer keys, to steer the job into a chosen outcome.
 */
#include "app/DayLedger.h"
#include "app/ReminderJob.h"
#include "app/Settings.h"
#include "support/IniHelper.h"
#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "support/IniHelper.h"
#include "tests/SmtpFixture.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace
{

// Records what the job reported, and can ask it to stop at a chosen point.
class Recorder : public JobProgress
{
public:
    // The job sees this flag only when a test points request.stop at it; the callbacks below set
    // it, so the stop lands at a chosen point in the job.
    std::atomic_bool stop = false;
    // A positive value sets stop once rowFinished reports that grid row; 0 sets it in merged(),
    // before any row is mailed.
    int stopAfterRow = -1; // 0: once merged
    // Callbacks as text, in call order; tests compare the exact sequence, so the wording here must
    // match their expected strings.
    QStringList events;
    QList<RowReport> rows;

    // The caption carries the job's present time, which is how the tests see whether a run was
    // taken as automatic or manual.
    void captionChanged(const QString &caption) override { events << QStringLiteral("caption ") + caption; }
    void loansCounted(int total) override { events << QStringLiteral("loans %1").arg(total); }
    // The grid argument is ignored; only the reader count is logged.
    void merged(const ReminderGrid &, int readers) override
    {
        events << QStringLiteral("merged %1").arg(readers);
        if (stopAfterRow == 0)
            stop = true;
    }
    void runStarted(int rows) override { events << QStringLiteral("run %1").arg(rows); }
    void rowFinished(const RowReport &report) override
    {
        // Every finished row is kept, so progress.rows.size() is the number of rows the job got
        // through before stopping.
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
    // Runs before each case; emplace destroys the previous directory and server first, so no case
    // sees mail, ledger entries or locks left by another.
    void init()
    {
        m_dir.emplace();
        m_server.emplace();
        // A server that failed to start ends the case here, with its error text, before an
        // installation points at its port.
        QVERIFY2(m_server->isRunning(), qPrintable(m_server->error()));
        InstallationFixture::writeLibraryInstallation(m_dir->path(), m_server->port());
    }

    // A search queries the library and merges its loans into the grid, but it sends no mail and
    // starts no run.
    void search_queriesAndMergesWithoutMailing()
    {
        ReminderGrid grid;
        Recorder progress;
        const JobRequest request = Request(JobKind::Search);
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        // The default fixture holds six loans across three readers, so merging groups them into
        // three grid rows.
        QCOMPARE(result.loans, 6);
        QCOMPARE(result.readers, 3);
        QVERIFY(!result.ran);
        // Only the count and merge callbacks fire: no caption and no run start, since nothing is
        // sent.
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
        // The present time passed here comes back inside the first caption.
        const JobRequest request = Request(JobKind::AutomaticRun, QStringLiteral("2026-12-13 06:05:00"));
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(progress.events.first(), QStringLiteral("caption 上次自动发送结果(时间: 2026-12-13 06:05:00)"));
        QVERIFY(progress.events.contains(QStringLiteral("run 3")));
        // Of the three readers two have addresses, so two reminders go out and are written to
        // history, and one row fails.
        QCOMPARE(result.run.sent, 2);
        QCOMPARE(result.run.failed, 1); // the reader without an address
        QCOMPARE(result.run.saved, 2);
        QVERIFY(result.run.summarySent);
        // Two reader reminders plus the summary to the administrator.
        QCOMPARE(m_server->messages().size(), 3);
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 2), QStringLiteral("电子邮箱错误"));
        QCOMPARE(RunLock(m_dir->path()).tryLock(), RunLock::State::Held); // released at the end
    }

    // A manual run skips the query and mails exactly the rows already in the grid, here one
    // hand-filled row 1.
    void manualRun_sendsTheGridAsGiven()
    {
        ReminderGrid grid;
        grid.setCell(ReminderGrid::ColName, 1, QStringLiteral("钱七"));
        grid.setCell(ReminderGrid::ColCardNo, 1, QStringLiteral("Q007"));
        grid.setCell(ReminderGrid::ColEmail, 1, QStringLiteral("q@example.org"));
        Recorder progress;
        JobRequest request = Request(JobKind::ManualRun, QStringLiteral("2026-12-13 10:00:00"));
        request.totalRecords = QStringLiteral("1");
        // With history saving off, each row report comes back as Unwritten rather than saved.
        request.isSaveHistory = false;
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.loans, -1); // no query
        QCOMPARE(progress.events.first(), QStringLiteral("caption 上次手动发送结果(时间: 2026-12-13 10:00:00)"));
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 1), QStringLiteral("成功"));
        QCOMPARE(progress.rows.size(), 1);
        QCOMPARE(progress.rows[0].save, SaveStatus::Unwritten);
        const QList<QJsonObject> mails = m_server->messages();
        // The reader and the summary; no failures, so no list of them.
        QCOMPARE(mails.size(), 2);
        // The second mail is the summary; with no failed rows it carries no list of unsent
        // readers.
        QVERIFY(!mails[1].value(u"body").toString().contains(QStringLiteral("未能发送")));
    }

    // Reading records are private: readers whose card number is missing, or holds only invisible characters (a
    // zero-width space, a byte-order mark, blanks), are never folded into one mail.
    void readersWithoutCardNumber_eachGetTheirOwnMail()
    {
        using DatabaseFixture::day;
        // The default library is replaced by one built from the loans below.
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
            // Each loan has its own reader, address and book, with due dates staggered by one day,
            // so any merge of two readers would show up as a body holding two books.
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
        // Mails are checked by position, so the summary is expected after all six reminders.
        QCOMPARE(mails.size(), cards.size() + 1); // every reader and the summary
        for (int i = 0; i < cards.size(); ++i) {
            const QStringList to = JsonStrings(mails[i].value(u"rcpt_tos"));
            QCOMPARE(to.size(), 1);
            const QString body = mails[i].value(u"body").toString();
            const qsizetype index = addresses.indexOf(to.first());
            QVERIFY(index >= 0);
            // Each reminder must name its own reader's book and none of the others'.
            for (int b = 0; b < books.size(); ++b)
                QCOMPARE(body.contains(books[b]), b == index);
        }
    }

    // A held run lock makes the job fail before it reports progress or sends mail, and the error
    // still lets the caller retry.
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
        // flock -o takes the lock on the installation directory and closes that descriptor before
        // starting sleep, so only the flock process itself holds it.
        QProcess holder;
        holder.start(QStringLiteral("flock"),
                     {QStringLiteral("-o"), m_dir->path(), QStringLiteral("sleep"), QStringLiteral("10")});
        QVERIFY(holder.waitForStarted());
        // QTRY_COMPARE polls, since the child takes the lock some time after it starts.
        QTRY_COMPARE(RunLock(m_dir->path()).tryLock(), RunLock::State::Busy);
        // Built before the kill, so the tryLock below checks that the lock frees once its holder
        // is gone, with no cleanup in between.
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
        // A stop once the run has started still mails the summary; whom the run mailed is in the day ledger.
        QTest::newRow("after the merge") << 0 << 0 << true;
        // Stopping after row 1 leaves one reminder and the summary sent.
        QTest::newRow("after the first reader") << 1 << 2 << true;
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
        // Without this pointer the job could never see the flag Recorder sets.
        request.stop = &progress.stop;
        const JobResult result = RunReminderJob(request, grid, progress);
        // A stopped job is cancelled and not ok, yet mayRepeat is still true in both data rows.
        QVERIFY(result.cancelled);
        QVERIFY(!result.ok());
        QCOMPARE(result.mayRepeat(), mayRepeat);
        QCOMPARE(int(m_server->messages().size()), mailed);
        QCOMPARE(progress.rows.size(), qsizetype(stopAfterRow));
        if (stopAfterRow > 0) {
            // Three rows minus the one finished leaves two, and the summary reports the unsent
            // readers.
            QCOMPARE(result.run.left, 2);
            QVERIFY(m_server->messages().last().value(u"body").toString().contains(QStringLiteral("位读者未发送")));
        }
    }

    // An automatic run the same day (a timer catching up, a rerun after exit 3, the scheduler's repeat) mails
    // nobody again; `again` is the deliberate resend; a manual run mails what the grid holds.
    void sameDay_eachReaderOnce()
    {
        ReminderGrid grid;
        Recorder first;
        QVERIFY(RunReminderJob(Request(JobKind::AutomaticRun), grid, first).ok());
        // The default fixture gives two mailable readers; their sends go into today's ledger.
        QCOMPARE(ReaderMails().size(), 2);

        m_server->reset();
        Recorder second;
        const JobResult repeated = RunReminderJob(Request(JobKind::AutomaticRun), grid, second);
        QVERIFY2(repeated.ok(), qPrintable(repeated.error));
        // Readers skipped as already mailed today still count as sent, but nothing is saved and no
        // reminder goes out.
        QCOMPARE(repeated.run.sent, 2);
        QCOMPARE(repeated.run.skippedToday, 2);
        QCOMPARE(repeated.run.saved, 0);
        QCOMPARE(ReaderMails().size(), 0);
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 1), QStringLiteral("今日已发送"));
        QCOMPARE(grid.cell(ReminderGrid::ColSendStatus, 2), QStringLiteral("电子邮箱错误")); // never mailed
        // With no reminders sent, the only mail received is the summary, and it reports the two
        // skipped readers.
        QVERIFY(m_server->messages().first().value(u"body").toString().contains(
            QStringLiteral("今日已发送（本次跳过）: <span style=\"color:red;font-weight:bold;\">2</span>")));

        m_server->reset();
        JobRequest again = Request(JobKind::AutomaticRun);
        // again bypasses the same-day check, so both readers are mailed once more.
        again.again = true;
        Recorder third;
        QVERIFY(RunReminderJob(again, grid, third).ok());
        QCOMPARE(ReaderMails().size(), 2);

        m_server->reset();
        // A manual run resends what the grid holds, whatever the ledger says.
        JobRequest manual = Request(JobKind::ManualRun);
        Recorder fourth;
        QVERIFY(RunReminderJob(manual, grid, fourth).ok());
        QCOMPARE(ReaderMails().size(), 2);
    }

    // A run cut short (the server went away after two mails), then two more runs the same day: every reader gets
    // one reminder.
    void cutShortThenTwoMoreRuns_eachReaderOnce()
    {
        using DatabaseFixture::day;
        // Six readers, each with one loan and a distinct address, so each address counted below
        // matches one reader.
        const QString library = QDir(m_dir->path()).filePath(QStringLiteral("library.db"));
        QVERIFY(QFile::remove(library));
        QList<DatabaseFixture::Loan> loans;
        for (int i = 1; i <= 6; ++i)
            loans.append({QStringLiteral("读者%1").arg(i),
                          QStringLiteral("R%1").arg(i),
                          QStringLiteral("r%1@example.org").arg(i),
                          QStringLiteral("书%1").arg(i),
                          day(-10),
                          day(1),
                          {}});
        DatabaseFixture::writeLibrary(library, loans);

        QHash<QString, int> mailed;
        // Tallies every recipient of every mail a server holds; it is called once per server, so
        // each mail is counted once.
        const auto count = [&](const SmtpServer &server) {
            for (const QJsonObject &mail : server.messages())
                for (const QString &to : JsonStrings(mail.value(u"rcpt_tos")))
                    ++mailed[to];
        };
        // This server takes two mails and then goes away, cutting the first run short.
        SmtpServer goingAway({QStringLiteral("--stop-after"), QStringLiteral("2")});
        QVERIFY2(goingAway.isRunning(), qPrintable(goingAway.error()));
        QVERIFY(WriteConfigString(m_dir->path(), QStringLiteral("MailServer"), QStringLiteral("Port"),
                                  QString::number(goingAway.port())));
        // Reached, then gone: waited for (within a brief budget here), then the run stops.
        QVERIFY(WriteConfigString(m_dir->path(), QStringLiteral("MailServer"), QStringLiteral("DeferralBudget"),
                                  QStringLiteral("2")));
        ReminderGrid grid;
        Recorder first;
        const JobResult cut = RunReminderJob(Request(JobKind::AutomaticRun), grid, first);
        // The cut-short run ends as ServerUnreachable, and the caller may repeat it.
        QCOMPARE(cut.run.outcome, RunOutcome::ServerUnreachable);
        QVERIFY(cut.mayRepeat()); // the scheduler tries again in five minutes
        count(goingAway);
        // Two readers were reached, and the administrator got nothing.
        QCOMPARE(mailed.size(), 2);

        // The remaining runs use the working fixture server.
        QVERIFY(WriteConfigString(m_dir->path(), QStringLiteral("MailServer"), QStringLiteral("Port"),
                                  QString::number(m_server->port())));
        for (int run = 0; run < 2; ++run) {
            Recorder progress;
            const JobResult result = RunReminderJob(Request(JobKind::AutomaticRun), grid, progress);
            QVERIFY2(result.ok(), qPrintable(result.error));
        }
        count(*m_server);
        // The ledger from the cut run and the next run means no reader is mailed twice across all
        // three runs.
        for (int i = 1; i <= 6; ++i)
            QCOMPARE(mailed.value(QStringLiteral("r%1@example.org").arg(i)), 1);
        QCOMPARE(mailed.value(InstallationFixture::Admin), 2); // the repeats' summaries; the first never went out
    }

    // Mails to the test addresses are nobody's reminder: the ledger is neither read nor written.
    void testAddresses_leaveTheLedgerAlone()
    {
        ReminderGrid grid;
        Recorder first;
        QVERIFY(RunReminderJob(Request(JobKind::AutomaticRun), grid, first).ok());
        // Today's ledger file, written by the first run with the fixture reader's address.
        const QString ledger = DayLedgerPath(m_dir->path(), QDate::currentDate());
        const QByteArray before = ReadAll(ledger);
        QVERIFY(before.contains("a@example.org"));

        m_server->reset();
        JobRequest test = Request(JobKind::AutomaticRun);
        test.testAddresses = true;
        Recorder second;
        const JobResult result = RunReminderJob(test, grid, second);
        QVERIFY(result.ok());
        // A test run neither skips readers already in the ledger nor adds to it; the ledger bytes
        // stay identical.
        QCOMPARE(result.run.skippedToday, 0);
        QCOMPARE(m_server->messages().size(), 3); // both readers' mails to the administrator, and the summary
        QCOMPARE(ReadAll(ledger), before);
    }

    void failingQuery_isAnErrorAndNothingIsMailed()
    {
        // Without library.db the query fails, so nothing runs and nothing is mailed, and the
        // caller may retry.
        QVERIFY(QFile::remove(QDir(m_dir->path()).filePath(QStringLiteral("library.db"))));
        ReminderGrid grid;
        Recorder progress;
        const JobResult result = RunReminderJob(Request(JobKind::AutomaticRun), grid, progress);
        QVERIFY(!result.error.isEmpty());
        QVERIFY(!result.ran);
        QVERIFY(result.mayRepeat());
        QVERIFY(m_server->messages().isEmpty());
    }

    // An unattended run that stops after it has the mail settings tells the administrator what stopped it and what
    // to do; not when the mail server is what failed, not for a preview, not without being asked.
    void stoppedRun_notifiesTheAdministrator_data()
    {
        // breakage names which part of the installation the case damages before the run.
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<bool>("notify");
        QTest::addColumn<bool>("noticeExpected");
        QTest::newRow("library database missing") << "library" << true << true;
        QTest::newRow("history database unusable") << "history" << true << true;
        QTest::newRow("not asked (the window)") << "library" << false << false;
        // An unreadable port and an unreachable server both leave no way to send, so no notice is
        // expected.
        QTest::newRow("mail settings unreadable") << "settings" << true << false;
        QTest::newRow("mail server unreachable") << "server" << true << false;
    }

    void stoppedRun_notifiesTheAdministrator()
    {
        QFETCH(QString, breakage);
        QFETCH(bool, notify);
        QFETCH(bool, noticeExpected);
        const QDir dir(m_dir->path());
        if (breakage == QLatin1String("library"))
            QVERIFY(QFile::remove(dir.filePath(QStringLiteral("library.db"))));
        if (breakage == QLatin1String("history"))
            QVERIFY(dir.mkdir(QStringLiteral("history.db"))); // a folder where the file should be
        if (breakage == QLatin1String("settings"))
            QVERIFY(WriteConfigString(m_dir->path(), QStringLiteral("MailServer"), QStringLiteral("Port"),
                                      QStringLiteral("none")));
        if (breakage == QLatin1String("server")) {
            QVERIFY(WriteConfigString(m_dir->path(), QStringLiteral("MailServer"), QStringLiteral("Port"),
                                      QString::number(SmtpServer::closedPort())));
        }
        ReminderGrid grid;
        Recorder progress;
        JobRequest request = Request(JobKind::AutomaticRun, QStringLiteral("2026-12-13 08:35:00"));
        request.notifyAdministrator = notify;
        request.failureFix = QStringLiteral("运行 duelark check");
        const JobResult result = RunReminderJob(request, grid, progress);
        // Either the run fails outright, or, with an unreachable server, all three readers' mails
        // count as failed.
        QVERIFY(!result.ok() || result.run.failed == 3); // unreachable: every mail, the summary none
        QCOMPARE(result.noticeSent, noticeExpected);
        const QList<QJsonObject> mails = m_server->messages();
        // When no notice is expected, the working server must have received nothing at all.
        if (!noticeExpected) {
            QVERIFY(mails.isEmpty());
            return;
        }
        QVERIFY2(result.noticeError.isEmpty(), qPrintable(result.noticeError));
        QCOMPARE(mails.size(), 1);
        // The notice has one recipient, the administrator, and a subject built from today's date.
        QCOMPARE(mails[0].value(u"rcpt_tos").toArray().first().toString(), InstallationFixture::Admin);
        const QString subject = mails[0].value(u"headers").toObject().value(u"Subject").toString();
        QCOMPARE(subject, FailureNoticeSubject(QDate::currentDate()));
        const QString body = mails[0].value(u"body").toString();
        QVERIFY2(body.contains(QStringLiteral("上次自动发送结果(时间: 2026-12-13 08:35:00)")), qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral("没有读者收到催还邮件")), qPrintable(body));
        // Only the library and history cases reach this point, so the body must name the damaged
        // file's path.
        QVERIFY2(body.contains(dir.filePath(breakage == QLatin1String("library") ? QStringLiteral("library.db")
                                                                                 : QStringLiteral("history.db"))),
                 qPrintable(body));
        // The failureFix text from the request is passed into the notice.
        QVERIFY2(body.contains(QStringLiteral("运行 duelark check")), qPrintable(body));
    }

    // A preview writes every mail into its folder and records nothing.
    void preview_writesFilesAndRecordsNothing()
    {
        // Preview mail lands in this folder instead of going to the server.
        QTemporaryDir preview;
        ReminderGrid grid;
        Recorder progress;
        JobRequest request = Request(JobKind::AutomaticRun);
        request.previewDir = preview.path();
        request.notifyAdministrator = true;
        const JobResult result = RunReminderJob(request, grid, progress);
        QVERIFY2(result.ok(), qPrintable(result.error));
        QCOMPARE(result.run.sent, 2);
        QCOMPARE(result.run.saved, 0);
        QVERIFY(result.run.summarySent);
        // Two reminders and the summary, one file each; the administrator notice flag adds no mail
        // to a successful preview.
        QCOMPARE(QDir(preview.path()).entryList(QDir::Files).size(), 3);
        QVERIFY(m_server->messages().isEmpty());
        // No history database is created, so a preview leaves no record of the run.
        QVERIFY(!QFile::exists(QDir(m_dir->path()).filePath(QStringLiteral("history.db"))));
    }

private:
    // Reminders the server received (the summary left out).
    QList<QJsonObject> ReaderMails() const
    {
        QList<QJsonObject> mails;
        for (const QJsonObject &mail : m_server->messages()) {
            // Any mail whose only recipient is the administrator counts as a summary and is left
            // out.
            if (JsonStrings(mail.value(u"rcpt_tos")) != QStringList{InstallationFixture::Admin})
                mails.append(mail);
        }
        return mails;
    }

    static QByteArray ReadAll(const QString &path)
    {
        QFile file(path);
        // A file that cannot be opened reads as empty, so a missing ledger compares equal to an
        // empty one.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Every request targets the current test's installation; callers then set stop, again,
    // previewDir and the other options themselves.
    JobRequest Request(JobKind kind, const QString &presentTime = {}) const
    {
        JobRequest request;
        request.configDir = m_dir->path();
        request.kind = kind;
        request.presentTime = presentTime;
        return request;
    }

    // Held in optionals so init() can destroy and rebuild both before every case.
    std::optional<QTemporaryDir> m_dir;
    std::optional<SmtpServer> m_server;
};

// Runs the suite without a GUI application.
QTEST_GUILESS_MAIN(tst_ReminderJob)
#include "tst_ReminderJob.moc"
