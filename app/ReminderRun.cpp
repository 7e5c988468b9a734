#include "app/ReminderRun.h"

#include "app/DayLedger.h"
#include "app/ReminderList.h"
#include "app/SendHistory.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "support/MailAddress.h"
#include "support/MailContentFile.h"

#include <QDir>
#include <QFileInfo>

#include <optional>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace
{

const QString MailServerSection = QStringLiteral("MailServer");

// A plain whole-number key within [min, max]; absent or empty gives the default, anything else is an error:
// a mistyped port must not quietly become 25.
int PlainNumber(const IniFile &ini, const QString &key, int defaultValue, int min, int max)
{
    const QString text = ini.readString(MailServerSection, key, QString()).trimmed();
    if (text.isEmpty())
        return defaultValue;
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < min || value > max)
        throw DuelarkError(QStringLiteral("配置项 [MailServer] %1 的值“%2”无效，应为 %3 到 %4 之间的整数")
                               .arg(key, text)
                               .arg(min)
                               .arg(max));
    return value;
}

} // namespace

MailSettings LoadMailServerSettings(const QString &configDir)
{
    const IniFile ini(configDir);
    MailSettings settings;
    // In the order of the section; the first key that does not unscramble ends the load, named in the error.
    const struct {
        const char16_t *key;
        const char16_t *labelDefault;
        QString MailSettings::*field;
    } keys[] = {
        {u"Host", u"SMTP主机", &MailSettings::Host},         {u"SenderMail", u"发送者邮箱", &MailSettings::SenderMail},
        {u"Username", u"帐号名", &MailSettings::Username},   {u"Password", u"密码", &MailSettings::Password},
        {u"AuthType", u"认证方式", &MailSettings::AuthType}, {u"AdminEmail", u"管理员邮箱", &MailSettings::AdminEmail},
    };
    const QByteArray scrambleKey = ScrambleKey(configDir);
    for (const auto &k : keys) {
        const QString key = QString::fromUtf16(k.key);
        try {
            settings.*k.field =
                DecryptWithKey(ini.readString(MailServerSection, key, QString::fromUtf16(k.labelDefault)), scrambleKey);
        } catch (const ConvertError &e) {
            throw ConvertError(QStringLiteral("配置项 [MailServer] %1：%2").arg(key, e.text()));
        }
    }

    settings.transport.port = PlainNumber(ini, QStringLiteral("Port"), 25, 1, 65535);
    const QString security = ini.readString(MailServerSection, QStringLiteral("Security"), QString());
    if (!security.trimmed().isEmpty() && !ParseMailSecurity(security, &settings.transport.security))
        throw DuelarkError(
            QStringLiteral("配置项 [MailServer] Security 的值“%1”无效，只能为 none、starttls 或 ssl").arg(security));
    settings.transport.connectTimeout = PlainNumber(ini, QStringLiteral("ConnectTimeout"), 30, 1, 3600);
    settings.transport.timeout = PlainNumber(ini, QStringLiteral("Timeout"), 120, 1, 86400);
    settings.transport.dataTimeout = PlainNumber(ini, QStringLiteral("DataTimeout"), 600, 1, 86400);
    const QString reuse = ini.readString(MailServerSection, QStringLiteral("ReuseConnection"), QString()).trimmed();
    if (reuse.compare(u"false", Qt::CaseInsensitive) == 0)
        settings.transport.reuseConnection = false;
    else if (!reuse.isEmpty() && reuse.compare(u"true", Qt::CaseInsensitive) != 0)
        throw DuelarkError(
            QStringLiteral("配置项 [MailServer] ReuseConnection 的值“%1”无效，只能为 true 或 false").arg(reuse));
    const QString caFile = ini.readString(MailServerSection, QStringLiteral("CAFile"), QString()).trimmed();
    if (!caFile.isEmpty()) {
        // Relative to the configuration directory, as the SQLite files are.
        const QFileInfo file(QDir(configDir).absoluteFilePath(caFile));
        if (!file.isFile() || !file.isReadable())
            throw DuelarkError(
                QStringLiteral("配置项 [MailServer] CAFile 的文件“%1”不存在或无法读取").arg(file.filePath()));
        settings.transport.caFile = file.filePath();
    }
    const QString helo = ini.readString(MailServerSection, QStringLiteral("HeloName"), QString()).trimmed();
    if (!helo.isEmpty() && !IsValidHeloName(helo))
        throw DuelarkError(
            QStringLiteral("配置项 [MailServer] HeloName 的值“%1”无效，应为域名或地址 (如 [192.0.2.1])").arg(helo));
    settings.transport.heloName = helo;
    return settings;
}

QString MailContentHeadText()
{
    return QStringLiteral(
        "&nbsp;读者，您借阅的图书即将或已经到期，请及时办理还书或者续借手续。所借图书信息如下：<br/>");
}

MailTexts LoadMailContent(const QString &configDir)
{
    const MailContentTexts texts = ReadMailContentForRun(configDir);
    return MailTexts{texts.subject, MailContentHeadText(), texts.content};
}

QString SummarySubject(const QDate &day)
{
    return QStringLiteral("★") + day.toString(QStringLiteral("yyyy-MM-dd")) +
           QStringLiteral(" 图书馆自动邮件催还结果★");
}

RunResult Send(const QString &configDir, ReminderGrid &grid, bool isSaveHistory, const QString &gbResultCaption,
               const QString &lblTotalRecords, const SendHooks &hooks, const QString &previewDir)
{
    RunResult result;
    MailSettings settings;
    MailTexts texts;
    try {
        settings = LoadMailServerSettings(configDir);
        texts = LoadMailContent(configDir);
    } catch (const DuelarkError &e) {
        result.outcome = RunOutcome::StoppedBeforeSending;
        result.error = e.text();
        return result;
    }

    // With history saving on, a reader is mailed only when the run can record it.
    std::optional<HistoryWriter> history;
    if (isSaveHistory) {
        try {
            history.emplace(configDir);
        } catch (const DuelarkError &e) {
            result.outcome = RunOutcome::StoppedBeforeSending;
            result.error = e.text();
            return result;
        }
    }

    grid.setVisibleColumns(ReminderGrid::ColumnCount);
    grid.setCell(ReminderGrid::ColSendStatus, 0, QStringLiteral("发送状态"));
    grid.setCell(ReminderGrid::ColSaveStatus, 0, QStringLiteral("保存状态"));
    if (hooks.onStarted)
        hooks.onStarted();

    // One session for the run: each mail returns as soon as the server accepted it, so its record is written
    // before anything else (QUIT, the next mail) can go wrong.
    MailTransport transport = settings.transport;
    transport.stop = hooks.abort;
    transport.previewDir = previewDir;
    MailSession session(MailAccount{settings.AuthType, settings.Host, settings.SenderMail, settings.Username,
                                    settings.Password, transport});

    // A server that cannot be reached, or refuses every mail, would make every reader wait and blame them: after
    // three readers in a row failed for the server's or the account's reason (or a server that defers past the
    // session's patience) the rest are not tried.
    constexpr int ServerLimit = 3;
    int serverInARow = 0;
    struct Refusal {
        QString text;
        QString recipients;
    };
    QList<Refusal> refusals; // the last recipient refusals that named no reader's own mailbox
    RunOutcome stopped = RunOutcome::Completed;
    QString stopReason;
    const auto stopWith = [&](RunOutcome outcome, const QString &reason) {
        stopped = outcome;
        stopReason = reason;
    };

    QStringList failedReaders;      // for the administrator, who can reach them another way
    QStringList unconfirmedReaders; // the server may have them: the administrator decides
    QString ledgerError;
    bool cancelled = false;
    const int rows = grid.dataRowCount(); // fixed at the start, as the row loop always was
    for (int r = 1; r <= rows; ++r) {
        if (hooks.stop && hooks.stop->load()) {
            cancelled = true;
            result.left = rows - r + 1;
            break;
        }
        if (hooks.onRowStarted)
            hooks.onRowStarted(r);
        const ReminderGrid::Row row = grid.dataRow(r);
        const QString &name = row[ReminderGrid::ColName];
        const QString &cardNo = row[ReminderGrid::ColCardNo];
        const auto readerLine = [&](const QString &reason) {
            return EscapeHtmlText(
                       QStringLiteral("%1 (%2) %3：%4").arg(name, cardNo, row[ReminderGrid::ColEmail], reason)) +
                   QStringLiteral("<br/>");
        };

        RowReport report;
        report.row = r;
        MailResult mailed;
        std::optional<DayLedger::Entry> notedToday;
        if (hooks.ledger && hooks.skipNoted)
            notedToday = hooks.ledger->noted(row);
        if (notedToday) {
            // Mailed today by an earlier run of this configuration: the reader gets one reminder a day.
            report.send = SendStatus::SentToday;
            report.reason = notedToday->mark == DayLedger::Mark::Sent
                                ? QStringLiteral("今日 %1 已发送").arg(notedToday->time)
                                : QStringLiteral("今日 %1 已发送 (服务器未确认)").arg(notedToday->time);
            ++result.sent;
            ++result.skippedToday;
        } else if (stopped != RunOutcome::Completed) {
            mailed.failure = MailFailure::Unreachable;
            mailed.reason = stopped == RunOutcome::ServerUnreachable ? QStringLiteral("未发送：邮件服务器无法连接")
                            : stopped == RunOutcome::ServerRefused ? QStringLiteral("未发送：邮件服务器拒绝发送")
                                                                   : QStringLiteral("未发送：邮件服务器暂缓接收");
        } else {
            const QString body =
                QStringLiteral("亲爱的") +
                StyledSpan(HighlightStyle, EscapeHtmlText(name) + u'(' + EscapeHtmlText(cardNo) + u')') +
                texts.MailContentHead + row[ReminderGrid::ColLoans] + // escaped by the query already
                StyledSpan(MutedStyle, texts.MailContentTail);
            mailed = session.send(row[ReminderGrid::ColEmail], texts.MailSubject, {body});
            if (mailed.failure == MailFailure::Cancelled) {
                cancelled = true;
                result.left = rows - r + 1;
                break;
            }
            switch (mailed.failure) {
            case MailFailure::Cancelled:
                break; // handled above
            case MailFailure::Unreachable:
            case MailFailure::Login:
            case MailFailure::Sender:
            case MailFailure::Refused:
                refusals.clear();
                if (++serverInARow == ServerLimit)
                    stopWith(mailed.failure == MailFailure::Unreachable ? RunOutcome::ServerUnreachable
                                                                        : RunOutcome::ServerRefused,
                             mailed.reason);
                break;
            case MailFailure::Deferred:
                stopWith(RunOutcome::ServerDeferred, mailed.reason);
                break;
            case MailFailure::Address:
                if (!mailed.refusalText.isEmpty()) {
                    // One reply for different readers in a row is the server's, whatever its code says.
                    serverInARow = 0;
                    const QString recipients = row[ReminderGrid::ColEmail].trimmed().toLower();
                    if (!refusals.isEmpty() && refusals.last().text != mailed.refusalText)
                        refusals.clear();
                    if (std::none_of(refusals.begin(), refusals.end(),
                                     [&](const Refusal &seen) { return seen.recipients == recipients; }))
                        refusals.append({mailed.refusalText, recipients});
                    if (refusals.size() == ServerLimit)
                        stopWith(RunOutcome::ServerRefused, mailed.reason);
                } else if (mailed.replyCode != 0) {
                    serverInARow = 0; // the server judged this reader's own mailbox
                    refusals.clear();
                }
                // Refused before sending (the address checks): says nothing about the server.
                break;
            case MailFailure::None:
            case MailFailure::Message:
            case MailFailure::Unconfirmed:
                serverInARow = 0;
                refusals.clear();
                break;
            }
        }
        if (!notedToday)
            report.reason = mailed.reason;
        // Noted before anything else can go wrong, and before the next mail: a repeated run skips the reader.
        if (hooks.ledger && (mailed.sent || mailed.failure == MailFailure::Unconfirmed) &&
            !hooks.ledger->note(row, mailed.sent ? DayLedger::Mark::Sent : DayLedger::Mark::Unconfirmed, &ledgerError))
            result.left = rows - r;
        if (notedToday) {
            report.save = SaveStatus::Unwritten;
        } else if (mailed.failure == MailFailure::Unconfirmed) {
            report.send = SendStatus::Unconfirmed;
            report.save = SaveStatus::NotSaved;
            ++result.unconfirmed;
            unconfirmedReaders.append(readerLine(report.reason));
        } else if (mailed.sent) {
            report.send = SendStatus::Sent;
            ++result.sent;
            if (history) {
                report.save = history->record(row, QDateTime::currentDateTime(), &report.historyError);
                if (report.save == SaveStatus::Saved) {
                    ++result.saved;
                } else if (result.error.isEmpty()) {
                    // The run goes on: a repeated run would mail every reader again.
                    result.error = report.historyError;
                }
            }
        } else {
            report.send = SendStatus::Failed;
            report.save = SaveStatus::NotSaved;
            ++result.failed;
            failedReaders.append(readerLine(report.reason));
        }
        grid.setCell(ReminderGrid::ColSendStatus, r, StatusText(report.send));
        if (report.save != SaveStatus::Unwritten)
            grid.setCell(ReminderGrid::ColSaveStatus, r, StatusText(report.save));
        report.sent = result.sent;
        report.failed = result.failed;
        report.saved = result.saved;
        if (hooks.onRowFinished)
            hooks.onRowFinished(report);
        if (!ledgerError.isEmpty())
            break; // the next mail could not be noted either
    }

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
    if (cancelled)
        summary += QStringLiteral("本次发送被中途停止，还有 ") +
                   StyledSpan(HighlightStyle, QString::number(result.left)) + QStringLiteral(" 位读者未发送<br/>");
    else if (!ledgerError.isEmpty())
        summary += EscapeHtmlText(ledgerError) + QStringLiteral("，已停止发送，还有 ") +
                   StyledSpan(HighlightStyle, QString::number(result.left)) + QStringLiteral(" 位读者未发送<br/>");
    if (history) {
        result.waiting = history->waitingRecords();
        summary += result.waiting.summaryLines();
    }
    if (!failedReaders.isEmpty())
        summary +=
            QStringList{QStringLiteral("<br/>未能发送的读者（姓名、图书证号、邮箱、原因）:<br/>")} + failedReaders;
    if (!unconfirmedReaders.isEmpty())
        summary += QStringList{QStringLiteral("<br/>服务器未确认的读者（姓名、图书证号、邮箱、原因）:<br/>")} +
                   unconfirmedReaders;
    MailResult summarised;
    const bool aborted = hooks.abort && hooks.abort->load();
    if (stopped == RunOutcome::Completed && !aborted) {
        summarised = session.send(settings.AdminEmail, SummarySubject(QDate::currentDate()), summary);
    } else {
        // One brief try: the server has just failed three readers or deferred past waiting, or the operator is
        // waiting for the run to end.
        if (stopped != RunOutcome::Completed)
            session.close();
        MailTransport brief = transport;
        brief.stop = nullptr;
        brief.connectTimeout = qMin(brief.connectTimeout, 2);
        brief.timeout = qMin(brief.timeout, 10);
        brief.dataTimeout = qMin(brief.dataTimeout, 10);
        brief.deferralLimit = 1;
        MailSession again(MailAccount{settings.AuthType, settings.Host, settings.SenderMail, settings.Username,
                                      settings.Password, brief});
        summarised = again.send(settings.AdminEmail, SummarySubject(QDate::currentDate()), summary);
    }
    session.close();
    result.summarySent = summarised.sent;
    result.summaryReason = summarised.reason;
    if (cancelled) {
        result.outcome = RunOutcome::Cancelled;
    } else if (!ledgerError.isEmpty()) {
        result.outcome = RunOutcome::LedgerFailed;
        result.error = ledgerError;
    } else {
        switch (stopped) {
        case RunOutcome::ServerUnreachable:
            result.outcome = stopped;
            result.error = QStringLiteral("邮件服务器无法连接（连续 %1 位读者失败，其余读者未发送）：%2")
                               .arg(ServerLimit)
                               .arg(stopReason);
            break;
        case RunOutcome::ServerRefused:
            result.outcome = stopped;
            result.error = QStringLiteral("邮件服务器拒绝发送（连续 %1 位读者被拒绝，其余读者未发送）：%2")
                               .arg(ServerLimit)
                               .arg(stopReason);
            break;
        case RunOutcome::ServerDeferred:
            result.outcome = stopped;
            result.error = QStringLiteral("邮件服务器暂缓接收（连续 %1 次，其余读者未发送）：%2")
                               .arg(transport.deferralLimit)
                               .arg(stopReason);
            break;
        default:
            if (!result.error.isEmpty())
                result.outcome = RunOutcome::HistoryFailed;
            break;
        }
    }

#if defined(__GLIBC__)
    malloc_trim(0); // hand the run's freed memory back to the system
#endif
    return result;
}

int ApplyTestAddresses(const QString &configDir, ReminderGrid &grid)
{
    const MailSettings settings = LoadMailServerSettings(configDir);
    int replaced = 0;
    for (int r = 1; r <= grid.dataRowCount(); ++r) {
        const QString address = grid.cell(ReminderGrid::ColEmail, r);
        if (IsMailableAddress(address)) {
            grid.setCell(ReminderGrid::ColEmail, r, settings.AdminEmail);
            ++replaced;
        }
    }
    return replaced;
}
