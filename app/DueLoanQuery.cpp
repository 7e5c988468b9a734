#include "app/DueLoanQuery.h"

#include "app/ReminderList.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/TextCursor.h"

#include <QDate>
#include <QList>
#include <QRegularExpression>

#include <cstring>

#include <utility>

namespace
{

const QString TitleSlash = QStringLiteral("／");

// A negative count after the minus sign would read "--3", an SQL comment.
QString dayCountSql(int days)
{
    return days < 0 ? QLatin1Char('(') + QString::number(days) + QLatin1Char(')') : QString::number(days);
}

// A code unit of a date text: UTF-16, or a UTF-8 byte (every byte of a multi-byte character is above 0x7F, so it
// matches none of the ASCII characters a date is made of, as the character it encodes does not).
char16_t unitAt(QStringView text, qsizetype i)
{
    return text.at(i).unicode();
}
char16_t unitAt(QByteArrayView text, qsizetype i)
{
    return char16_t(static_cast<unsigned char>(text.at(i)));
}

// The value of `count` (at most 4) digits, or -1 when one is not a digit.
template <typename View> int digitsAt(View text, qsizetype from, qsizetype count)
{
    int value = 0;
    for (qsizetype i = from; i < from + count; ++i) {
        const char16_t c = unitAt(text, i);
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
template <typename View> qsizetype zoneLength(View text)
{
    const qsizetype n = text.size();
    if (n > 19 && unitAt(text, n - 1) == u'Z')
        return 1;
    for (const qsizetype length : {6, 5, 3}) {
        if (n - length < 16)
            continue;
        const char16_t sign = unitAt(text, n - length);
        if (sign != u'+' && sign != u'-')
            continue;
        const View zone = text.last(length - 1);
        const bool colon = length == 6;
        if (colon && unitAt(zone, 2) != u':')
            continue;
        const int hours = digitsAt(zone, 0, 2);
        const int minutes = length == 3 ? 0 : digitsAt(zone, colon ? 3 : 2, 2);
        if (hours >= 0 && hours <= 14 && minutes >= 0 && minutes <= 59)
            return length;
    }
    return 0;
}

// Every character of a date is checked against ASCII, so the UTF-8 bytes of a text give the answer its UTF-16 does.
template <typename View> bool isLoanDate(View text)
{
    if (text.size() > 10 && unitAt(text, 10) == u'T')
        text.chop(zoneLength(text)); // the date as written; the zone does not move it
    const qsizetype n = text.size();
    if (n < 10 || unitAt(text, 4) != u'-' || unitAt(text, 7) != u'-')
        return false;
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || !QDate::isValid(year, month, day))
        return false;
    if (n > 10) {
        // " hh:mm", ":ss", ".fraction"
        if ((unitAt(text, 10) != u' ' && unitAt(text, 10) != u'T') || n < 16 || unitAt(text, 13) != u':')
            return false;
        const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
            return false;
        qsizetype at = 16;
        if (at < n) {
            if (unitAt(text, at) != u':' || n < 19)
                return false;
            const int second = digitsAt(text, 17, 2);
            if (second < 0 || second > 59)
                return false;
            at = 19;
            if (at < n) {
                if (unitAt(text, at) != u'.' || at + 1 == n)
                    return false;
                for (qsizetype i = at + 1; i < n; ++i) {
                    const char16_t c = unitAt(text, i);
                    if (c < u'0' || c > u'9')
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
    return isLoanDate(QStringView(text)) ? text.left(10) : QString();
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
    Counts,      // ReaderHeads, no title, and no text for a date that reads
};

void readCell(const TextCursor &cursor, int field, QString &text)
{
    cursor.readText(field, text);
    toCellText(text);
}

// Reads a date cell and tells whether it reads as a date. A date the driver shows as bytes is checked on them, and
// one that reads gets only the "yyyy-MM-dd" the loan line shows (ASCII, nothing to escape); with `checkOnly`, not
// even that: a count needs the text of a date that does not read alone (a date holds no line end).
bool readDate(const TextCursor &cursor, int field, QString &text, bool checkOnly)
{
    QByteArrayView raw;
    if (cursor.peekUtf8(field, raw) && isLoanDate(raw)) {
        if (checkOnly) {
            text.truncate(0);
        } else {
            text.resize(10);
            char16_t *out = reinterpret_cast<char16_t *>(text.data());
            for (qsizetype i = 0; i < 10; ++i)
                out[i] = char16_t(static_cast<unsigned char>(raw.at(i)));
        }
        return true;
    }
    readCell(cursor, field, text);
    return isLoanDate(QStringView(text));
}

struct ReadCounts {
    int loans = 0;
    int unreadable = 0;
    QString firstUnreadableCard;
    int undecodable = 0;
    QString firstUndecodableCard;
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
    QByteArray cardBytes; // the current card as the driver holds it, when it shows its bytes
    bool cardBytesKept = false;
    bool cardHasNumber = false; // HasCardNumber of the current card, worked out once per card
    QByteArrayView raw;
    while (cursor->next()) {
        // Unchanged bytes are the same card, without decoding them; other bytes may still escape to the same text.
        const bool peeked = cursor->peekUtf8(ReminderGrid::ColCardNo, raw);
        bool sameCard = peeked && cardBytesKept && counts.loans > 0 && raw == QByteArrayView(cardBytes);
        if (!sameCard) {
            std::swap(previousCard, loan.cardNo);
            readCell(*cursor, ReminderGrid::ColCardNo, loan.cardNo);
            sameCard = counts.loans > 0 && loan.cardNo == previousCard;
            cardBytesKept = peeked;
            if (peeked) {
                cardBytes.resize(raw.size());
                if (!raw.isEmpty())
                    std::memcpy(cardBytes.data(), raw.data(), size_t(raw.size()));
            }
        }
        // ContinuesReader(previous card, card)
        loan.startsReader = !sameCard || !cardHasNumber;
        if (!sameCard)
            cardHasNumber = HasCardNumber(loan.cardNo);
        if (fields == LoanFields::Every || loan.startsReader) {
            readCell(*cursor, ReminderGrid::ColName, loan.name);
            readCell(*cursor, ReminderGrid::ColEmail, loan.email);
        }
        if (fields != LoanFields::Counts)
            readCell(*cursor, 3, loan.title);
        const bool checkOnly = fields == LoanFields::Counts;
        loan.loanDateOk = readDate(*cursor, 4, loan.loanDate, checkOnly);
        loan.dueDateOk = readDate(*cursor, 5, loan.dueDate, checkOnly);
        if ((!loan.loanDateOk || !loan.dueDateOk) && counts.unreadable++ == 0)
            counts.firstUnreadableCard = loan.cardNo;
        if (cursor->undecodableInRow() > 0 && counts.undecodable++ == 0)
            counts.firstUndecodableCard = loan.cardNo;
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
    if (counts.undecodable > 0 && hooks.onUndecodableText)
        hooks.onUndecodableText(counts.undecodable, counts.firstUndecodableCard);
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
