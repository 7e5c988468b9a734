/*
 * Runs the send-history browser: a date range and keyword go to a worker thread through
 * BackgroundTask, and the QueryTableModel it builds comes back to the grid. The window owns that
 * model in m_result and replaces it only after the grid is bound to the next one. A double click,
 * or Enter on a row, shows the current record in a detail box. The export writes the shown model
 * through HistoryCsv. Each time the program shows the window, it is centred and both dates are
 * reset to today.
 */
#include "dialogs/HistoryFrm.h"

#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "dialogs/BackgroundTask.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/Errors.h"

#include <QCoreApplication>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QShowEvent>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace
{

constexpr int ColumnWidth = 160;
// Index of the loan-lines column: HistoryCsv cleans it, the grid shows it readable, and SpareWidth
// widens it.
constexpr int LoanDetailsColumn = 4; // F200

// A cell that a spreadsheet would take as a formula ("=HYPERLINK(...)" in a reader's name) is written as text: with
// a leading apostrophe. Spreadsheets skip blanks and zero-width characters before the first visible one.
QString csvField(QString text)
{
    // A cell is neutralised when its very first character is one of these, or when its first
    // visible one is. For example " =1+1" becomes "' =1+1" and "-5" becomes "'-5".
    static const QString formulaStart = QStringLiteral("=+-@\t\r");
    const auto invisible = [](QChar c) { return c.isSpace() || c.category() == QChar::Other_Format || c == u'\u200b'; };
    // Points at the end when the text is all blanks; the front check still catches a leading tab
    // or carriage return there.
    const auto visible = std::find_if_not(text.cbegin(), text.cend(), invisible);
    if (!text.isEmpty() &&
        (formulaStart.contains(text.front()) || (visible != text.cend() && formulaStart.contains(*visible))))
        text.prepend(QLatin1Char('\''));
    // Quoting comes after the apostrophe, so a neutralised cell is quoted as a whole when it also
    // needs quoting.
    static const QString special = QStringLiteral(",\"\r\n");
    bool quote = false;
    for (const QChar c : text) {
        if (special.contains(c)) {
            quote = true;
            break;
        }
    }
    if (!quote)
        return text;
    QString quoted = text;
    // Inner quotes are doubled: a,"b" becomes "a,""b""".
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return u'"' + quoted + u'"';
}

// One Tab stop per picker, as on Windows: Tab and Shift+Tab leave it; its sections are reached by the arrow keys or
// by typing.
class DatePicker : public QDateEdit
{
public:
    using QDateEdit::QDateEdit;

protected:
    // Skips QDateTimeEdit's own handling, which would move Tab between the year, month and day
    // sections.
    bool focusNextPrevChild(bool next) override { return QWidget::focusNextPrevChild(next); }
};

QDateEdit *datePicker(QWidget *parent)
{
    auto *picker = new DatePicker(parent);
    picker->setCalendarPopup(true);
    picker->setDisplayFormat(QStringLiteral("yyyy-MM-dd"));
    picker->setMinimumWidth(104);
    return picker;
}

} // namespace

// Every row has model.columnCount() title cells followed by the record's texts, each passed
// through csvField.
QByteArray HistoryCsv(const QueryTableModel &model)
{
    QString text;
    QStringList titles;
    for (int c = 0; c < model.columnCount(); ++c)
        titles.append(csvField(model.title(c)));
    text += titles.join(u',') + QStringLiteral("\r\n");
    for (int r = 0; r < model.recordCount(); ++r) {
        QStringList fields = model.recordTexts(r);
        // Only records that reach the loan-lines column are cleaned; shorter ones are written as
        // they are.
        if (fields.size() > LoanDetailsColumn)
            fields[LoanDetailsColumn] = StripLoanLines(fields.at(LoanDetailsColumn)); // as the detail box shows it
        for (QString &field : fields)
            field = csvField(field);
        text += fields.join(u',') + QStringLiteral("\r\n");
    }
    // The byte-order mark goes before the encoded text, not inside the QString.
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

TFrmHistory::TFrmHistory(const QString &configDir, QWidget *parent)
    : QDialog(parent), m_configDir(configDir), m_search(new BackgroundTask(this))
{
    PrepareWindow(this, QStringLiteral("邮件催还历史记录"), QSize(694, 448), TitleButtons::MaximiseClose, true);
    setMinimumSize(694, 448);
    // These steps run in this order because layOutControls places the widgets the two create calls
    // made.
    createSearchControls();
    createGrid();
    layOutControls();
    edKeyword->setFocus(); // where the first opening puts the keyboard

    connect(btnSearch, &QPushButton::clicked, this, &TFrmHistory::btnSearchClick);
    connect(btnExport, &QPushButton::clicked, this, &TFrmHistory::btnExportClick);
}

void TFrmHistory::createSearchControls()
{
    dtpStart = datePicker(this);
    dtpEnd = datePicker(this);
    edKeyword = new QLineEdit(this);
    // Room for a book title (about twelve characters), not just a card number.
    edKeyword->setMinimumWidth(QFontMetrics(font()).horizontalAdvance(QStringLiteral("数据结构与算法分析第三版")) + 12);
    btnSearch = new QPushButton(QStringLiteral("查询"), this);
    btnSearch->setDefault(true);
    btnSearch->setFixedWidth(64);
    lblRecordCount = new QLabel(QStringLiteral("0"), this);
    MakeRed(lblRecordCount, true);
    lblRecordCount->setMinimumWidth(40);
    btnExport = new QPushButton(QStringLiteral("导出CSV"), this);
    btnExport->setAutoDefault(false);
    btnExport->setToolTip(QStringLiteral("把查询结果保存为 CSV 文件"));
    btnExport->setEnabled(false);
    pbSearch = new QProgressBar(this);
    // A range of 0 to 0 makes the bar a busy indicator with no percentage.
    pbSearch->setRange(0, 0);
    pbSearch->setTextVisible(false);
    pbSearch->setFixedWidth(80);
    pbSearch->setVisible(false);
    pbSearch->setToolTip(QStringLiteral("正在查询"));
    pbSearch->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void TFrmHistory::createGrid()
{
    dg = new QTableView(this);
    dg->setToolTip(QStringLiteral("双击显示读者借阅详细"));
    dg->setSelectionBehavior(QAbstractItemView::SelectRows);
    dg->setSelectionMode(QAbstractItemView::SingleSelection);
    dg->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dg->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    dg->horizontalHeader()->setDefaultSectionSize(ColumnWidth);
    dg->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    dg->verticalHeader()->setDefaultSectionSize(22);
    dg->setWordWrap(false);
    // Double clicks on the cells reach eventFilter before the view handles them.
    dg->viewport()->installEventFilter(this);
    // Enter on a row opens the same detail box as a double click.
    ReleaseGridKeyboard(dg, [this] { dgDblClick(); });
    FirstAndLastRowKeys(dg);
    ShowLoanLinesReadable(dg, LoanDetailsColumn);
    // The loan-lines column is never narrower than the other columns' width.
    m_spareWidth = new SpareWidth(dg, LoanDetailsColumn, ColumnWidth);
}

void TFrmHistory::layOutControls()
{
    auto *top = new QHBoxLayout;
    top->setSpacing(5);
    top->addWidget(new QLabel(QStringLiteral("发送日期:"), this));
    top->addWidget(dtpStart);
    top->addWidget(new QLabel(QStringLiteral("至"), this));
    top->addWidget(dtpEnd);
    top->addSpacing(6);
    top->addWidget(new QLabel(QStringLiteral("书名、姓名、图书证号:"), this));
    top->addWidget(edKeyword, 1); // takes the width a maximised window gains, the rest keeps to the right edge
    top->addWidget(btnSearch);

    // The count sits below the grid, so that the keyword field has room for a title at the designed width.
    auto *bottom = new QHBoxLayout;
    bottom->addWidget(new QLabel(QStringLiteral("查询结果:"), this));
    bottom->addWidget(lblRecordCount);
    bottom->addWidget(pbSearch);
    bottom->addStretch(1);
    bottom->addWidget(btnExport);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 8, 6, 6);
    layout->setSpacing(6);
    layout->addLayout(top);
    layout->addWidget(dg, 1);
    layout->addLayout(bottom);

    setTabOrder(dtpStart, dtpEnd);
    setTabOrder(dtpEnd, edKeyword);
    setTabOrder(edKeyword, btnSearch);
    setTabOrder(btnSearch, btnExport);
    setTabOrder(btnExport, dg);
}

// The search's worker holds nothing of this window; its runner, a child, waits for it.
TFrmHistory::~TFrmHistory() = default;

bool TFrmHistory::isSearching() const
{
    return m_search->isRunning();
}

void TFrmHistory::showEvent(QShowEvent *event)
{
    // Only shows made by the program centre the window and reset the dates; a spontaneous show,
    // such as restoring it from the taskbar, leaves both as they are.
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmHistory::FormShow()
{
    const QDate today = QDate::currentDate();
    dtpStart->setDate(today);
    dtpEnd->setDate(today);
}

void TFrmHistory::btnSearchClick()
{
    // A click while a search runs is ignored, and searchFinished is not emitted for it.
    if (m_search->isRunning())
        return;
    btnSearch->setEnabled(false);
    pbSearch->setVisible(true);

    struct Outcome {
        std::unique_ptr<QueryTableModel> model;
        QString error;
        QString notice; // no history yet
    };
    // The inputs are copied here because the first callable runs off the window's thread and must
    // not read the widgets.
    QThread *const uiThread = thread();
    const QString configDir = m_configDir;
    const QDate start = dtpStart->date();
    const QDate end = dtpEnd->date();
    const QString keyword = edKeyword->text();
    m_search->start(
        [=](const CancellationToken &) {
            Outcome outcome;
            try {
                outcome.model = SearchSendHistory(Settings(configDir), start, end, keyword, &outcome.notice);
                // The model was created on the worker thread; it must belong to the window's
                // thread before the grid is bound to it.
                outcome.model->moveToThread(uiThread); // the grid uses it on the window's thread
            } catch (const DuelarkError &e) {
                outcome.error = e.text();
            } catch (const std::exception &e) {
                outcome.error = QString::fromUtf8(e.what());
            }
            return outcome;
        },
        [this](Outcome outcome) {
            btnSearch->setEnabled(true);
            pbSearch->setVisible(false);
            pbSearch->setToolTip(QStringLiteral("正在查询"));
            // A null model means the search threw. The grid and m_result keep the previous result.
            if (!outcome.model) {
                MessageBox::showError(this, outcome.error);
                emit searchFinished(false);
                return;
            }
            showResult(std::move(outcome.model));
            if (!outcome.notice.isEmpty())
                MessageBox::showPlain(this, outcome.notice);
            emit searchFinished(true);
        });
}

void TFrmHistory::showResult(std::unique_ptr<QueryTableModel> model)
{
    dg->setModel(model.get());
    // The view already points at the new model, so destroying the old one here leaves it no
    // dangling model.
    m_result = std::move(model); // the binding it replaces goes now
    for (int c = 0; c < m_result->columnCount(); ++c)
        dg->setColumnWidth(c, ColumnWidth);
    // Runs after the widths are reset, so the spare width is worked out from this result's
    // columns.
    m_spareWidth->fit();
    // A new result is read from its first row.
    dg->scrollToTop();
    if (m_result->recordCount() > 0)
        dg->setCurrentIndex(m_result->index(0, 0));
    lblRecordCount->setText(QString::number(m_result->recordCount()));
    // Stays enabled after a later failed search, because the last result stays shown.
    btnExport->setEnabled(true);
}

bool TFrmHistory::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == dg->viewport() && event->type() == QEvent::MouseButtonDblClick) {
        dgDblClick();
        // Consuming the event keeps the view from acting on the double click as well; the first
        // click has already made its row current.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void TFrmHistory::dgDblClick()
{
    if (!m_result)
        return;
    int row = dg->currentIndex().row();
    if (row < 0 && m_result->recordCount() > 0)
        row = 0; // the first record is current until another is chosen
    QStringList fields = m_result->recordTexts(row);
    // Padding to five fields keeps at(0) to at(4) valid when the model has fewer columns.
    while (fields.size() < 5)
        fields.append(QString());
    // Set before showDetail, so the box carries this caption.
    MessageBox::setApplicationTitle(QStringLiteral("借阅详情"));
    MessageBox::showDetail(this,
                           HistoryDetailText(fields.at(0), fields.at(1), fields.at(2), fields.at(3), fields.at(4)));
}

void TFrmHistory::btnExportClick()
{
    if (!m_result)
        return;
    const QString path = ChooseFile(this, QStringLiteral("保存查询结果"), QStringLiteral("催还历史.csv"),
                                    QStringLiteral("CSV 文件 (*.csv)"), true);
    if (path.isEmpty())
        return;
    QString error;
    if (!exportCsv(path, &error))
        MessageBox::showError(this, error);
}

bool TFrmHistory::exportCsv(const QString &path, QString *error) const
{
    if (!m_result) {
        *error = QStringLiteral("还没有查询结果");
        return false;
    }
    QSaveFile file(path);
    // The checks short-circuit: a failed open skips the write. QSaveFile replaces the target only
    // on commit, so an existing file is left as it was if any step fails.
    if (!file.open(QIODevice::WriteOnly) || file.write(HistoryCsv(*m_result)) < 0 || !file.commit()) {
        *error = QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(path), file.errorString());
        return false;
    }
    return true;
}
