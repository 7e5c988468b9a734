#pragma once

#include <QList>
#include <QString>

#include <array>

// QString is relocatable, so an array of them is: QList<ReminderGrid::Row> then grows by realloc instead of
// moving every cell (the query appends rows without knowing how many will come).
using ReminderGridCells = std::array<QString, 6>;
Q_DECLARE_TYPEINFO(ReminderGridCells, Q_RELOCATABLE_TYPE);

// What a run writes into the status columns, as values; StatusText gives the texts the grid and the mails show.
enum class SendStatus {
    Sent,        // "成功"
    Failed,      // "电子邮箱错误"
    SentToday,   // "今日已发送": an automatic run found the reader in the day ledger and did not mail again
    Unconfirmed, // "未确认": the message went to its end, the server never answered it (it may have delivered it)
};
enum class SaveStatus {
    Unwritten, // column 5 keeps what it held (history saving off)
    Saved,     // "成功"
    Failed,    // "失败"
    NotSaved,  // "不保存": the mail did not go out
};
QString StatusText(SendStatus status);
QString StatusText(SaveStatus status); // empty for Unwritten

// The reminder grid as the job works on it: plain rows, no model, no signals. A caption row (row 0) above the
// data rows (1..dataRowCount()), six text columns, of which the first visibleColumns() show. The query fills it
// with one row per loan, the merge folds it to one row per reader, the run writes the two status columns. Cell
// addresses are (column, row) with row 0 the captions. A grid belongs to one thread at a time; the window shows
// a copy through its own model, fed from the job's reports.
class ReminderGrid
{
public:
    enum Column { ColName = 0, ColCardNo = 1, ColEmail = 2, ColLoans = 3, ColSendStatus = 4, ColSaveStatus = 5 };
    static constexpr int ColumnCount = 6;
    using Row = ReminderGridCells;
    static_assert(std::tuple_size_v<Row> == ColumnCount);

    // Starts as the window does: captions, six columns shown and one empty data row.
    ReminderGrid();

    static Row initialCaptions();

    int dataRowCount() const { return int(m_rows.size()); }
    // Data rows are added empty or cut from the end.
    void setDataRowCount(int count);

    int visibleColumns() const { return m_visibleColumns; }
    void setVisibleColumns(int count);

    // Row 0 is the caption row. Out-of-range cells read as empty and ignore writes.
    QString cell(int column, int row) const;
    void setCell(int column, int row, const QString &text);
    const Row &dataRow(int row) const { return m_rows.at(row - 1); }
    const Row &captions() const { return m_captions; }
    const QList<Row> &dataRows() const { return m_rows; }

    void replaceDataRows(QList<Row> rows) { m_rows = std::move(rows); }
    QList<Row> takeDataRows();
    void reserveDataRows(qsizetype count) { m_rows.reserve(count); }
    void appendDataRow(Row row) { m_rows.append(std::move(row)); }

private:
    Row m_captions;
    QList<Row> m_rows;
    int m_visibleColumns = ColumnCount;
};
