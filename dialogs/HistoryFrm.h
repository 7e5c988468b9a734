#pragma once

#include <QDialog>
#include <QString>

#include <memory>

class BackgroundTask;
class QDateEdit;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTableView;
class QueryTableModel;
class SpareWidth;

// The send history browser: searches tb_SendHistory by send dates and a keyword, lists the records, shows one
// record's details on a double click. Only reads. The search runs on a worker thread so the window stays
// responsive over a large history. Created once; closing only hides it, and the last result stays.
class TFrmHistory : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmHistory(const QString &configDir, QWidget *parent = nullptr);
    ~TFrmHistory() override;

    QDateEdit *dtpStart;
    QDateEdit *dtpEnd;
    QLineEdit *edKeyword;
    QPushButton *btnSearch;
    QLabel *lblRecordCount;
    QTableView *dg;
    QPushButton *btnExport;
    QProgressBar *pbSearch;

    // The result the grid shows; null before the first search.
    QueryTableModel *result() const { return m_result.get(); }
    bool isSearching() const;

    void FormShow();
    void btnSearchClick();
    void dgDblClick();
    void btnExportClick();
    // Writes the shown result to a CSV file; false with *error set when it cannot be written.
    bool exportCsv(const QString &path, QString *error) const;

signals:
    // A search ended: its result is shown (ok), or its error was reported and the last result stays.
    void searchFinished(bool ok);

protected:
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The search bar (dates, keyword, count, export), the result grid, then their places and keyboard order.
    void createSearchControls();
    void createGrid();
    void layOutControls();
    void showResult(std::unique_ptr<QueryTableModel> model);

    QString m_configDir;
    std::unique_ptr<QueryTableModel> m_result;
    BackgroundTask *m_search;
    SpareWidth *m_spareWidth = nullptr;
};

// CSV of a query result: a title row, then one row per record; UTF-8 with a byte-order mark so that spreadsheet
// programs on Chinese systems take it as UTF-8; fields quoted where needed, CR LF between rows. The loan details are
// the cleaned text the detail box shows; a cell starting with "=", "+", "-", "@", a tab or a carriage return gets a
// leading apostrophe, so that no spreadsheet runs it as a formula.
QByteArray HistoryCsv(const QueryTableModel &model);
