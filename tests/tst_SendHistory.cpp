#include "app/ReminderGrid.h"
#include "app/SendHistory.h"
#include "support/Errors.h"
#include "tests/DatabaseFixture.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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
    return {QStringLiteral("张三"), card, QStringLiteral("z@example.org"), QStringLiteral("L1\r\n"), QString(), QString()};
}

QDateTime at()
{
    return QDateTime(QDate(2026, 12, 13), QTime(6, 5));
}

int count(const History &h)
{
    return selectSqlite(h.file(), QStringLiteral("select count(*) from tb_SendHistory")).value(0).value(0).toInt();
}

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

    void saveSendSuccessStoresTheRow()
    {
        History h;
        // An apostrophe reaches the grid through the test addresses; it must not break the statement.
        const QString loans = QString(QStringLiteral("《长书》借书时间2024-04-01；<br />\r\n")).repeated(300);
        ReminderGrid grid;
        grid.replaceDataRows({{QStringLiteral("O\"Brien"), QStringLiteral("A1"), QStringLiteral("x'y@example.org"),
                               loans, QStringLiteral("成功"), QString()},
                              {QStringLiteral("李四"), QStringLiteral("B2"), QStringLiteral("l@example.org"),
                               QStringLiteral("L\r\n"), QStringLiteral("成功"), QString()}});
        const QDateTime before = QDateTime::currentDateTime();
        QVERIFY(SaveSendSuccess(h.path(), grid, 1)); // creates the table
        QVERIFY(SaveSendSuccess(h.path(), grid, 2));
        QCOMPARE(grid.cell(5, 1), QStringLiteral("成功"));
        QCOMPARE(grid.cell(5, 2), QStringLiteral("成功"));
        const QList<QVariantList> rows =
            selectSqlite(h.file(), QStringLiteral("select SendDate, PName, CardNo, Email, F200 from tb_SendHistory "
                                                  "order by ID"));
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows[0].mid(1), (QVariantList{QStringLiteral("O\"Brien"), QStringLiteral("A1"),
                                               QStringLiteral("x'y@example.org"), loans}));
        const QDateTime stamp = QDateTime::fromString(rows[0][0].toString(), QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        QVERIFY2(stamp.isValid(), qPrintable(rows[0][0].toString()));
        QVERIFY(stamp.secsTo(before) <= 1 && before.secsTo(stamp) <= 2);
    }

    // The table check runs with every record: a history file deleted between two records gets its table again.
    void historyFileDeletedBetweenSaves_getsItsTableAgain()
    {
        History h;
        ReminderGrid grid;
        grid.replaceDataRows({{QStringLiteral("张三"), QStringLiteral("A1"), QStringLiteral("z@example.org"),
                               QStringLiteral("L1\r\n"), QStringLiteral("成功"), QString()},
                              {QStringLiteral("李四"), QStringLiteral("B2"), QStringLiteral("l@example.org"),
                               QStringLiteral("L2\r\n"), QStringLiteral("成功"), QString()}});
        QVERIFY(SaveSendSuccess(h.path(), grid, 1));
        for (const QString &suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(h.file() + suffix);
        QVERIFY(!QFile::exists(h.file()));
        QVERIFY(SaveSendSuccess(h.path(), grid, 2));
        QCOMPARE(grid.cell(5, 2), QStringLiteral("成功"));
        const QList<QVariantList> rows = selectSqlite(h.file(), QStringLiteral("select CardNo from tb_SendHistory"));
        QCOMPARE(rows, (QList<QVariantList>{{QStringLiteral("B2")}}));
    }

    // The run's writer: one connection, records committed one by one, all in the file once it lets go.
    void writerStoresEveryRecord()
    {
        History h;
        QTemporaryDir state;
        const QString unsaved = state.filePath(QStringLiteral("unsaved-history.tsv"));
        {
            HistoryWriter writer(h.path(), unsaved);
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
        HistoryWriter writer(h.path(), state.filePath(QStringLiteral("unsaved-history.tsv")));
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
            HistoryWriter writer(h.path(), unsaved);
            QString error;
            QCOMPARE(writer.record(odd, at(), &error), SaveStatus::Failed);
            QVERIFY2(error.contains(unsaved) && error.contains(QStringLiteral("disk on fire")), qPrintable(error));
            QCOMPARE(writer.record(row(QStringLiteral("C3")), at(), &error), SaveStatus::Failed); // later rows too
        }
        QCOMPARE(QFileInfo(unsaved).permissions() & 0x0077, QFile::Permissions()); // nothing for group or others
        QCOMPARE(count(h), 0);

        execSqlite(h.file(), {QStringLiteral("drop trigger refuse")});
        {
            HistoryWriter writer(h.path(), unsaved);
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
        QCOMPARE(HistoryWriter(other.path(), unsaved).record(row(QStringLiteral("O1")), at(), &error),
                 SaveStatus::Failed);
        {
            HistoryWriter writer(mine.path(), unsaved);
            QCOMPARE(writer.recovered(), 0);
            QVERIFY(writer.unsavedPath() != unsaved); // its own records would go elsewhere
        }
        QCOMPARE(count(mine), 0);
        execSqlite(other.file(), {QStringLiteral("drop trigger refuse")});
        QCOMPARE(HistoryWriter(other.path(), unsaved).recovered(), 1);
    }

    // A run must not start mailing when it cannot record.
    void writerThatCannotOpenNamesTheSetting()
    {
        History h;
        writeDbSection(h.path(), QStringLiteral("mssql"), {}, QStringLiteral("no/such/dir/history.db"), QString(),
                       QString(), QString());
        try {
            HistoryWriter writer(h.path(), QStringLiteral("/nonexistent/unsaved.tsv"));
            QFAIL("opened");
        } catch (const DatabaseError &e) {
            QVERIFY2(e.text().contains(QStringLiteral("[mssql]")), qPrintable(e.text()));
        }
    }

    // A database that reports no stored row: "失败" and false, no error.
    void nothingStoredIsAFailedSave()
    {
        History h;
        execSqlite(h.file(), {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                              QStringLiteral("create trigger drop_all before insert on tb_SendHistory "
                                             "begin select raise(ignore); end")});
        ReminderGrid grid;
        grid.replaceDataRows({{QStringLiteral("张三"), QStringLiteral("A1"), QStringLiteral("z@example.org"),
                               QStringLiteral("L\r\n"), QStringLiteral("成功"), QString()}});
        QVERIFY(!SaveSendSuccess(h.path(), grid, 1));
        QCOMPARE(grid.cell(5, 1), QStringLiteral("失败"));
    }

    void databaseErrorLeavesTheStatusUnwritten()
    {
        History h;
        writeDbSection(h.path(), QStringLiteral("mssql"), {}, QStringLiteral("no/such/dir/history.db"), QString(),
                       QString(), QString());
        ReminderGrid grid;
        grid.replaceDataRows({{QStringLiteral("张三"), QStringLiteral("A1"), QStringLiteral("z@example.org"),
                               QStringLiteral("L\r\n"), QStringLiteral("成功"), QString()}});
        QVERIFY_THROWS_EXCEPTION(DatabaseError, SaveSendSuccess(h.path(), grid, 1));
        QCOMPARE(grid.cell(5, 1), QString());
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
        const auto model = SearchSendHistory(h.path(), start, end, keyword);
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

    // A fresh SQLite history file: the search creates the table and finds nothing.
    void searchOnAFreshFile()
    {
        History h;
        QCOMPARE(SearchSendHistory(h.path(), QDate(2024, 1, 1), QDate(2024, 12, 31), {})->recordCount(), 0);
    }
};

QTEST_GUILESS_MAIN(TestSendHistory)
#include "tst_SendHistory.moc"
