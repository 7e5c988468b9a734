#include "app/ReminderList.h"

#include <algorithm>

namespace {

QString openingSpan()
{
    return QStringLiteral("<span style=\"") + HighlightStyle + QStringLiteral("\">");
}

// The merge moves its own two columns even if a window hides them; other hidden columns stay put.
bool movesWithRow(int column, int shown)
{
    return column < std::max(shown, int(ReminderGrid::ColLoans) + 1);
}

} // namespace

QString EscapeHtmlText(const QString &text)
{
    if (!text.contains(QLatin1Char('&')) && !text.contains(QLatin1Char('<')) && !text.contains(QLatin1Char('>')))
        return text;
    QString escaped;
    escaped.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            escaped += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            escaped += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            escaped += QLatin1String("&gt;");
        else
            escaped += c;
    }
    return escaped;
}

QString UnescapeHtmlText(const QString &text)
{
    if (!text.contains(QLatin1Char('&')))
        return text;
    QString plain = text;
    plain.replace(QLatin1String("&lt;"), QLatin1String("<"));
    plain.replace(QLatin1String("&gt;"), QLatin1String(">"));
    plain.replace(QLatin1String("&amp;"), QLatin1String("&")); // last: "&amp;lt;" is the text "&lt;"
    return plain;
}

QString BuildLoanLine(const QString &title, const QString &loanDate, const QString &dueDate)
{
    const QString escaped = EscapeHtmlText(title);
    QString line;
    line.reserve(160 + escaped.size());
    line += QLatin1String("<span style=\"");
    line += HighlightStyle;
    line += QStringLiteral("\">《");
    line += escaped;
    line += QStringLiteral("》</span> &nbsp;&nbsp;借书时间");
    line += loanDate;
    line += QStringLiteral("，最迟还书时间<span style=\"");
    line += HighlightStyle;
    line += QLatin1String("\">");
    line += dueDate;
    line += QStringLiteral("</span>；<br />\r\n");
    return line;
}

int CombineBooks(ReminderGrid &grid, const std::function<void()> &onStep)
{
    const int shown = grid.visibleColumns();
    QList<ReminderGrid::Row> rows = grid.takeDataRows();
    qsizetype kept = 0;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        if (kept > 0) {
            if (onStep)
                onStep();
            ReminderGrid::Row &last = rows[kept - 1];
            if (last[ReminderGrid::ColCardNo] == rows[i][ReminderGrid::ColCardNo]) {
                last[ReminderGrid::ColLoans] += rows[i][ReminderGrid::ColLoans];
                continue;
            }
        }
        if (kept != i) {
            for (int c = 0; c < ReminderGrid::ColumnCount; ++c) {
                if (movesWithRow(c, shown))
                    rows[kept][c] = std::move(rows[i][c]);
            }
        }
        ++kept;
    }
    rows.resize(kept);
    grid.replaceDataRows(std::move(rows));
    return int(kept);
}

void StringGridDel(ReminderGrid &grid, int row)
{
    const int count = grid.dataRowCount();
    if (row < 1 || row > count)
        return;
    const int shown = grid.visibleColumns();
    QList<ReminderGrid::Row> rows = grid.takeDataRows();
    for (int i = row - 1; i < count; ++i) {
        for (int c = 0; c < shown; ++c)
            rows[i][c] = i + 1 < count ? std::move(rows[i + 1][c]) : QString();
    }
    if (count >= 2)
        rows.removeLast();
    grid.replaceDataRows(std::move(rows));
}

QString StripLoanLines(const QString &loanLines)
{
    QString text = loanLines;
    text.remove(QLatin1String("<br />"));
    text.remove(openingSpan());
    text.remove(QLatin1String("</span>"));
    text.remove(QLatin1String("&nbsp;&nbsp;"));
    return UnescapeHtmlText(text);
}

QString LoanDetailText(const ReminderGrid &grid, int row)
{
    return LoanDetailText(grid.cell(ReminderGrid::ColName, row), grid.cell(ReminderGrid::ColCardNo, row),
                          grid.cell(ReminderGrid::ColEmail, row), grid.cell(ReminderGrid::ColLoans, row),
                          grid.cell(ReminderGrid::ColSendStatus, row), grid.cell(ReminderGrid::ColSaveStatus, row));
}

QString LoanDetailText(const QString &name, const QString &cardNo, const QString &email, const QString &loans,
                       const QString &sendStatus, const QString &saveStatus)
{
    const QString gap = QStringLiteral("\r\r");
    return QStringLiteral("【读者姓名】") + name + gap + QStringLiteral("【图书证号】") + cardNo + gap +
           QStringLiteral("【电子邮箱】") + email + gap + QStringLiteral("【借阅详情】\r") + StripLoanLines(loans) +
           gap + QStringLiteral("【发送状态】") + sendStatus + gap + QStringLiteral("【保存状态】") + saveStatus;
}

QString HistoryDetailText(const QString &sendDate, const QString &name, const QString &cardNo, const QString &email,
                          const QString &loans)
{
    const QString gap = QStringLiteral("\r\r");
    return QStringLiteral("【发送日期】") + sendDate + gap + QStringLiteral("【读者姓名】") + name + gap +
           QStringLiteral("【图书证号】") + cardNo + gap + QStringLiteral("【电子邮箱】") + email + gap +
           QStringLiteral("【借阅详情】\r") + StripLoanLines(loans);
}
