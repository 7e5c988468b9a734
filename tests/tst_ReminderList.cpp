/*
 * Unit tests for the reader-list helpers. CombineBooks and StringGridDel are run on ReminderGrid
 * rows built by rowsOf, and the text builders BuildLoanLine, LoanDetailText, HistoryDetailText and
 * IsolateBidi are compared against exact expected strings. Columns are used by index: 0 is the
 * name, 1 the card, 2 the address, 3 the loans, and 4 and 5 the status columns; data rows start at
 * 1. neighbourFold is a slow reference merge that the one-pass CombineBooks must match row for
 * row, hidden columns included. Each data-driven slot reads its table with QFETCH from the `_data`
 * slot of the same name.
 */
#include "app/ReminderGrid.h"
#include "app/ReminderList.h"
#include "tests/ReferenceVersions.h"

#include <QTest>

namespace
{

using Row = ReminderGrid::Row;

// Data rows as (name, card, loans) with the status columns empty.
QList<Row> rowsOf(const QStringList &cards)
{
    QList<Row> rows;
    // Row i gets the loan line L{i+1} with CRLF. For cards {A, A} the loans are "L1\r\n" and
    // "L2\r\n", so a merged row must read "L1\r\nL2\r\n".
    for (int i = 0; i < cards.size(); ++i)
        rows.append(Row{QStringLiteral("读者") + cards.at(i), cards.at(i), cards.at(i) + QStringLiteral("@example.org"),
                        QStringLiteral("L%1\r\n").arg(i + 1), QString(), QString()});
    return rows;
}

// The merge as first written: restart from the top after every merge. The one-pass merge must match it.
int neighbourFold(ReminderGrid &grid)
{
    // Runs until a full scan finds no equal neighbours. Every merge breaks out and starts again
    // from row 1, so the number of card comparisons grows with the merges;
    // combineBooksMatchesNeighbourFold measures CombineBooks' step count against this.
    for (bool merged = true; merged;) {
        merged = false;
        // r + 1 <= dataRowCount keeps r+1 a data row. The count is read again on each pass because
        // StringGridDel shrinks it.
        for (int r = 1; r + 1 <= grid.dataRowCount(); ++r) {
            // Cards are compared exactly. The lower row's loans are appended to the upper row's,
            // so loan order follows row order. The lower row is then removed through the same
            // StringGridDel that the code under test uses.
            if (grid.cell(1, r) == grid.cell(1, r + 1)) {
                grid.setCell(3, r, grid.cell(3, r) + grid.cell(3, r + 1));
                StringGridDel(grid, r + 1);
                merged = true;
                break;
            }
        }
    }
    // The remaining data row count, which is compared with CombineBooks' return value.
    return grid.dataRowCount();
}

} // namespace

class TestReminderList : public QObject
{
    Q_OBJECT

private slots:
    void combineBooks_data()
    {
        // mergedCards and mergedLoans are the expected card and loan columns of each surviving
        // row, so their size is also the expected row count.
        QTest::addColumn<QStringList>("cards");
        QTest::addColumn<QStringList>("mergedCards");
        QTest::addColumn<QStringList>("mergedLoans");
        // Six rows A A B C C C become three: A gets L1 and L2, B keeps L3, and C gets L4, L5 and
        // L6.
        QTest::newRow("A(2) B(1) C(3)") << QStringList{QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("B"),
                                                       QStringLiteral("C"), QStringLiteral("C"), QStringLiteral("C")}
                                        << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}
                                        << QStringList{QStringLiteral("L1\r\nL2\r\n"), QStringLiteral("L3\r\n"),
                                                       QStringLiteral("L4\r\nL5\r\nL6\r\n")};
        QTest::newRow("all singles") << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}
                                     << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}
                                     << QStringList{QStringLiteral("L1\r\n"), QStringLiteral("L2\r\n"),
                                                    QStringLiteral("L3\r\n")};
        QTest::newRow("one row") << QStringList{QStringLiteral("A")} << QStringList{QStringLiteral("A")}
                                 << QStringList{QStringLiteral("L1\r\n")};
        // With no data rows, CombineBooks must return 0 and the loop over rows checks nothing.
        QTest::newRow("none") << QStringList{} << QStringList{} << QStringList{};
        QTest::newRow("one reader") << QStringList{QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("A")}
                                    << QStringList{QStringLiteral("A")}
                                    << QStringList{QStringLiteral("L1\r\nL2\r\nL3\r\n")};
        // Only neighbouring equal cards merge, so A B A keeps three rows and each A keeps its own
        // loan.
        QTest::newRow("non-neighbours stay apart")
            << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("A")}
            << QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("A")}
            << QStringList{QStringLiteral("L1\r\n"), QStringLiteral("L2\r\n"), QStringLiteral("L3\r\n")};
        // Empty and blank card numbers do not identify a reader, so equal neighbours of this kind
        // stay separate.
        QTest::newRow("no card number never merges")
            << QStringList{QString(), QString(), QStringLiteral(" "), QStringLiteral(" ")}
            << QStringList{QString(), QString(), QStringLiteral(" "), QStringLiteral(" ")}
            << QStringList{QStringLiteral("L1\r\n"), QStringLiteral("L2\r\n"), QStringLiteral("L3\r\n"),
                           QStringLiteral("L4\r\n")};
        // Invisible characters from copied records are no card number: each of these loans keeps its own mail.
        const QStringList invisible = {QStringLiteral("\u200b"),    QStringLiteral("\u200b"),
                                       QStringLiteral("\ufeff"),    QStringLiteral("\ufeff"),
                                       QString(QChar(0)),           QString(QChar(0)),
                                       QStringLiteral(" \u200b\t"), QStringLiteral(" \u200b\t")};
        // The invisible list is both input and expected output: all eight rows survive, each with
        // its own loan line, L1 to L8.
        QTest::newRow("format and control characters never merge")
            << invisible << invisible
            << QStringList{QStringLiteral("L1\r\n"), QStringLiteral("L2\r\n"), QStringLiteral("L3\r\n"),
                           QStringLiteral("L4\r\n"), QStringLiteral("L5\r\n"), QStringLiteral("L6\r\n"),
                           QStringLiteral("L7\r\n"), QStringLiteral("L8\r\n")};
        // A card that has a visible character still merges, and the invisible character stays in
        // the kept card.
        QTest::newRow("a card with an invisible character merges")
            << QStringList{QStringLiteral("A\u200b"), QStringLiteral("A\u200b")}
            << QStringList{QStringLiteral("A\u200b")} << QStringList{QStringLiteral("L1\r\nL2\r\n")};
        // Card comparison is case-sensitive: a1 and A1 are different readers.
        QTest::newRow("case differs") << QStringList{QStringLiteral("a1"), QStringLiteral("A1")}
                                      << QStringList{QStringLiteral("a1"), QStringLiteral("A1")}
                                      << QStringList{QStringLiteral("L1\r\n"), QStringLiteral("L2\r\n")};
    }

    void combineBooks()
    {
        QFETCH(QStringList, cards);
        QFETCH(QStringList, mergedCards);
        QFETCH(QStringList, mergedLoans);
        // The grid is loaded and then limited to four visible columns, the layout before a run
        // adds the status columns.
        ReminderGrid grid;
        grid.replaceDataRows(rowsOf(cards));
        grid.setVisibleColumns(4);
        // The returned count is checked against the expected rows and against the grid itself.
        QCOMPARE(CombineBooks(grid), mergedCards.size());
        QCOMPARE(grid.dataRowCount(), mergedCards.size());
        for (int r = 1; r <= grid.dataRowCount(); ++r) {
            QCOMPARE(grid.cell(1, r), mergedCards.at(r - 1));
            // The name column moves with its row; it is built from the row's own card, so it must
            // still match the kept card.
            QCOMPARE(grid.cell(0, r), QStringLiteral("读者") + mergedCards.at(r - 1));
            QCOMPARE(grid.cell(3, r), mergedLoans.at(r - 1));
        }
    }

    // Same result as the restart-from-the-top fold, including what it does to hidden columns that hold text.
    void combineBooksMatchesNeighbourFold_data()
    {
        // shown is the visible column count. With 4 the columns 4 and 5 are hidden; with 6 they
        // are shown. Both grids must end identical either way.
        QTest::addColumn<int>("shown");
        QTest::newRow("four shown") << 4;
        QTest::newRow("six shown") << 6;
    }

    void combineBooksMatchesNeighbourFold()
    {
        QFETCH(int, shown);
        QList<Row> rows = rowsOf({QStringLiteral("A"), QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C"),
                                  QStringLiteral("C"), QStringLiteral("C"), QStringLiteral("A"), QStringLiteral("D")});
        // Each hidden cell gets distinct text (s1..s8 and v1..v8), so any shift or loss of a
        // hidden cell shows up when the rows are compared.
        for (int i = 0; i < rows.size(); ++i) {
            rows[i][4] = QStringLiteral("s%1").arg(i + 1);
            rows[i][5] = QStringLiteral("v%1").arg(i + 1);
        }
        ReminderGrid fold, once;
        fold.replaceDataRows(rows);
        once.replaceDataRows(rows);
        fold.setVisibleColumns(shown);
        once.setVisibleColumns(shown);
        // The callback given to CombineBooks is counted once per call. For A A B C C C A D the
        // expected count is 7, one per neighbouring pair, while the fold rescans from row 1 after
        // each of its three merges. Both end with five rows: A B C A D.
        int steps = 0;
        QCOMPARE(CombineBooks(once, [&] { ++steps; }), neighbourFold(fold));
        // takeDataRows compares every column of every remaining row, hidden ones included.
        QCOMPARE(once.takeDataRows(), fold.takeDataRows());
        QCOMPARE(steps, int(rows.size()) - 1); // one comparison per neighbouring pair, not per restart
    }

    void stringGridDel_data()
    {
        // Columns: the number of data rows (A, B, C cut to rowCount), the visible column count,
        // the row to delete, then the expected card column and column 5 afterwards.
        QTest::addColumn<int>("rowCount");
        QTest::addColumn<int>("shown");
        QTest::addColumn<int>("row");
        QTest::addColumn<QStringList>("cards");
        QTest::addColumn<QStringList>("saveStatus");
        QTest::newRow("middle") << 3 << 6 << 2 << QStringList{QStringLiteral("A"), QStringLiteral("C")}
                                << QStringList{QStringLiteral("v1"), QStringLiteral("v3")};
        QTest::newRow("last") << 3 << 6 << 3 << QStringList{QStringLiteral("A"), QStringLiteral("B")}
                              << QStringList{QStringLiteral("v1"), QStringLiteral("v2")};
        // Deleting the only data row leaves one row with empty cells rather than a grid with no
        // data rows.
        QTest::newRow("only row is emptied, kept") << 1 << 6 << 1 << QStringList{QString()} << QStringList{QString()};
        // With four visible columns, deleting row 1 moves the card column up to B, C, but hidden
        // column 5 is not shifted. It keeps v1 and v2, and v3 goes with the shortened row count.
        QTest::newRow("hidden column stays") << 3 << 4 << 1 << QStringList{QStringLiteral("B"), QStringLiteral("C")}
                                             << QStringList{QStringLiteral("v1"), QStringLiteral("v2")};
        // Row 0 is the header row and row 3 lies past the two data rows; both calls must change
        // nothing.
        QTest::newRow("row 0 does nothing") << 2 << 6 << 0 << QStringList{QStringLiteral("A"), QStringLiteral("B")}
                                            << QStringList{QStringLiteral("v1"), QStringLiteral("v2")};
        QTest::newRow("beyond the last row does nothing")
            << 2 << 6 << 3 << QStringList{QStringLiteral("A"), QStringLiteral("B")}
            << QStringList{QStringLiteral("v1"), QStringLiteral("v2")};
    }

    void stringGridDel()
    {
        QFETCH(int, rowCount);
        QFETCH(int, shown);
        QFETCH(int, row);
        QFETCH(QStringList, cards);
        QFETCH(QStringList, saveStatus);
        QList<Row> rows =
            rowsOf(QStringList{QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}.mid(0, rowCount));
        // Only column 5 is filled (v1..vN), to follow how that status column moves.
        for (int i = 0; i < rows.size(); ++i)
            rows[i][5] = QStringLiteral("v%1").arg(i + 1);
        ReminderGrid grid;
        grid.replaceDataRows(rows);
        grid.setVisibleColumns(shown);
        StringGridDel(grid, row);
        QCOMPARE(grid.dataRowCount(), cards.size());
        for (int r = 1; r <= grid.dataRowCount(); ++r) {
            QCOMPARE(grid.cell(1, r), cards.at(r - 1));
            QCOMPARE(grid.cell(5, r), saveStatus.at(r - 1));
        }
    }

    void loanDetailText()
    {
        // Titles holding angle brackets, ampersands and entity text go into the loan line
        // unchanged. The detail text is plain text, and nothing is escaped or decoded.
        const QString loans = BuildLoanLine(QStringLiteral("C++ <STL> & 算法"), QStringLiteral("2024-04-01"),
                                            QStringLiteral("2024-05-01")) +
                              BuildLoanLine(QStringLiteral("&nbsp;&nbsp;<br />"), QStringLiteral("2024-04-02"),
                                            QStringLiteral("2024-05-02"));
        // Fields carry 【】 headings and are separated by "\r\r". The loan block follows its heading
        // after a single "\r", and each loan line ends in "\r\n", so "\r\r" follows the loans
        // before the send status.
        QCOMPARE(LoanDetailText(QStringLiteral("张三"), QStringLiteral("A1"), QStringLiteral("z@example.org"), loans,
                                QStringLiteral("电子邮箱错误"), QStringLiteral("不保存")),
                 QStringLiteral("【读者姓名】张三\r\r【图书证号】A1\r\r【电子邮箱】z@example.org\r\r【借阅详情】\r"
                                "《C++ <STL> & 算法》 借书时间2024-04-01，最迟还书时间2024-05-01；\r\n"
                                "《&nbsp;&nbsp;<br />》 借书时间2024-04-02，最迟还书时间2024-05-02；\r\n"
                                "\r\r【发送状态】电子邮箱错误\r\r【保存状态】不保存"));
    }

    // Database text inside a line of ours: isolated when it holds right-to-left characters or bidi controls, so
    // that an override cannot reorder what follows; anything else unchanged. Its own isolates stay balanced.
    void isolateBidi_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");
        // FSI (U+2068) opens the wrapping isolate and PDI (U+2069) closes it.
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
        // Text with no right-to-left characters or bidi controls comes back as is, and so does the
        // empty string.
        QTest::newRow("Chinese") << "王堃"
                                 << "王堃";
        QTest::newRow("Latin and digits") << "reader6@example.org"
                                          << "reader6@example.org";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("override") << "\u202Eabc" << fsi + QStringLiteral("\u202Eabc") + pdi;
        QTest::newRow("Arabic") << "محمد علي" << fsi + QStringLiteral("محمد علي") + pdi;
        QTest::newRow("Hebrew") << "דוד" << fsi + QStringLiteral("דוד") + pdi;
        // A PDI with no opener is removed. The override is kept but is now held inside the outer
        // isolate.
        QTest::newRow("stray closer dropped") << "a\u2069b\u202E" << fsi + QStringLiteral("ab\u202E") + pdi;
        // An RLI (U+2067) left open gets its own PDI ahead of the closing one, so the isolates
        // nest and both close.
        QTest::newRow("open isolate closed") << "\u2067x" << fsi + QStringLiteral("\u2067x") + pdi + pdi;
        QTest::newRow("balanced isolate kept") << "\u2066x\u2069" << fsi + QStringLiteral("\u2066x\u2069") + pdi;
        // The right-to-left mark causes isolation; the left-to-right mark on the next row does
        // not.
        QTest::newRow("right-to-left mark") << "\u200Fx" << fsi + QStringLiteral("\u200Fx") + pdi;
        QTest::newRow("left-to-right mark") << "\u200Ex"
                                            << "\u200Ex";
    }
    void isolateBidi()
    {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        QCOMPARE(IsolateBidi(text), shown);
    }

    // The detail boxes isolate the name, card number, address and each title.
    void detailTexts_isolateDatabaseText()
    {
        const QString fsi(QChar(0x2068)), pdi(QChar(0x2069));
        const QString name = QStringLiteral("\u202E张三");
        const QString loans =
            BuildLoanLine(QStringLiteral("\u202Eevil"), QStringLiteral("2024-04-01"), QStringLiteral("2024-05-01"));
        const QString loanLine = QStringLiteral("《") + fsi + QStringLiteral("\u202Eevil") + pdi +
                                 QStringLiteral("》 借书时间2024-04-01，最迟还书时间2024-05-01；\r\n");
        // The ASCII card number and address have no bidi content and stay bare; only the name and
        // the title are wrapped. Empty send and save statuses still keep their headings.
        QCOMPARE(LoanDetailText(name, QStringLiteral("A1"), QStringLiteral("z@example.org"), loans, {}, {}),
                 QStringLiteral("【读者姓名】") + fsi + name + pdi +
                     QStringLiteral("\r\r【图书证号】A1\r\r【电子邮箱】z@example.org\r\r【借阅详情】\r") + loanLine +
                     QStringLiteral("\r\r【发送状态】\r\r【保存状态】"));
        // The history text isolates the name and the loan lines in the same way.
        QVERIFY(HistoryDetailText({}, name, {}, {}, loans).endsWith(QStringLiteral("【借阅详情】\r") + loanLine));
        QVERIFY(HistoryDetailText({}, name, {}, {}, loans).contains(QStringLiteral("【读者姓名】") + fsi + name + pdi));
    }

    void loanDetailOfTheEmptyRow()
    {
        // A new grid has one data row with every cell empty. The row overload reads that row and
        // yields only the headings.
        ReminderGrid grid; // as at start: one empty data row
        QCOMPARE(LoanDetailText(grid, 1),
                 QStringLiteral("【读者姓名】\r\r【图书证号】\r\r【电子邮箱】\r\r【借阅详情】\r"
                                "\r\r【发送状态】\r\r【保存状态】"));
    }

    void historyDetailText()
    {
        const QString loans =
            BuildLoanLine(QStringLiteral("围城"), QStringLiteral("2024-04-01"), QStringLiteral("2024-05-01"));
        // The history text starts with the send date and has no send or save status, so it ends
        // with the loan lines.
        QCOMPARE(HistoryDetailText(QStringLiteral("2024-05-01 08:00:00"), QStringLiteral("张三"), QStringLiteral("A1"),
                                   QStringLiteral("z@example.org"), loans),
                 QStringLiteral("【发送日期】2024-05-01 08:00:00\r\r【读者姓名】张三\r\r【图书证号】A1\r\r"
                                "【电子邮箱】z@example.org\r\r【借阅详情】\r"
                                "《围城》 借书时间2024-04-01，最迟还书时间2024-05-01；\r\n"));
        // With every field empty, the text still has each heading and ends right after the loan
        // heading's "\r".
        QCOMPARE(HistoryDetailText({}, {}, {}, {}, {}),
                 QStringLiteral("【发送日期】\r\r【读者姓名】\r\r【图书证号】\r\r【电子邮箱】\r\r【借阅详情】\r"));
    }
};

QTEST_GUILESS_MAIN(TestReminderList)
#include "tst_ReminderList.moc"
