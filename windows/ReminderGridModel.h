#pragma once

#include "app/ReminderGrid.h"
#include "app/ReminderRun.h"

#include <QAbstractTableModel>
#include <QList>

// What the reminder grid `sg` shows: a copy of the job's rows, the caption row as the horizontal header. All six
// columns are in the model; the view hides those beyond visibleColumns(). Lives on the window's thread and
// changes only through the job's reports, applied in batches.
class ReminderGridModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    explicit ReminderGridModel(QObject *parent = nullptr);

    const ReminderGrid &grid() const { return m_grid; }
    int visibleColumns() const { return m_grid.visibleColumns(); }

    // Takes the grid as the job left it. Same row count: one dataChanged over everything (selection and scroll
    // stay); otherwise a reset.
    void setGrid(const ReminderGrid &grid);
    // A run's start: status captions, six columns shown.
    void setCaption(int column, const QString &text);
    void setVisibleColumns(int count);
    // Status cells of finished rows, one dataChanged for the batch.
    void applyRowReports(const QList<RowReport> &reports);
    // The save status of rows whose record was still on its way to the table when they were reported.
    void applySaveSettled(const QList<std::pair<int, SaveStatus>> &settled);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

signals:
    void visibleColumnsChanged(int count);

private:
    ReminderGrid m_grid;
};
