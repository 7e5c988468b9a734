#include "app/DueLoanQuery.h"

#include "app/ReminderList.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/TextCursor.h"

#include <QDate>
#include <QList>
#include <QRegularExpression>

#include <utility>

namespace
{

const QString TitleSlash = QStringLiteral("／");

// A negative count after the minus sign would read "--3", an SQL comment.
QString dayCountSql(int days)
{
    return days < 0 ? QLatin1Char('(') + QString::number(days) + QLatin1Char(')') : QString::number(days);
}

// The value of `count` (at most 4) digits, or -1 when one is not a digit.
int digitsAt(QStringView text, qsizetype from, qsizetype count)
{
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
    }
    return value;
}

} // namespace

int ParseDayCount(const QString &setting, const QString &value)
{
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = false;
    const int days = wholeNumber.match(value).hasMatch() ? value.toInt(&ok) : 0;
    if (!ok)
        throw DuelarkError(
            QStringLiteral("查询参数 %1 的值“%2”不是整数天数，请在“查询参数”中改正").arg(setting, value));
    return days;
}

QString BuildDueLoanSql(int queryType, int preDays, int sufDays, const QDateTime &now, SqlDialect dialect)
{
    const QString nowText = now.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    const bool tds = dialect == SqlDialect::Tds;
    QString sql;
    sql += tds ? QStringLiteral(" select PName,CardNo,isnull(Email,\"空\") as Email,F200, DateLoan, DateDue ")
               : QStringLiteral(" select PName,CardNo,ifnull(Email,'空') as Email,F200, DateLoan, DateDue ");
    sql += QStringLiteral("\r\n from C_Loan a , C_Patron b , B_Brief  c \r\n");
    sql += QStringLiteral(" where a.ID = b.ID  and \r\n");
    sql += QStringLiteral(" DateRetu is Null  and \r\n");
    sql += QStringLiteral(" a.CtrlNo = c.CtrlNo and \r\n");
    // Both forms are the difference in calendar days from today to the due date.
    sql += tds ? QStringLiteral(" (datediff(day,\"") + nowText + QStringLiteral("\" , DateDue ) ")
               : QStringLiteral(" ((julianday(date(DateDue)) - julianday(date('") + nowText + QStringLiteral("')) ");
    if (queryType == 1)
        sql += QStringLiteral(" between -") + dayCountSql(sufDays) + QStringLiteral(" and ") + dayCountSql(preDays) +
               QStringLiteral(" )");
    else
        sql += QStringLiteral(" <= ") + dayCountSql(preDays) + QLatin1Char(')');
    // A due date stored as text that SQLite's date functions do not read ("14/12/2026", a zone without a colon)
    // cannot be compared: it is listed, counted and named with the other dates that do not read, never left out.
    if (!tds)
        sql += QStringLiteral(" or (DateDue is not null and date(DateDue) is null))");
    sql += QStringLiteral("\r\n order by  CardNo ,DateLoan \r\n");
    return sql;
}

QString DueLoanCellText(const QVariant &value)
{
    QString text = QueryTableModel::valueText(value);
    text.replace(QLatin1Char('\''), QLatin1Char('"'));
    text.replace(QLatin1Char(','), QChar(0xFF0C));
    return text;
}

namespace
{

// The length of a trailing ISO 8601 zone designator ("Z", "+08", "+0800", "+08:00"), 0 when there is none.
qsizetype zoneLength(QStringView text)
{
    const qsizetype n = text.size();
    if (n > 19 && text.at(n - 1) == QLatin1Char('Z'))
        return 1;
    for (const qsizetype length : {6, 5, 3}) {
        if (n - length < 16)
            continue;
        const QChar sign = text.at(n - length);
        if (sign != QLatin1Char('+') && sign != QLatin1Char('-'))
            continue;
        const QStringView zone = text.right(length - 1);
        const bool colon = length == 6;
        if (colon && zone.at(2) != QLatin1Char(':'))
            continue;
        const int hours = digitsAt(zone, 0, 2);
        const int minutes = length == 3 ? 0 : digitsAt(zone, colon ? 3 : 2, 2);
        if (hours >= 0 && hours <= 14 && minutes >= 0 && minutes <= 59)
            return length;
    }
    return 0;
}

bool isLoanDate(QStringView text)
{
    if (text.size() > 10 && text.at(10) == QLatin1Char('T'))
        text.chop(zoneLength(text)); // the date as written; the zone does not move it
    const qsizetype n = text.size();
    if (n < 10 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-'))
        return false;
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || !QDate::isValid(year, month, day))
        return false;
    if (n > 10) {
        // " hh:mm", ":ss", ".fraction"
        if ((text.at(10) != QLatin1Char(' ') && text.at(10) != QLatin1Char('T')) || n < 16 ||
            text.at(13) != QLatin1Char(':'))
            return false;
        const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
            return false;
        qsizetype at = 16;
        if (at < n) {
            if (text.at(at) != QLatin1Char(':') || n < 19)
                return false;
            const int second = digitsAt(text, 17, 2);
            if (second < 0 || second > 59)
                return false;
            at = 19;
            if (at < n) {
                if (text.at(at) != QLatin1Char('.') || at + 1 == n)
                    return false;
                for (qsizetype i = at + 1; i < n; ++i) {
                    if (!text.at(i).isDigit() || text.at(i).unicode() > 0x7f)
                        return false;
                }
            }
        }
    }
    return true;
}

} // namespace

QString LoanDateText(const QString &text)
{
    return isLoanDate(text) ? text.left(10) : QString();
}

namespace
{

// One loan as read: its cells as the grid shows them (name and address may be the reader's first loan's, and the
// title absent, as LoanFields says). The texts are rewritten in place for every row, so reading allocates only when
// a cell grows or its text was shared on.
struct DueLoan {
    QString name;
    QString cardNo;
    QString email;
    QString title;
    QString loanDate;
    QString dueDate;
    bool loanDateOk = false;
    bool dueDateOk = false;
    bool startsReader = false; // ContinuesReader against the previous loan

    QStringView shownTitle() const
    {
        const qsizetype slash = title.indexOf(TitleSlash);
        return slash >= 0 ? QStringView(title).left(slash) : QStringView(title);
    }
    QStringView shownLoanDate() const { return loanDateOk ? QStringView(loanDate).left(10) : QStringView(loanDate); }
    QStringView shownDueDate() const { return dueDateOk ? QStringView(dueDate).left(10) : QStringView(dueDate); }
    void appendLine(QString &lines) const { AppendLoanLine(lines, shownTitle(), shownLoanDate(), shownDueDate()); }
};

// DueLoanCellText on a text already read (not shared, so writing does not copy it).
void toCellText(QString &text)
{
    if (text.isEmpty())
        return; // a null text stays null
    for (char16_t *c = reinterpret_cast<char16_t *>(text.data()), *end = c + text.size(); c != end; ++c) {
        if (*c == u'\'')
            *c = u'"';
        else if (*c == u',')
            *c = u'\uFF0C';
    }
}

// What a search needs of each loan. The merge keeps a reader's first name and address, so the others are not read;
// a reader's loan count does not depend on the titles (escaped, they hold no markup).
enum class LoanFields {
    Every,
    ReaderHeads, // name and address only where a reader starts
    Counts,      // ReaderHeads, and no title
};

void readCell(const TextCursor &cursor, int field, QString &text)
{
    cursor.readText(field, text);
    toCellText(text);
}

struct ReadCounts {
    int loans = 0;
    int unreadable = 0;
    QString firstUnreadableCard;
    bool cancelled = false; // hooks.stop ended the reading
};

// The part every search shares: settings, query, one call per loan in the database's order (card number, loan
// date), the stop request and onRowRead. Dates that do not read are shown as stored and counted: one bad loan must
// not keep every reader from being reminded.
ReadCounts readDueLoans(const Settings &configuration, const SearchBooksHooks &hooks, LoanFields fields,
                        const std::function<void(const DueLoan &)> &onLoan)
{
    const QuerySettings query = configuration.query();
    const int preDays = ParseDayCount(QStringLiteral("PreDates"), query.preDates);
    const int sufDays = query.queryType == 1 ? ParseDayCount(QStringLiteral("SufDates"), query.sufDates) : 0;
    const int queryType = query.queryType;

    ReadCounts counts;
    const ConnectionSettings settings = configuration.library();
    const SqlDialect dialect = settings.driver == DatabaseDriver::Sqlite ? SqlDialect::Sqlite : SqlDialect::Tds;
    const QString sql = BuildDueLoanSql(queryType, preDays, sufDays, QDateTime::currentDateTime(), dialect);
    const std::unique_ptr<TextCursor> cursor = OpenTextQuery(settings, sql);
    if (cursor->fieldCount() < ReminderGrid::ColumnCount)
        throw DatabaseError(QStringLiteral("借阅查询返回的列数不足"));
    DueLoan loan;
    QString previousCard;
    while (cursor->next()) {
        std::swap(previousCard, loan.cardNo);
        readCell(*cursor, ReminderGrid::ColCardNo, loan.cardNo);
        loan.startsReader = counts.loans == 0 || !ContinuesReader(previousCard, loan.cardNo);
        if (fields == LoanFields::Every || loan.startsReader) {
            readCell(*cursor, ReminderGrid::ColName, loan.name);
            readCell(*cursor, ReminderGrid::ColEmail, loan.email);
        }
        if (fields != LoanFields::Counts)
            readCell(*cursor, 3, loan.title);
        readCell(*cursor, 4, loan.loanDate);
        readCell(*cursor, 5, loan.dueDate);
        loan.loanDateOk = isLoanDate(loan.loanDate);
        loan.dueDateOk = isLoanDate(loan.dueDate);
        if ((!loan.loanDateOk || !loan.dueDateOk) && counts.unreadable++ == 0)
            counts.firstUnreadableCard = loan.cardNo;
        onLoan(loan);
        ++counts.loans;
        if (hooks.stop && hooks.stop->load(std::memory_order_relaxed)) {
            counts.cancelled = true;
            break;
        }
        if (hooks.onRowRead)
            hooks.onRowRead(counts.loans);
    }
    return counts;
} // the connection closes here

// Every search starts from an empty grid with six columns and ends with four shown, however it ends.
struct SearchGrid {
    ReminderGrid &grid;
    explicit SearchGrid(ReminderGrid &g) : grid(g)
    {
        grid.setVisibleColumns(ReminderGrid::ColumnCount);
        grid.takeDataRows();
    }
    ~SearchGrid() { grid.setVisibleColumns(4); }
};

void reportEnd(const SearchBooksHooks &hooks, const ReadCounts &counts, ReminderGrid &grid,
               QList<ReminderGrid::Row> rows)
{
    if (hooks.onTotal)
        hooks.onTotal(counts.loans);
    grid.replaceDataRows(std::move(rows));
    if (counts.unreadable > 0 && hooks.onUnreadableDates)
        hooks.onUnreadableDates(counts.unreadable, counts.firstUnreadableCard);
}

// A new row's shown cells from the loan. The texts are shared with the loan until its next row is read.
ReminderGrid::Row firstRowOf(const DueLoan &loan)
{
    ReminderGrid::Row row;
    row[ReminderGrid::ColName] = loan.name;
    row[ReminderGrid::ColCardNo] = loan.cardNo;
    row[ReminderGrid::ColEmail] = loan.email;
    loan.appendLine(row[ReminderGrid::ColLoans]);
    return row;
}

} // namespace

SearchResult SearchAndCombineBooks(const Settings &settings, ReminderGrid &grid, const SearchBooksHooks &hooks)
{
    const SearchGrid search(grid);
    QList<ReminderGrid::Row> rows;
    const ReadCounts counts = readDueLoans(settings, hooks, LoanFields::ReaderHeads, [&](const DueLoan &loan) {
        if (loan.startsReader)
            rows.append(firstRowOf(loan));
        else
            loan.appendLine(rows.last()[ReminderGrid::ColLoans]);
    });
    if (counts.cancelled)
        return SearchResult{counts.loans, 0, true};
    const int readers = int(rows.size());
    reportEnd(hooks, counts, grid, std::move(rows));
    return SearchResult{counts.loans, readers, false};
}

SearchResult SearchReaders(const Settings &settings, ReminderGrid &grid,
                           const std::function<void(const ReaderLoans &)> &onReader, const SearchBooksHooks &hooks)
{
    const SearchGrid search(grid);
    ReaderLoans reader;
    int count = 0;
    QString line;
    const ReadCounts counts = readDueLoans(settings, hooks, LoanFields::Counts, [&](const DueLoan &loan) {
        if (loan.startsReader) {
            if (count > 0)
                onReader(reader);
            ++count;
            reader.name = loan.name;
            reader.cardNo = loan.cardNo;
            reader.email = loan.email;
            reader.loans = 0;
        }
        if (loan.loanDateOk && loan.dueDateOk) {
            ++reader.loans; // the line's end is the only one in it: titles are escaped, dates are digits
        } else {
            // A date shown as stored may hold a line end of its own. The title (not read) cannot.
            line.clear();
            loan.appendLine(line);
            reader.loans += LoanCount(line);
        }
    });
    if (counts.cancelled)
        return SearchResult{counts.loans, 0, true};
    if (count > 0)
        onReader(reader);
    reportEnd(hooks, counts, grid, {});
    return SearchResult{counts.loans, count, false};
}
