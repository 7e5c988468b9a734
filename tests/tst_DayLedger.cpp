#include "app/DayLedger.h"
#include "support/Errors.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

ReminderGrid::Row Reader(const QString &cardNo, const QString &email, const QString &loans = QStringLiteral("《书》"))
{
    ReminderGrid::Row row;
    row[ReminderGrid::ColName] = QStringLiteral("读者");
    row[ReminderGrid::ColCardNo] = cardNo;
    row[ReminderGrid::ColEmail] = email;
    row[ReminderGrid::ColLoans] = loans;
    return row;
}

const QDate Today(2026, 12, 13);

// Sets the file's modification time `days` days back from now.
void age(const QString &path, int days)
{
    const timespec times[2] = {{::time(nullptr) - days * 86400L, 0}, {::time(nullptr) - days * 86400L, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

} // namespace

Q_DECLARE_METATYPE(ReminderGrid::Row)
Q_DECLARE_METATYPE(QList<int>)

class tst_DayLedger : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        m_config.emplace();
        m_state.emplace();
    }

    // Another run of the day (another process) reads what this one noted.
    void notes_areReadBackByTheNextRun()
    {
        {
            DayLedger ledger(m_config->path(), Today, stateDir());
            QString error;
            QVERIFY2(ledger.note(Reader(QStringLiteral("C001"), QStringLiteral("a@example.org")), DayLedger::Mark::Sent,
                                 &error),
                     qPrintable(error));
            QVERIFY(ledger.note(Reader(QStringLiteral("C002"), QStringLiteral("b@example.org")),
                                DayLedger::Mark::Unconfirmed, &error));
            QVERIFY(ledger.noted(Reader(QStringLiteral("C001"), QStringLiteral("a@example.org"))));
        }
        DayLedger again(m_config->path(), Today, stateDir());
        QCOMPARE(again.size(), 2);
        const auto a = again.noted(Reader(QStringLiteral("C001"), QStringLiteral("a@example.org")));
        QVERIFY(a);
        QCOMPARE(a->mark, DayLedger::Mark::Sent);
        QVERIFY(QTime::fromString(a->time, QStringLiteral("hh:mm:ss")).isValid());
        const auto b = again.noted(Reader(QStringLiteral("C002"), QStringLiteral("b@example.org")));
        QVERIFY(b);
        QCOMPARE(b->mark, DayLedger::Mark::Unconfirmed);

        // Two days on starts empty (the next day reads these for the 12 hours before it); another configuration
        // directory has a ledger of its own.
        QCOMPARE(DayLedger(m_config->path(), Today.addDays(2), stateDir()).size(), 0);
        QTemporaryDir other;
        QCOMPARE(DayLedger(other.path(), Today, stateDir()).size(), 0);
    }

    void readerKey_data()
    {
        QTest::addColumn<ReminderGrid::Row>("noted");
        QTest::addColumn<ReminderGrid::Row>("asked");
        QTest::addColumn<bool>("same");
        const QString a = QStringLiteral("a@example.org"), b = QStringLiteral("b@example.org");
        const QString one = QStringLiteral("《书一》"), two = QStringLiteral("《书二》");
        QTest::newRow("same card and address, other loans")
            << Reader(u"C1"_qs, a, one) << Reader(u"C1"_qs, a, two) << true;
        QTest::newRow("same card, other address") << Reader(u"C1"_qs, a) << Reader(u"C1"_qs, b) << false;
        QTest::newRow("other card, same address") << Reader(u"C1"_qs, a) << Reader(u"C2"_qs, a) << false;
        QTest::newRow("blanks around the card") << Reader(u" C1 "_qs, a) << Reader(u"C1"_qs, a) << true;
        QTest::newRow("no card: same address and loan") << Reader({}, a, one) << Reader({}, a, one) << true;
        QTest::newRow("no card: same address, other loan") << Reader({}, a, one) << Reader({}, a, two) << false;
        QTest::newRow("no card: other address, same loan") << Reader({}, a, one) << Reader({}, b, one) << false;
        QTest::newRow("a zero-width space is no card")
            << Reader(u"\u200b"_qs, a, one) << Reader(u"\u200b"_qs, a, two) << false;
        QTest::newRow("card vs. no card") << Reader(u"C1"_qs, a, one) << Reader({}, a, one) << false;
        QTest::newRow("a tab in the card is kept apart")
            << Reader(u"C\t1"_qs, a) << Reader(u"C 1"_qs, a) << false; // written escaped, read back as it was
    }

    void readerKey()
    {
        QFETCH(ReminderGrid::Row, noted);
        QFETCH(ReminderGrid::Row, asked);
        QFETCH(bool, same);
        {
            DayLedger ledger(m_config->path(), Today, stateDir());
            QString error;
            QVERIFY(ledger.note(noted, DayLedger::Mark::Sent, &error));
            QCOMPARE(bool(ledger.noted(asked)), same);
        }
        QCOMPARE(bool(DayLedger(m_config->path(), Today, stateDir()).noted(asked)), same);
    }

    // Readers' addresses: owner-only, whatever the umask, the directory too when the ledger creates it.
    void file_isOwnerOnly()
    {
        const mode_t old = ::umask(022);
        const QString state = QDir(stateDir()).filePath(QStringLiteral("a/b"));
        {
            DayLedger ledger(m_config->path(), Today, state);
            QString error;
            QVERIFY(ledger.note(Reader(QStringLiteral("C1"), QStringLiteral("a@example.org")), DayLedger::Mark::Sent,
                                &error));
        }
        ::umask(old);
        const QString path = DayLedgerPath(m_config->path(), Today, state);
        QVERIFY(QFileInfo::exists(path));
        QCOMPARE(QFileInfo(path).permissions() &
                     ~(QFile::ReadUser | QFile::WriteUser | QFile::ReadOwner | QFile::WriteOwner),
                 QFileDevice::Permissions());
        QCOMPARE(QFileInfo(state).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::ExeOther),
                 QFileDevice::Permissions());
        QVERIFY(QFileInfo(path).fileName().startsWith(QStringLiteral("day-ledger-2026-12-13-")));
    }

    // Files of every configuration older than a week go; a week's worth and other files stay.
    void oldLedgers_areRemoved()
    {
        QTemporaryDir other;
        const QStringList names = {
            DayLedgerPath(m_config->path(), Today.addDays(-8), stateDir()),
            DayLedgerPath(other.path(), Today.addDays(-30), stateDir()),
            DayLedgerPath(m_config->path(), Today.addDays(-7), stateDir()),
            DayLedgerPath(other.path(), Today.addDays(-1), stateDir()),
            QDir(stateDir()).filePath(QStringLiteral("unsaved-history.tsv")),
            QDir(stateDir()).filePath(QStringLiteral("day-ledger-notes.tsv")),
        };
        for (const QString &name : names)
            TestSupport::writeFile(name, "# x\n");
        age(names[0], 8);
        age(names[1], 30);
        DayLedger ledger(m_config->path(), Today, stateDir());
        QVERIFY(!QFileInfo::exists(names[0]));
        QVERIFY(!QFileInfo::exists(names[1]));
        for (int i = 2; i < names.size(); ++i)
            QVERIFY2(QFileInfo::exists(names[i]), qPrintable(names[i]));
    }

    // A clock set ahead (30 days) ages nothing that was written lately: a ledger goes only when both its date and
    // its modification time are more than a week old, and the day's own never.
    void clockAhead_removesNoRecentLedger()
    {
        QTemporaryDir other;
        const QDate realToday = QDate::currentDate();
        const QString mine = DayLedgerPath(m_config->path(), realToday, stateDir());
        const QString theirs = DayLedgerPath(other.path(), realToday, stateDir());
        const QString oldByName = DayLedgerPath(other.path(), realToday.addDays(-10), stateDir()); // copied lately
        const QString old = DayLedgerPath(other.path(), realToday.addDays(-9), stateDir());
        for (const QString &name : {mine, theirs, oldByName, old})
            TestSupport::writeFile(name, "# x\n08:00:00\tsent\tC1\ta@example.org\t\n");
        age(old, 9);
        {
            DayLedger ahead(m_config->path(), realToday.addDays(30), stateDir());
        }
        QVERIFY(QFileInfo::exists(mine));
        QVERIFY(QFileInfo::exists(theirs));
        QVERIFY(QFileInfo::exists(oldByName));
        QVERIFY(!QFileInfo::exists(old));
        // Back at the right time, today's readers are still noted.
        QVERIFY(DayLedger(m_config->path(), realToday, stateDir())
                    .noted(Reader(QStringLiteral("C1"), QStringLiteral("a@example.org")),
                           QDateTime(realToday, QTime(9, 0))));
    }

    // A note is in flight from just before the message's final "." until its outcome is noted. One left without an
    // outcome (a run killed, a machine that lost power) reads as unconfirmed: never mailed again by an automatic run.
    void inFlight_withoutOutcome_isUnconfirmed_data()
    {
        QTest::addColumn<QList<int>>("marks"); // DayLedger::Mark values, in order
        QTest::addColumn<int>("expected");     // -1: not noted
        QTest::addColumn<bool>("interrupted");
        const int inFlight = int(DayLedger::Mark::InFlight), sent = int(DayLedger::Mark::Sent),
                  unconfirmed = int(DayLedger::Mark::Unconfirmed), notSent = int(DayLedger::Mark::NotSent);
        QTest::newRow("in flight, no outcome") << QList<int>{inFlight} << unconfirmed << true;
        QTest::newRow("in flight, then sent") << QList<int>{inFlight, sent} << sent << false;
        QTest::newRow("in flight, then not sent") << QList<int>{inFlight, notSent} << -1 << false;
        QTest::newRow("in flight, then unconfirmed") << QList<int>{inFlight, unconfirmed} << unconfirmed << false;
        QTest::newRow("refused, then in flight again")
            << QList<int>{inFlight, notSent, inFlight} << unconfirmed << true;
        QTest::newRow("sent, then in flight again") << QList<int>{inFlight, sent, inFlight} << sent << false;
    }

    void inFlight_withoutOutcome_isUnconfirmed()
    {
        QFETCH(QList<int>, marks);
        QFETCH(int, expected);
        QFETCH(bool, interrupted);
        const auto reader = Reader(QStringLiteral("C7"), QStringLiteral("g@example.org"));
        const auto check = [&](const DayLedger &ledger) {
            const auto noted = ledger.noted(reader, QDateTime(Today, QTime(23, 0)));
            QCOMPARE(noted.has_value(), expected >= 0);
            if (noted) {
                QCOMPARE(int(noted->mark), expected);
                QCOMPARE(noted->interrupted, interrupted);
            }
        };
        {
            DayLedger ledger(m_config->path(), Today, stateDir());
            QString error;
            for (const int mark : marks)
                QVERIFY2(ledger.note(reader, DayLedger::Mark(mark), &error), qPrintable(error));
            check(ledger);
        }
        check(DayLedger(m_config->path(), Today, stateDir())); // the next run reads the same
    }

    // Across midnight: a run that started before it notes in the old date's file, and a repeat after it reads that
    // file. No reader mailed in the last 12 hours counts as not mailed, whatever the dates; a day's own notes count
    // all day.
    void twelveHours_acrossMidnight_data()
    {
        QTest::addColumn<QString>("noted"); // when, "yyyy-MM-ddThh:mm:ss", in yesterday's file
        QTest::addColumn<QString>("now");
        QTest::addColumn<bool>("skipped");
        QTest::newRow("23:58, repeat at 00:03") << "2026-12-12T23:58:00"
                                                << "2026-12-13T00:03:00" << true;
        QTest::newRow("after midnight in the old file, next morning") << "2026-12-13T00:00:03"
                                                                      << "2026-12-13T08:30:00" << true;
        QTest::newRow("after midnight in the old file, that evening") << "2026-12-13T00:00:03"
                                                                      << "2026-12-13T20:00:00" << true;
        QTest::newRow("20:00, next morning 06:00") << "2026-12-12T20:00:00"
                                                   << "2026-12-13T06:00:00" << true;
        QTest::newRow("08:30, next morning 08:30") << "2026-12-12T08:30:00"
                                                   << "2026-12-13T08:30:00" << false;
        QTest::newRow("23:58, next day at noon") << "2026-12-12T23:58:00"
                                                 << "2026-12-13T12:00:00" << false;
        QTest::newRow("an old note without its date is the file's day") << "23:58:00"
                                                                        << "2026-12-13T00:03:00" << true;
    }

    void twelveHours_acrossMidnight()
    {
        QFETCH(QString, noted);
        QFETCH(QString, now);
        QFETCH(bool, skipped);
        QVERIFY(QDir().mkpath(stateDir()));
        TestSupport::writeFile(DayLedgerPath(m_config->path(), Today.addDays(-1), stateDir()),
                               "# duelark day ledger\n" + noted.toUtf8() + "\tsent\tC1\ta@example.org\t\n");
        const DayLedger ledger(m_config->path(), Today, stateDir());
        QCOMPARE(bool(ledger.noted(Reader(QStringLiteral("C1"), QStringLiteral("a@example.org")),
                                   QDateTime::fromString(now, Qt::ISODate))),
                 skipped);
    }

    // The ledger is opened as the waiting files are: a link (to a file, or dangling), a second name, a FIFO or another
    // user's file is refused before anything is written there; one that others may read is made owner-only.
    void unsafeLedgerFile_isRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("refused");
        QTest::newRow("link to a file") << "link" << true;
        QTest::newRow("dangling link") << "dangling" << true;
        QTest::newRow("hard link") << "hardlink" << true;
        QTest::newRow("FIFO") << "fifo" << true;
        QTest::newRow("another user's") << "foreign" << true;
        QTest::newRow("readable by others") << "0644" << false;
    }

    void unsafeLedgerFile_isRefused()
    {
        QFETCH(QString, kind);
        QFETCH(bool, refused);
        QVERIFY(QDir().mkpath(stateDir()));
        const QString path = DayLedgerPath(m_config->path(), Today, stateDir());
        const QByteArray name = QFile::encodeName(path);
        QTemporaryDir elsewhere;
        const QString target = QDir(elsewhere.path()).filePath(QStringLiteral("target"));
        if (kind == u"link" || kind == u"hardlink" || kind == u"0644")
            TestSupport::writeFile(kind == u"0644" ? path : target, "# x\n");
        if (kind == u"link" || kind == u"dangling")
            QVERIFY(::symlink(QFile::encodeName(target).constData(), name.constData()) == 0);
        if (kind == u"hardlink")
            QVERIFY(::link(QFile::encodeName(target).constData(), name.constData()) == 0);
        if (kind == u"fifo")
            QVERIFY(::mkfifo(name.constData(), 0600) == 0);
        if (kind == u"foreign") {
            TestSupport::writeFile(path, "# x\n");
            if (::geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            QVERIFY(::chown(name.constData(), 65534, 65534) == 0);
        }
        if (kind == u"0644")
            QVERIFY(::chmod(name.constData(), 0644) == 0);
        const QByteArray targetBefore = QFileInfo::exists(target) ? TestSupport::readFile(target) : QByteArray();
        try {
            DayLedger ledger(m_config->path(), Today, stateDir());
            QString error;
            QVERIFY(ledger.note(Reader(QStringLiteral("C1"), QStringLiteral("a@example.org")), DayLedger::Mark::Sent,
                                &error));
            QVERIFY2(!refused, "not refused");
        } catch (const DuelarkError &e) {
            QVERIFY2(refused, qPrintable(e.text()));
            QVERIFY2(e.text().contains(path) && e.text().contains(QStringLiteral("未发送任何邮件")),
                     qPrintable(e.text()));
        }
        // Nothing reached the target: no card number, no address, no file made for a dangling link.
        if (kind == u"dangling")
            QVERIFY(!QFileInfo::exists(target));
        else if (QFileInfo::exists(target))
            QCOMPARE(TestSupport::readFile(target), targetBefore);
        if (kind == u"0644")
            QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::ReadOther), QFileDevice::Permissions());
    }

    // A note that only partly fits names the real cause, not what an earlier call (a socket) left in errno.
    void shortWrite_namesTheRealCause()
    {
        DayLedger ledger(m_config->path(), Today, stateDir());
        const QString path = DayLedgerPath(m_config->path(), Today, stateDir());
        rlimit old{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &old) == 0);
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old;
        limit.rlim_cur = rlim_t(QFileInfo(path).size() + 20); // the note is longer: 20 bytes go, then the limit
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limit) == 0);
        errno = EAGAIN;
        QString error;
        const bool noted =
            ledger.note(Reader(QStringLiteral("C1"), QStringLiteral("a@example.org")), DayLedger::Mark::Sent, &error);
        ::setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, previous);
        QVERIFY(!noted);
        QVERIFY2(error.contains(QString::fromLocal8Bit(strerror(EFBIG))), qPrintable(error));
        QVERIFY2(!error.contains(QString::fromLocal8Bit(strerror(EAGAIN))), qPrintable(error));
    }

    // A note cut short by a crash reads as nothing, and the next note does not run into it.
    void noteCutShort_isIgnoredAndTheNextStandsApart()
    {
        const QString path = DayLedgerPath(m_config->path(), Today, stateDir());
        QVERIFY(QDir().mkpath(stateDir()));
        TestSupport::writeFile(path, "# duelark day ledger\n08:00:00\tsent\tC1\ta@example.org\t\n08:00:01\tsent\tC2");
        {
            DayLedger ledger(m_config->path(), Today, stateDir());
            QCOMPARE(ledger.size(), 1);
            QVERIFY(!ledger.noted(Reader(QStringLiteral("C2"), QString())));
            QString error;
            QVERIFY(ledger.note(Reader(QStringLiteral("C3"), QStringLiteral("c@example.org")), DayLedger::Mark::Sent,
                                &error));
        }
        DayLedger reread(m_config->path(), Today, stateDir());
        QCOMPARE(reread.size(), 2);
        QVERIFY(reread.noted(Reader(QStringLiteral("C3"), QStringLiteral("c@example.org"))));
    }

    // A state directory that cannot be written stops the run before anything is sent, naming the file.
    void unusableStateDirectory_isAnError()
    {
        const QString blocker = QDir(stateDir()).filePath(QStringLiteral("file"));
        TestSupport::writeFile(blocker, "not a directory");
        try {
            DayLedger ledger(m_config->path(), Today, QDir(blocker).filePath(QStringLiteral("state")));
            QFAIL("no error");
        } catch (const DuelarkError &e) {
            QVERIFY2(e.text().contains(QStringLiteral("day-ledger-2026-12-13-")), qPrintable(e.text()));
            QVERIFY(e.text().contains(QStringLiteral("未发送任何邮件")));
        }
    }

private:
    QString stateDir() const { return m_state->path(); }
    std::optional<QTemporaryDir> m_config;
    std::optional<QTemporaryDir> m_state;
};

QTEST_GUILESS_MAIN(tst_DayLedger)
#include "tst_DayLedger.moc"
