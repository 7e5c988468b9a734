#include "app/ReminderGrid.h"
#include "app/SendHistory.h"
#include "support/Errors.h"
#include "tests/DatabaseFixture.h"
#include "tests/TestSupport.h"

#include <QFile>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace DatabaseFixture;

namespace
{

struct History {
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    QString file() const { return dir.filePath(QStringLiteral("history.db")); }
    History()
    {
        writeDbSection(path(), QStringLiteral("mssql"), QStringLiteral("sqlite"), QStringLiteral("history.db"),
                       QStringLiteral("History"), QStringLiteral("sa"), QStringLiteral("pw"));
    }
    void add(const QString &sendDate, const QString &name, const QString &card, const QString &email,
             const QString &loans)
    {
        execSqlite(file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                            QStringLiteral("insert into tb_SendHistory (SendDate, PName, CardNo, Email, F200) values "
                                           "('%1', '%2', '%3', '%4', '%5')")
                                .arg(sendDate, name, card, email, loans)});
    }
};

ReminderGrid::Row row(const QString &card)
{
    return {QStringLiteral("张三"),   card,      QStringLiteral("z@example.org"),
            QStringLiteral("L1\r\n"), QString(), QString()};
}

QDateTime at()
{
    return QDateTime(QDate(2026, 12, 13), QTime(6, 5));
}

int count(const History &h)
{
    return selectSqlite(h.file(), QStringLiteral("select count(*) from tb_SendHistory")).value(0).value(0).toInt();
}

// The first line of a waiting file for h's database.
QByteArray headerOf(const History &h)
{
    return "# sqlite " + h.file().toUtf8() + '\n';
}

// A waiting line as a run writes it.
QByteArray waitingLine(const QString &card, const QString &time = QStringLiteral("06:05:00"))
{
    return "2026-12-13 " + time.toUtf8() + "\t张三\t" + card.toUtf8() + "\tz@example.org\tL1\\r\\n\n";
}

// The cards of the records waiting in the state directory's files, one entry per line.
QStringList waitingCards(const QString &stateDir)
{
    QStringList all;
    for (const QFileInfo &info : QDir(stateDir).entryInfoList({QStringLiteral("unsaved-history*.tsv")}, QDir::Files)) {
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : file.readAll().split('\n')) {
            if (!line.isEmpty() && !line.startsWith('#'))
                all.append(QString::fromUtf8(line.split('\t').value(2)));
        }
    }
    return all;
}

QStringList cards(const History &h)
{
    QStringList all;
    for (const QVariantList &r : selectSqlite(h.file(), QStringLiteral("select CardNo from tb_SendHistory order by 1")))
        all.append(r.value(0).toString());
    return all;
}

// The names in a directory, sorted.
QStringList namesIn(const QTemporaryDir &dir)
{
    return QDir(dir.path())
        .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

bool chattr(const QString &flag, const QString &path)
{
    return QProcess::execute(QStringLiteral("chattr"), {flag, path}) == 0;
}

// A SQLite file held by another program with a write transaction until it is stopped.
class Holder
{
public:
    explicit Holder(const QString &file)
    {
        m_process.start(QStringLiteral(DUELARK_PYTHON),
                        {QStringLiteral("-c"),
                         QStringLiteral("import sqlite3,sys\n"
                                        "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                        "c.execute('begin exclusive')\n"
                                        "print('locked',flush=True)\n"
                                        "sys.stdin.read()\n"),
                         file});
        m_locked = m_process.waitForReadyRead(10000);
    }
    ~Holder() { release(); }
    bool locked() const { return m_locked; }
    void release()
    {
        m_process.closeWriteChannel();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
    bool m_locked = false;
};

} // namespace

class TestSendHistory : public QObject
{
    Q_OBJECT

private slots:
    void insertStatement()
    {
        ReminderGrid grid;
        grid.replaceDataRows({{QStringLiteral("张三"), QStringLiteral("A1"), QStringLiteral("z@example.org"),
                               QStringLiteral("L1\r\n"), QStringLiteral("成功"), QString()}});
        const BoundSql insert = BuildSendHistoryInsert(grid, 1, QDateTime(QDate(2024, 5, 6), QTime(17, 8, 9)));
        QCOMPARE(insert.sql, QStringLiteral("insert into tb_SendHistory(SendDate,PName,CardNo,Email,F200 ) \r\n"
                                            " values(?,?,?,?, ?)\r\n"));
        QCOMPARE(insert.params,
                 (QVariantList{QStringLiteral("2024-05-06 17:08:09"), QStringLiteral("张三"), QStringLiteral("A1"),
                               QStringLiteral("z@example.org"), QStringLiteral("L1\r\n")}));
    }

    // The writer creates the table and stores each record as given: quotes, an apostrophe (it reaches the grid
    // through the test addresses) and a long loan detail intact, the send time as the run gives it.
    void writerStoresTheRowAsGiven()
    {
        History h;
        QTemporaryDir state;
        const QString loans = QString(QStringLiteral("《长书》借书时间2024-04-01；<br />\r\n")).repeated(300);
        const QList<ReminderGrid::Row> rows{
            {QStringLiteral("O\"Brien"), QStringLiteral("A1"), QStringLiteral("x'y@example.org"), loans,
             QStringLiteral("成功"), QString()},
            {QStringLiteral("李四"), QStringLiteral("B2"), QStringLiteral("l@example.org"), QStringLiteral("L\r\n"),
             QStringLiteral("成功"), QString()}};
        QVERIFY(!QFile::exists(h.file()));
        {
            HistoryWriter writer(Settings(h.path()), state.filePath(QStringLiteral("unsaved-history.tsv")));
            for (const ReminderGrid::Row &r : rows) {
                QString error;
                const SaveStatus status = writer.record(r, at(), &error);
                QCOMPARE(StatusText(status), QStringLiteral("成功"));
                QVERIFY2(error.isEmpty(), qPrintable(error));
            }
        }
        const QList<QVariantList> stored =
            selectSqlite(h.file(), QStringLiteral("select SendDate, PName, CardNo, Email, F200 from tb_SendHistory "
                                                  "order by ID"));
        QCOMPARE(stored.size(), 2);
        QCOMPARE(stored[0], (QVariantList{QStringLiteral("2026-12-13 06:05:00"), QStringLiteral("O\"Brien"),
                                          QStringLiteral("A1"), QStringLiteral("x'y@example.org"), loans}));
        QCOMPARE(stored[1].value(2).toString(), QStringLiteral("B2"));
    }

    // A history file deleted while the run's writer holds it: the records after it are not written into the
    // deleted file (where nobody would find them) but into the file made again with its table, where the history
    // is searched. Record by record (a server's way), and through the run's waiting file (a SQLite run's way).
    void historyFileDeletedBetweenRecords_getsItsTableAgain_data()
    {
        QTest::addColumn<int>("stageRecords");
        QTest::newRow("record by record") << 0;
        QTest::newRow("through the waiting file") << 100;
    }

    void historyFileDeletedBetweenRecords_getsItsTableAgain()
    {
        QFETCH(int, stageRecords);
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        HistoryWriterOptions options;
        options.stageRecords = stageRecords;
        {
            HistoryWriter writer(Settings(h.path()), unsaved, options);
            QString error;
            QCOMPARE(writer.record(row(QStringLiteral("A1")), at(), &error), SaveStatus::Saved);
            QCOMPARE(count(h), 1); // the first record goes in at once
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(h.file() + suffix);
            QVERIFY(!QFile::exists(h.file()));
            QCOMPARE(writer.record(row(QStringLiteral("B2")), at(), &error), SaveStatus::Saved);
            QCOMPARE(writer.record(row(QStringLiteral("C3")), at(), &error), SaveStatus::Saved);
            QCOMPARE(writer.finish(&error), 0);
            QVERIFY2(error.isEmpty(), qPrintable(error));
        }
        QVERIFY(QFile::exists(h.file()));
        const QList<QVariantList> rows =
            selectSqlite(h.file(), QStringLiteral("select CardNo from tb_SendHistory order by ID"));
        QCOMPARE(rows, (QList<QVariantList>{{QStringLiteral("B2")}, {QStringLiteral("C3")}}));
        QVERIFY(!QFile::exists(unsaved));
    }

    // The history file removed while a run holds it open: the run notices that the path names no file it writes,
    // makes the file again for the records after, and says so (before, they went into the removed file).
    void historyFileRemovedDuringARun_isMadeAgain_data()
    {
        QTest::addColumn<int>("stageRecords");
        QTest::newRow("record by record") << 0;
        QTest::newRow("staged in the waiting file") << 1;
    }

    void historyFileRemovedDuringARun_isMadeAgain()
    {
        QFETCH(int, stageRecords);
        History h;
        QTemporaryDir state;
        HistoryWriterOptions options;
        options.stageRecords = stageRecords;
        options.moveIntervalMs = 0;
        WaitingRecords report;
        {
            HistoryWriter writer(Settings(h.path()), state.filePath(QStringLiteral("unsaved-history.tsv")), options);
            QString error;
            QCOMPARE(writer.record(row(QStringLiteral("A1")), at(), &error), SaveStatus::Saved);
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(h.file() + suffix);
            QCOMPARE(writer.record(row(QStringLiteral("B2")), at(), &error), SaveStatus::Saved);
            QCOMPARE(writer.record(row(QStringLiteral("C3")), at(), &error), SaveStatus::Saved);
            QCOMPARE(writer.finish(&error), 0);
            report = writer.waitingRecords();
        }
        QVERIFY(QFile::exists(h.file()));
        QCOMPARE(cards(h), (QStringList{QStringLiteral("B2"), QStringLiteral("C3")}));
        QVERIFY2(report.problems.join(u' ').contains(h.file()), qPrintable(report.problems.join(u' ')));
    }

    // The run's writer: one connection, records committed one by one, all in the file once it lets go.
    void writerStoresEveryRecord()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            for (int i = 0; i < 3; ++i) {
                QString error;
                QCOMPARE(writer.record(row(QStringLiteral("A%1").arg(i)), at(), &error), SaveStatus::Saved);
                QVERIFY(error.isEmpty());
            }
            // Committed before the next mail: another connection sees it at once.
            QCOMPARE(count(h), 3);
        }
        QVERIFY(!QFile::exists(h.file() + QStringLiteral("-wal")));
        QCOMPARE(count(h), 3);
        QVERIFY(!QFile::exists(unsaved));
    }

    // Another program holding the file for a moment costs no record: the writer waits for it.
    void writerWaitsForABusyFile()
    {
        History h;
        QTemporaryDir state;
        HistoryWriter writer(Settings(h.path()), state.filePath(QStringLiteral("unsaved-history.tsv")));
        QProcess holder;
        holder.start(QStringLiteral(DUELARK_PYTHON),
                     {QStringLiteral("-c"),
                      QStringLiteral("import sqlite3,sys,time\n"
                                     "c=sqlite3.connect(sys.argv[1],isolation_level=None)\n"
                                     "c.execute('begin exclusive')\n"
                                     "print('locked',flush=True)\n"
                                     "time.sleep(1.5)\n"
                                     "c.execute('commit')\n"),
                      h.file()});
        QVERIFY(holder.waitForReadyRead(10000));
        QString error;
        QCOMPARE(writer.record(row(QStringLiteral("A1")), at(), &error), SaveStatus::Saved);
        QVERIFY(holder.waitForFinished(10000));
        QCOMPARE(count(h), 1);
    }

    // A record the database refuses twice waits, owner-only, in the unsaved file; the next writer that can store
    // it moves it into the table, line breaks and tabs intact.
    void refusedRecordWaitsForTheNextRun()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("sub/unsaved-history.tsv"));
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                              QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                             "begin select raise(abort, 'disk on fire'); end")});
        ReminderGrid::Row odd = row(QStringLiteral("B\t2"));
        odd[ReminderGrid::ColLoans] = QStringLiteral("L1\r\nL2 \\n\r\n");
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QString error;
            QCOMPARE(writer.record(odd, at(), &error), SaveStatus::Failed);
            QVERIFY2(error.contains(unsaved) && error.contains(QStringLiteral("disk on fire")), qPrintable(error));
            QCOMPARE(writer.record(row(QStringLiteral("C3")), at(), &error), SaveStatus::Failed); // later rows too
        }
        QCOMPARE(QFileInfo(unsaved).permissions() & 0x0077, QFile::Permissions()); // nothing for group or others
        QCOMPARE(count(h), 0);

        execSqlite(h.file(), {QStringLiteral("drop trigger refuse")});
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QCOMPARE(writer.recovered(), 2);
        }
        const QList<QVariantList> rows =
            selectSqlite(h.file(), QStringLiteral("select SendDate, CardNo, F200 from tb_SendHistory order by ID"));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0][0].toString(), QStringLiteral("2026-12-13 06:05:00"));
        QCOMPARE(rows[0][1].toString(), odd[ReminderGrid::ColCardNo]);
        QCOMPARE(rows[0][2].toString(), odd[ReminderGrid::ColLoans]);
        QCOMPARE(QFileInfo(unsaved).size(), 0); // moved, not kept twice
    }

    // Records that wait for another configuration's history database stay out of this one.
    void recordsOfAnotherDatabaseStayApart()
    {
        History mine, other;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        execSqlite(other.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                                  QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                                 "begin select raise(abort, 'no'); end")});
        QString error;
        QCOMPARE(HistoryWriter(Settings(other.path()), unsaved).record(row(QStringLiteral("O1")), at(), &error),
                 SaveStatus::Failed);
        {
            HistoryWriter writer(Settings(mine.path()), unsaved);
            QCOMPARE(writer.recovered(), 0);
            QVERIFY(writer.unsavedPath() != unsaved); // its own records would go elsewhere
        }
        QCOMPARE(count(mine), 0);
        execSqlite(other.file(), {QStringLiteral("drop trigger refuse")});
        QCOMPARE(HistoryWriter(Settings(other.path()), unsaved).recovered(), 1);
    }

    // One line that does not read keeps no good record out: every record is moved in, the line is kept beside the
    // file, and the count says so.
    void unreadableLineIsSetAsideAndTheRestMovedIn()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        const QByteArray fourFields = "2026-12-13 06:05:00\t张三\tX1\tz@example.org\n";
        const QByteArray badDate = "13/12/2026 06:05\t张三\tX2\tz@example.org\tL\n";
        const QByteArray badBytes = "2026-12-13 06:05:00\t\xff\xfe\tX3\tz@example.org\tL\n";
        TestSupport::writeFile(unsaved, headerOf(h) + waitingLine(QStringLiteral("A1")) + fourFields +
                                            waitingLine(QStringLiteral("A2")) + badDate + badBytes +
                                            waitingLine(QStringLiteral("A3")).chopped(1)); // no final line end
        WaitingRecords report;
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QCOMPARE(writer.recovered(), 3);
            report = writer.waitingRecords();
        }
        QCOMPARE(cards(h), (QStringList{QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3")}));
        QCOMPARE(report.setAside, 3);
        QCOMPARE(report.waiting, 0);
        QVERIFY(report.problems.isEmpty());
        const QString rejected = state.filePath(QStringLiteral("unsaved-history.rejected.tsv"));
        QCOMPARE(report.rejectedPath, rejected);
        const QByteArray kept = TestSupport::readFile(rejected);
        QVERIFY(kept.contains(fourFields) && kept.contains(badDate) && kept.contains(badBytes));
        QCOMPARE(QFileInfo(rejected).permissions() & 0x0077, QFile::Permissions());
        QVERIFY2(report.text().contains(QStringLiteral("补存 3 条")) &&
                     report.text().contains(QStringLiteral("3 行无法读取")) && report.text().contains(rejected),
                 qPrintable(report.text()));
        QVERIFY(!QFile::exists(unsaved));
        // The rejected file is no waiting file: the next writer moves nothing in.
        QCOMPARE(HistoryWriter(Settings(h.path()), unsaved).recovered(), 0);
        QCOMPARE(cards(h).size(), 3);
    }

    // A line longer than any record (here 40 MiB) is set aside whole, read a piece at a time; the records around it
    // go in.
    void overlongLineIsSetAsideWhole()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        const QByteArray overlong(40 * 1024 * 1024 + 3, 'x');
        TestSupport::writeFile(unsaved, headerOf(h) + waitingLine(QStringLiteral("A1")) + overlong + '\n' +
                                            waitingLine(QStringLiteral("A2")));
        WaitingRecords report;
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            report = writer.waitingRecords();
        }
        QCOMPARE(cards(h), (QStringList{QStringLiteral("A1"), QStringLiteral("A2")}));
        QCOMPARE(report.setAside, 1);
        const QByteArray kept = TestSupport::readFile(state.filePath(QStringLiteral("unsaved-history.rejected.tsv")));
        const QByteArrayList lines = kept.split('\n');
        QVERIFY(lines.contains(overlong));
        QCOMPARE(namesIn(state), QStringList{QStringLiteral("unsaved-history.rejected.tsv")}); // no part file left
    }

    // Two configurations share the state directory: once the main file holds the first one's records no more, the
    // second one's records, waiting in a file of their own, are still moved in.
    void recordsInAnotherDatabasesFileAreFoundLater()
    {
        History a, b;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        const QString refuse = QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                              "begin select raise(abort, 'no'); end");
        for (const History *h : {&a, &b})
            execSqlite(h->file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0), refuse});
        QString error;
        QCOMPARE(HistoryWriter(Settings(a.path()), unsaved).record(row(QStringLiteral("A1")), at(), &error),
                 SaveStatus::Failed);
        QString bFile;
        {
            HistoryWriter writer(Settings(b.path()), unsaved);
            QCOMPARE(writer.record(row(QStringLiteral("B1")), at(), &error), SaveStatus::Failed);
            bFile = writer.unsavedPath();
        }
        QVERIFY(bFile != unsaved && QFile::exists(bFile));
        for (const History *h : {&a, &b})
            execSqlite(h->file(), {QStringLiteral("drop trigger refuse")});
        QCOMPARE(HistoryWriter(Settings(a.path()), unsaved).recovered(), 1);
        QCOMPARE(HistoryWriter(Settings(b.path()), unsaved).recovered(), 1);
        QCOMPARE(cards(a), QStringList{QStringLiteral("A1")});
        QCOMPARE(cards(b), QStringList{QStringLiteral("B1")});
        QCOMPARE(namesIn(state), QStringList());
    }

    // A waiting file that cannot be emptied, or a move-in cut short, never puts a record in twice: three writers
    // later every record stands once.
    void movingInIsIdempotent_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("read-only file") << "read-only";
        QTest::newRow("append-only file (cannot be renamed or emptied)") << "append-only";
        QTest::newRow("set aside by a move-in that was cut short") << "set aside";
    }

    void movingInIsIdempotent()
    {
        QFETCH(QString, how);
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        QString file = unsaved;
        const QByteArray content = headerOf(h) + waitingLine(QStringLiteral("A1")) + waitingLine(QStringLiteral("A2"));
        if (how == QLatin1String("set aside")) {
            // The records went in, then the run died before the file was removed.
            file = state.filePath(QStringLiteral("unsaved-history.moving-1-2.tsv"));
            TestSupport::writeFile(file, content);
            execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0)});
            execSqlite(h.file(), {QStringLiteral("insert into tb_SendHistory (SendDate, PName, CardNo, Email, F200) "
                                                 "values ('2026-12-13 06:05:00', '张三', 'A1', 'z@example.org', "
                                                 "'L1' || char(13, 10))")});
        } else {
            TestSupport::writeFile(file, content);
        }
        if (how == QLatin1String("read-only"))
            QVERIFY(QFile::setPermissions(file, QFileDevice::ReadOwner));
        if (how == QLatin1String("append-only") && !chattr(QStringLiteral("+a"), file))
            QSKIP("chattr +a needs root on a file system that has the attribute");
        QList<WaitingRecords> reports;
        for (int run = 0; run < 3; ++run)
            reports.append(HistoryWriter(Settings(h.path()), unsaved).waitingRecords());
        if (how == QLatin1String("append-only"))
            chattr(QStringLiteral("-a"), file);
        QCOMPARE(cards(h), (QStringList{QStringLiteral("A1"), QStringLiteral("A2")}));
        QCOMPARE(reports[0].movedIn, how == QLatin1String("set aside") ? 1 : 2);
        QCOMPARE(reports[0].alreadyStored, how == QLatin1String("set aside") ? 1 : 0);
        if (how == QLatin1String("append-only")) {
            // Read again each time, found each time, and said so.
            QCOMPARE(reports[2].movedIn, 0);
            QCOMPARE(reports[2].alreadyStored, 2);
            QVERIFY2(reports[2].problems.join(u' ').contains(unsaved), qPrintable(reports[2].problems.join(u' ')));
            QVERIFY(QFile::exists(unsaved));
        } else {
            QCOMPARE(reports[1].movedIn + reports[1].alreadyStored, 0);
            QCOMPARE(namesIn(state).filter(QStringLiteral(".tsv")), QStringList());
        }
    }

    // A move-in streams the file in batches; a database that fails part way leaves the rest waiting under the
    // set-aside name, and the next writer completes it without putting the first batches in again.
    void moveInCutShortIsCompletedOnce()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        QByteArray content = headerOf(h);
        for (int i = 0; i < 1000; ++i)
            content += waitingLine(QStringLiteral("C%1").arg(i, 4, 10, QLatin1Char('0')));
        TestSupport::writeFile(unsaved, content);
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                              QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                             "when new.CardNo = 'C0450' begin select raise(abort, 'full'); end")});
        HistoryWriterOptions options;
        options.batchRecords = 100;
        WaitingRecords first;
        {
            HistoryWriter writer(Settings(h.path()), unsaved, options);
            first = writer.waitingRecords();
        }
        QCOMPARE(first.movedIn, 400);
        QCOMPARE(first.waiting, 600);
        QVERIFY2(first.problems.join(u' ').contains(QStringLiteral("full")), qPrintable(first.problems.join(u' ')));
        QCOMPARE(cards(h).size(), 400);
        QCOMPARE(namesIn(state).size(), 1); // the set-aside file
        QVERIFY(namesIn(state).constFirst().startsWith(QStringLiteral("unsaved-history.moving-")));

        execSqlite(h.file(), {QStringLiteral("drop trigger refuse")});
        const WaitingRecords second = HistoryWriter(Settings(h.path()), unsaved, options).waitingRecords();
        QCOMPARE(second.movedIn, 600);
        QCOMPARE(second.alreadyStored, 400);
        QCOMPARE(second.waiting, 0);
        QCOMPARE(cards(h).size(), 1000);
        QCOMPARE(selectSqlite(h.file(), QStringLiteral("select count(distinct CardNo) from tb_SendHistory"))
                     .value(0)
                     .value(0)
                     .toInt(),
                 1000);
        QCOMPARE(namesIn(state), QStringList());
    }

    // A waiting file that is a link, or not a regular file of this user, is neither read nor written: records go
    // nowhere else, and the error names the file.
    void stateFilesAreNotFollowed_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to another file") << "link";
        QTest::newRow("dangling link") << "dangling";
        QTest::newRow("named pipe") << "fifo";
        QTest::newRow("another user's file") << "other owner";
        QTest::newRow("hard link") << "hard link";
    }

    void stateFilesAreNotFollowed()
    {
        QFETCH(QString, kind);
        History h;
        QTemporaryDir state, elsewhere;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        const QString target = elsewhere.filePath(QStringLiteral("target.tsv"));
        const QByteArray targetContent = headerOf(h) + waitingLine(QStringLiteral("T1"));
        if (kind == QLatin1String("link")) {
            TestSupport::writeFile(target, targetContent);
            QVERIFY(QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ReadGroup | QFileDevice::ReadOther));
            QVERIFY(QFile::link(target, unsaved));
        } else if (kind == QLatin1String("dangling")) {
            QVERIFY(QFile::link(target, unsaved));
        } else if (kind == QLatin1String("fifo")) {
            QCOMPARE(::mkfifo(QFile::encodeName(unsaved).constData(), 0600), 0);
        } else if (kind == QLatin1String("hard link")) {
            TestSupport::writeFile(target, targetContent);
            QCOMPARE(::link(QFile::encodeName(target).constData(), QFile::encodeName(unsaved).constData()), 0);
        } else {
            if (::geteuid() != 0)
                QSKIP("giving a file to another user needs root");
            TestSupport::writeFile(unsaved, targetContent);
            QCOMPARE(::chown(QFile::encodeName(unsaved).constData(), 65534, 65534), 0);
        }
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                              QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                             "when new.CardNo = 'R1' begin select raise(abort, 'no'); end")});
        WaitingRecords report;
        QString error;
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QCOMPARE(writer.record(row(QStringLiteral("R1")), at(), &error), SaveStatus::Failed);
            report = writer.waitingRecords();
        }
        QCOMPARE(cards(h), QStringList()); // T1 was not moved in
        QVERIFY2(error.contains(unsaved) && error.contains(QStringLiteral("未能暂存")), qPrintable(error));
        QVERIFY2(report.problems.join(u' ').contains(unsaved), qPrintable(report.problems.join(u' ')));
        if (kind == QLatin1String("link") || kind == QLatin1String("hard link")) {
            QCOMPARE(TestSupport::readFile(target), targetContent);
            if (kind == QLatin1String("link"))
                QCOMPARE(QFileInfo(target).permissions() & 0x0004, QFileDevice::ReadOther); // as it was
        }
        if (kind == QLatin1String("dangling"))
            QVERIFY(!QFile::exists(target));
        QVERIFY(!QFileInfo(state.filePath(QStringLiteral("unsaved-history.rejected.tsv"))).exists());
    }

    // A waiting file that others may read is made owner-only, and its records are moved in.
    void openWaitingFile_isMadeOwnerOnly()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        TestSupport::writeFile(unsaved, headerOf(h) + waitingLine(QStringLiteral("P1")));
        QVERIFY(QFile::setPermissions(unsaved, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                   QFileDevice::ReadGroup | QFileDevice::ReadOther));
        // Kept waiting (the database refuses it), so the file stays to be looked at.
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                              QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                             "begin select raise(abort, 'no'); end")});
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
        }
        const QFileInfoList left = QDir(state.path()).entryInfoList({QStringLiteral("unsaved-history*")}, QDir::Files);
        QCOMPARE(left.size(), 1); // set aside, still waiting
        QCOMPARE(left.first().permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
                 QFileDevice::Permissions());
    }

    // One database reached through a link and by its real path is one database: the records a run wrote through
    // the link are moved in by a run through the real path. Records left for another database are reported.
    void waitingFileOfOneDatabaseByTwoPaths()
    {
        History h;
        QTemporaryDir state, links;
        const QString linked = links.filePath(QStringLiteral("db"));
        QVERIFY(QFile::link(h.path(), linked));
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0)});
        TestSupport::writeFile(unsaved, "# sqlite " + QDir(linked).filePath(QStringLiteral("history.db")).toUtf8() +
                                            '\n' + waitingLine(QStringLiteral("L1")));
        const QString others = state.filePath(QStringLiteral("unsaved-history-0badcafe.tsv"));
        TestSupport::writeFile(others, "# sqlite /nowhere/else.db\n" + waitingLine(QStringLiteral("X1")));
        WaitingRecords report;
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QCOMPARE(writer.recovered(), 1);
            report = writer.waitingRecords();
        }
        QCOMPARE(cards(h), QStringList{QStringLiteral("L1")});
        QVERIFY2(report.problems.join(u' ').contains(others) &&
                     report.problems.join(u' ').contains(QStringLiteral("/nowhere/else.db")),
                 qPrintable(report.problems.join(u' ')));
        QVERIFY(QFileInfo::exists(others));
    }

    // A history database that stays busy costs one wait: the following records go straight to the waiting file
    // until the retry interval has passed, then the database is tried again.
    void busyDatabaseIsWrittenAround()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        HistoryWriterOptions options;
        options.busyTimeoutMs = 300;
        options.waitedMs = 200;
        options.retryIntervalMs = 3600 * 1000;
        HistoryWriter writer(Settings(h.path()), unsaved, options);
        {
            Holder holder(h.file());
            QVERIFY(holder.locked());
            QString first, second;
            QCOMPARE(writer.record(row(QStringLiteral("B1")), at(), &first), SaveStatus::Failed);
            QVERIFY2(first.contains(unsaved), qPrintable(first));
            QCOMPARE(writer.record(row(QStringLiteral("B2")), at(), &second), SaveStatus::Failed);
            // Not tried: it says so rather than repeating the database's error.
            QVERIFY2(second.contains(QStringLiteral("不再尝试")), qPrintable(second));
        }
        // Free again, but within the interval: still written around.
        QString third;
        QCOMPARE(writer.record(row(QStringLiteral("B3")), at(), &third), SaveStatus::Failed);
        QCOMPARE(writer.waitingRecords().waiting, 3);
        QCOMPARE(cards(h), QStringList());
        // The next run moves them in.
        QCOMPARE(HistoryWriter(Settings(h.path()), unsaved).recovered(), 3);
    }

    void busyDatabaseIsTriedAgainAfterTheInterval()
    {
        History h;
        QTemporaryDir state;
        HistoryWriterOptions options;
        options.busyTimeoutMs = 300;
        options.waitedMs = 200;
        options.retryIntervalMs = 0; // every record tries again
        HistoryWriter writer(Settings(h.path()), state.filePath(QStringLiteral("unsaved-history.tsv")), options);
        QString error;
        {
            Holder holder(h.file());
            QVERIFY(holder.locked());
            QCOMPARE(writer.record(row(QStringLiteral("B1")), at(), &error), SaveStatus::Failed);
        }
        QCOMPARE(writer.record(row(QStringLiteral("B2")), at(), &error), SaveStatus::Saved);
        QCOMPARE(cards(h), QStringList{QStringLiteral("B2")});
    }

    // Move-in trouble is told, not swallowed: a waiting file that does not belong to this user is named.
    void waitingRecordsReportSaysWhatHappened()
    {
        WaitingRecords report;
        QVERIFY(report.isEmpty());
        QCOMPARE(report.text(), QString());
        QCOMPARE(report.summaryLines(), QStringList());
        report.movedIn = 4;
        report.setAside = 1;
        report.waiting = 2;
        report.rejectedPath = QStringLiteral("/s/unsaved-history.rejected.tsv");
        report.waitingPath = QStringLiteral("/s/unsaved-history.tsv");
        report.problems = {QStringLiteral("/s/x <y> 是符号链接")};
        QCOMPARE(report.text(),
                 QStringLiteral("等待保存的发送记录: 补存 4 条；1 行无法读取，已另存到 "
                                "/s/unsaved-history.rejected.tsv；2 条仍在等待（/s/unsaved-history.tsv）；"
                                "/s/x <y> 是符号链接"));
        const QString html = report.summaryLines().join(QString());
        QVERIFY2(html.contains(QStringLiteral("补存等待记录总数:<span style=\"color:red;font-weight:bold;\">4</span>")),
                 qPrintable(html));
        QVERIFY(html.contains(QStringLiteral("仍在等待保存的记录总数:<span style=\"color:red;font-weight:bold;\">2")));
        QVERIFY(html.contains(QStringLiteral("/s/x &lt;y&gt;")));
    }

    // A run must not start mailing when it cannot record.
    void writerThatCannotOpenNamesTheSetting()
    {
        History h;
        writeDbSection(h.path(), QStringLiteral("mssql"), {}, QStringLiteral("no/such/dir/history.db"), QString(),
                       QString(), QString());
        try {
            HistoryWriter writer(Settings(h.path()), QStringLiteral("/nonexistent/unsaved.tsv"));
            QFAIL("opened");
        } catch (const DatabaseError &e) {
            QVERIFY2(e.text().contains(QStringLiteral("[mssql]")), qPrintable(e.text()));
        }
    }

    // A database that reports no stored row (it ignores the insert): "失败", said so, and the record waits for the
    // next run rather than being lost.
    void nothingStoredIsAFailedSave()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                              QStringLiteral("create trigger drop_all before insert on tb_SendHistory "
                                             "begin select raise(ignore); end")});
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QString error;
            const SaveStatus status = writer.record(row(QStringLiteral("A1")), at(), &error);
            QCOMPARE(StatusText(status), QStringLiteral("失败"));
            QVERIFY2(error.contains(QStringLiteral("数据库未保存该记录")) && error.contains(unsaved),
                     qPrintable(error));
            QCOMPARE(writer.waitingRecords().waiting, 1);
        }
        QCOMPARE(count(h), 0);
        execSqlite(h.file(), {QStringLiteral("drop trigger drop_all")});
        QCOMPARE(HistoryWriter(Settings(h.path()), unsaved).recovered(), 1);
        QCOMPARE(count(h), 1);
    }

    // The history database lost in the middle of a run (its file replaced by a directory): record() throws
    // nothing, the record is "失败" with the reason, and it waits for the next run.
    void databaseLostMidRun_recordWaitsAndNothingThrows()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        {
            HistoryWriter writer(Settings(h.path()), unsaved);
            QString error;
            QCOMPARE(writer.record(row(QStringLiteral("A1")), at(), &error), SaveStatus::Saved);
            for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
                QFile::remove(h.file() + suffix);
            QVERIFY(QDir().mkdir(h.file()));
            SaveStatus status = SaveStatus::Saved;
            try {
                status = writer.record(row(QStringLiteral("B2")), at(), &error);
            } catch (const DuelarkError &e) {
                QFAIL(qPrintable(e.text()));
            }
            QCOMPARE(StatusText(status), QStringLiteral("失败"));
            QVERIFY2(error.contains(QStringLiteral("[mssql]")) && error.contains(unsaved), qPrintable(error));
        }
        QVERIFY(QDir().rmdir(h.file()));
        QCOMPARE(HistoryWriter(Settings(h.path()), unsaved).recovered(), 1);
        QCOMPARE(selectSqlite(h.file(), QStringLiteral("select CardNo from tb_SendHistory")),
                 (QList<QVariantList>{{QStringLiteral("B2")}}));
    }

    // A run's writer keeps each record in its waiting file at once and moves the written records in every few
    // records or once the interval has passed, so the history shows a running job's records.
    void stagedRecordsReachTheTable_data()
    {
        QTest::addColumn<int>("stageRecords");
        QTest::addColumn<int>("intervalMs");
        QTest::addColumn<int>("pauseMs"); // before the fourth record
        QTest::newRow("after N records") << 3 << 3600000 << 0;
        QTest::newRow("after the interval") << 1000 << 300 << 400;
    }
    void stagedRecordsReachTheTable()
    {
        QFETCH(int, stageRecords);
        QFETCH(int, intervalMs);
        QFETCH(int, pauseMs);
        History h;
        QTemporaryDir state;
        HistoryWriterOptions options;
        options.stageRecords = stageRecords;
        options.moveIntervalMs = intervalMs;
        HistoryWriter writer(Settings(h.path()), state.filePath(QStringLiteral("unsaved-history.tsv")), options);
        QString error;
        // The first record goes in at once.
        QCOMPARE(writer.record(row(QStringLiteral("A0")), at(), &error), SaveStatus::Saved);
        QCOMPARE(cards(h), QStringList{QStringLiteral("A0")});
        QCOMPARE(waitingCards(state.path()), QStringList());
        for (const QString &card : {QStringLiteral("A1"), QStringLiteral("A2")}) {
            QCOMPARE(writer.record(row(card), at(), &error), SaveStatus::Saved);
            QStringList all = cards(h) + waitingCards(state.path());
            all.sort();
            QCOMPARE(all.size(), card == u"A1" ? 2 : 3); // each once, in the table or waiting
            QCOMPARE(all.removeDuplicates(), 0);
        }
        QTest::qSleep(pauseMs);
        QCOMPARE(writer.record(row(QStringLiteral("A3")), at(), &error), SaveStatus::Saved);
        QCOMPARE(cards(h),
                 (QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3")}));
        QCOMPARE(waitingCards(state.path()), QStringList());
        QCOMPARE(writer.staged(), 0);
        QCOMPARE(writer.record(row(QStringLiteral("A4")), at(), &error), SaveStatus::Saved);
        if (stageRecords == 3) {
            QCOMPARE(count(h), 4);
            QCOMPARE(waitingCards(state.path()), QStringList{QStringLiteral("A4")});
            QCOMPARE(writer.staged(), 1);
        }
        QCOMPARE(writer.finish(&error), 0);
        QCOMPARE(count(h), 5);
        QCOMPARE(QDir(state.path()).entryList(QDir::Files), QStringList()); // nothing left waiting
        QVERIFY(writer.waitingRecords().isEmpty());
    }

    // A writer killed at any moment: each record it returned is in the table or the run's waiting file, once; the
    // next writer that opens the database moves the waiting ones in, and stores a record committed before the
    // file was cut back only once.
    void killedWriterLosesNoRecord_data()
    {
        QTest::addColumn<int>("stageRecords");
        QTest::addColumn<int>("records");
        QTest::addColumn<bool>("committedBeforeCut");
        QTest::addColumn<int>("inTable"); // right after the kill
        // The first record goes in at once, then every stageRecords.
        QTest::newRow("between two moves") << 100 << 5 << false << 1;
        QTest::newRow("right after a move") << 4 << 5 << false << 5;
        QTest::newRow("after a move and two more") << 4 << 7 << false << 5;
        QTest::newRow("between the commit and the cut") << 100 << 3 << true << 3;
    }
    void killedWriterLosesNoRecord()
    {
        QFETCH(int, stageRecords);
        QFETCH(int, records);
        QFETCH(bool, committedBeforeCut);
        QFETCH(int, inTable);
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0)});
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // The run: each record reported before the next, then it waits to be killed.
            ::close(ready[0]);
            HistoryWriterOptions options;
            options.stageRecords = stageRecords;
            options.moveIntervalMs = 3600000;
            HistoryWriter writer(Settings(h.path()), unsaved, options);
            for (int i = 0; i < records; ++i) {
                QString error;
                const char status =
                    writer.record(row(QStringLiteral("A%1").arg(i)), at(), &error) == SaveStatus::Saved ? 's' : 'f';
                if (::write(ready[1], &status, 1) != 1)
                    ::_exit(1);
            }
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        int reported = 0;
        char status = 0;
        while (reported < records) {
            pollfd wait{ready[0], POLLIN, 0};
            if (::poll(&wait, 1, 20000) != 1 || ::read(ready[0], &status, 1) != 1 || status != 's')
                break;
            ++reported;
        }
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(ready[0]);
        QCOMPARE(reported, records);

        QStringList expected;
        for (int i = 0; i < records; ++i)
            expected.append(QStringLiteral("A%1").arg(i));
        expected.sort();
        const QStringList waiting = waitingCards(state.path());
        if (committedBeforeCut) {
            for (const QString &card : waiting)
                h.add(QStringLiteral("2026-12-13 06:05:00"), QStringLiteral("张三"), card,
                      QStringLiteral("z@example.org"), QStringLiteral("L1\r\n"));
        }
        QCOMPARE(count(h), inTable);
        QStringList all = cards(h) + waitingCards(state.path());
        all.sort();
        if (committedBeforeCut) {
            QStringList twice = expected + waiting; // stored and still waiting
            twice.sort();
            QCOMPARE(all, twice);
        } else {
            QCOMPARE(all, expected); // none lost, none twice
        }

        // The next writer moves in what the killed run left waiting.
        HistoryWriter next(Settings(h.path()), unsaved);
        QCOMPARE(cards(h), expected);
        QCOMPARE(waitingCards(state.path()), QStringList());
        QCOMPARE(next.waitingRecords().movedIn, committedBeforeCut ? 0 : records - inTable);
        QCOMPARE(next.waitingRecords().alreadyStored, committedBeforeCut ? int(waiting.size()) : 0);
    }

    // A database that fails while the run's records wait in its file: they join the waiting file, the record and
    // finish() say so, and the rest of the run stores record by record as before.
    void failedMoveKeepsTheRecordsWaiting()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0)});
        HistoryWriterOptions options;
        options.stageRecords = 3;
        options.moveIntervalMs = 3600000;
        HistoryWriter writer(Settings(h.path()), unsaved, options);
        QString error;
        QCOMPARE(writer.record(row(QStringLiteral("A0")), at(), &error), SaveStatus::Saved); // in at once
        QCOMPARE(writer.record(row(QStringLiteral("A1")), at(), &error), SaveStatus::Saved);
        QCOMPARE(writer.record(row(QStringLiteral("A2")), at(), &error), SaveStatus::Saved);
        execSqlite(h.file(), {QStringLiteral("create trigger refuse before insert on tb_SendHistory "
                                             "begin select raise(abort, 'disk on fire'); end")});
        QCOMPARE(writer.record(row(QStringLiteral("A3")), at(), &error), SaveStatus::Failed);
        QVERIFY2(error.contains(unsaved) && error.contains(QStringLiteral("disk on fire")), qPrintable(error));
        QCOMPARE(writer.staged(), 0);
        QCOMPARE(writer.record(row(QStringLiteral("A4")), at(), &error), SaveStatus::Failed);
        QCOMPARE(writer.finish(&error), 0); // nothing left in the run's file
        QCOMPARE(cards(h), QStringList{QStringLiteral("A0")});
        QCOMPARE(writer.waitingRecords().waiting, 4);
        QCOMPARE(writer.waitingRecords().waitingPath, unsaved);
        QCOMPARE(waitingCards(state.path()),
                 (QStringList{QStringLiteral("A1"), QStringLiteral("A2"), QStringLiteral("A3"), QStringLiteral("A4")}));
        QCOMPARE(QDir(state.path()).entryList(QDir::Files), QStringList{QStringLiteral("unsaved-history.tsv")});
    }

    void historyQuery_data()
    {
        QTest::addColumn<QDate>("start");
        QTest::addColumn<QDate>("end");
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QStringList>("cards");
        const QDate may1(2024, 5, 1), may2(2024, 5, 2);
        QTest::newRow("empty keyword, one day: the whole day")
            << may1 << may1 << "" << QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("A2")};
        QTest::newRow("next day starts at 00:00:00") << may2 << may2 << "" << QStringList{QStringLiteral("B0")};
        QTest::newRow("start after end") << may2 << may1 << "" << QStringList{};
        QTest::newRow("keyword in the title") << may1 << may2 << "围城" << QStringList{QStringLiteral("A1")};
        QTest::newRow("blanks around the keyword dropped") << may1 << may2 << " \t围城 \r\n"
                                                           << QStringList{QStringLiteral("A1")};
        QTest::newRow("blank inside the keyword kept") << may1 << may2 << "Pat O" << QStringList{QStringLiteral("A2")};
        QTest::newRow("name") << may1 << may2 << "张" << QStringList{QStringLiteral("A0")};
        QTest::newRow("card") << may1 << may2 << "B0" << QStringList{QStringLiteral("B0")};
        QTest::newRow("address is not searched") << may1 << may2 << "only-in-mail" << QStringList{};
        QTest::newRow("percent is a wildcard")
            << may1 << may2 << "A%" << QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("A2")};
        QTest::newRow("underscore is a wildcard")
            << may1 << may2 << "A_" << QStringList{QStringLiteral("A0"), QStringLiteral("A1"), QStringLiteral("A2")};
        QTest::newRow("apostrophe is text") << may1 << may2 << "O'B" << QStringList{QStringLiteral("A2")};
        QTest::newRow("quote trick finds nothing") << may1 << may2 << "' or '1'='1" << QStringList{};
    }

    void historyQuery()
    {
        QFETCH(QDate, start);
        QFETCH(QDate, end);
        QFETCH(QString, keyword);
        QFETCH(QStringList, cards);
        History h;
        h.add(QStringLiteral("2024-04-30 23:59:59"), QStringLiteral("前一天"), QStringLiteral("Z9"),
              QStringLiteral("z@example.org"), QStringLiteral("L"));
        h.add(QStringLiteral("2024-05-01 00:00:00"), QStringLiteral("张三"), QStringLiteral("A0"),
              QStringLiteral("only-in-mail@example.org"), QStringLiteral("L"));
        h.add(QStringLiteral("2024-05-01 12:00:00"), QStringLiteral("李四"), QStringLiteral("A1"),
              QStringLiteral("l@example.org"), QStringLiteral("《围城》"));
        h.add(QStringLiteral("2024-05-01 23:59:59"), QStringLiteral("Pat O''Brien"), QStringLiteral("A2"),
              QStringLiteral("p@example.org"), QStringLiteral("L"));
        h.add(QStringLiteral("2024-05-02 00:00:00"), QStringLiteral("王五"), QStringLiteral("B0"),
              QStringLiteral("w@example.org"), QStringLiteral("L"));
        const auto model = SearchSendHistory(Settings(h.path()), start, end, keyword);
        QStringList found;
        for (int r = 0; r < model->recordCount(); ++r)
            found.append(model->recordTexts(r).at(2));
        found.sort();
        QCOMPARE(found, cards);
        QCOMPARE(model->title(0), QStringLiteral("发送日期"));
        QCOMPARE(model->title(4), QStringLiteral("借阅详情"));
    }

    // The loan details are also matched in their stored, escaped form, so "<STL>" finds "&lt;STL&gt;".
    void historyQueryStatement_data()
    {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("storedPattern");
        QTest::newRow("trimmed") << QStringLiteral("  a b ") << QStringLiteral("%a b%") << QStringLiteral("%a b%");
        QTest::newRow("markup characters") << QStringLiteral(" <STL> & Co_% ") << QStringLiteral("%<STL> & Co_%%")
                                           << QStringLiteral("%&lt;STL&gt; &amp; Co_%%");
    }

    void historyQueryStatement()
    {
        QFETCH(QString, keyword);
        QFETCH(QString, pattern);
        QFETCH(QString, storedPattern);
        const BoundSql q = BuildHistoryQuery(QDate(2024, 5, 1), QDate(2024, 5, 3), keyword);
        QCOMPARE(q.sql,
                 QStringLiteral(" select SendDate,PName,CardNo,Email,F200 \r\n from tb_SendHistory \r\n"
                                " where (SendDate between ? and ?) and (F200 like ? or F200 like ? or PName like "
                                "? or CardNo like ?)\r\n"));
        QCOMPARE(q.params, (QVariantList{QStringLiteral("2024-05-01 00:00:00"), QStringLiteral("2024-05-03 23:59:59"),
                                         pattern, storedPattern, pattern, pattern}));
    }

    // A search only reads: no history file yet, or one without the table, is no history yet; the search creates
    // nothing and says so. A folder that does not exist is a mistake, not an empty history.
    void searchBeforeAnyHistory_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("error");
        QTest::newRow("no file") << "no file"
                                 << "还没有发送历史" << QString();
        QTest::newRow("empty file") << "empty file"
                                    << "还没有发送记录" << QString();
        QTest::newRow("folder missing") << "folder missing" << QString() << "目录";
    }

    void searchBeforeAnyHistory()
    {
        QFETCH(QString, state);
        QFETCH(QString, notice);
        QFETCH(QString, error);
        History h;
        if (state == QLatin1String("empty file"))
            TestSupport::writeFile(h.file(), {});
        if (state == QLatin1String("folder missing"))
            writeDbSection(h.path(), QStringLiteral("mssql"), QStringLiteral("sqlite"),
                           QStringLiteral("gone/history.db"), QString(), QString(), QString());
        const QStringList before = QDir(h.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        QString said;
        try {
            const auto model = SearchSendHistory(Settings(h.path()), QDate(2024, 1, 1), QDate(2024, 12, 31), {}, &said);
            QVERIFY2(error.isEmpty(), "no error");
            QCOMPARE(model->recordCount(), 0);
            QCOMPARE(model->title(4), QStringLiteral("借阅详情"));
            QVERIFY2(said.contains(notice), qPrintable(said));
        } catch (const DuelarkError &e) {
            QVERIFY2(!error.isEmpty() && e.text().contains(error) && e.text().contains(QStringLiteral("gone")),
                     qPrintable(e.text()));
        }
        QCOMPARE(QDir(h.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
        if (state == QLatin1String("empty file"))
            QCOMPARE(QFileInfo(h.file()).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSendHistory)
#include "tst_SendHistory.moc"
