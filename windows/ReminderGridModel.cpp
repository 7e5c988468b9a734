/*
 * Keeps the window's copy of the reminder grid and turns changes to it into Qt model signals. Grid
 * row 0 holds the captions and serves as the horizontal header, so grid row r is model row r-1.
 * setGrid swaps in a whole grid, while applyRowReports and applySaveSettled patch status cells of
 * rows already present and skip rows out of range.
 */
#include "windows/ReminderGridModel.h"

ReminderGridModel::ReminderGridModel(QObject *parent) : QAbstractTableModel(parent) {}

void ReminderGridModel::setGrid(const ReminderGrid &grid)
{
    // Taken before the swap, so visibleColumnsChanged fires only when the count really differs.
    const int visible = m_grid.visibleColumns();
    // With the row count unchanged no reset is needed, which lets views keep their selection and
    // scroll position.
    if (grid.dataRowCount() == m_grid.dataRowCount()) {
        m_grid = grid;
        // An empty grid emits no dataChanged, since index(-1, …) would be invalid.
        if (m_grid.dataRowCount() > 0)
            emit dataChanged(index(0, 0), index(m_grid.dataRowCount() - 1, ReminderGrid::ColumnCount - 1));
        emit headerDataChanged(Qt::Horizontal, 0, ReminderGrid::ColumnCount - 1);
    } else {
        beginResetModel();
        m_grid = grid;
        endResetModel();
    }
    if (visible != m_grid.visibleColumns())
        emit visibleColumnsChanged(m_grid.visibleColumns());
}

void ReminderGridModel::setCaption(int column, const QString &text)
{
    // An unchanged caption emits nothing.
    if (m_grid.cell(column, 0) == text)
        return;
    m_grid.setCell(column, 0, text);
    emit headerDataChanged(Qt::Horizontal, column, column);
}

void ReminderGridModel::setVisibleColumns(int count)
{
    if (count == m_grid.visibleColumns())
        return;
    m_grid.setVisibleColumns(count);
    emit visibleColumnsChanged(m_grid.visibleColumns());
}

void ReminderGridModel::applyRowReports(const QList<RowReport> &reports)
{
    // first starts past the last data row and last at 0, so last > 0 only after a valid report.
    // Reports for rows 3 and 7 give one dataChanged over model rows 2 to 6.
    int first = m_grid.dataRowCount() + 1;
    int last = 0;
    for (const RowReport &report : reports) {
        if (report.row < 1 || report.row > m_grid.dataRowCount())
            continue;
        m_grid.setCell(ReminderGrid::ColSendStatus, report.row, StatusText(report.send));
        // A record still on its way to the table shows nothing until it is there (or waits for the next run).
        if (report.save != SaveStatus::Unwritten)
            m_grid.setCell(ReminderGrid::ColSaveStatus, report.row,
                           report.saveSettled ? StatusText(report.save) : QString());
        first = qMin(first, report.row);
        last = qMax(last, report.row);
    }
    if (last > 0)
        emit dataChanged(index(first - 1, ReminderGrid::ColSendStatus), index(last - 1, ReminderGrid::ColSaveStatus));
}

void ReminderGridModel::applySaveSettled(const QList<std::pair<int, SaveStatus>> &settled)
{
    for (const auto &[row, save] : settled) {
        if (row < 1 || row > m_grid.dataRowCount())
            continue;
        m_grid.setCell(ReminderGrid::ColSaveStatus, row, StatusText(save));
        // Settled rows may be scattered, so each gets its own signal.
        emit dataChanged(index(row - 1, ReminderGrid::ColSaveStatus), index(row - 1, ReminderGrid::ColSaveStatus));
    }
}

int ReminderGridModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : m_grid.dataRowCount();
}

int ReminderGridModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ReminderGrid::ColumnCount;
}

QVariant ReminderGridModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid())
        return {};
    // Model row i reads grid row i+1 because grid row 0 is the caption row.
    return m_grid.cell(index.column(), index.row() + 1);
}

QVariant ReminderGridModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
        return QAbstractTableModel::headerData(section, orientation, role);
    return m_grid.cell(section, 0);
}

Qt::ItemFlags ReminderGridModel::flags(const QModelIndex &index) const
{
    // Cells can be selected but never edited.
    return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
}
