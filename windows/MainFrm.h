#pragma once

#include "app/ReminderJob.h"
#include "windows/SendScheduler.h"

#include <QMainWindow>
#include <QPointer>

#include <memory>

class BackgroundTask;
class JobReports;
class QComboBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QTableView;
class QTimer;
class QToolBar;
class QToolButton;
class ReminderGridModel;
class SingleInstance;
class StatusLabel;

// The main window: the tool-bar commands, the daily send schedule, the run counters and the reminder grid `sg`.
// Queries and runs execute on a worker thread; the grid and the labels change only here, from the job's reports.
class TFrmMain : public QMainWindow
{
    Q_OBJECT

public:
    // Settings live in configDir. The clock is the scheduler's (tests inject one).
    explicit TFrmMain(const QString &configDir, SendScheduler::Clock clock = {}, QWidget *parent = nullptr);
    ~TFrmMain() override;

    // Another copy under the same title runs: this one showed the message and must exit without doing anything.
    bool isRefused() const { return m_refused; }
    bool isSaveHistory() const { return m_isSaveHistory; }
    bool isBusy() const;
    SendScheduler *scheduler() const { return m_scheduler; }
    const ReminderGridModel *gridModel() const { return m_model; }

public slots:
    // The history database dialog's switch.
    void setSaveHistory(bool on) { m_isSaveHistory = on; }

    void tbtnMailServerClick();
    void tbtnSULConnClick();
    void tbtnMSSQLConnClick();
    void tbtnMailContentClick();
    void tbtnHelpClick();
    void tbtnHistoryClick();
    void tbtnSearchBooksClick();
    void tbtnSendClick();
    void btnTestClick();
    void sgDblClick();
    void cbChange();

signals:
    // A query or run ended and the window shows its outcome (after any error box).
    void jobFinished(const JobResult &result);

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void FormCreate();
    void InitComboBox();
    // The window's controls, panel by panel.
    void createControls();
    void createToolBar();
    void createScheduleBox(QWidget *client);
    void createResultBox(QWidget *client);
    void createGrid(QWidget *client);
    void createStatusBar();
    void createTimers();
    void createDialogs();
    void layoutControls();
    void showScheduler();
    // Shows a settings window or the history browser modally; the keyboard comes back to its button.
    void openDialog(QDialog *dialog, QToolButton *opener);

    void startJob(JobKind kind);
    void applyReports();
    void finishJob();
    void setCommandsEnabled(bool enabled);
    // How long a stop waits for the mail under way: its connect and exchange limits from the mail settings.
    int mailTimeLimitMs() const;
    // The warning for a SaveHistory value that is neither "True" nor "False"; empty when there is none.
    QString saveHistoryWarning() const;

    QString m_configDir;
    bool m_isSaveHistory = true;
    bool m_testAddresses = false; // the grid's addresses point at the administrator (btnTestClick) until a query
    bool m_refused = false;
    std::unique_ptr<SingleInstance> m_instance;
    SendScheduler *m_scheduler = nullptr;
    ReminderGridModel *m_model = nullptr;

    // The job in progress: its reports, grid and result; null when idle. It runs on m_worker.
    struct Job;
    std::unique_ptr<Job> m_job;
    BackgroundTask *m_worker = nullptr;
    bool m_closeWhenDone = false;
    QPointer<QWidget> m_focusAfterJob; // the button that started the job, or where the focus was
    QTimer *m_reportTimer = nullptr;   // gathers reports for a while before they are applied

    QToolBar *ToolBar1 = nullptr;
    QToolButton *tbtnMailServer = nullptr;
    QToolButton *tbtnSULConn = nullptr;
    QToolButton *tbtnMSSQLConn = nullptr;
    QToolButton *tbtnMailContent = nullptr;
    QToolButton *tbtnHelp = nullptr;
    QToolButton *tbtnHistory = nullptr;
    QToolButton *tbtnSearchBooks = nullptr;
    QToolButton *tbtnSend = nullptr;
    QToolButton *btnTest = nullptr;
    QGroupBox *GroupBox1 = nullptr;
    QComboBox *cbHour = nullptr;
    QComboBox *cbMinute = nullptr;
    QComboBox *cbSeconds = nullptr;
    QLabel *lblPresentTime = nullptr;
    QLabel *lblNextSendTime = nullptr;
    QLabel *lblRemainingTime = nullptr;
    QLabel *lblTimeout = nullptr;
    QLabel *lblTimeoutTips = nullptr;
    QGroupBox *gbResult = nullptr;
    QLabel *lblTotalBooks = nullptr;
    QLabel *lblTotalRecords = nullptr;
    QLabel *lblSendFail = nullptr;
    QLabel *lblSendSuccess = nullptr;
    QLabel *lblSaveSuccess = nullptr;
    QTableView *sg = nullptr;
    QTimer *tmPresentTime = nullptr;
    QTimer *tmTimeout = nullptr;
    QTimer *tmReadyToDo = nullptr;
    QProgressBar *m_progress = nullptr;
    StatusLabel *m_statusText = nullptr;
    StatusLabel *m_lastFailure = nullptr;

    // The settings windows and the history browser, created once (createDialogs).
    QDialog *m_frmSULServer = nullptr;
    QDialog *m_frmHistory = nullptr;
    QDialog *m_frmMailContent = nullptr;
    QDialog *m_frmMailServer = nullptr;
    QDialog *m_frmMSSQLServer = nullptr;
    QDialog *m_frmSetting = nullptr;
};
