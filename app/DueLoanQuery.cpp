#include "app/DueLoanQuery.h"

#include "app/ReminderList.h"
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "support/StringHelper.h"

#include <QDate>
#include <QList>
#include <QRegularExpression>

namespace {

const QString TitleSlash = QStringLiteral("／");

// A negative count after the minus sign would read "--3", an SQL comment.
QString dayCountSql(int days)
{
    return days < 0 ? QLatin1Char('(') + QString::number(days) + QLatin1Char(')') : QString::number(days);
}

int digitsAt(const QString &text, qsizetype from, qsizetype count)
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
struct HideStatusColumns
{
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
        throw DuelarkError(QStringLiteral("查询参数 %1 的值“%2”不是整数天数，请在“查询参数”中改正").arg(setting, value));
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
    QString text;
    switch (value.metaType().id()) {
    case QMetaType::QString:
        text = value.toString();
        break;
    case QMetaType::QDateTime:
        return value.toDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    case QMetaType::QDate:
        return value.toDate().toString(QStringLiteral("yyyy-MM-dd"));
    default:
        if (value.isNull())
            return {};
        text = value.toString();
    }
    text.replace(QLatin1Char('\''), QLatin1Char('"'));
    text.replace(QLatin1Char(','), QChar(0xFF0C));
    return text;
}

QString LoanDateText(const QString &text)
{
    const qsizetype n = text.size();
    if (n < 10 || text.at(4) != QLatin1Char('-') || text.at(7) != QLatin1Char('-'))
        return {};
    const int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    if (year < 0 || month < 0 || day < 0 || !QDate::isValid(year, month, day))
        return {};
    if (n > 10) {
        // " hh:mm", ":ss", ".fraction"
        if ((text.at(10) != QLatin1Char(' ') && text.at(10) != QLatin1Char('T')) || n < 16 ||
            text.at(13) != QLatin1Char(':'))
            return {};
        const int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2);
        if (hour < 0 || hour > 23 || minute < 0 || minute > 59)
            return {};
        qsizetype at = 16;
        if (at < n) {
            if (text.at(at) != QLatin1Char(':') || n < 19)
                return {};
            const int second = digitsAt(text, 17, 2);
            if (second < 0 || second > 59)
                return {};
            at = 19;
            if (at < n) {
                if (text.at(at) != QLatin1Char('.') || at + 1 == n || digitsAt(text, at + 1, n - at - 1) < 0)
                    return {};
            }
        }
    }
    return text.left(10);
}

int SearchBooks(const QString &configDir, ReminderGrid &grid, const SearchBooksHooks &hooks)
{
    grid.setVisibleColumns(ReminderGrid::ColumnCount);
    grid.takeDataRows();
    const HideStatusColumns hide{grid};

    const int queryType = ReadConfigInteger(configDir, QStringLiteral("Main"), QStringLiteral("QueryType"), 1);
    const QString preText = ReadConfigString(configDir, QStringLiteral("Main"), QStringLiteral("PreDates"),
                                             QStringLiteral("3"));
    const QString sufText = ReadConfigString(configDir, QStringLiteral("Main"), QStringLiteral("SufDates"),
                                             QStringLiteral("3"));
    const int preDays = ParseDayCount(QStringLiteral("PreDates"), preText);
    const int sufDays = queryType == 1 ? ParseDayCount(QStringLiteral("SufDates"), sufText) : 0;

    QList<ReminderGrid::Row> rows;
    {
        const ConnectionSettings settings = ReadConnectionSettings(configDir, QString::fromUtf16(KindSybase));
        const SqlDialect dialect = settings.driver == DatabaseDriver::Sqlite ? SqlDialect::Sqlite : SqlDialect::Tds;
        const QString sql = BuildDueLoanSql(queryType, preDays, sufDays, QDateTime::currentDateTime(), dialect);
        const std::unique_ptr<QueryCursor> cursor = OpenQuery(configDir, QString::fromUtf16(KindSybase), sql);
        if (cursor->fieldCount() < ReminderGrid::ColumnCount)
            throw DatabaseError(QStringLiteral("借阅查询返回的列数不足"));
        while (cursor->next()) {
            ReminderGrid::Row row;
            for (int c = 0; c < ReminderGrid::ColumnCount; ++c)
                row[c] = DueLoanCellText(cursor->value(c));
            rows.append(std::move(row));
            if (hooks.onRowRead)
                hooks.onRowRead(int(rows.size()));
        }
    } // the connection closes before the formatting pass

    const int total = int(rows.size());
    if (hooks.onTotal)
        hooks.onTotal(total);

    try {
        for (int r = 0; r < total; ++r) {
            ReminderGrid::Row &row = rows[r];
            QString title = row[ReminderGrid::ColLoans];
            if (title.contains(TitleSlash))
                title = TakeBefore(title, 0, TitleSlash);
            const QString loanDate = LoanDateText(row[ReminderGrid::ColSendStatus]);
            const QString dueDate = LoanDateText(row[ReminderGrid::ColSaveStatus]);
            if (loanDate.isEmpty() || dueDate.isEmpty()) {
                const bool loanBad = loanDate.isEmpty();
                throw DuelarkError(QStringLiteral("第 %1 条借阅（图书证号 %2）的%3“%4”不是日期")
                                       .arg(QString::number(r + 1), row[ReminderGrid::ColCardNo],
                                            loanBad ? QStringLiteral("借书日期") : QStringLiteral("应还日期"),
                                            loanBad ? row[ReminderGrid::ColSendStatus]
                                                    : row[ReminderGrid::ColSaveStatus]));
            }
            row[ReminderGrid::ColLoans] = BuildLoanLine(title, loanDate, dueDate);
            row[ReminderGrid::ColSendStatus].clear();
            row[ReminderGrid::ColSaveStatus].clear();
        }
    } catch (...) {
        grid.replaceDataRows(std::move(rows));
        throw;
    }
    grid.replaceDataRows(std::move(rows));
    return total;
}
