#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QString>

#include <array>

// QString is relocatable, so an array of them is: QList<ReminderGrid::Row> then grows by realloc instead of
// moving every cell (the query appends rows without knowing how many will come).
using ReminderGridCells = std::array<QString, 6>;
Q_DECLARE_TYPEINFO(ReminderGridCells, Q_RELOCATABLE_TYPE);

// The reminder grid: a caption row (row 0) above the data rows (1..dataRowCount()), six text columns, of which
// the first visibleColumns() show. The query fills it with one row per loan, the merge folds it to one row per
// reader, the run writes the two status columns. Cell addresses are (column, row) with row 0 the captions,
// as the job code counts them; as a Qt model it exposes the data rows only and the captions as header.
// A grid belongs to one thread at a time: the job may fill it on a worker thread, a view shows it on the GUI
// thread once the job is done with it.
class ReminderGrid : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { ColName = 0, ColCardNo = 1, ColEmail = 2, ColLoans = 3, ColSendStatus = 4, ColSaveStatus = 5 };
    static constexpr int ColumnCount = 6;
    using Row = ReminderGridCells;
    static_assert(std::tuple_size_v<Row> == ColumnCount);

    // Starts as the window does: captions, six columns shown and one empty data row.
    explicit ReminderGrid(QObject *parent = nullptr);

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

    // Replaces all data rows at once (one reset instead of a signal per cell).
    void replaceDataRows(QList<Row> rows);
    QList<Row> takeDataRows();

    // QAbstractTableModel
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

signals:
    void visibleColumnsChanged(int count);

private:
    Row m_captions;
    QList<Row> m_rows;
    int m_visibleColumns = ColumnCount;
};
