/*
 * The main window: it lays out its controls at fixed 96-dpi geometry, feeds a SendScheduler from
 * three timers whose intervals the scheduler itself sets, and runs at most one reminder job
 * (search, manual run or automatic run) at a time on a BackgroundTask. While a job runs, its
 * JobReports collects progress on the worker's thread; each `pending` starts a short single-shot
 * timer, and applyReports then takes the whole batch and updates the grid model, counters,
 * progress bar and status line. finishJob applies the last batch, installs the job's final grid,
 * restores commands and focus, and writes the summary. Closing during a job requests a stop, then
 * an abort once the mail time limits pass, and the window closes when finishJob runs.
 */
#include "windows/MainFrm.h"

#include "app/ReminderList.h"
#include "app/ReminderRun.h"
#include "dialogs/BackgroundTask.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/HistoryFrm.h"
#include "dialogs/MSSQLServerFrm.h"
#include "dialogs/MailContentFrm.h"
#include "dialogs/MailServerFrm.h"
#include "dialogs/MessageBox.h"
#include "dialogs/SULServerFrm.h"
#include "dialogs/ufrmSetting.h"
#include "support/Errors.h"
#include "support/TimeLimits.h"
#include "windows/JobReports.h"
#include "windows/ReminderGridModel.h"
#include "windows/SingleInstance.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGroupBox>
#include <QPainter>
#include <QStyle>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QStatusBar>
#include <QTableView>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>

namespace
{

// The layout at 96 dpi; Tahoma does not exist here, the CJK sans-serif face takes its place at the same sizes.
constexpr int ClientWidth = 634;
constexpr int ClientHeight = 448;
constexpr int ToolBarHeight = 52;
constexpr int StatusBarHeight = 22;
constexpr int GridHeight = 208;
const QString FontFamily = QStringLiteral("Noto Sans CJK SC");
const QString Teal = QStringLiteral("#008080");
const QString GradientActiveCaption = QStringLiteral("#B9D1EA");
// How the window's operator switches history saving on again.
const QString SaveHistoryFix = QStringLiteral("请在“MSSQL连接”中勾选“保存发送结果”");
constexpr int ReportInterval = 50; // ms during which reports pile up before the window applies them

// Sizes are in pixels rather than points, so text keeps to the fixed pixel geometry the labels and
// buttons are given.
QFont PixelFont(int pixels, bool bold = false)
{
    QFont font(FontFamily);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// The label is owned by its parent. An empty colour sets no style sheet, so the label keeps the
// colour it inherits.
QLabel *MakeLabel(QWidget *parent, const QString &name, const QString &text, const QFont &font, const QRect &geometry,
                  const QString &color = {})
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(name);
    label->setFont(font);
    label->setGeometry(geometry);
    if (!color.isEmpty())
        label->setStyleSheet(QStringLiteral("color: %1;").arg(color));
    return label;
}

// Decimal text for the result counters, e.g. 12 becomes "12".
QString Counter(int value)
{
    return QString::number(value);
}

} // namespace

// A line of the status bar: it never asks for more width than the window gives it; a text too long is cut with
// "…" and read whole in the tooltip.
class StatusLabel : public QLabel
{
public:
    // The Ignored horizontal policy, together with the zero-width hints below, lets the status bar
    // give this label less width than its text needs. A label hidden when empty starts hidden
    // because it starts with no text.
    StatusLabel(const QString &name, bool hiddenWhenEmpty, QWidget *parent)
        : QLabel(parent), m_hiddenWhenEmpty(hiddenWhenEmpty)
    {
        setObjectName(name);
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setVisible(!hiddenWhenEmpty);
    }
    // This hides QLabel::setText rather than overriding it, so the tooltip and the visibility rule
    // apply only when the call goes through a StatusLabel.
    void setText(const QString &text)
    {
        QLabel::setText(text);
        setToolTip(text);
        if (m_hiddenWhenEmpty)
            setVisible(!text.isEmpty());
    }
    void clear() { setText({}); }
    // Asking for zero width keeps a long text from widening the status bar or the window; only the
    // height is taken from the text.
    QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
    // What the line shows in the width it has.
    QString shownText() const
    {
        QString line = text();
        // A multi-line message is shown on one line, then cut with an ellipsis to the contents
        // width; the tooltip still has the line breaks.
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return fontMetrics().elidedText(line, Qt::ElideRight, contentsRect().width());
    }

protected:
    // Draws shownText in place of QLabel's own painting, so the elided line is what appears. The
    // alignment is mirrored for right-to-left layouts.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        style()->drawItemText(&painter, contentsRect(), QStyle::visualAlignment(layoutDirection(), alignment()),
                              palette(), isEnabled(), shownText(), foregroundRole());
    }

private:
    bool m_hiddenWhenEmpty;
};

// Owned by m_job from startJob until finishJob. The worker reads request and grid, and both
// threads use reports. The worker's lambdas capture its address, so it must outlive the worker's
// completion callback.
struct TFrmMain::Job {
    JobKind kind = JobKind::Search;
    JobRequest request;
    ReminderGrid grid;
    JobResult result;
    JobReports reports;
};

// Order matters: createControls builds the widgets that FormCreate fills and starts, and the
// dialogs come last.
TFrmMain::TFrmMain(const QString &configDir, SendScheduler::Clock clock, QWidget *parent)
    : QMainWindow(parent), m_configDir(configDir), m_scheduler(new SendScheduler(std::move(clock), this)),
      m_model(new ReminderGridModel(this)), m_worker(new BackgroundTask(this))
{
    createControls();
    FormCreate();
    createDialogs();
}

TFrmMain::~TFrmMain()
{
    // The worker uses this job's grid and reports, so the window cannot go before the worker ends.
    // It asks for a stop first, waits up to the mail time limits, then aborts and waits without a
    // bound.
    if (m_job) {
        // The mail under way gets its own time limits, no more.
        m_job->reports.requestStop();
        if (!m_worker->wait(QDeadlineTimer(mailTimeLimitMs()))) {
            m_job->reports.requestAbort();
            m_worker->wait();
        }
    }
}

// Settings are read afresh on each call, so a change made in the mail-server dialog counts for the
// next stop. A missing, zero or negative value takes its default: ConnectTimeout 10 and Timeout 30
// give 40000 ms, and Timeout -5 uses the default timeout instead.
int TFrmMain::mailTimeLimitMs() const
{
    const Settings settings(m_configDir);
    const auto seconds = [&settings](const QString &key, int fallback) {
        const int value = settings.ini().readInteger(QStringLiteral("MailServer"), key, fallback);
        return value > 0 ? value : fallback;
    };
    return (seconds(QStringLiteral("ConnectTimeout"), DefaultMailConnectTimeoutSeconds) +
            seconds(QStringLiteral("Timeout"), DefaultMailTimeoutSeconds)) *
           1000;
}

QString TFrmMain::saveHistoryWarning() const
{
    // finishJob appends this only when it is non-empty; FormCreate shows the same text at start.
    return Settings(m_configDir).saveHistory().warning(SaveHistoryFix);
}

bool TFrmMain::isBusy() const
{
    // True from startJob until finishJob has moved the job out.
    return m_job != nullptr;
}

void TFrmMain::createControls()
{
    setObjectName(QStringLiteral("FrmMain"));
    setWindowTitle(QStringLiteral("Duelark V11.3"));
    // Because the minimum size equals the designed size, the client area is never shorter than
    // layoutControls assumes.
    setFont(PixelFont(11));
    // From the designed size up: maximised, the tool bar and the grid take the width (and the grid the height).
    setMinimumSize(ClientWidth, ClientHeight);
    resize(ClientWidth, ClientHeight);

    // In this order, which is also the order of the keyboard focus.
    createToolBar();
    auto *client = new QWidget(this);
    client->setObjectName(QStringLiteral("client"));
    // Group boxes with the caption set into the frame's top edge.
    client->setStyleSheet(QStringLiteral("QGroupBox { border: 1px solid #b8b8b8; border-radius: 3px; margin-top: 7px; }"
                                         "QGroupBox::title { subcontrol-origin: margin; left: 8px; padding: 0 3px; }"));
    setCentralWidget(client);
    createScheduleBox(client);
    createResultBox(client);
    createGrid(client);
    createStatusBar();
    createTimers();

    layoutControls();
    // Centres the window on its screen's available area, leaving it where it is when no screen is
    // known.
    if (const QScreen *screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
}

// The tool bar cannot be moved, floated or hidden from its context menu (its toggle action is
// invisible). In the style sheet, %1 is the teal background and %2 the text and focus-border
// colour.
void TFrmMain::createToolBar()
{
    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setFixedHeight(ToolBarHeight);
    ToolBar1->setIconSize(QSize(32, 32));
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    // Hiding the view action keeps the bar's context menu from offering to hide it.
    ToolBar1->toggleViewAction()->setVisible(false);
    ToolBar1->setStyleSheet(QStringLiteral("QToolBar { background: %1; border: 0; padding: 0; spacing: 0; }"
                                           "QToolButton { color: %2; border: 1px solid transparent; padding: 0 1px; }"
                                           "QToolButton:focus { border: 1px dotted %2; }"
                                           "QToolButton:hover { background: #1a9494; }"
                                           "QToolButton:pressed { background: #006666; }"
                                           "QToolButton:disabled { color: #6fb3b3; }")
                                .arg(Teal, GradientActiveCaption));
    addToolBar(Qt::TopToolBarArea, ToolBar1);

    // Each button has a fixed 66-pixel width, takes its icon from the resource path built from the
    // icon name, and calls the given member handler when clicked.
    const auto button = [this](const QString &name, const QString &caption, const QString &hint, const QString &icon,
                               void (TFrmMain::*handler)()) {
        auto *b = new QToolButton(ToolBar1);
        b->setObjectName(name);
        b->setText(caption);
        b->setToolTip(hint);
        b->setIcon(QIcon(QStringLiteral(":/icons/%1.svg").arg(icon)));
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setFont(PixelFont(11));
        b->setFixedSize(66, ToolBarHeight);
        ToolBar1->addWidget(b);
        connect(b, &QToolButton::clicked, this, handler);
        return b;
    };
    // The hints' line breaks are the toolkit's.
    tbtnMailServer = button(QStringLiteral("tbtnMailServer"), QStringLiteral("邮件服务"),
                            QStringLiteral("【第一步】\n设置发送邮件服务，用以发送邮件！"),
                            QStringLiteral("mailserver"), &TFrmMain::tbtnMailServerClick);
    tbtnSULConn = button(QStringLiteral("tbtnSULConn"), QStringLiteral("SUL 连接"),
                         QStringLiteral("【第二步】\n设置SULCMIS数据库连接，用以查询即将超期或已经超期的图书！"),
                         QStringLiteral("database"), &TFrmMain::tbtnSULConnClick);
    tbtnMSSQLConn = button(QStringLiteral("tbtnMSSQLConn"), QStringLiteral("MSSQL连接"),
                           QStringLiteral("【第三步】\n设置MSSQL数据库连接，用以保存发送邮件记录！"),
                           QStringLiteral("database"), &TFrmMain::tbtnMSSQLConnClick);
    tbtnMailContent = button(QStringLiteral("tbtnMailContent"), QStringLiteral("邮件内容"),
                             QStringLiteral("【第四步】\n设置催还邮件的主题和内容！"), QStringLiteral("mailcontent"),
                             &TFrmMain::tbtnMailContentClick);
    tbtnHelp = button(QStringLiteral("tbtnHelp"), QStringLiteral("查询参数"), QStringLiteral("软件使用帮助"),
                      QStringLiteral("settings"), &TFrmMain::tbtnHelpClick);
    ToolBar1->addSeparator();
    tbtnHistory =
        button(QStringLiteral("tbtnHistory"), QStringLiteral("邮件历史"), QStringLiteral("查看催还邮件历史记录"),
               QStringLiteral("history"), &TFrmMain::tbtnHistoryClick);
    tbtnSearchBooks =
        button(QStringLiteral("tbtnSearchBooks"), QStringLiteral("查询图书"), QStringLiteral("查询需要催还的图书信息"),
               QStringLiteral("search"), &TFrmMain::tbtnSearchBooksClick);
    tbtnSend = button(QStringLiteral("tbtnSend"), QStringLiteral("发送邮件"), QStringLiteral("手动发送催还邮件"),
                      QStringLiteral("send"), &TFrmMain::tbtnSendClick);
    ToolBar1->addSeparator();
    btnTest = button(QStringLiteral("btnTest"), QStringLiteral("测试"),
                     QStringLiteral("把查询到的读者邮箱全改为管理员邮箱进行测试\n"
                                    "注意：不是修改SULCMIS数据库上面的邮箱，请放心使用！"),
                     QStringLiteral("test"), &TFrmMain::btnTestClick);
}

// Labels sit at fixed positions inside the group box. The countdown labels lblTimeout and
// lblTimeoutTips stay hidden until showScheduler reports timeoutVisible.
void TFrmMain::createScheduleBox(QWidget *client)
{
    const QFont caption = PixelFont(12);
    const QFont value = PixelFont(16);
    const QFont valueBold = PixelFont(16, true);
    const QString red = QStringLiteral("red");

    GroupBox1 = new QGroupBox(QStringLiteral("自动发送"), client);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    MakeLabel(GroupBox1, QStringLiteral("lblSetTime"), QStringLiteral("设置发送时间:"), caption, {10, 22, 86, 22});
    // Every box filters its events through this window, where eventFilter drops wheel events while
    // the box lacks focus.
    const auto combo = [this](const QString &name, int x) {
        auto *cb = new QComboBox(GroupBox1);
        cb->setObjectName(name);
        cb->setEditable(false);
        cb->setFont(PixelFont(13));
        cb->setGeometry(x, 21, 45, 24);
        // The wheel changes the send time only in the box that has the focus, never in passing.
        cb->setFocusPolicy(Qt::StrongFocus);
        cb->installEventFilter(this);
        return cb;
    };
    cbHour = combo(QStringLiteral("cbHour"), 96);
    MakeLabel(GroupBox1, QStringLiteral("lblColon1"), QStringLiteral("："), caption, {143, 22, 14, 22}, red);
    cbMinute = combo(QStringLiteral("cbMinute"), 157);
    MakeLabel(GroupBox1, QStringLiteral("lblColon2"), QStringLiteral("："), caption, {204, 22, 14, 22}, red);
    cbSeconds = combo(QStringLiteral("cbSeconds"), 218);
    MakeLabel(GroupBox1, QStringLiteral("lblPresentCaption"), QStringLiteral("当前实时时间:"), caption,
              {330, 22, 86, 22});
    lblPresentTime = MakeLabel(GroupBox1, QStringLiteral("lblPresentTime"), {}, value, {418, 22, 200, 22});
    MakeLabel(GroupBox1, QStringLiteral("lblNextCaption"), QStringLiteral("下次发送时间:"), caption, {10, 48, 86, 22});
    lblNextSendTime = MakeLabel(GroupBox1, QStringLiteral("lblNextSendTime"), {}, value, {96, 48, 200, 22});
    MakeLabel(GroupBox1, QStringLiteral("lblRemainingCaption"), QStringLiteral("下次剩余时间:"), caption,
              {330, 48, 86, 22});
    lblRemainingTime = MakeLabel(GroupBox1, QStringLiteral("lblRemainingTime"), {}, valueBold, {418, 48, 120, 22}, red);
    lblTimeout = MakeLabel(GroupBox1, QStringLiteral("lblTimeout"), QStringLiteral("00:05:00"), valueBold,
                           {418, 72, 76, 22}, red);
    lblTimeoutTips = MakeLabel(GroupBox1, QStringLiteral("lblTimeoutTips"), QStringLiteral("后自动发送"), caption,
                               {494, 72, 80, 22}, red);
    lblTimeout->hide();
    lblTimeoutTips->hide();
}

void TFrmMain::createResultBox(QWidget *client)
{
    const QString red = QStringLiteral("red");
    gbResult = new QGroupBox(QStringLiteral("上次自/手动发送结果"), client);
    gbResult->setObjectName(QStringLiteral("gbResult"));
    const QFont number = PixelFont(13, true);
    // Each counter takes a 118-pixel slot: its caption is as wide as its text in the window font
    // plus 4 pixels, and the red value fills the rest. A caption measured at 60 pixels gives a
    // 64-pixel caption at x and a 54-pixel value at x + 64.
    const auto counter = [&](const QString &name, const QString &text, int x) {
        const int width = QFontMetrics(font()).horizontalAdvance(text) + 4;
        MakeLabel(gbResult, name + QStringLiteral("Caption"), text, font(), {x, 26, width, 22});
        return MakeLabel(gbResult, name, QStringLiteral("0"), number, {x + width, 26, 118 - width, 22}, red);
    };
    lblTotalBooks = counter(QStringLiteral("lblTotalBooks"), QStringLiteral("查询结果:"), 10);
    lblTotalRecords = counter(QStringLiteral("lblTotalRecords"), QStringLiteral("合并结果:"), 130);
    lblSendFail = counter(QStringLiteral("lblSendFail"), QStringLiteral("发送邮件失败:"), 250);
    lblSendSuccess = counter(QStringLiteral("lblSendSuccess"), QStringLiteral("发送邮件成功:"), 376);
    lblSaveSuccess = counter(QStringLiteral("lblSaveSuccess"), QStringLiteral("保存发送记录:"), 502);
}

// The grid is read-only and selects whole rows. A double click, and ReleaseGridKeyboard's
// callback, both lead to sgDblClick.
void TFrmMain::createGrid(QWidget *client)
{
    sg = new QTableView(client);
    sg->setObjectName(QStringLiteral("sg"));
    sg->setModel(m_model);
    sg->setToolTip(QStringLiteral("双击显示读者借阅详细"));
    sg->setSelectionBehavior(QAbstractItemView::SelectRows);
    sg->setSelectionMode(QAbstractItemView::ExtendedSelection);
    sg->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sg->setWordWrap(false);
    sg->verticalHeader()->hide();
    sg->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    sg->verticalHeader()->setDefaultSectionSize(24);
    sg->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    sg->horizontalHeader()->setDefaultSectionSize(160);
    sg->horizontalHeader()->setFixedHeight(24);
    sg->horizontalHeader()->setHighlightSections(false);
    sg->horizontalHeader()->setStyleSheet(
        QStringLiteral("QHeaderView::section { background: %1; color: white; border: 0; "
                       "border-right: 1px solid #006060; padding-left: 4px; }")
            .arg(Teal));
    connect(sg, &QTableView::doubleClicked, this, &TFrmMain::sgDblClick);
    ReleaseGridKeyboard(sg, [this] { sgDblClick(); });
    FirstAndLastRowKeys(sg);
    // The loan lines as the detail box shows them, in the width the window has beyond the other columns.
    ShowLoanLinesReadable(sg, ReminderGrid::ColLoans);
    auto *spare = new SpareWidth(sg, ReminderGrid::ColLoans, sg->horizontalHeader()->defaultSectionSize());
    // Columns at or beyond the model's visibleColumns are hidden, then the spare width is
    // refitted. This runs again after each reset and each change of the visible count, since a
    // reset can bring in a grid with a different column set.
    const auto showColumns = [this, spare] {
        for (int c = 0; c < ReminderGrid::ColumnCount; ++c)
            sg->setColumnHidden(c, c >= m_model->visibleColumns());
        spare->fit();
    };
    connect(m_model, &ReminderGridModel::visibleColumnsChanged, this, showColumns);
    connect(m_model, &ReminderGridModel::modelReset, this, showColumns);
}

// The progress bar is a permanent widget, so it stays at the right edge. It is hidden until
// startJob shows it.
void TFrmMain::createStatusBar()
{
    auto *status = new QStatusBar(this);
    status->setObjectName(QStringLiteral("StatusBar1"));
    status->setFixedHeight(StatusBarHeight);
    status->setSizeGripEnabled(false);
    m_statusText = new StatusLabel(QStringLiteral("lblStatus"), false, status);
    m_lastFailure = new StatusLabel(QStringLiteral("lblLastFailure"), true, status);
    m_lastFailure->setStyleSheet(QStringLiteral("color: #b00000;"));
    m_progress = new QProgressBar(status);
    m_progress->setObjectName(QStringLiteral("pbProgress"));
    m_progress->setFixedSize(160, 14);
    m_progress->setTextVisible(false);
    m_progress->hide();
    // The two share the width; the failure keeps its part beside however long a status.
    status->addWidget(m_statusText, 3);
    status->addWidget(m_lastFailure, 2);
    status->addPermanentWidget(m_progress);
    setStatusBar(status);
}

// tmPresentTime is started by FormCreate at one second. The other two run only at intervals the
// scheduler announces, and every tick is handed to the scheduler.
void TFrmMain::createTimers()
{
    tmPresentTime = new QTimer(this);
    tmPresentTime->setObjectName(QStringLiteral("tmPresentTime"));
    tmTimeout = new QTimer(this);
    tmTimeout->setObjectName(QStringLiteral("tmTimeout"));
    tmReadyToDo = new QTimer(this);
    tmReadyToDo->setObjectName(QStringLiteral("tmReadyToDo"));
    connect(tmPresentTime, &QTimer::timeout, m_scheduler, &SendScheduler::tmPresentTimeTimer);
    connect(tmTimeout, &QTimer::timeout, m_scheduler, &SendScheduler::tmTimeoutTimer);
    connect(tmReadyToDo, &QTimer::timeout, m_scheduler, &SendScheduler::tmReadyToDoTimer);
    // A timer is started by an interval and stopped by 0; the scheduler never repeats the interval a running
    // timer already has, so a pending ready timer keeps its phase.
    const auto follow = [](QTimer *timer) {
        return [timer](int msec) {
            if (msec == 0)
                timer->stop();
            else
                timer->start(msec);
        };
    };
    connect(m_scheduler, &SendScheduler::readyIntervalChanged, this, follow(tmReadyToDo));
    connect(m_scheduler, &SendScheduler::timeoutIntervalChanged, this, follow(tmTimeout));
    connect(m_scheduler, &SendScheduler::changed, this, &TFrmMain::showScheduler);
    // An automatic run goes through the same startJob as the buttons, so it is refused while
    // another job runs or while a close is pending.
    connect(m_scheduler, &SendScheduler::autoRunDue, this, [this] { startJob(JobKind::AutomaticRun); });

    // Single-shot and started only when idle: reports arriving within one interval are applied
    // together, and the first of them waits at most ReportInterval.
    m_reportTimer = new QTimer(this);
    m_reportTimer->setSingleShot(true);
    m_reportTimer->setInterval(ReportInterval);
    connect(m_reportTimer, &QTimer::timeout, this, &TFrmMain::applyReports);
}

void TFrmMain::layoutControls()
{
    // The tool bar and the grid follow the width, the grid keeps to the bottom edge and takes the height a taller
    // window gains (208 pixels at the designed size); the group boxes keep their place and size.
    QWidget *client = centralWidget();
    GroupBox1->setGeometry(3, 3, 628, 98);
    gbResult->setGeometry(3, 104, 628, 60);
    // GridTop is 448 − 52 − 22 − 208 = 166. At the designed size the client is 374 high, so top is
    // 166 and the grid 208 high. A client 500 high keeps top at 166, and the grid grows to 334.
    constexpr int GridTop = ClientHeight - ToolBarHeight - StatusBarHeight - GridHeight;
    const int top = qMin(GridTop, client->height() - GridHeight);
    sg->setGeometry(0, top, client->width(), client->height() - top);
}

void TFrmMain::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    layoutControls();
}

bool TFrmMain::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true keeps the wheel from reaching a box without focus, so its index, and with it
    // the send time, stays as it was.
    if (event->type() == QEvent::Wheel) {
        auto *box = qobject_cast<QComboBox *>(watched);
        if (box && !box->hasFocus()) {
            event->ignore();
            return true; // not a change of the send time
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

void TFrmMain::FormCreate()
{
    // m_isSaveHistory is read once here. After this, only setSaveHistory, which the MSSQL dialog
    // signals, changes it.
    const SaveHistorySetting saveHistory = Settings(m_configDir).saveHistory();
    m_isSaveHistory = saveHistory.on;
    m_instance = std::make_unique<SingleInstance>(MessageBox::applicationTitle());
    // A second instance is told so and marks itself refused; the window is still fully built.
    if (!m_instance->isFirst()) {
        MessageBox::showPlain(this, QStringLiteral("程序已经在运行了"));
        m_refused = true;
    }
    // Anything but "True" switches saving off; a value that is not "False" either is likely a mistake.
    m_statusText->setText(saveHistory.warning(SaveHistoryFix));
    // The boxes must be filled before this, since NextSendTime reads their current texts (06, 00
    // and 00 at start).
    InitComboBox();
    m_scheduler->NextSendTime(cbHour->currentText(), cbMinute->currentText(), cbSeconds->currentText());
    tmPresentTime->start(1000);
    // The grid's captions and its empty row come with the model.
}

void TFrmMain::InitComboBox()
{
    // Items are two-digit, zero-padded numbers, e.g. 6 becomes "06", so the index and the number
    // always match.
    const auto fill = [](QComboBox *cb, int count, int selected) {
        for (int i = 0; i < count; ++i)
            cb->addItem(QString::asprintf("%.2d", i));
        cb->setCurrentIndex(selected);
    };
    fill(cbHour, 24, 6);
    fill(cbMinute, 60, 0);
    fill(cbSeconds, 60, 0);
    // Connected after the start items are selected: those are no change by the operator.
    for (QComboBox *cb : {cbHour, cbMinute, cbSeconds})
        connect(cb, &QComboBox::currentIndexChanged, this, &TFrmMain::cbChange);
}

void TFrmMain::createDialogs()
{
    // Once, in this order; closing one only hides it, so what it holds persists between openings.
    m_frmSULServer = new TFrmSULServer(m_configDir, this);
    m_frmHistory = new TFrmHistory(m_configDir, this);
    m_frmMailContent = new TFrmMailContent(m_configDir, this);
    m_frmMailServer = new TFrmMailServer(m_configDir, this);
    auto *mssql = new TFrmMSSQLServer(m_configDir, this);
    // Keeps m_isSaveHistory in step with the dialog, so the next job's request carries the new
    // choice.
    connect(mssql, &TFrmMSSQLServer::saveHistoryChanged, this, &TFrmMain::setSaveHistory);
    m_frmMSSQLServer = mssql;
    m_frmSetting = new TfrmSetting(m_configDir, this);
}

// A change in any one of the three boxes recomputes the send time from all three texts.
void TFrmMain::cbChange()
{
    m_scheduler->NextSendTime(cbHour->currentText(), cbMinute->currentText(), cbSeconds->currentText());
}

// Runs on each changed signal from the scheduler and copies every display string, so the labels
// never mix an old state with a new one.
void TFrmMain::showScheduler()
{
    lblPresentTime->setText(m_scheduler->presentTime());
    lblNextSendTime->setText(m_scheduler->nextSendTime());
    lblRemainingTime->setText(m_scheduler->remainingTime());
    lblTimeout->setText(m_scheduler->timeout());
    lblTimeout->setVisible(m_scheduler->timeoutVisible());
    lblTimeoutTips->setVisible(m_scheduler->timeoutVisible());
}

void TFrmMain::openDialog(QDialog *dialog, QToolButton *opener)
{
    // A dialog that was never created leaves the click with no effect.
    if (!dialog)
        return;
    // The button that opened the window has the keyboard when it closes, however it was pressed.
    opener->setFocus(Qt::OtherFocusReason);
    ExecModal(dialog);
}

void TFrmMain::tbtnMailServerClick()
{
    openDialog(m_frmMailServer, tbtnMailServer);
}

void TFrmMain::tbtnSULConnClick()
{
    openDialog(m_frmSULServer, tbtnSULConn);
}

void TFrmMain::tbtnMSSQLConnClick()
{
    openDialog(m_frmMSSQLServer, tbtnMSSQLConn);
}

void TFrmMain::tbtnMailContentClick()
{
    openDialog(m_frmMailContent, tbtnMailContent);
}

void TFrmMain::tbtnHelpClick()
{
    openDialog(m_frmSetting, tbtnHelp);
}

void TFrmMain::tbtnHistoryClick()
{
    openDialog(m_frmHistory, tbtnHistory);
}

void TFrmMain::tbtnSearchBooksClick()
{
    startJob(JobKind::Search);
}

void TFrmMain::tbtnSendClick()
{
    startJob(JobKind::ManualRun);
}

void TFrmMain::btnTestClick()
{
    // Works on a copy of the model's grid: if the settings raise an error, the grid is left
    // unchanged. m_testAddresses marks the next manual run as a test; applyReports clears it when
    // a new merged result arrives.
    if (m_job)
        return;
    ReminderGrid grid = m_model->grid();
    try {
        ApplyTestAddresses(Settings(m_configDir), grid);
    } catch (const DuelarkError &e) {
        MessageBox::showError(this, e.text());
        return;
    }
    m_model->setGrid(grid);
    m_testAddresses = true;
}

void TFrmMain::sgDblClick()
{
    // Ignored during a job and on an empty grid. ReminderGrid rows count from 1, so view row 0 is
    // grid row 1; with no current index, the first row is shown.
    if (m_job || m_model->rowCount() == 0)
        return;
    const QModelIndex current = sg->currentIndex();
    const int row = current.isValid() ? current.row() + 1 : 1;
    MessageBox::setApplicationTitle(QStringLiteral("借阅详情"));
    MessageBox::showDetail(this, LoanDetailText(m_model->grid(), row));
}

// Every command button, the dialog openers included, so no setting can change while a job runs.
void TFrmMain::setCommandsEnabled(bool enabled)
{
    for (QToolButton *b : {tbtnMailServer, tbtnSULConn, tbtnMSSQLConn, tbtnMailContent, tbtnHelp, tbtnHistory,
                           tbtnSearchBooks, tbtnSend, btnTest})
        b->setEnabled(enabled);
}

void TFrmMain::startJob(JobKind kind)
{
    // At most one job at a time, and none once a close is waiting for the current one.
    if (m_job || m_closeWhenDone)
        return;
    m_job = std::make_unique<Job>();
    Job *job = m_job.get();
    job->kind = kind;
    job->request.configDir = m_configDir;
    job->request.kind = kind;
    // The request takes the displayed texts as they stand at the moment of starting.
    job->request.presentTime = lblPresentTime->text();
    job->request.totalRecords = lblTotalRecords->text();
    job->request.isSaveHistory = m_isSaveHistory;
    // Mails to the test addresses are no reader's reminder: the day ledger does not hear of them.
    job->request.testAddresses = kind == JobKind::ManualRun && m_testAddresses;
    // These flags live in job->reports, which lives as long as the job, so the worker can read
    // them until it ends.
    job->request.stop = job->reports.stopFlag();
    job->request.abort = job->reports.abortFlag();
    // A manual run works on a copy of the grid now shown; other kinds start from a default grid.
    if (kind == JobKind::ManualRun)
        job->grid = m_model->grid();

    // The focus goes back where the job came from: the button that started it, or where it was for a timed run.
    // Meanwhile it waits in the grid, not in a send-time box where an arrow key would change the time.
    if (kind == JobKind::Search)
        m_focusAfterJob = tbtnSearchBooks;
    else if (kind == JobKind::ManualRun)
        m_focusAfterJob = tbtnSend;
    else
        m_focusAfterJob = focusWidget();
    // The tool bar's buttons are about to be disabled, and a disabled button cannot keep the
    // focus, so the grid takes it.
    if (QWidget *focus = focusWidget(); !focus || ToolBar1->isAncestorOf(focus))
        sg->setFocus(Qt::OtherFocusReason);
    m_scheduler->setBusy(true);
    setCommandsEnabled(false);
    m_lastFailure->clear();
    m_statusText->setText(kind == JobKind::ManualRun ? QStringLiteral("正在发送催还邮件…")
                                                     : QStringLiteral("正在查询图书…"));
    // A 0..0 range shows a busy indicator until applyReports learns a count.
    m_progress->setRange(0, 0);
    m_progress->show();

    // The connection has the job's reports as its sender, so it ends when the job is destroyed.
    connect(&job->reports, &JobReports::pending, this, [this] {
        if (!m_reportTimer->isActive())
            m_reportTimer->start();
    });
    // The worker's token is unused: stopping and aborting go through the flags in the request.
    // Completion stores the result and then calls finishJob.
    m_worker->start([job](const CancellationToken &) { return RunReminderJob(job->request, job->grid, job->reports); },
                    [this, job](JobResult result) {
                        job->result = std::move(result);
                        finishJob();
                    });
}

void TFrmMain::applyReports()
{
    // The report timer can still fire after finishJob has taken the job; there is then nothing to
    // apply.
    if (!m_job)
        return;
    JobReports::Batch batch = m_job->reports.take();
    if (batch.caption)
        gbResult->setTitle(*batch.caption);
    // In a batch, -1, an empty optional or an empty list means the item was not reported since the
    // last take.
    if (batch.loansTotal >= 0) {
        lblTotalBooks->setText(Counter(batch.loansTotal));
        // The maximum is held at 1 or more, so a count of 0 gives 0..1 and does not bring back the
        // busy indicator that a 0..0 range shows.
        m_progress->setRange(0, qMax(1, batch.loansTotal));
        m_progress->setValue(0);
    }
    if (batch.loansRead >= 0)
        m_progress->setValue(batch.loansRead);
    if (batch.merged) {
        // A freshly merged grid carries the readers' own addresses, so the test marking no longer
        // applies.
        m_testAddresses = false;
        m_model->setGrid(*batch.merged);
        lblTotalRecords->setText(Counter(batch.readers));
        // A new result is read from its first row, wherever the last one was left.
        sg->scrollToTop();
        if (m_model->rowCount() > 0)
            sg->setCurrentIndex(m_model->index(0, 0));
    }
    // A run starting shows all columns with the two status captions and sets the three counters
    // back to zero.
    if (batch.runRows >= 0) {
        m_model->setCaption(ReminderGrid::ColSendStatus, QStringLiteral("发送状态"));
        m_model->setCaption(ReminderGrid::ColSaveStatus, QStringLiteral("保存状态"));
        m_model->setVisibleColumns(ReminderGrid::ColumnCount);
        for (QLabel *label : {lblSendSuccess, lblSaveSuccess, lblSendFail})
            label->setText(Counter(0));
        m_progress->setRange(0, qMax(1, batch.runRows));
        m_progress->setValue(0);
        m_statusText->setText(QStringLiteral("正在发送催还邮件…"));
    }
    if (!batch.rows.isEmpty()) {
        m_model->applyRowReports(batch.rows);
        const RowReport &last = batch.rows.constLast();
        // Counters come from the last report only: each report carries running counts, so the last
        // one in the batch is current.
        lblSendSuccess->setText(Counter(last.sent));
        lblSaveSuccess->setText(Counter(last.saved));
        lblSendFail->setText(Counter(last.failed));
        m_progress->setValue(last.row);
        // The newest row first: the line shows the latest failure in the batch, and a history
        // error comes before the send reason.
        for (auto it = batch.rows.crbegin(); it != batch.rows.crend(); ++it) {
            if (it->send == SendStatus::SentToday)
                continue; // not a failure: mailed by an earlier run today
            const QString reason = !it->historyError.isEmpty() ? it->historyError : it->reason;
            if (!reason.isEmpty()) {
                m_lastFailure->setText(QStringLiteral("第%1行失败: %2").arg(it->row).arg(reason));
                break;
            }
        }
    }
    if (!batch.settled.isEmpty())
        m_model->applySaveSettled(batch.settled);
    // currentRow counts from 1, and 0 means none reported. A value beyond the grid is ignored. Row
    // 3 of 10 selects view row 2 and shows "正在发送 3/10: ..." with that row's name and address.
    if (batch.currentRow > 0 && batch.currentRow <= m_model->rowCount()) {
        sg->selectRow(batch.currentRow - 1);
        const ReminderGrid &grid = m_model->grid();
        m_statusText->setText(QStringLiteral("正在发送 %1/%2: %3 <%4>")
                                  .arg(batch.currentRow)
                                  .arg(grid.dataRowCount())
                                  .arg(IsolateBidi(grid.cell(ReminderGrid::ColName, batch.currentRow)),
                                       IsolateBidi(grid.cell(ReminderGrid::ColEmail, batch.currentRow))));
    }
}

void TFrmMain::finishJob()
{
    if (!m_job)
        return;
    // Reports still waiting are applied while m_job is set, since applyReports returns early
    // without it.
    m_reportTimer->stop();
    applyReports();
    // From here isBusy is false, but the Job, its reports included, lives until this function
    // returns.
    const std::unique_ptr<Job> job = std::move(m_job);
    const JobResult result = job->result;
    // The worker's grid replaces the model, bringing in the final status of each row.
    m_model->setGrid(job->grid);
    if (result.ran)
        lblSaveSuccess->setText(Counter(result.run.saved)); // the records that reached the table, as the grid says
    m_progress->hide();
    m_scheduler->setBusy(false);
    setCommandsEnabled(true);
    if (m_focusAfterJob && m_focusAfterJob->isEnabled())
        m_focusAfterJob->setFocus(Qt::OtherFocusReason);
    m_focusAfterJob = nullptr;

    // A general error takes precedence; otherwise a run whose outcome is HistoryFailed reports the
    // run's own error.
    QString error = result.error;
    if (error.isEmpty() && result.ran && result.run.outcome == RunOutcome::HistoryFailed)
        error = result.run.error;
    // Only one summary is shown: a stop first, then an error, then a run's counts, then a search's
    // counts.
    if (result.cancelled)
        m_statusText->setText(result.ran ? QStringLiteral("已停止, 还有 %1 位读者未发送").arg(result.run.left)
                                         : QStringLiteral("已停止"));
    else if (!error.isEmpty())
        m_statusText->setText(QStringLiteral("出错: %1").arg(error));
    else if (result.ran)
        m_statusText->setText(
            QStringLiteral("发送完毕: 成功 %1, 失败 %2, 保存 %3")
                .arg(result.run.sent)
                .arg(result.run.failed)
                .arg(result.run.saved) +
            (result.run.skippedToday > 0 ? QStringLiteral(", 今日已发送（本次跳过） %1").arg(result.run.skippedToday)
                                         : QString()) +
            (result.run.unconfirmed > 0 ? QStringLiteral(", 未确认 %1").arg(result.run.unconfirmed) : QString()));
    else
        m_statusText->setText(QStringLiteral("查询完毕: %1 条借阅, %2 位读者").arg(result.loans).arg(result.readers));
    if (!result.warning.isEmpty()) // loans whose dates did not read: listed as stored, worth a look
        m_statusText->setText(m_statusText->text() + QStringLiteral("；") + result.warning);
    // Runs without history saving repeat the current warning, read afresh from the settings.
    if (result.ran && !m_isSaveHistory) {
        if (const QString warning = saveHistoryWarning(); !warning.isEmpty())
            m_statusText->setText(m_statusText->text() + QStringLiteral("；") + warning);
    }

    // The scheduler hears only of automatic runs it started, with whether the run succeeded and
    // may repeat.
    if (job->kind == JobKind::AutomaticRun)
        m_scheduler->autoRunFinished(result.ok(), result.mayRepeat());
    // When a close is pending, the error box is skipped and the window closes; closeEvent then
    // accepts, since m_job is already empty.
    if (m_closeWhenDone) {
        emit jobFinished(result);
        close();
        return;
    }
    if (!error.isEmpty())
        MessageBox::showError(this, error);
    emit jobFinished(result);
}

void TFrmMain::closeEvent(QCloseEvent *event)
{
    // With no job running, the window closes at once.
    if (!m_job) {
        event->accept();
        return;
    }
    event->ignore();
    // A second close while one is pending changes nothing. A search closes without asking, since
    // it sends no mail.
    if (m_closeWhenDone)
        return;
    if (m_job->kind != JobKind::Search &&
        !MessageBox::ask(this, QStringLiteral("正在发送催还邮件，确定要退出吗？\n"
                                              "正在发送的这封邮件完成并记录后，程序才会退出。")))
        return;
    m_closeWhenDone = true;
    // finishJob closes the window once the worker ends, since m_closeWhenDone is set.
    m_job->reports.requestStop();
    // The mail under way may finish and be recorded within its own time limits; past them it is aborted.
    QTimer::singleShot(mailTimeLimitMs(), this, [this] {
        if (m_job)
            m_job->reports.requestAbort();
    });
    // Then the summary's one brief try; a second on top of each for an abandoned exchange to end.
    const int boundSeconds = mailTimeLimitMs() / 1000 + SummaryTryLimitSeconds + 2;
    m_statusText->setText(QStringLiteral("正在停止…（最多 %1 秒）").arg(boundSeconds));
}
