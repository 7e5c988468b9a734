/*
 * Tests the due-loan query end to end: the SQL text built for the server, parsing of the PreDates
 * and SufDates day counts, and searches run against a temporary SQLite library that Library writes
 * together with its settings. Each test fills a ReminderGrid through SearchBooks,
 * SearchAndCombineBooks or SearchReaders. It then checks the cells, the loan and reader counts
 * returned, and what the hooks report: totals, unreadable dates, rows read and stopping. Several
 * tests first leave rows from a previous result in the grid. They check that a new search, an
 * error or a stop leaves no data rows and four visible columns, and that the caption row is kept.
 */
#include "app/DueLoanQuery.h"
#include "app/ReminderGrid.h"
#include "app/ReminderList.h"
#include "app/Settings.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "tests/DatabaseFixture.h"
#include "tests/ReferenceVersions.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>

using namespace DatabaseFixture;

namespace
{

// Opening tag that marks both the title and the due date in every expected loan line.
const QString Span = QStringLiteral("<span style=\"color:red;font-weight:bold;\">");

// Builds the exact HTML expected in column 3 for one loan. The title sits in 《》, then come the
// loan date and the due date, and the line ends with "；<br />" and CR LF. Whole cells are
// compared, so this text must match what the search writes character for character.
QString loanLine(const QString &title, const QString &loan, const QString &due)
{
    return Span + QStringLiteral("《") + title + QStringLiteral("》</span> &nbsp;&nbsp;借书时间") + loan +
           QStringLiteral("，最迟还书时间") + Span + due + QStringLiteral("</span>；<br />\r\n");
}

// Makes an unreturned loan for one card, due dueOffset days from today and lent 30 days before
// that. For example, loan("p3", 3) is lent on day(-27) and due on day(3). The empty last field is
// the return date.
Loan loan(const QString &card, int dueOffset, const QString &title = QStringLiteral("红楼梦／曹雪芹著"))
{
    return {QStringLiteral("张三"), card, QStringLiteral("z@example.org"), title, day(dueOffset - 30),
            day(dueOffset),         {}};
}

// Writes lib.db with the given loans into a temporary directory, plus a settings file there that
// Settings(path()) opens. The defaults are query type 1 and a window of 3 days either side of
// today.
struct Library {
    // Owns the database and settings file; QTemporaryDir removes them when the Library goes out of
    // scope.
    QTemporaryDir dir;
    QString path() const { return dir.path(); }
    explicit Library(const QList<Loan> &loans, int queryType = 1, const QString &pre = QStringLiteral("3"),
                     const QString &suf = QStringLiteral("3"))
    {
        writeLibrary(dir.filePath(QStringLiteral("lib.db")), loans);
        writeDbSection(path(), QStringLiteral("sybase"), QStringLiteral("sqlite"), QStringLiteral("lib.db"),
                       QStringLiteral("sulcmis"), QStringLiteral("sa"), QStringLiteral("pw"));
        // Per the SQL test below, QueryType 1 keeps loans due from SufDates days ago to PreDates
        // days ahead, while 2 and 0 keep every unreturned loan due at most PreDates days ahead.
        WriteConfigString(path(), QStringLiteral("Main"), QStringLiteral("QueryType"), QString::number(queryType));
        WriteConfigString(path(), QStringLiteral("Main"), QStringLiteral("PreDates"), pre);
        WriteConfigString(path(), QStringLiteral("Main"), QStringLiteral("SufDates"), suf);
    }
};

// Collects one column over data rows 1 to dataRowCount. Row 0 holds the captions, so it is
// skipped.
QStringList column(const ReminderGrid &grid, int c)
{
    QStringList cells;
    for (int r = 1; r <= grid.dataRowCount(); ++r)
        cells.append(grid.cell(c, r));
    return cells;
}

} // namespace

class TestDueLoanQuery : public QObject
{
    Q_OBJECT

private slots:
    void sqlTextForTheServer_data()
    {
        QTest::addColumn<int>("queryType");
        QTest::addColumn<int>("pre");
        QTest::addColumn<int>("suf");
        QTest::addColumn<QString>("condition");
        // Type 1 becomes "between -SufDates and PreDates" on the day difference from now to
        // DateDue. So 3 and 3 cover loans from 3 days overdue to 3 days ahead.
        QTest::newRow("window") << 1 << 3 << 3
                                << " (datediff(day,\"2024-05-06 07:08:09\" , DateDue )  between -3 and 3 )";
        // Type 2 has no lower bound, so SufDates (3 here) does not appear in the text at all.
        QTest::newRow("all unreturned") << 2 << 5 << 3 << " (datediff(day,\"2024-05-06 07:08:09\" , DateDue )  <= 5)";
        QTest::newRow("type 0 is all unreturned")
            << 0 << 5 << 3 << " (datediff(day,\"2024-05-06 07:08:09\" , DateDue )  <= 5)";
        // "-" followed by "-2" would start an SQL comment.
        QTest::newRow("negative after minus")
            << 1 << -1 << -2 << " (datediff(day,\"2024-05-06 07:08:09\" , DateDue )  between -(-2) and (-1) )";
    }

    void sqlTextForTheServer()
    {
        QFETCH(int, queryType);
        QFETCH(int, pre);
        QFETCH(int, suf);
        QFETCH(QString, condition);
        const QDateTime now(QDate(2024, 5, 6), QTime(7, 8, 9));
        // The day counts arrive as ints, so only numbers, never setting text, are placed into the
        // SQL.
        const QString sql = BuildDueLoanSql(queryType, pre, suf, now);
        const QStringList lines = sql.split(QStringLiteral("\r\n"));
        QCOMPARE(lines.size(), 8);
        QCOMPARE(lines.last(), QString()); // every line, the last included, ends with CR LF
        QCOMPARE(lines.at(0),
                 QStringLiteral(" select PName,CardNo,isnull(Email,\"空\") as Email,F200, DateLoan, DateDue "));
        QCOMPARE(lines.at(1), QStringLiteral(" from C_Loan a , C_Patron b , B_Brief  c "));
        QCOMPARE(lines.at(2), QStringLiteral(" where a.ID = b.ID  and "));
        QCOMPARE(lines.at(3), QStringLiteral(" DateRetu is Null  and "));
        QCOMPARE(lines.at(4), QStringLiteral(" a.CtrlNo = c.CtrlNo and "));
        QCOMPARE(lines.at(5), condition);
        QCOMPARE(lines.at(6), QStringLiteral(" order by  CardNo ,DateLoan "));
        const QList<int> lengths{72, 41, 24, 23, 25};
        for (int i = 0; i < lengths.size(); ++i)
            QCOMPARE(lines.at(i).size(), lengths.at(i));
        QCOMPARE(lines.at(6).size(), 28);
    }

    // Accepted: an optional sign, then ASCII digits, leading zeros allowed. Refused: empty text,
    // blanks, trailing SQL text, decimals, full-width digits, and a value as large as 99999999999.
    void dayCounts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("days");
        QTest::newRow("digits") << "3" << true << 3;
        QTest::newRow("plus") << "+7" << true << 7;
        QTest::newRow("minus") << "-2" << true << -2;
        QTest::newRow("leading zeros") << "007" << true << 7;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("blank around") << " 3" << false << 0;
        QTest::newRow("injection") << "3) or (1=1" << false << 0;
        QTest::newRow("comment") << "3--" << false << 0;
        QTest::newRow("decimal") << "1.5" << false << 0;
        QTest::newRow("full-width digits") << "３" << false << 0;
        QTest::newRow("too large") << "99999999999" << false << 0;
    }

    void dayCounts()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(int, days);
        if (valid) {
            // A valid count is returned as an int, whichever setting name is passed.
            QCOMPARE(ParseDayCount(QStringLiteral("PreDates"), text), days);
            return;
        }
        // A refused value must raise DuelarkError whose text names the setting and quotes the
        // value between “ and ”, so the entry can be found in the settings file.
        try {
            ParseDayCount(QStringLiteral("SufDates"), text);
            QFAIL("accepted");
        } catch (const DuelarkError &e) {
            QVERIFY(e.text().contains(QStringLiteral("SufDates")));
            QVERIFY(e.text().contains(QStringLiteral("“") + text + QStringLiteral("”")));
        }
    }

    // Expected cards follow the "order by CardNo" string order, so m365 sorts between m3 and m4.
    void queryWindow_data()
    {
        QTest::addColumn<int>("queryType");
        QTest::addColumn<QStringList>("cards");
        // Cards name the due-date offset from today; "R" was returned.
        QTest::newRow("type 1, 3 days either side")
            << 1 << QStringList{QStringLiteral("m3"), QStringLiteral("p0"), QStringLiteral("p3")};
        // Type 2 drops the lower bound, so the loan 365 days overdue is also listed; p4 is still
        // one day too far ahead.
        QTest::newRow("type 2, everything due within 3 days")
            << 2
            << QStringList{QStringLiteral("m3"), QStringLiteral("m365"), QStringLiteral("m4"), QStringLiteral("p0"),
                           QStringLiteral("p3")};
    }

    // Every card has one loan, so the loan count equals the number of expected cards.
    void queryWindow()
    {
        QFETCH(int, queryType);
        QFETCH(QStringList, cards);
        // Due today, but it has a return date, so both query types leave it out.
        Loan returned = loan(QStringLiteral("R"), 0);
        returned.dateRetu = day(-1);
        // Late in the day and early in the day: only calendar days count.
        Loan lateDue = loan(QStringLiteral("p3"), 3);
        // Due at the last second of day 3 and still inside the window: the comparison does not
        // count 24-hour spans from now.
        lateDue.dateDue = day(3, QStringLiteral("23:59:59"));
        Loan earlyOverdue = loan(QStringLiteral("m3"), -3);
        earlyOverdue.dateDue = day(-3, QStringLiteral("00:00:00"));
        Library lib({loan(QStringLiteral("p4"), 4), lateDue, loan(QStringLiteral("p0"), 0), earlyOverdue,
                     loan(QStringLiteral("m4"), -4), loan(QStringLiteral("m365"), -365), returned},
                    queryType);
        ReminderGrid grid;
        // SearchAndCombineBooks returns a SearchResult, whose loans field is the number of loans
        // found before merging.
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid).loans, cards.size());
        QCOMPARE(column(grid, ReminderGrid::ColCardNo), cards);
    }

    void trickyRows_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("email");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("cellName");
        QTest::addColumn<QString>("cellEmail");
        QTest::addColumn<QString>("shownTitle");
        // Only the part before the first full-width slash is shown, so 甲／乙／丙 becomes 甲.
        QTest::newRow("title cut at the first slash")
            << "王五" << QVariant(QStringLiteral("w@example.org")) << "甲／乙／丙"
            << "王五"
            << "w@example.org"
            << "甲";
        // A title that starts with the full-width slash, or is nothing but slashes, is shown as an
        // empty title.
        QTest::newRow("leading slash") << "王五" << QVariant(QStringLiteral("w@example.org")) << "／曹雪芹"
                                       << "王五"
                                       << "w@example.org"
                                       << "";
        QTest::newRow("all slashes") << "王五" << QVariant(QStringLiteral("w@example.org")) << "／／／"
                                     << "王五"
                                     << "w@example.org"
                                     << "";
        // The ASCII slash does not cut the title.
        QTest::newRow("ascii slash kept") << "王五" << QVariant(QStringLiteral("w@example.org")) << "TCP/IP详解"
                                          << "王五"
                                          << "w@example.org"
                                          << "TCP/IP详解";
        // A NULL address appears as 空 in the address cell.
        QTest::newRow("no address") << "王五" << QVariant() << "围城"
                                    << "王五"
                                    << "空"
                                    << "围城";
        // Apostrophes become double quotes and ASCII commas become full-width commas in the name,
        // address and title. For example, O'Brien, Pat is shown as O"Brien， Pat.
        QTest::newRow("apostrophes and commas")
            << "O'Brien, Pat" << QVariant(QStringLiteral("o'b@example.org")) << "Harry's book, vol. 1"
            << "O\"Brien， Pat"
            << "o\"b@example.org"
            << "Harry\"s book， vol. 1";
        // Markup in the name cell is kept as typed. The title is HTML-escaped, because it goes
        // inside the markup of the loan line.
        QTest::newRow("markup stays text")
            << "<b>李</b>" << QVariant(QStringLiteral("l@example.org")) << "C++ <STL> & 算法"
            << "<b>李</b>"
            << "l@example.org"
            << "C++ &lt;STL&gt; &amp; 算法";
        // Characters outside GBK, including one outside the BMP, pass through unchanged.
        QTest::newRow("outside GBK") << "𠮷野堃" << QVariant(QStringLiteral("j@example.org")) << "喆·—"
                                     << "𠮷野堃"
                                     << "j@example.org"
                                     << "喆·—";
    }

    void trickyRows()
    {
        QFETCH(QString, name);
        QFETCH(QVariant, email);
        QFETCH(QString, title);
        QFETCH(QString, cellName);
        QFETCH(QString, cellEmail);
        QFETCH(QString, shownTitle);
        Library lib({{name,
                      QStringLiteral("C1"),
                      email,
                      title,
                      day(-30, QStringLiteral("09:15:00")),
                      day(1, QStringLiteral("18:00:00")),
                      {}}});
        ReminderGrid grid;
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid).loans, 1);
        // The whole row is compared: name, card, address, loan line, then two empty cells. The
        // loan line shows only the first ten characters (the date) of each stored date-time, so
        // the times 09:15 and 18:00 are dropped.
        QCOMPARE(grid.dataRow(1),
                 (ReminderGrid::Row{cellName, QStringLiteral("C1"), cellEmail,
                                    loanLine(shownTitle, day(-30).left(10), day(1).left(10)), QString(), QString()}));
        // The search leaves four columns visible whatever the grid showed before.
        QCOMPARE(grid.visibleColumns(), 4);
    }

    void emptyResult()
    {
        // Due in 9 days, outside the default 3-day window, so nothing matches.
        Library lib({loan(QStringLiteral("p9"), 9)});
        ReminderGrid grid;
        // Starts at -1 so that a call of onTotal with 0 can be told apart from no call.
        int total = -1;
        SearchBooksHooks hooks;
        hooks.onTotal = [&](int n) { total = n; };
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid, hooks).loans, 0);
        QCOMPARE(total, 0);
        QCOMPARE(grid.dataRowCount(), 0);
        QCOMPARE(grid.visibleColumns(), 4);
    }

    // A loan whose date does not read keeps its line with the date as stored; the others are unaffected, and
    // the query says how many there were and whose was first.
    void dateThatIsNotADate_data()
    {
        QTest::addColumn<QVariant>("badLoanDate");
        QTest::addColumn<QString>("shown");
        QTest::newRow("null") << QVariant() << QString();
        QTest::newRow("text") << QVariant(QStringLiteral("soon")) << QStringLiteral("soon");
        QTest::newRow("impossible day") << QVariant(QStringLiteral("2024-02-30 10:00:00"))
                                        << QStringLiteral("2024-02-30 10:00:00");
        // A zone designator needs a time, so a date followed directly by Z does not read. Compare
        // the zoned date-times accepted in zonedDates.
        QTest::newRow("zone without a time")
            << QVariant(QStringLiteral("2024-02-03Z")) << QStringLiteral("2024-02-03Z");
    }

    void dateThatIsNotADate()
    {
        QFETCH(QVariant, badLoanDate);
        QFETCH(QString, shown);
        Loan bad = loan(QStringLiteral("B"), 1, QStringLiteral("围城／钱锺书"));
        bad.dateLoan = badLoanDate;
        // The unreadable loan is added twice under card B, so two unreadable dates are counted.
        // The readable loans A and C are lent on day(-29) and day(-28), 30 days before their due
        // dates.
        Library lib({loan(QStringLiteral("A"), 1), bad, loan(QStringLiteral("C"), 2), bad});
        ReminderGrid grid;
        int count = 0;
        QString first;
        SearchBooksHooks hooks;
        hooks.onUnreadableDates = [&](int n, const QString &card) {
            count = n;
            first = card;
        };
        // SearchBooks does not merge, so it returns one row per loan, in card order: A, B, B, C.
        QCOMPARE(SearchBooks(Settings(lib.path()), grid, hooks), 4);
        QCOMPARE(count, 2);
        QCOMPARE(first, QStringLiteral("B"));
        QCOMPARE(grid.visibleColumns(), 4);
        QCOMPARE(grid.cell(3, 1), loanLine(QStringLiteral("红楼梦"), day(-29).left(10), day(1).left(10)));
        // The unreadable loan date is shown exactly as stored; a NULL date shows as empty text.
        QCOMPARE(grid.cell(3, 2), loanLine(QStringLiteral("围城"), shown, day(1).left(10)));
        QCOMPARE(grid.cell(3, 4), loanLine(QStringLiteral("红楼梦"), day(-28).left(10), day(2).left(10)));
    }

    // A due date SQLite's date functions cannot compare is neither left out nor guessed: the loan is listed with its
    // date as stored, counted and named with the other dates that do not read, in both query types.
    void dueDateSqliteCannotCompare_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("queryType");
        QTest::newRow("zone without a colon") << QStringLiteral("2026-12-14 10:00:00+0800") << 1;
        QTest::newRow("day first") << QStringLiteral("14/12/2026") << 1;
        QTest::newRow("garbage") << QStringLiteral("soon") << 1;
        QTest::newRow("empty") << QString(QStringLiteral("")) << 1;
        // Type 2 has no lower bound either, so the unreadable due date is listed in the same way.
        QTest::newRow("garbage, every unreturned loan") << QStringLiteral("soon") << 2;
    }

    void dueDateSqliteCannotCompare()
    {
        QFETCH(QString, stored);
        QFETCH(int, queryType);
        Loan bad = loan(QStringLiteral("B"), 1, QStringLiteral("围城／钱锺书"));
        bad.dateDue = stored;
        Loan notDue = loan(QStringLiteral("D"), 40); // still left out
        // Three rows are expected: A and C inside the window, and B kept despite its due date.
        Library lib({loan(QStringLiteral("A"), 1), bad, loan(QStringLiteral("C"), 2), notDue}, queryType);
        ReminderGrid grid;
        int count = 0;
        QString first;
        SearchBooksHooks hooks;
        hooks.onUnreadableDates = [&](int n, const QString &card) {
            count = n;
            first = card;
        };
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid, hooks).loans, 3);
        QCOMPARE(count, 1);
        QCOMPARE(first, QStringLiteral("B"));
        QCOMPARE(column(grid, 1), (QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
        // The due-date part of B's line shows the stored text unchanged, while its loan date still
        // reads normally.
        QCOMPARE(grid.cell(3, 2), loanLine(QStringLiteral("围城"), day(-29).left(10), stored));
    }

    // Date-times with an ISO 8601 zone designator read as their date.
    void zonedDates_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("Z") << QStringLiteral("2026-11-13T10:00:00Z");
        QTest::newRow("offset with colon") << QStringLiteral("2026-11-13T10:00:00+08:00");
        QTest::newRow("offset without colon") << QStringLiteral("2026-11-13T10:00:00.250-0500");
        // A fractional second, and offsets with or without a colon or minutes, all read. No
        // unreadable date is reported, and the line shows 2026-11-13.
        QTest::newRow("hours only") << QStringLiteral("2026-11-13T10:00+08");
    }

    void zonedDates()
    {
        QFETCH(QString, stored);
        Loan zoned = loan(QStringLiteral("Z"), 1);
        zoned.dateLoan = stored;
        Library lib({zoned});
        ReminderGrid grid;
        bool told = false;
        SearchBooksHooks hooks;
        hooks.onUnreadableDates = [&](int, const QString &) { told = true; };
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid, hooks).loans, 1);
        QVERIFY(!told);
        QCOMPARE(grid.cell(3, 1), loanLine(QStringLiteral("红楼梦"), QStringLiteral("2026-11-13"), day(1).left(10)));
    }

    void badSettingOrDatabaseLeavesCaptionsAlone_data()
    {
        QTest::addColumn<QString>("pre");
        QTest::addColumn<bool>("dropTable");
        QTest::addColumn<QString>("message");
        // A PreDates value that is not a plain number must be refused before any query runs. The
        // message must name the setting.
        QTest::newRow("PreDates not a number") << "3 or 1=1" << false << "PreDates";
        QTest::newRow("PreDates empty") << "" << false << "PreDates";
        // Dropping one of the joined tables makes the query itself fail. The SQLite message is
        // passed on in the error text.
        QTest::newRow("missing table") << "3" << true << "no such table";
    }

    void badSettingOrDatabaseLeavesCaptionsAlone()
    {
        QFETCH(QString, pre);
        QFETCH(bool, dropTable);
        QFETCH(QString, message);
        Library lib({loan(QStringLiteral("A"), 1)});
        ReminderGrid grid;
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid).loans, 1); // a previous result that must go
        WriteConfigString(lib.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), pre);
        if (dropTable)
            execSqlite(lib.dir.filePath(QStringLiteral("lib.db")), {QStringLiteral("drop table B_Brief")});
        bool told = false;
        try {
            SearchBooksHooks hooks;
            hooks.onTotal = [&](int) { told = true; };
            // The failure must come before onTotal is called. It must still clear the rows of the
            // first search, while keeping the four visible columns.
            SearchAndCombineBooks(Settings(lib.path()), grid, hooks);
            QFAIL("no error");
        } catch (const DuelarkError &e) {
            QVERIFY2(e.text().contains(message), qPrintable(e.text()));
        }
        QVERIFY(!told);
        QCOMPARE(grid.dataRowCount(), 0);
        QCOMPARE(grid.visibleColumns(), 4);
    }

    // Merging while the rows are read gives what query-then-merge gives, whatever the database returns.
    void mergeWhileReadingEqualsQueryThenMerge_data()
    {
        using namespace Qt::Literals::StringLiterals;
        QTest::addColumn<QList<Loan>>("loans");
        // A null card number is stored as NULL.
        const auto reader = [](const QString &name, const QString &card, int due, const QString &title) {
            return Loan{name, card, u"r@example.org"_s, title, day(due - 30), day(due), {}};
        };
        const QString t1 = u"红楼梦／曹雪芹著"_s, t2 = u"C++ <STL> & 泛型编程"_s, t3 = u"Harry's book, vol. 1"_s;
        QTest::newRow("equal neighbours") << QList<Loan>{
            reader(u"甲"_s, u"A"_s, 1, t1),  reader(u"甲"_s, u"A"_s, 2, t2),  reader(u"乙"_s, u"B"_s, 0, t1),
            reader(u"乙"_s, u"B"_s, -1, t3), reader(u"乙"_s, u"B"_s, -2, t1), reader(u"丙"_s, u"C"_s, 3, t2)};
        QTest::newRow("case-differing cards") << QList<Loan>{
            reader(u"小写"_s, u"a1"_s, 1, t1), reader(u"大写"_s, u"A1"_s, 2, t2), reader(u"小写"_s, u"a1"_s, 3, t3)};
        QTest::newRow("a single loan") << QList<Loan>{reader(u"甲"_s, u"A"_s, 1, t1)};
        QTest::newRow("none") << QList<Loan>{reader(u"甲"_s, u"A"_s, 9, t1)};
        // Empty, blank and NULL card numbers, each with two loans, must merge the same way in both
        // paths.
        QTest::newRow("empty card numbers") << QList<Loan>{
            reader(u"空"_s, u""_s, 1, t1),   reader(u"空"_s, u""_s, 2, t2),     reader(u"白"_s, u"  "_s, 1, t1),
            reader(u"白"_s, u"  "_s, 2, t3), reader(u"无"_s, QString(), 1, t1), reader(u"无"_s, QString(), 2, t2),
            reader(u"甲"_s, u"A"_s, 1, t1),  reader(u"甲"_s, u"A"_s, 2, t2)};
        // One card under two names: both paths must pick the same name for the merged reader.
        QTest::newRow("one card, two names")
            << QList<Loan>{reader(u"先"_s, u"A"_s, 1, t1), reader(u"后"_s, u"A"_s, 2, t2)};
        Loan lineEndInDate = reader(u"甲"_s, u"A"_s, 2, t2);
        // A loan date holding the text that ends a loan line. A merge that split the combined cell
        // on that text would count loans wrongly.
        lineEndInDate.dateLoan = u"x</span>；<br />\r\n"_s;
        Loan unreadable = reader(u"甲"_s, u"A"_s, 3, t3);
        unreadable.dateDue = u"soon"_s;
        QTest::newRow("dates that do not read")
            << QList<Loan>{reader(u"甲"_s, u"A"_s, 1, t1), lineEndInDate, unreadable, reader(u"乙"_s, u"B"_s, 1, t1)};
        // A loan date that reads, after one that did not, must not be counted with the earlier one's text.
        Loan readsAgain = reader(u"甲"_s, u"A"_s, 3, t3);
        readsAgain.dateDue = u"later"_s;
        QTest::newRow("a date that reads after one that does not")
            << QList<Loan>{lineEndInDate, readsAgain, reader(u"甲"_s, u"A"_s, 4, t1)};
        // Stored differently, shown the same once escaped: the same reader.
        QTest::newRow("cards equal only once escaped")
            << QList<Loan>{reader(u"甲"_s, u"A'1"_s, 1, t1), reader(u"甲"_s, u"A\"1"_s, 2, t2),
                           reader(u"乙"_s, u"B,2"_s, 1, t1), reader(u"乙"_s, u"B，2"_s, 2, t3)};
        // A card made only of a zero-width space.
        QTest::newRow("cards without a number") << QList<Loan>{
            reader(u"零"_s, u"\u200B"_s, 1, t1), reader(u"零"_s, u"\u200B"_s, 2, t2), reader(u"甲"_s, u"A"_s, 1, t1)};
        QList<Loan> loanDates;
        // Each loan date form is tried under one card, so reading and merging must agree whichever
        // forms read and whichever do not.
        for (const QString &date :
             {u"2026-12-13T10:00:00+08:00"_s, u"2026-12-13T10:00:00+0860"_s, u"2026-12-13 10:00:00.5"_s,
              u"2026-12-13 10:00:00.５"_s, u"2026-12-1３"_s, u"2026-02-30"_s, u"2026-12-13T10:00Z"_s}) {
            Loan loan = reader(u"甲"_s, u"A"_s, 1, t1);
            loan.dateLoan = date;
            loanDates.append(loan);
        }
        QTest::newRow("loan dates in other forms") << loanDates;
    }

    void mergeWhileReadingEqualsQueryThenMerge()
    {
        QFETCH(QList<Loan>, loans);
        Library lib(loans);
        // Records the hook calls of one search. total stays -1 unless onTotal runs, and the
        // defaulted == compares every field.
        struct Told {
            int total = -1, unreadable = 0;
            QString firstCard;
            bool operator==(const Told &) const = default;
        };
        // The lambdas capture told by reference, so each Told must outlive the search that uses
        // its hooks.
        const auto hooksFor = [](Told &told) {
            SearchBooksHooks hooks;
            hooks.onTotal = [&told](int n) { told.total = n; };
            hooks.onUnreadableDates = [&told](int n, const QString &card) {
                told.unreadable = n;
                told.firstCard = card;
            };
            return hooks;
        };

        ReminderGrid reference;
        Told referenceTold;
        // The reference is built in two steps: one row per loan from SearchBooks, then
        // CombineBooks merges them and returns the reader count.
        const int loanCount = SearchBooks(Settings(lib.path()), reference, hooksFor(referenceTold));
        const int readerCount = CombineBooks(reference);

        ReminderGrid merged;
        // Three stale rows that SearchAndCombineBooks must replace, not keep.
        merged.setDataRowCount(3); // a previous result that must go
        Told mergedTold;
        const SearchResult found = SearchAndCombineBooks(Settings(lib.path()), merged, hooksFor(mergedTold));
        QCOMPARE(found.loans, loanCount);
        QCOMPARE(found.readers, readerCount);
        QVERIFY(!found.cancelled);
        QCOMPARE(merged.dataRows(), reference.dataRows());
        QCOMPARE(merged.visibleColumns(), reference.visibleColumns());
        QVERIFY(mergedTold == referenceTold);

        // The expected readers are built from the reference rows: name, card and address from
        // columns 0 to 2, and the loan count from the merged loan-line cell in column 3.
        QList<ReaderLoans> expected;
        for (const ReminderGrid::Row &row : reference.dataRows())
            expected.append({row[0], row[1], row[2], LoanCount(row[3])});
        QList<ReaderLoans> streamed;
        // SearchReaders hands each reader to the callback, so this grid must end with no data
        // rows.
        ReminderGrid none;
        Told streamedTold;
        const SearchResult streamedFound = SearchReaders(
            Settings(lib.path()), none, [&](const ReaderLoans &r) { streamed.append(r); }, hooksFor(streamedTold));
        QCOMPARE(streamedFound.loans, loanCount);
        QCOMPARE(streamedFound.readers, readerCount);
        QCOMPARE(streamed.size(), expected.size());
        for (qsizetype i = 0; i < expected.size(); ++i) {
            QCOMPARE(streamed.at(i).name, expected.at(i).name);
            QCOMPARE(streamed.at(i).cardNo, expected.at(i).cardNo);
            QCOMPARE(streamed.at(i).email, expected.at(i).email);
            QCOMPARE(streamed.at(i).loans, expected.at(i).loans);
        }
        QCOMPARE(none.dataRowCount(), 0);
        QCOMPARE(none.visibleColumns(), 4);
        QVERIFY(streamedTold == referenceTold);
    }

    // Stopping is a result, not an error: the search says it was cancelled, reports no total, and leaves the captions.
    void stopIsAResult()
    {
        // For each of the two search paths, onRowRead raises the flag after the first row, so the
        // search stops before all three loans are read.
        Library lib({loan(QStringLiteral("A"), 1), loan(QStringLiteral("B"), 1), loan(QStringLiteral("C"), 2)});
        for (const bool streamed : {false, true}) {
            std::atomic_bool stop{false};
            bool told = false;
            SearchBooksHooks hooks;
            // The search is given the address of the atomic flag, so the flag must live until the
            // search returns.
            hooks.stop = &stop;
            hooks.onTotal = [&](int) { told = true; };
            hooks.onRowRead = [&](int) { stop = true; };
            ReminderGrid grid;
            // Even a stopped search must clear these stale rows.
            grid.setDataRowCount(2); // a previous result that must go
            const SearchResult found = streamed ? SearchReaders(
                                                      Settings(lib.path()), grid, [](const ReaderLoans &) {}, hooks)
                                                : SearchAndCombineBooks(Settings(lib.path()), grid, hooks);
            QVERIFY(found.cancelled);
            QVERIFY(found.loans < 3);
            QVERIFY(!told);
            QCOMPARE(grid.dataRowCount(), 0);
            QCOMPARE(grid.visibleColumns(), 4);
        }
    }

    void secondQueryReplacesRowsButNotRunCaptions()
    {
        Library lib({loan(QStringLiteral("A"), 1), loan(QStringLiteral("A"), 2), loan(QStringLiteral("B"), 0)});
        ReminderGrid grid;
        SearchAndCombineBooks(Settings(lib.path()), grid);
        // Taking the rows and putting them back must leave the grid unchanged, so first is the
        // baseline for the second search.
        const QList<ReminderGrid::Row> first = grid.takeDataRows();
        grid.replaceDataRows(first);
        // A caption in row 0, a status cell in a data row, and extra rows. The next search must
        // drop the status and the extra rows but keep the caption.
        grid.setCell(4, 0, QStringLiteral("发送状态"));
        grid.setCell(5, 1, QStringLiteral("成功"));
        grid.setDataRowCount(7);
        QCOMPARE(SearchAndCombineBooks(Settings(lib.path()), grid).loans, 3);
        QCOMPARE(grid.takeDataRows(), first);
        QCOMPARE(grid.cell(4, 0), QStringLiteral("发送状态"));
    }
};

QTEST_GUILESS_MAIN(TestDueLoanQuery)
#include "tst_DueLoanQuery.moc"
