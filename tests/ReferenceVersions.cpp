/*
 * Fills a ReminderGrid with one row per due loan read from the library query, folds neighbouring
 * rows of one reader together, and deletes a single row. SearchBooks collects the cursor's rows in
 * a list and gives them to the grid in one replaceDataRows call. CombineBooks and StringGridDel
 * take the rows out with takeDataRows, rearrange them and put them back. Only neighbouring rows
 * are compared, so one reader's loans merge only where their rows are adjacent.
 */
#include "tests/ReferenceVersions.h"

#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/TextCursor.h"

#include <QDateTime>
#include <QSqlQuery>

#include <algorithm>

namespace
{

// The merge moves its own two columns even if a window hides them; other hidden columns stay put.
bool movesWithRow(int column, int shown)
{
    // With ColLoans being column 3, shown = 2 still moves columns 0 to 3, and shown = 6 moves
    // columns 0 to 5.
    return column < std::max(shown, int(ReminderGrid::ColLoans) + 1);
}

// A cell as the grid shows it: apostrophes as '"', commas full-width.
QString cellText(const TextCursor &cursor, int field)
{
    QString text;
    cursor.readText(field, text);
    text.replace(QLatin1Char('\''), QLatin1Char('"'));
    text.replace(QLatin1Char(','), QChar(0xFF0C));
    return text;
}

} // namespace

int SearchBooks(const Settings &settings, ReminderGrid &grid, const SearchBooksHooks &hooks)
{
    // The Shown guard's destructor sets four visible columns on every exit: a normal return, a
    // stop, or an exception from the query.
    grid.setVisibleColumns(ReminderGrid::ColumnCount);
    // The old rows are dropped before querying, so a failing query or a stop leaves the grid
    // without data rows.
    grid.takeDataRows();
    struct Shown {
        ReminderGrid &grid;
        ~Shown() { grid.setVisibleColumns(4); }
    } shown{grid};

    const QuerySettings query = settings.query();
    const int preDays = ParseDayCount(QStringLiteral("PreDates"), query.preDates);
    // Only query type 1 uses SufDates; every other type passes 0 and never parses that setting.
    const int sufDays = query.queryType == 1 ? ParseDayCount(QStringLiteral("SufDates"), query.sufDates) : 0;
    const ConnectionSettings library = settings.library();
    // Any driver other than SQLite gets the Tds dialect.
    const SqlDialect dialect = library.driver == DatabaseDriver::Sqlite ? SqlDialect::Sqlite : SqlDialect::Tds;
    const std::unique_ptr<TextCursor> cursor = OpenTextQuery(
        library, BuildDueLoanSql(query.queryType, preDays, sufDays, QDateTime::currentDateTime(), dialect));
    // Fields 0 to 5 are read: the first three go into the row, and 3 to 5 are title, loan date and
    // due date.
    if (cursor->fieldCount() < ReminderGrid::ColumnCount)
        throw DatabaseError(QStringLiteral("借阅查询返回的列数不足"));

    QList<ReminderGrid::Row> rows;
    int unreadable = 0;
    QString firstUnreadableCard;
    while (cursor->next()) {
        ReminderGrid::Row row;
        row[ReminderGrid::ColName] = cellText(*cursor, ReminderGrid::ColName);
        row[ReminderGrid::ColCardNo] = cellText(*cursor, ReminderGrid::ColCardNo);
        row[ReminderGrid::ColEmail] = cellText(*cursor, ReminderGrid::ColEmail);
        const QString title = cellText(*cursor, 3);
        const QString loanDate = cellText(*cursor, 4);
        const QString dueDate = cellText(*cursor, 5);
        const QString loanDay = LoanDateText(loanDate);
        const QString dueDay = LoanDateText(dueDate);
        // unreadable++ == 0 is true only for the first row with an unreadable date, so
        // firstUnreadableCard keeps that row's card number. Such a date is shown as its raw text.
        if ((loanDay.isEmpty() || dueDay.isEmpty()) && unreadable++ == 0)
            firstUnreadableCard = row[ReminderGrid::ColCardNo];
        // The title is cut at the first full-width slash, so "红楼梦／曹雪芹" lists as "红楼梦"; a title
        // without one stays whole.
        const qsizetype slash = title.indexOf(QStringLiteral("／"));
        AppendLoanLine(row[ReminderGrid::ColLoans], slash >= 0 ? QStringView(title).left(slash) : QStringView(title),
                       loanDay.isEmpty() ? loanDate : loanDay, dueDay.isEmpty() ? dueDate : dueDay);
        rows.append(std::move(row));
        // The check follows the append, so a stop returns the count of rows read so far but never
        // puts them in the grid.
        if (hooks.stop && hooks.stop->load())
            return int(rows.size());
        if (hooks.onRowRead)
            hooks.onRowRead(int(rows.size()));
    }
    const int loans = int(rows.size());
    // onTotal is called before the rows reach the grid; the unreadable-date report comes after.
    if (hooks.onTotal)
        hooks.onTotal(loans);
    grid.replaceDataRows(std::move(rows));
    if (unreadable > 0 && hooks.onUnreadableDates)
        hooks.onUnreadableDates(unreadable, firstUnreadableCard);
    return loans;
}

int CombineBooks(ReminderGrid &grid, const std::function<void()> &onStep)
{
    const int shown = grid.visibleColumns();
    QList<ReminderGrid::Row> rows = grid.takeDataRows();
    const qsizetype count = rows.size();
    qsizetype kept = 0;
    // kept is the next output slot and never exceeds first, so moving rows[first] down to
    // rows[kept] cannot overwrite a row still to be read.
    for (qsizetype first = 0; first < count;) {
        // The run of rows sharing the first row's card number.
        qsizetype end = first + 1;
        // The run's loan text sizes are summed so the concatenation below allocates once.
        qsizetype length = rows.at(first)[ReminderGrid::ColLoans].size();
        while (end < count) {
            // Called once per neighbour comparison, including the one that ends a run. For cards
            // A, A, B it is called twice: A–A, then A–B. The last row has no neighbour and gets no
            // call.
            if (onStep)
                onStep();
            // Each row is compared with the run's first row, not with the row before it.
            if (!ContinuesReader(rows.at(first)[ReminderGrid::ColCardNo], rows.at(end)[ReminderGrid::ColCardNo]))
                break;
            length += rows.at(end)[ReminderGrid::ColLoans].size();
            ++end;
        }
        if (end - first > 1) {
            QString loans;
            loans.reserve(length);
            for (qsizetype i = first; i < end; ++i)
                loans += rows.at(i)[ReminderGrid::ColLoans];
            rows[first][ReminderGrid::ColLoans] = std::move(loans);
        }
        // Columns outside movesWithRow stay in their slot. For A, A, B with four shown columns, B
        // moves into slot 1 in columns 0 to 3, while columns 4 and 5 of slot 1 keep the second A's
        // values.
        if (kept != first) {
            for (int c = 0; c < ReminderGrid::ColumnCount; ++c) {
                if (movesWithRow(c, shown))
                    rows[kept][c] = std::move(rows[first][c]);
            }
        }
        ++kept;
        first = end;
    }
    // Everything past kept is dropped: rows that were merged or moved from.
    rows.resize(kept);
    grid.replaceDataRows(std::move(rows));
    return int(kept);
}

void StringGridDel(ReminderGrid &grid, int row)
{
    const int count = grid.dataRowCount();
    // row is 1-based, so data row 1 is rows[0].
    if (row < 1 || row > count)
        return;
    const int shown = grid.visibleColumns();
    QList<ReminderGrid::Row> rows = grid.takeDataRows();
    // Only the shown columns shift up, and the last row's shown cells are emptied. For count 3 and
    // row 2, rows[1] takes rows[2]'s shown cells before rows[2] goes.
    for (int i = row - 1; i < count; ++i) {
        for (int c = 0; c < shown; ++c)
            rows[i][c] = i + 1 < count ? std::move(rows[i + 1][c]) : QString();
    }
    // A single row is kept with its shown cells cleared. With two or more rows, the last row is
    // removed, hidden columns included.
    if (count >= 2)
        rows.removeLast();
    grid.replaceDataRows(std::move(rows));
}
