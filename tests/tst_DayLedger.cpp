#include "app/DayLedger.h"
#include "support/Errors.h"
#include "tests/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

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

} // namespace

Q_DECLARE_METATYPE(ReminderGrid::Row)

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

        // Tomorrow starts empty; another configuration directory has a ledger of its own.
        QCOMPARE(DayLedger(m_config->path(), Today.addDays(1), stateDir()).size(), 0);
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
        DayLedger ledger(m_config->path(), Today, stateDir());
        QVERIFY(!QFileInfo::exists(names[0]));
        QVERIFY(!QFileInfo::exists(names[1]));
        for (int i = 2; i < names.size(); ++i)
            QVERIFY2(QFileInfo::exists(names[i]), qPrintable(names[i]));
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
