/*
 * Gives the status enums their display texts and stores the reminder grid: a separate caption row
 * plus a list of six-cell data rows, addressed as (column, row) with row 0 meaning the captions.
 */
#include "app/ReminderGrid.h"

QString StatusText(SendStatus status)
{
    switch (status) {
    case SendStatus::Sent:
        return QStringLiteral("成功");
    case SendStatus::Failed:
        return QStringLiteral("电子邮箱错误");
    case SendStatus::SentToday:
        return QStringLiteral("今日已发送");
    case SendStatus::Unconfirmed:
        return QStringLiteral("未确认");
    }
    // Reached only for a value outside the enumerators, which then reads as empty text.
    return {};
}

QString StatusText(SaveStatus status)
{
    switch (status) {
    case SaveStatus::Unwritten:
        return {};
    case SaveStatus::Saved:
        return QStringLiteral("成功");
    case SaveStatus::Failed:
        return QStringLiteral("失败");
    case SaveStatus::NotSaved:
        return QStringLiteral("不保存");
    }
    return {};
}

ReminderGrid::ReminderGrid() : m_captions(initialCaptions())
{
    m_rows.append(Row{});
}

ReminderGrid::Row ReminderGrid::initialCaptions()
{
    return {QStringLiteral("读者姓名"), QStringLiteral("图书证号"), QStringLiteral("电子邮箱"),
            QStringLiteral("借阅详情"), QStringLiteral("借书日期"), QStringLiteral("应还日期")};
}

void ReminderGrid::setDataRowCount(int count)
{
    // A negative count clears the data rows instead of failing.
    m_rows.resize(qMax(0, count));
}

void ReminderGrid::setVisibleColumns(int count)
{
    m_visibleColumns = qBound(0, count, ColumnCount);
}

QString ReminderGrid::cell(int column, int row) const
{
    // Valid rows run from 0 to dataRowCount() inclusive because row 0 is the captions: with 3 data
    // rows, row 3 reads m_rows[2] and row 4 reads as empty.
    if (column < 0 || column >= ColumnCount || row < 0 || row > dataRowCount())
        return {};
    return row == 0 ? m_captions[column] : m_rows.at(row - 1)[column];
}

void ReminderGrid::setCell(int column, int row, const QString &text)
{
    if (column < 0 || column >= ColumnCount || row < 0 || row > dataRowCount())
        return;
    if (row == 0)
        m_captions[column] = text;
    else
        m_rows[row - 1][column] = text;
}

QList<ReminderGrid::Row> ReminderGrid::takeDataRows()
{
    // The list is cleared after the move so the grid is left with zero data rows in a defined
    // state.
    QList<Row> rows = std::move(m_rows);
    m_rows.clear();
    return rows;
}
