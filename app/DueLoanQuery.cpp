#include "app/DueLoanQuery.h"

#include "app/ReminderList.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

#include <QDate>
#include <QList>
#include <QRegularExpression>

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

// Runs once at the end of SearchBooks however it ends.
struct HideStatusColumns {
    ReminderGrid &grid;
    ~HideStatusColumns() { grid.setVisibleColumns(4); }
};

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
               : QStringLiteral(" (julianday(date(DateDue)) - julianday(date('") + nowText + QStringLiteral("')) ");
    if (queryType == 1)
        sql += QStringLiteral(" between -") + dayCountSql(sufDays) + QStringLiteral(" and ") + dayCountSql(preDays) +
               QStringLiteral(" )");
    else
        sql += QStringLiteral(" <= ") + dayCountSql(preDays) + QLatin1Char(')');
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

int SearchBooks(const QString &configDir, ReminderGrid &grid, const SearchBooksHooks &hooks)
{
    grid.setVisibleColumns(ReminderGrid::ColumnCount);
    grid.takeDataRows();
    const HideStatusColumns hide{grid};

    const int queryType = ReadConfigInteger(configDir, QStringLiteral("Main"), QStringLiteral("QueryType"), 1);
    const QString preText =
        ReadConfigString(configDir, QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("3"));
    const QString sufText =
        ReadConfigString(configDir, QStringLiteral("Main"), QStringLiteral("SufDates"), QStringLiteral("3"));
    const int preDays = ParseDayCount(QStringLiteral("PreDates"), preText);
    const int sufDays = queryType == 1 ? ParseDayCount(QStringLiteral("SufDates"), sufText) : 0;

    // Each row is formatted as it is read, so the raw title and dates never pile up. A date that does not read
    // is shown as stored: one bad loan must not keep every reader from being reminded.
    QList<ReminderGrid::Row> rows;
    int unreadable = 0;
    QString firstUnreadableCard;
    {
        const ConnectionSettings settings = ReadConnectionSettings(configDir, QString::fromUtf16(KindSybase));
        const SqlDialect dialect = settings.driver == DatabaseDriver::Sqlite ? SqlDialect::Sqlite : SqlDialect::Tds;
        const QString sql = BuildDueLoanSql(queryType, preDays, sufDays, QDateTime::currentDateTime(), dialect);
        const std::unique_ptr<QueryCursor> cursor = OpenQuery(settings, sql);
        if (cursor->fieldCount() < ReminderGrid::ColumnCount)
            throw DatabaseError(QStringLiteral("借阅查询返回的列数不足"));
        while (cursor->next()) {
            ReminderGrid::Row row;
            for (int c = ReminderGrid::ColName; c <= ReminderGrid::ColEmail; ++c) {
                QString text = DueLoanCellText(cursor->value(c));
                // A reader's loans follow each other: share the texts instead of keeping copies.
                if (!rows.isEmpty() && rows.constLast()[c] == text)
                    row[c] = rows.constLast()[c];
                else
                    row[c] = std::move(text);
            }
            const QString title = DueLoanCellText(cursor->value(ReminderGrid::ColLoans));
            const QString loanDate = DueLoanCellText(cursor->value(ReminderGrid::ColSendStatus));
            const QString dueDate = DueLoanCellText(cursor->value(ReminderGrid::ColSaveStatus));
            const bool loanOk = isLoanDate(loanDate), dueOk = isLoanDate(dueDate);
            if ((!loanOk || !dueOk) && unreadable++ == 0)
                firstUnreadableCard = row[ReminderGrid::ColCardNo];
            QStringView shown = title;
            if (const qsizetype slash = title.indexOf(TitleSlash); slash >= 0)
                shown = shown.left(slash); // TakeBefore(title, 0, "／")
            row[ReminderGrid::ColLoans] =
                BuildLoanLine(shown, loanOk ? QStringView(loanDate).left(10) : QStringView(loanDate),
                              dueOk ? QStringView(dueDate).left(10) : QStringView(dueDate));
            rows.append(std::move(row));
            if (hooks.stop && hooks.stop->load(std::memory_order_relaxed))
                throw CancelledError(QStringLiteral("查询已取消"));
            if (hooks.onRowRead)
                hooks.onRowRead(int(rows.size()));
        }
    } // the connection closes here

    const int total = int(rows.size());
    if (hooks.onTotal)
        hooks.onTotal(total);
    grid.replaceDataRows(std::move(rows));
    if (unreadable > 0 && hooks.onUnreadableDates)
        hooks.onUnreadableDates(unreadable, firstUnreadableCard);
    return total;
}
