#include "app/ReminderRun.h"

#include "app/DayLedger.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "support/Errors.h"
#include "support/MailAddress.h"
#include "support/StopAfter.h"

#include <QDateTime>
#include <QHash>

#include <algorithm>
#include <utility>

#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace
{

// A server that cannot be reached, or refuses every mail, would make every reader wait and blame them: after three
// readers in a row failed for the server's or the account's reason the rest are not tried. A refused login stops the
// run at once (accounts are locked after a few failures), and so does a server that defers, or that was reached and
// is gone, past the session's deferral budget.
constexpr int ServerLimit = 3;
// A server that takes every message and never answers its final "." costs DataTimeout per reader: after this many
// readers in a row the rest wait for a repeat, as for a server that cannot be reached.
constexpr int UnansweredLimit = 2;
constexpr int HistoryBatch = 200;

// What a run needs before its first mail.
struct RunInputs {
    MailSettings mail;
    MailTexts texts;
    std::optional<HistoryWriter> history; // with history saving on: a reader is mailed only when the run can record it
};

// The mail settings, the texts and the history database; false with result saying why (nothing sent, the grid as it
// was).
bool loadInputs(const Settings &settings, bool isSaveHistory, RunInputs &inputs, RunResult &result)
{
    try {
        inputs.mail = settings.mailServer();
        inputs.texts = settings.mailTexts();
        if (isSaveHistory) {
            // Records reach the table in batches; each is in the run's waiting file before the next mail.
            HistoryWriterOptions options;
            options.stageRecords = HistoryBatch;
            inputs.history.emplace(settings, UnsavedHistoryPath(), options);
        }
    } catch (const DuelarkError &e) {
        result.outcome = RunOutcome::StoppedBeforeSending;
        result.error = e.text();
        return false;
    }
    return true;
}

struct Refusal {
    QString text;
    QString recipients;
};

// The run as it goes: its counters (in result), the server's stop, and the readers the summary names.
struct RunState {
    RunResult result;
    int rows = 0; // fixed at the start, as the row loop always was
    int serverInARow = 0;
    int unansweredInARow = 0; // readers whose final "." got no reply
    bool unanswered = false;  // the run stopped for that
    QList<Refusal> refusals;  // the last recipient refusals that named no reader's own mailbox
    RunOutcome stopped = RunOutcome::Completed;
    QString stopReason;
    QStringList failedReaders;      // for the administrator, who can reach them another way
    QStringList unconfirmedReaders; // the server may have them: the administrator decides
    QStringList deferredReaders;    // the server put them off even at the end of the run: a repeat tries them
    QStringList partlyReaders;      // mailed, but some of their addresses were refused
    QList<int> deferredRows;        // put off by the server: tried once more at the end of the run
    QHash<int, QString> deferredReasons;
    bool loginRefused = false; // the summary is not tried with the same login
    bool holdBack = false;     // the operator asked to stop: the put-off readers are not tried again
    bool preview = false;
    int deferralBudget = 0;
    QStringList unconfirmedEarlier; // an earlier run's mail the server never confirmed: not mailed again automatically
    QString ledgerError;
    bool cancelled = false;
    QList<int> stagedRows; // recorded, not yet in the history table
    std::function<void(int row, SaveStatus save)> settled;

    // The last `count` staged rows did not reach the table after all: they wait for the next run.
    void unstage(ReminderGrid &grid, int count)
    {
        for (; count > 0 && !stagedRows.isEmpty(); --count) {
            const int row = stagedRows.takeLast();
            grid.setCell(ReminderGrid::ColSaveStatus, row, StatusText(SaveStatus::Failed));
            --result.saved;
            if (settled)
                settled(row, SaveStatus::Failed);
        }
    }
    // The first staged rows are in the table now (all but `left`); `current` is reported with its row.
    void stored(qsizetype left, int current = 0)
    {
        while (stagedRows.size() > left) {
            const int row = stagedRows.takeFirst();
            if (settled && row != current)
                settled(row, SaveStatus::Saved);
        }
    }

    void stopWith(RunOutcome outcome, const QString &reason)
    {
        stopped = outcome;
        stopReason = reason;
    }
    void cancelAt(int row)
    {
        cancelled = true;
        result.left = rows - row + 1;
    }
};

// Whether a failed mail was the server's doing, and whether the server has now stopped the run.
void weighFailure(RunState &state, const MailResult &mailed, const QString &email)
{
    switch (mailed.failure) {
    case MailFailure::Cancelled:
        break; // the caller ends the run
    case MailFailure::Login:
        state.loginRefused = true;
        state.stopWith(RunOutcome::ServerRefused, mailed.reason);
        break;
    case MailFailure::Unreachable:
        if (mailed.waitedOut) { // reached before, waited for as long as the budget allows
            state.stopWith(RunOutcome::ServerUnreachable, mailed.reason);
            break;
        }
        [[fallthrough]];
    case MailFailure::Sender:
    case MailFailure::Refused:
        state.refusals.clear();
        if (++state.serverInARow == ServerLimit)
            state.stopWith(mailed.failure == MailFailure::Unreachable ? RunOutcome::ServerUnreachable
                                                                      : RunOutcome::ServerRefused,
                           mailed.reason);
        break;
    case MailFailure::Deferred:
        state.stopWith(RunOutcome::ServerDeferred, mailed.reason);
        break;
    case MailFailure::Address:
        if (!mailed.refusalText.isEmpty()) {
            // One reply for different readers in a row is the server's, whatever its code says.
            state.serverInARow = 0;
            const QString recipients = email.trimmed().toLower();
            if (!state.refusals.isEmpty() && state.refusals.last().text != mailed.refusalText)
                state.refusals.clear();
            if (std::none_of(state.refusals.begin(), state.refusals.end(),
                             [&](const Refusal &seen) { return seen.recipients == recipients; }))
                state.refusals.append({mailed.refusalText, recipients});
            if (state.refusals.size() == ServerLimit)
                state.stopWith(RunOutcome::ServerRefused, mailed.reason);
        } else if (mailed.replyCode != 0 || mailed.tryLater) {
            state.serverInARow = 0; // the server judged this reader's own mailbox
            state.refusals.clear();
        }
        // Refused before sending (the address checks): says nothing about the server.
        break;
    case MailFailure::None:
    case MailFailure::Message:
    case MailFailure::Unconfirmed:
        state.serverInARow = 0;
        state.refusals.clear();
        break;
    }
}

// Data row r: mails the reader, or skips one the day ledger holds, or passes one by when the server stopped the run;
// notes and records what went out, writes the status cells and reports the row. False when the run ends here.
// lastTry: a reader the server put off earlier in the run, tried once more at its end.
bool mailReader(RunState &state, RunInputs &inputs, MailSession &session, const SendHooks &hooks, ReminderGrid &grid,
                int r, bool lastTry = false)
{
    RunResult &result = state.result;
    const ReminderGrid::Row row = grid.dataRow(r);
    const QString &name = row[ReminderGrid::ColName];
    const QString &cardNo = row[ReminderGrid::ColCardNo];
    const auto readerLine = [&](const QString &reason) {
        return EscapeHtmlText(
                   QStringLiteral("%1 (%2) %3：%4")
                       .arg(IsolateBidi(name), IsolateBidi(cardNo), IsolateBidi(row[ReminderGrid::ColEmail]), reason)) +
               QStringLiteral("<br/>");
    };

    RowReport report;
    report.row = r;
    MailResult mailed;
    bool inFlight = false; // noted in flight before the final "."
    std::optional<DayLedger::Entry> notedToday;
    if (hooks.ledger && hooks.skipNoted)
        notedToday = hooks.ledger->noted(row);
    if (notedToday) {
        // Mailed today, or in the last 12 hours, by an earlier run of this configuration: one reminder a day.
        report.send = SendStatus::SentToday;
        const QString when = notedToday->at.date() == QDate::currentDate()
                                 ? QStringLiteral("今日 ") + notedToday->time
                                 : notedToday->at.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
        if (notedToday->mark == DayLedger::Mark::Sent) {
            report.reason = QStringLiteral("%1 已发送").arg(when);
        } else {
            report.reason = QStringLiteral("%1 已发送 (服务器未确认%2，可能已收到；确认没有收到时用 run --again 重发)")
                                .arg(when, notedToday->interrupted ? QStringLiteral("，发送中断") : QString());
            report.unconfirmedEarlier = true;
            state.unconfirmedEarlier.append(readerLine(report.reason));
        }
        ++result.sent;
        ++result.skippedToday;
        if (notedToday->mark == DayLedger::Mark::Sent)
            session.noteRecipientAccepted(); // the server takes this run's mail: a refused reader is that reader's own
    } else if (lastTry && (state.stopped != RunOutcome::Completed || state.holdBack || !state.ledgerError.isEmpty())) {
        mailed.failure = MailFailure::Address;
        mailed.tryLater = true;
        mailed.reason = state.deferredReasons.value(r);
    } else if (state.stopped != RunOutcome::Completed) {
        mailed.failure = MailFailure::Unreachable;
        mailed.reason = state.stopped == RunOutcome::ServerUnreachable ? QStringLiteral("未发送：邮件服务器无法连接")
                        : state.stopped == RunOutcome::ServerRefused ? QStringLiteral("未发送：邮件服务器拒绝发送")
                                                                     : QStringLiteral("未发送：邮件服务器暂缓接收");
    } else {
        const MailTexts &texts = inputs.texts;
        const QString body = QStringLiteral("亲爱的") +
                             StyledSpan(HighlightStyle, EscapeHtmlText(name) + u'(' + EscapeHtmlText(cardNo) + u')') +
                             texts.MailContentHead + row[ReminderGrid::ColLoans] + // escaped by the query already
                             StyledSpan(MutedStyle, texts.MailContentTail);
        if (hooks.ledger) {
            // On the disk before the message ends: a run killed or cut off from here on leaves the reader unconfirmed.
            session.setBeforeFinalDot([&](QString *error) {
                inFlight = hooks.ledger->note(row, DayLedger::Mark::InFlight, &state.ledgerError);
                *error = state.ledgerError;
                return inFlight;
            });
        }
        mailed = session.send(row[ReminderGrid::ColEmail], texts.MailSubject, {body});
        session.setBeforeFinalDot({});
        if (mailed.failure == MailFailure::Cancelled) {
            state.cancelAt(r);
            return false;
        }
        weighFailure(state, mailed, row[ReminderGrid::ColEmail]);
        if (mailed.failure == MailFailure::Unconfirmed) {
            if (++state.unansweredInARow == UnansweredLimit && state.stopped == RunOutcome::Completed &&
                r < state.rows) {
                state.unanswered = true;
                state.stopWith(RunOutcome::ServerUnreachable, mailed.reason);
            }
        } else if (mailed.failure != MailFailure::Address || mailed.replyCode != 0) {
            state.unansweredInARow = 0;
        }
        if (!lastTry && !mailed.sent && mailed.tryLater) {
            // Not now for this reader: once more at the end of the run, reported then.
            state.deferredRows.append(r);
            state.deferredReasons.insert(r, mailed.reason);
            return true;
        }
    }
    if (!notedToday)
        report.reason = mailed.reason;
    // The outcome of a mail that went out, noted before the next mail (after its history record, which a run killed
    // in between must not lose): a repeated run skips the reader.
    const auto noteOutcome = [&](DayLedger::Mark mark) {
        if (hooks.ledger && state.ledgerError.isEmpty() && !hooks.ledger->note(row, mark, &state.ledgerError))
            result.left = state.rows - r;
    };
    if (!state.ledgerError.isEmpty())
        result.left = state.rows - r; // the in-flight note could not be written: this mail did not go out
    if (notedToday) {
        report.save = SaveStatus::Unwritten;
    } else if (mailed.failure == MailFailure::Unconfirmed) {
        report.send = SendStatus::Unconfirmed;
        report.save = SaveStatus::NotSaved;
        noteOutcome(DayLedger::Mark::Unconfirmed);
        ++result.unconfirmed;
        state.unconfirmedReaders.append(readerLine(report.reason));
    } else if (mailed.sent) {
        report.send = SendStatus::Sent;
        ++result.sent;
        if (!mailed.reason.isEmpty() && !state.preview)
            state.partlyReaders.append(readerLine(report.reason));
        if (inputs.history) {
            report.save = inputs.history->record(row, QDateTime::currentDateTime(), &report.historyError);
            if (report.save == SaveStatus::Saved) {
                ++result.saved;
                state.stagedRows.append(r);
            } else {
                if (result.error.isEmpty()) {
                    // The run goes on: a repeated run would mail every reader again.
                    result.error = report.historyError;
                }
                // The rows recorded before it that were still on their way into the table wait with it.
                if (inputs.history->staged() == 0)
                    state.unstage(grid, int(state.stagedRows.size()));
            }
            state.stored(inputs.history->staged(), r);
            report.saveSettled = !state.stagedRows.contains(r);
        }
        noteOutcome(DayLedger::Mark::Sent);
    } else {
        if (inFlight)
            noteOutcome(DayLedger::Mark::NotSent);
        report.send = SendStatus::Failed;
        report.save = SaveStatus::NotSaved;
        ++result.failed;
        if (mailed.tryLater) {
            ++result.deferred;
            state.deferredReaders.append(readerLine(report.reason));
        } else {
            state.failedReaders.append(readerLine(report.reason));
        }
    }
    grid.setCell(ReminderGrid::ColSendStatus, r, StatusText(report.send));
    if (report.save != SaveStatus::Unwritten)
        grid.setCell(ReminderGrid::ColSaveStatus, r, StatusText(report.save));
    report.sent = result.sent;
    report.failed = result.failed;
    report.saved = result.saved;
    if (hooks.onRowFinished)
        hooks.onRowFinished(report);
    return state.ledgerError.isEmpty(); // the next mail could not be noted either
}

// The administrator's summary: the counts, how the run ended early, the waiting history, the readers to follow up.
QStringList summaryLines(const RunState &state, const QString &gbResultCaption, const QString &lblTotalRecords,
                         bool withHistory, const QStringList &notes)
{
    const RunResult &result = state.result;
    QStringList summary = {
        gbResultCaption + QStringLiteral("<br/>"),
        QStringLiteral("需要催还记录总数:") + StyledSpan(HighlightStyle, lblTotalRecords) + QStringLiteral("<br/> "),
        QStringLiteral("发送邮件失败总数:") + StyledSpan(HighlightStyle, QString::number(result.failed)) +
            QStringLiteral("<br/>"),
        QStringLiteral("发送邮件成功总数:") + StyledSpan(HighlightStyle, QString::number(result.sent)) +
            QStringLiteral("<br/>"),
        QStringLiteral("保存发送记录总数:") + StyledSpan(HighlightStyle, QString::number(result.saved)) +
            QStringLiteral("<br/>"),
    };
    if (result.skippedToday > 0)
        summary += QStringLiteral("今日已发送（本次跳过）: ") +
                   StyledSpan(HighlightStyle, QString::number(result.skippedToday)) + QStringLiteral("<br/>");
    if (result.unconfirmed > 0)
        summary += QStringLiteral("服务器未确认（可能已收到，今日不再自动发送）: ") +
                   StyledSpan(HighlightStyle, QString::number(result.unconfirmed)) + QStringLiteral("<br/>");
    if (state.cancelled)
        summary += QStringLiteral("本次发送被中途停止，还有 ") +
                   StyledSpan(HighlightStyle, QString::number(result.left)) + QStringLiteral(" 位读者未发送<br/>");
    else if (!state.ledgerError.isEmpty())
        summary += EscapeHtmlText(state.ledgerError) + QStringLiteral("，已停止发送，还有 ") +
                   StyledSpan(HighlightStyle, QString::number(result.left)) + QStringLiteral(" 位读者未发送<br/>");
    for (const QString &note : notes)
        summary += EscapeHtmlText(note) + QStringLiteral("<br/>");
    if (withHistory)
        summary += result.waiting.summaryLines();
    if (!state.failedReaders.isEmpty())
        summary += QStringList{QStringLiteral("<br/>未能发送的读者（姓名、图书证号、邮箱、原因）:<br/>")} +
                   state.failedReaders;
    if (!state.unconfirmedReaders.isEmpty())
        summary += QStringList{QStringLiteral("<br/>服务器未确认的读者（姓名、图书证号、邮箱、原因）:<br/>")} +
                   state.unconfirmedReaders;
    if (!state.deferredReaders.isEmpty())
        summary += QStringList{QStringLiteral(
                       "<br/>服务器暂缓接收的读者（本次未发送，下次运行再发；姓名、图书证号、邮箱、原因）:<br/>")} +
                   state.deferredReaders;
    if (!state.partlyReaders.isEmpty())
        summary += QStringList{QStringLiteral(
                       "<br/>部分地址被拒绝的读者（其余地址已收到；姓名、图书证号、邮箱、被拒绝的地址）:<br/>")} +
                   state.partlyReaders;
    if (!state.unconfirmedEarlier.isEmpty())
        summary +=
            QStringList{QStringLiteral("<br/>此前发送未经服务器确认、本次未再发送的读者（可能已收到；确认没有收到时用 "
                                       "run --again 重发）:<br/>")} +
            state.unconfirmedEarlier;
    return summary;
}

// Mails the summary to the administrator: over the run's session, or, when the server has just stopped the run or
// the operator is waiting for it to end, in one brief try of its own.
MailResult sendSummary(const RunState &state, const MailSettings &mail, MailSession &session,
                       const MailTransport &transport, const QStringList &summary, bool aborted)
{
    if (state.loginRefused) {
        // Another refused login could lock the account: the summary waits for settings that work.
        session.close();
        MailResult notTried;
        notTried.failure = MailFailure::Login;
        notTried.reason = QStringLiteral("登录被拒绝, 没有用同一账号再试: %1").arg(state.stopReason);
        return notTried;
    }
    if (state.stopped == RunOutcome::Completed && !aborted)
        return session.send(mail.AdminEmail, SummarySubject(QDate::currentDate()), summary);
    if (state.stopped != RunOutcome::Completed)
        session.close();
    MailTransport brief = transport;
    const StopAfter late(SummaryTryLimitSeconds);
    brief.stop = late.flag();
    brief.connectTimeout = qMin(brief.connectTimeout, 2);
    brief.timeout = qMin(brief.timeout, 10);
    brief.dataTimeout = qMin(brief.dataTimeout, 10);
    brief.deferralBudget = 0;
    MailSession again(MailAccount{mail.AuthType, mail.Host, mail.SenderMail, mail.Username, mail.Password, brief});
    return again.send(mail.AdminEmail, SummarySubject(QDate::currentDate()), summary);
}

// How the run ended, from the state its rows left.
void settleOutcome(RunState &state)
{
    RunResult &result = state.result;
    if (state.cancelled) {
        result.outcome = RunOutcome::Cancelled;
    } else if (!state.ledgerError.isEmpty()) {
        result.outcome = RunOutcome::LedgerFailed;
        result.error = state.ledgerError;
    } else {
        switch (state.stopped) {
        case RunOutcome::ServerUnreachable:
            result.outcome = state.stopped;
            result.error =
                state.unanswered
                    ? QStringLiteral("邮件服务器不答复邮件结尾的 \".\"（连续 %1 位读者未确认，其余读者未发送）：%2")
                          .arg(UnansweredLimit)
                          .arg(state.stopReason)
                : state.serverInARow >= ServerLimit
                    ? QStringLiteral("邮件服务器无法连接（连续 %1 位读者失败，其余读者未发送）：%2")
                          .arg(ServerLimit)
                          .arg(state.stopReason)
                    : QStringLiteral("邮件服务器无法连接（等待 %1 秒后仍无法连接，其余读者未发送）：%2")
                          .arg(state.deferralBudget)
                          .arg(state.stopReason);
            break;
        case RunOutcome::ServerRefused:
            result.outcome = state.stopped;
            result.error = state.loginRefused
                               ? QStringLiteral("邮件服务器拒绝登录（为免账号被锁定不再尝试，其余读者未发送）：%1")
                                     .arg(state.stopReason)
                               : QStringLiteral("邮件服务器拒绝发送（连续 %1 位读者被拒绝，其余读者未发送）：%2")
                                     .arg(ServerLimit)
                                     .arg(state.stopReason);
            break;
        case RunOutcome::ServerDeferred:
            result.outcome = state.stopped;
            result.error = QStringLiteral("邮件服务器暂缓接收（等待 %1 秒后仍未接收，其余读者留待下次运行）：%2")
                               .arg(state.deferralBudget)
                               .arg(state.stopReason);
            break;
        default:
            if (!result.error.isEmpty())
                result.outcome = RunOutcome::HistoryFailed;
            break;
        }
    }
}

} // namespace

QString SummarySubject(const QDate &day)
{
    return QStringLiteral("★") + day.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(" 图书馆自动邮件催还结果★");
}

RunResult Send(const Settings &settings, ReminderGrid &grid, bool isSaveHistory, const QString &gbResultCaption,
               const QString &lblTotalRecords, const SendHooks &hooks, const QString &previewDir)
{
    RunState state;
    state.settled = hooks.onSaveSettled;
    RunInputs inputs;
    if (!loadInputs(settings, isSaveHistory, inputs, state.result))
        return state.result;

    grid.setVisibleColumns(ReminderGrid::ColumnCount);
    grid.setCell(ReminderGrid::ColSendStatus, 0, QStringLiteral("发送状态"));
    grid.setCell(ReminderGrid::ColSaveStatus, 0, QStringLiteral("保存状态"));
    if (hooks.onStarted)
        hooks.onStarted();

    // One session for the run: each mail returns as soon as the server accepted it, so its record is written
    // before anything else (QUIT, the next mail) can go wrong.
    const MailSettings &mail = inputs.mail;
    MailTransport transport = mail.transport;
    transport.stop = hooks.abort;
    transport.previewDir = previewDir;
    MailSession session(
        MailAccount{mail.AuthType, mail.Host, mail.SenderMail, mail.Username, mail.Password, transport});

    state.rows = grid.dataRowCount();
    state.deferralBudget = transport.deferralBudget;
    state.preview = !previewDir.isEmpty();
    for (int r = 1; r <= state.rows; ++r) {
        if (hooks.stop && hooks.stop->load()) {
            state.cancelAt(r);
            break;
        }
        if (hooks.onRowStarted)
            hooks.onRowStarted(r);
        if (!mailReader(state, inputs, session, hooks, grid, r))
            break;
    }
    // The readers the server put off, once more now that time has passed; reported as deferred when it still does
    // (or when the run can mail no more).
    for (const int r : std::exchange(state.deferredRows, {})) {
        state.holdBack = state.cancelled || (hooks.stop && hooks.stop->load());
        if (hooks.onRowStarted)
            hooks.onRowStarted(r);
        mailReader(state, inputs, session, hooks, grid, r, true);
    }

    if (inputs.history) {
        QString error;
        const int waiting = inputs.history->finish(&error);
        state.unstage(grid, waiting);
        state.stored(0);
        if (waiting > 0 && state.result.error.isEmpty())
            state.result.error = error;
        state.result.waiting = inputs.history->waitingRecords();
    }
    const QStringList summary =
        summaryLines(state, gbResultCaption, lblTotalRecords, inputs.history.has_value(), hooks.summaryNotes);
    const MailResult summarised =
        sendSummary(state, mail, session, transport, summary, hooks.abort && hooks.abort->load());
    session.close();
    state.result.summarySent = summarised.sent;
    state.result.summaryReason = summarised.reason;
    settleOutcome(state);
    state.result.loginRefused = state.loginRefused;

#if defined(__GLIBC__)
    malloc_trim(0); // hand the run's freed memory back to the system
#endif
    return state.result;
}

int ApplyTestAddresses(const Settings &settings, ReminderGrid &grid)
{
    const MailSettings mail = settings.mailServer();
    int replaced = 0;
    for (int r = 1; r <= grid.dataRowCount(); ++r) {
        const QString address = grid.cell(ReminderGrid::ColEmail, r);
        if (IsMailableAddress(address)) {
            grid.setCell(ReminderGrid::ColEmail, r, mail.AdminEmail);
            ++replaced;
        }
    }
    return replaced;
}
