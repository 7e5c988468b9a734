#include "app/ReminderGrid.h"

ReminderGrid::ReminderGrid(QObject *parent) : QAbstractTableModel(parent), m_captions(initialCaptions())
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
    count = qMax(0, count);
    if (count == dataRowCount())
        return;
    if (count > dataRowCount()) {
        beginInsertRows({}, dataRowCount(), count - 1);
        m_rows.resize(count);
        endInsertRows();
    } else {
        beginRemoveRows({}, count, dataRowCount() - 1);
        m_rows.resize(count);
        endRemoveRows();
    }
}

void ReminderGrid::setVisibleColumns(int count)
{
    count = qBound(0, count, ColumnCount);
    if (count == m_visibleColumns)
        return;
    m_visibleColumns = count;
    emit visibleColumnsChanged(count);
}

QString ReminderGrid::cell(int column, int row) const
{
    if (column < 0 || column >= ColumnCount || row < 0 || row > dataRowCount())
        return {};
    return row == 0 ? m_captions[column] : m_rows.at(row - 1)[column];
}

void ReminderGrid::setCell(int column, int row, const QString &text)
{
    if (column < 0 || column >= ColumnCount || row < 0 || row > dataRowCount())
        return;
    if (row == 0) {
        m_captions[column] = text;
        emit headerDataChanged(Qt::Horizontal, column, column);
        return;
    }
    m_rows[row - 1][column] = text;
    const QModelIndex at = index(row - 1, column);
    emit dataChanged(at, at, {Qt::DisplayRole});
}

void ReminderGrid::replaceDataRows(QList<Row> rows)
{
    beginResetModel();
    m_rows = std::move(rows);
    endResetModel();
}

QList<ReminderGrid::Row> ReminderGrid::takeDataRows()
{
    beginResetModel();
    QList<Row> rows = std::move(m_rows);
    m_rows.clear();
    endResetModel();
    return rows;
}

int ReminderGrid::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : dataRowCount();
}

int ReminderGrid::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ReminderGrid::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || role != Qt::DisplayRole || index.row() >= dataRowCount())
        return {};
    return m_rows.at(index.row())[index.column()];
}

QVariant ReminderGrid::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole)
        return {};
    if (orientation == Qt::Horizontal && section >= 0 && section < ColumnCount)
        return m_captions[section];
    return section + 1;
}
