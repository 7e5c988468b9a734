#include "cli/HeadlessCommands.h"

#include "app/ConfigLocation.h"
#include "app/ReminderGrid.h"
#include "app/ReminderJob.h"
#include "app/ReminderList.h"
#include "app/ReminderRun.h"
#include "app/SendHistory.h"
#include "cli/ServerChecks.h"
#include "support/ADOHelper.h"
#include "support/ConfigKeys.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "support/MailContentFile.h"
#include "support/MailHelper.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

#include <algorithm>

namespace Headless
{

namespace
{

const QString MainSection = QStringLiteral("Main");
const QString SaveHistoryKey = QStringLiteral("SaveHistory");

struct UsageError {
    QString text;
};

struct Invocation {
    QString configDir; // as given with --config-dir, empty otherwise
    QString command;
    QStringList rest; // the command's own arguments; a "--" among them ends its options (EndOfOptions)
};

// "--" ends the options wherever it stands: everything after it is taken as it is ("history FROM TO -- -42").
const QString EndOfOptions = QStringLiteral("--");

Invocation parse(const QStringList &args)
{
    Invocation inv;
    QStringList positional;
    bool operandsOnly = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (operandsOnly) {
            positional.append(arg);
        } else if (arg == EndOfOptions) {
            operandsOnly = true;
            positional.append(arg); // kept as the command's marker
        } else if (arg == QLatin1String("--config-dir")) {
            if (i + 1 >= args.size())
                throw UsageError{QStringLiteral("--config-dir 缺少目录")};
            inv.configDir = args.at(++i);
        } else if (arg.startsWith(QLatin1String("--config-dir="))) {
            inv.configDir = arg.mid(13);
            if (inv.configDir.isEmpty())
                throw UsageError{QStringLiteral("--config-dir 缺少目录")};
        } else {
            positional.append(arg);
        }
    }
    const bool leadingMarker = !positional.isEmpty() && positional.first() == EndOfOptions && operandsOnly;
    if (leadingMarker)
        positional.removeFirst();
    if (positional.isEmpty())
        throw UsageError{QStringLiteral("缺少命令")};
    inv.command = positional.takeFirst();
    if (leadingMarker)
        positional.prepend(EndOfOptions);
    inv.rest = positional;
    return inv;
}

// Where the options end: the marker's index, or the end.
qsizetype optionsEnd(const QStringList &rest)
{
    const qsizetype marker = rest.indexOf(EndOfOptions);
    return marker < 0 ? rest.size() : marker;
}

// Options of a command are taken out (never after "--"); anything else starting with "-" is refused.
bool takeFlag(QStringList &rest, const QString &flag)
{
    bool taken = false;
    for (qsizetype i = optionsEnd(rest) - 1; i >= 0; --i) {
        if (rest.at(i) == flag) {
            rest.removeAt(i);
            taken = true;
        }
    }
    return taken;
}

// The first word that is not the marker, taken out.
QString takeWord(QStringList &rest)
{
    const qsizetype at = !rest.isEmpty() && rest.first() == EndOfOptions ? 1 : 0;
    return at < rest.size() ? rest.takeAt(at) : QString();
}

// Refuses an option among the first `limit` words before "--" (all of them by default), then drops the marker:
// what is left are the command's operands.
void refuseOptions(QStringList &rest, qsizetype limit = -1)
{
    const qsizetype end = limit < 0 ? optionsEnd(rest) : qMin(limit, optionsEnd(rest));
    for (qsizetype i = 0; i < end; ++i) {
        const QString &arg = rest.at(i);
        if (arg.startsWith(QLatin1String("--")) || (arg.startsWith(QLatin1Char('-')) && arg.size() > 1))
            throw UsageError{QStringLiteral("未知选项: %1 (以 - 开头的参数放在 -- 之后)").arg(arg)};
    }
    if (const qsizetype marker = optionsEnd(rest); marker < rest.size())
        rest.removeAt(marker);
}

void expectCount(const QStringList &rest, qsizetype min, qsizetype max, const QString &command)
{
    if (rest.size() < min)
        throw UsageError{QStringLiteral("%1 缺少参数").arg(command)};
    if (rest.size() > max)
        throw UsageError{QStringLiteral("%1 参数过多: %2").arg(command, rest.at(max))};
}

QString shellWord(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_./:@%+=,-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

// "duelark [--config-dir DIR]": the start of a command an error suggests.
QString commandPrefix(const Invocation &inv)
{
    return inv.configDir.isEmpty() ? QStringLiteral("duelark")
                                   : QStringLiteral("duelark --config-dir ") + shellWord(inv.configDir);
}

// A secret is best read from standard input ("-"), out of the process list and the shell's history.
QString setCommand(const Invocation &inv, const ConfigKey &entry, QString value = {})
{
    if (value.isEmpty())
        value = entry.secret ? QStringLiteral("-") : QStringLiteral("值");
    return QStringLiteral("%1 config set %2 %3 %4").arg(commandPrefix(inv), entry.section, entry.key, value);
}

// A directory that is missing or cannot be made is an error of the installation, not of the command line.
QString resolveConfigDir(const Invocation &inv, ConfigDirUse use)
{
    QString error;
    const QString dir = ResolveConfigDir(DefaultConfigLocationInputs(inv.configDir), &error, use);
    if (dir.isEmpty())
        throw DuelarkError(error);
    return dir;
}

const ConfigKey &knownKey(const QString &section, const QString &key)
{
    const ConfigKey *entry = FindConfigKey(section, key);
    if (!entry)
        throw UsageError{
            QStringLiteral("未知的配置项 [%1] %2。已知的配置项:\n%3").arg(section, key, DescribeConfigKeys())};
    return *entry;
}

const ConfigKey &tableKey(const QString &section, const QString &key)
{
    return *FindConfigKey(section, key);
}

// ---- What every command that reads the settings checks first ---------------------------------------------------

// Without a readable config.ini every setting would read as its default or empty, and the first complaint would
// be about whichever key happens to be read first.
void requireConfigFile(const Invocation &inv, const QString &dir)
{
    const QString path = ConfigFilePath(dir);
    if (!QFileInfo::exists(path))
        throw DuelarkError(QStringLiteral("配置文件 %1 不存在: 先用 %2 init 写一份初始配置, 再用 config set 填写")
                               .arg(path, commandPrefix(inv)));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw DuelarkError(
            QStringLiteral("无法读取配置文件 %1: %2。请让运行 duelark 的用户可以读取它").arg(path, file.errorString()));
}

// Keys without which nothing can be reached: saved empty, they are as good as never set.
bool mustNotBeEmpty(const ConfigKey &entry)
{
    return entry.key == QLatin1String("DataSource") ||
           (entry.section == QLatin1String("MailServer") &&
            (entry.key == QLatin1String("Host") || entry.key == QLatin1String("SenderMail") ||
             entry.key == QLatin1String("AdminEmail")));
}

// The scrambled keys of these sections that were never written (or hold nothing where something is needed), each
// with the command that sets it: their absence would otherwise surface as a failure to unscramble.
void requireKeys(const Invocation &inv, const QString &dir, const QStringList &sections)
{
    const IniFile ini(dir);
    QStringList missing;
    for (const ConfigKey &entry : ConfigKeys()) {
        if (!entry.scrambled || !sections.contains(entry.section))
            continue;
        QString state;
        if (!ini.hasKey(entry.section, entry.key)) {
            state = QStringLiteral("从未设置");
        } else if (mustNotBeEmpty(entry)) {
            try {
                if (DecryptPassword(ini.readString(entry.section, entry.key, {}), dir).trimmed().isEmpty())
                    state = QStringLiteral("为空");
            } catch (const ConvertError &) {
                state = QStringLiteral("无法解密 (不是本程序写入的值)");
            }
        }
        if (!state.isEmpty())
            missing.append(QStringLiteral("  [%1] %2 (%3) %4: %5")
                               .arg(entry.section, entry.key, entry.description, state, setCommand(inv, entry)));
    }
    if (!missing.isEmpty())
        throw DuelarkError(
            QStringLiteral("配置文件 %1 中这些项需要设置:\n%2").arg(ini.fileName(), missing.join(QLatin1Char('\n'))));
}

// The query splices the day counts into its SQL: a value that is not a whole number stops it.
void requireQuerySettings(const Invocation &inv, const QString &dir)
{
    const IniFile ini(dir);
    QStringList keys = {QStringLiteral("PreDates")};
    if (ReadConfigInteger(dir, MainSection, QStringLiteral("QueryType"), 1) == 1)
        keys.append(QStringLiteral("SufDates"));
    for (const QString &key : keys) {
        if (!ini.hasKey(MainSection, key))
            continue; // the default, 3
        const QString value = ini.readString(MainSection, key, {});
        const ConfigKey &entry = tableKey(MainSection, key);
        if (!ConfigValueProblem(entry, value).isEmpty())
            throw DuelarkError(
                QStringLiteral("配置文件 %1 的 [Main] %2 (%3) 的值“%4”不是整数天数: 用 %5 改正")
                    .arg(ini.fileName(), key, entry.description, value, setCommand(inv, entry, entry.defaultValue)));
    }
}

void requireMailContent(const QString &dir)
{
    const QString path = MailContentFilePath(dir);
    if (QFileInfo::exists(path))
        return;
    const QString shipped = ShippedMailContent(DefaultConfigLocationInputs({}));
    if (shipped.isEmpty())
        throw DuelarkError(
            QStringLiteral("邮件内容文件 %1 不存在, 也没有找到随程序安装的 MailContent.xml: 请从安装包取出一份放到 %2")
                .arg(path, dir));
    throw DuelarkError(QStringLiteral("邮件内容文件 %1 不存在: 复制随程序安装的一份, cp %2 %3")
                           .arg(path, shellWord(shipped), shellWord(path)));
}

// History saving is on only for exactly "True"; an absent key means on. Anything but "True" or "False" is a
// mistake that silently turns saving off: *warning says so.
bool historyOn(const Invocation &inv, const QString &dir, QString *warning)
{
    const IniFile ini(dir);
    if (!ini.hasKey(MainSection, SaveHistoryKey))
        return true;
    const QString value = ini.readString(MainSection, SaveHistoryKey, {});
    if (value == QLatin1String("True"))
        return true;
    if (value != QLatin1String("False"))
        *warning =
            QStringLiteral("配置文件 %1 的 [Main] SaveHistory 的值“%2”既不是 True 也不是 False: 本次不保存发送记录。"
                           "要保存, 用 %3")
                .arg(ini.fileName(), value,
                     setCommand(inv, tableKey(MainSection, SaveHistoryKey), QStringLiteral("True")));
    return false;
}

// ---- Output -----------------------------------------------------------------------------------------------------

bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u < 0xa0);
}

// Control characters in the data (an escape sequence in a reader's name) are shown as \xHH or \uHHHH, never sent to
// the terminal raw. A message keeps its tabs and line feeds.
QString printable(const QString &text, bool message = false)
{
    const auto kept = [message](QChar c) { return message && (c == QLatin1Char('\n') || c == QLatin1Char('\t')); };
    if (std::none_of(text.begin(), text.end(), [&](QChar c) { return isControl(c) && !kept(c); }))
        return text;
    QString out;
    out.reserve(text.size() + 8);
    for (const QChar c : text) {
        if (!isControl(c) || kept(c))
            out += c;
        else
            out += (c.unicode() < 0x80 ? QStringLiteral("\\x%1") : QStringLiteral("\\u%1"))
                       .arg(QString::number(c.unicode(), 16)
                                .toUpper()
                                .rightJustified(c.unicode() < 0x80 ? 2 : 4, QLatin1Char('0')));
    }
    return out;
}

// One record per line: a tab or line break inside a value would break the line apart.
QString field(QString text)
{
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return printable(text);
}

void printRecord(QTextStream &out, const QStringList &fields)
{
    QStringList cleaned;
    cleaned.reserve(fields.size());
    for (const QString &f : fields)
        cleaned.append(field(f));
    out << cleaned.join(QLatin1Char('\t')) << '\n';
}

// The sender's own rules, applied before any connection: a reader whose address fails them (no address, a
// comment, a group, two words) cannot be mailed at all, which is not a delivery failure.
bool isDeliverable(const QString &address)
{
    return !RecipientsProblem(address);
}

// ---- config -----------------------------------------------------------------------------------------------------

int configCommand(const Invocation &inv, QTextStream &in, QTextStream &out)
{
    QStringList rest = inv.rest;
    const bool reveal = takeFlag(rest, QStringLiteral("--reveal"));
    const QString action = takeWord(rest);
    if (action.isEmpty())
        throw UsageError{QStringLiteral("config 需要 get、set 或 keys")};
    if (action == QLatin1String("keys")) {
        refuseOptions(rest);
        expectCount(rest, 0, 0, QStringLiteral("config keys"));
        if (reveal)
            throw UsageError{QStringLiteral("--reveal 只用于 config get")};
        // Section, key, how it is stored, the default a starter config.ini holds, the meaning.
        for (const ConfigKey &entry : ConfigKeys())
            printRecord(out,
                        {entry.section, entry.key, entry.scrambled ? QStringLiteral("加密") : QStringLiteral("明文"),
                         entry.defaultValue, entry.description});
        return ExitOk;
    }
    if (action == QLatin1String("get")) {
        refuseOptions(rest);
        expectCount(rest, 2, 2, QStringLiteral("config get"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
        requireConfigFile(inv, dir);
        const IniFile ini(dir);
        if (!ini.hasKey(entry.section, entry.key))
            throw DuelarkError(QStringLiteral("配置文件 %1 的 [%2] %3 未设置: 用 %4 设置")
                                   .arg(ini.fileName(), entry.section, entry.key, setCommand(inv, entry)));
        QString value = ini.readString(entry.section, entry.key, {});
        if (entry.scrambled)
            value = DecryptPassword(value, dir);
        if (entry.secret && !reveal)
            value = value.isEmpty() ? QString() : QStringLiteral("******** (--reveal 显示)");
        out << printable(value) << Qt::endl;
        return ExitOk;
    }
    if (action == QLatin1String("set")) {
        if (reveal)
            throw UsageError{QStringLiteral("--reveal 只用于 config get")};
        // The value is taken as it stands ("-3" is a day count); a lone "-" means standard input, so a password
        // need not appear in the process list.
        refuseOptions(rest, 2);
        expectCount(rest, 3, 3, QStringLiteral("config set"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        QString value = rest.at(2);
        if (value == QLatin1String("-"))
            value = in.readLine();
        // The scrambling carries code units 1..255 only; anything else would read back as another value.
        if (const qsizetype at = entry.scrambled ? FirstUnscramblableIndex(value) : -1; at >= 0)
            throw UsageError{QStringLiteral("[%1] %2 的值含有无法加密保存的字符 %3：加密保存的值只能含英文字母、"
                                            "数字和西文符号，未保存")
                                 .arg(entry.section, entry.key, DescribeCharacterAt(value, at))};
        // Refused before anything is written: a value the program would not take as meant.
        if (const QString problem = ConfigValueProblem(entry, value); !problem.isEmpty())
            throw UsageError{QStringLiteral("[%1] %2 (%3) 不接受这个值: %4")
                                 .arg(entry.section, entry.key, entry.description, problem)};
        const QString dir = resolveConfigDir(inv, ConfigDirUse::Write);
        IniFile ini(dir);
        ini.writeString(entry.section, entry.key, entry.scrambled ? EncryptPassword(value, dir) : value);
        return ExitOk;
    }
    throw UsageError{QStringLiteral("config 需要 get、set 或 keys，而不是 %1").arg(action)};
}

// ---- init -------------------------------------------------------------------------------------------------------

QByteArray starterConfig(const QString &dir)
{
    QByteArray text = "; duelark 的设置。用 duelark config set SECTION KEY VALUE 修改 (需要加密的项自动加密),\n"
                      "; 用 duelark config keys 查看每一项的含义。\n";
    QString section;
    for (const ConfigKey &entry : ConfigKeys()) {
        if (entry.section != section) {
            section = entry.section;
            text += "\n[" + section.toUtf8() + "]\n";
        }
        text += "; " + entry.description.toUtf8() + (entry.scrambled ? " (加密保存)" : "") + '\n';
        text += entry.key.toUtf8() + '=' +
                (entry.scrambled ? EncryptPassword(entry.defaultValue, dir) : entry.defaultValue).toUtf8() + '\n';
    }
    return text;
}

int initCommand(const Invocation &inv, QTextStream &out, QTextStream &err)
{
    QStringList rest = inv.rest;
    refuseOptions(rest);
    expectCount(rest, 0, 0, QStringLiteral("init"));
    const QString dir = resolveConfigDir(inv, ConfigDirUse::Create);
    const QString path = ConfigFilePath(dir);
    if (QFileInfo::exists(path))
        throw DuelarkError(QStringLiteral("配置文件 %1 已存在, 没有改动它。用 %2 config set 修改其中的项")
                               .arg(path, commandPrefix(inv)));

    // The mail texts first: a config.ini left alone after a failed copy would make a second init refuse.
    const QString mailContent = MailContentFilePath(dir);
    if (!QFileInfo::exists(mailContent)) {
        const QString shipped = ShippedMailContent(DefaultConfigLocationInputs({}));
        if (shipped.isEmpty())
            err << "duelark: 没有找到随程序安装的 MailContent.xml, 请自行放一份到 " << dir << Qt::endl;
        else if (!QFile::copy(shipped, mailContent))
            throw DuelarkError(QStringLiteral("无法把 %1 复制到 %2").arg(shipped, mailContent));
        else
            QFile::setPermissions(mailContent,
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
    }

    // NewOnly: a config.ini that appeared meanwhile is never overwritten. Readable by the group, so that a service
    // user put in the file's group may read what it may not change.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                   QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup))
        throw DuelarkError(QStringLiteral("无法创建配置文件 %1: %2").arg(path, file.errorString()));
    const QByteArray content = starterConfig(dir);
    if (file.write(content) != content.size() || !file.flush()) {
        const QString why = file.errorString();
        file.remove();
        throw DuelarkError(QStringLiteral("无法写入配置文件 %1: %2").arg(path, why));
    }
    file.close();

    out << QStringLiteral("已写入 %1").arg(path) << '\n';
    out << QStringLiteral("发送之前还需设置这些项 (历史数据库的项只在 SaveHistory=True 时需要):") << '\n';
    for (const ConfigKey &entry : ConfigKeys()) {
        if (entry.operatorSets)
            out << "  " << setCommand(inv, entry) << "    # " << entry.description << '\n';
    }
    out << QStringLiteral("然后用 %1 check 检查").arg(commandPrefix(inv)) << Qt::endl;
    return ExitOk;
}

// ---- query, run -------------------------------------------------------------------------------------------------

// Takes each reader as the merge completes it and keeps only its line; the lines are printed once the search has
// ended, after any warning, as one write.
class QueryPrinter : public JobProgress
{
public:
    bool takesReaders() const override { return true; }
    void readerMerged(const ReaderLoans &reader) override
    {
        for (const QString *f : {&reader.name, &reader.cardNo, &reader.email}) {
            const qsizetype from = text.size();
            text += *f;
            // field(), in place
            bool control = false;
            for (auto c = text.begin() + from; c != text.end(); ++c) {
                if (*c == QLatin1Char('\t') || *c == QLatin1Char('\r') || *c == QLatin1Char('\n'))
                    *c = QLatin1Char(' ');
                else
                    control = control || isControl(*c);
            }
            if (control) {
                const QString shown = printable(text.sliced(from));
                text.truncate(from);
                text += shown;
            }
            text += QLatin1Char('\t');
        }
        text += QString::number(reader.loans);
        text += QLatin1Char('\n');
    }

    QString text;
};

int queryCommand(const Invocation &inv, QTextStream &out, QTextStream &err)
{
    QStringList rest = inv.rest;
    const bool quiet = takeFlag(rest, QStringLiteral("--quiet"));
    refuseOptions(rest);
    expectCount(rest, 0, 0, QStringLiteral("query"));
    JobRequest request;
    request.configDir = resolveConfigDir(inv, ConfigDirUse::Read);
    request.kind = JobKind::Search;
    requireConfigFile(inv, request.configDir);
    requireQuerySettings(inv, request.configDir);
    requireKeys(inv, request.configDir, {QStringLiteral("sybase")});
    ReminderGrid grid;
    QueryPrinter printer;
    const JobResult result = RunReminderJob(request, grid, printer);
    if (!result.warning.isEmpty() && !quiet)
        err << "duelark: " << printable(result.warning, true) << Qt::endl;
    if (!result.error.isEmpty())
        throw DuelarkError(result.error);
    if (quiet)
        return ExitOk;
    out << printer.text;
    out.flush();
    err << QStringLiteral("查询结果: %1  合并结果: %2").arg(result.loans).arg(result.readers) << Qt::endl;
    return ExitOk;
}

// Prints each reader's row as soon as it is done: name, card, address, send status, save status, reason.
class RunPrinter : public JobProgress
{
public:
    RunPrinter(const ReminderGrid &grid, QTextStream &out, bool quiet) : m_grid(grid), m_out(out), m_quiet(quiet) {}

    void rowFinished(const RowReport &report) override
    {
        const QString email = m_grid.cell(ReminderGrid::ColEmail, report.row);
        const QStringList fields = {m_grid.cell(ReminderGrid::ColName, report.row),
                                    m_grid.cell(ReminderGrid::ColCardNo, report.row),
                                    email,
                                    StatusText(report.send),
                                    m_grid.cell(ReminderGrid::ColSaveStatus, report.row),
                                    report.historyError.isEmpty() ? report.reason : report.historyError};
        if (report.send == SendStatus::Failed && isDeliverable(email))
            m_undelivered.append(fields);
        if (!m_quiet) {
            printRecord(m_out, fields);
            m_out.flush();
        }
    }

    // Rows whose mail to a valid address did not go out.
    const QList<QStringList> &undelivered() const { return m_undelivered; }

private:
    const ReminderGrid &m_grid;
    QTextStream &m_out;
    bool m_quiet;
    QList<QStringList> m_undelivered;
};

int runCommand(const Invocation &inv, QTextStream &out, QTextStream &err)
{
    QStringList rest = inv.rest;
    JobRequest request;
    request.kind = JobKind::AutomaticRun;
    request.testAddresses = takeFlag(rest, QStringLiteral("--test"));
    const bool quiet = takeFlag(rest, QStringLiteral("--quiet"));
    refuseOptions(rest);
    expectCount(rest, 0, 0, QStringLiteral("run"));
    request.configDir = resolveConfigDir(inv, ConfigDirUse::Write);
    requireConfigFile(inv, request.configDir);
    requireMailContent(request.configDir);
    requireQuerySettings(inv, request.configDir);
    QString warning;
    request.isSaveHistory = historyOn(inv, request.configDir, &warning);
    QStringList sections = {QStringLiteral("MailServer"), QStringLiteral("sybase")};
    if (request.isSaveHistory)
        sections.append(QStringLiteral("mssql"));
    requireKeys(inv, request.configDir, sections);
    if (!warning.isEmpty())
        err << "duelark: " << printable(warning, true) << Qt::endl;

    ReminderGrid grid;
    RunPrinter printer(grid, out, quiet);
    const JobResult job = RunReminderJob(request, grid, printer);
    if (!job.warning.isEmpty() && !quiet)
        err << "duelark: " << printable(job.warning, true) << Qt::endl;
    if (!job.error.isEmpty())
        throw DuelarkError(job.error);
    if (job.cancelled)
        throw DuelarkError(QStringLiteral("发送任务被中止"));
    const RunResult &result = job.run;
    if (!quiet)
        err << QStringLiteral("查询结果: %1  合并结果: %2  发送邮件失败: %3  发送邮件成功: %4  保存发送记录: %5")
                   .arg(job.loans)
                   .arg(job.readers)
                   .arg(result.failed)
                   .arg(result.sent)
                   .arg(result.saved)
            << Qt::endl;
    const auto &undelivered = printer.undelivered();
    if (!undelivered.isEmpty()) {
        err << "duelark: " << QStringLiteral("%1 位读者的邮件没有发出 (地址有效):").arg(undelivered.size()) << Qt::endl;
        for (const QStringList &row : undelivered)
            err << "  " << field(row.at(0)) << ' ' << field(row.at(1)) << ' ' << field(row.at(2)) << ": "
                << field(row.at(5)) << '\n';
        err.flush();
    }
    if (!result.summarySent)
        err << "duelark: 汇总邮件未发出: " << printable(result.summaryReason, true) << Qt::endl;
    if (result.outcome == RunOutcome::HistoryFailed) {
        err << "duelark: " << printable(result.error, true) << Qt::endl;
        return ExitFailed;
    }
    return undelivered.isEmpty() && result.summarySent ? ExitOk : ExitUndelivered;
}

// ---- check ------------------------------------------------------------------------------------------------------

class CheckList
{
public:
    explicit CheckList(QTextStream &out) : m_out(out) {}

    void report(bool ok, const QString &what, const QString &detail)
    {
        // One line per check: a multi-line error becomes a list on the line.
        QString oneLine = detail;
        oneLine.replace(QStringLiteral(":\n  "), QStringLiteral(": "))
            .replace(QStringLiteral("\n  "), QStringLiteral("; "));
        printRecord(m_out, {ok ? QStringLiteral("通过") : QStringLiteral("失败"), what, oneLine});
        m_out.flush();
        m_allPassed = m_allPassed && ok;
    }
    // Runs one check; a thrown error is its failure.
    template <typename F> bool attempt(const QString &what, F &&check)
    {
        QString detail;
        bool ok = false;
        try {
            ok = check(&detail);
        } catch (const DuelarkError &e) {
            detail = e.text();
        }
        report(ok, what, detail);
        return ok;
    }
    bool allPassed() const { return m_allPassed; }

private:
    QTextStream &m_out;
    bool m_allPassed = true;
};

// The settings hold the secrets, and a run takes its lock on their directory: anyone who may read the directory may
// hold that lock and stop every run.
QString readableByOthers(const QString &dir)
{
    QStringList warnings;
    const QString path = ConfigFilePath(dir);
    if (QFileInfo(path).permissions() & QFileDevice::ReadOther)
        warnings.append(QStringLiteral("其他用户可以读取 %1 (含加密的密码): chmod o-r %2").arg(path, shellWord(path)));
    if (QFileInfo(dir).permissions() & QFileDevice::ReadOther)
        warnings.append(
            QStringLiteral("其他用户可以打开配置目录 %1, 因而可以占住运行锁, 使发送无法进行: chmod o-rwx %2")
                .arg(dir, shellWord(dir)));
    return warnings.isEmpty() ? QString() : QStringLiteral("; 警告: ") + warnings.join(QStringLiteral("; "));
}

int checkCommand(const Invocation &inv, QTextStream &out)
{
    QStringList rest = inv.rest;
    refuseOptions(rest);
    expectCount(rest, 0, 0, QStringLiteral("check"));
    const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
    CheckList checks(out);

    const bool fileOk = checks.attempt(QStringLiteral("配置文件"), [&](QString *detail) {
        requireConfigFile(inv, dir);
        *detail = ConfigFilePath(dir) + readableByOthers(dir);
        return true;
    });
    if (!fileOk)
        return ExitFailed; // every other check would only repeat it

    checks.attempt(QStringLiteral("查询参数"), [&](QString *detail) {
        requireQuerySettings(inv, dir);
        *detail = QStringLiteral("QueryType %1, PreDates %2, SufDates %3")
                      .arg(ReadConfigInteger(dir, MainSection, QStringLiteral("QueryType"), 1))
                      .arg(ReadConfigString(dir, MainSection, QStringLiteral("PreDates"), QStringLiteral("3")),
                           ReadConfigString(dir, MainSection, QStringLiteral("SufDates"), QStringLiteral("3")));
        return true;
    });

    MailSettings mail;
    const bool mailSettingsOk = checks.attempt(QStringLiteral("邮件设置"), [&](QString *detail) {
        requireKeys(inv, dir, {QStringLiteral("MailServer")});
        mail = LoadMailServerSettings(dir);
        QStringList wrong;
        if (!isDeliverable(mail.SenderMail))
            wrong.append(QStringLiteral("SenderMail 不是有效的邮箱"));
        if (!isDeliverable(mail.AdminEmail))
            wrong.append(QStringLiteral("AdminEmail 不是有效的邮箱: 汇总邮件无法发出"));
        *detail = wrong.isEmpty() ? QStringLiteral("发送者 %1, 管理员 %2").arg(mail.SenderMail, mail.AdminEmail)
                                  : wrong.join(QStringLiteral("; "));
        return wrong.isEmpty();
    });

    checks.attempt(QStringLiteral("邮件内容"), [&](QString *detail) {
        requireMailContent(dir);
        const MailTexts texts = LoadMailContent(dir);
        *detail = QStringLiteral("主题: %1").arg(texts.MailSubject);
        return true;
    });

    const bool libraryOk = checks.attempt(QStringLiteral("图书馆数据库"), [&](QString *detail) {
        requireKeys(inv, dir, {QStringLiteral("sybase")});
        return TryDatabase(dir, QString::fromUtf16(KindSybase), detail);
    });

    if (libraryOk) {
        checks.attempt(QStringLiteral("借阅查询"), [&](QString *detail) {
            requireQuerySettings(inv, dir);
            JobRequest request;
            request.configDir = dir;
            request.kind = JobKind::Search;
            ReminderGrid grid;
            JobProgress silent;
            const JobResult result = RunReminderJob(request, grid, silent);
            if (!result.error.isEmpty()) {
                *detail = result.error;
                return false;
            }
            int mailable = 0;
            for (int row = 1; row <= grid.dataRowCount(); ++row)
                mailable += isDeliverable(grid.cell(ReminderGrid::ColEmail, row)) ? 1 : 0;
            *detail = QStringLiteral("%1 条借阅, %2 位读者, 其中 %3 位有有效邮箱")
                          .arg(result.loans)
                          .arg(result.readers)
                          .arg(mailable);
            return true;
        });
    } else {
        checks.report(false, QStringLiteral("借阅查询"), QStringLiteral("未执行: 图书馆数据库不可用"));
    }

    checks.attempt(QStringLiteral("历史数据库"), [&](QString *detail) {
        QString warning;
        if (!historyOn(inv, dir, &warning)) {
            *detail = warning.isEmpty() ? QStringLiteral("不保存发送记录 (SaveHistory=False)") : warning;
            return warning.isEmpty();
        }
        requireKeys(inv, dir, {QStringLiteral("mssql")});
        return TryDatabase(dir, QString::fromUtf16(KindMssql), detail);
    });

    if (mailSettingsOk)
        checks.attempt(QStringLiteral("邮件服务器"), [&](QString *detail) { return TryMailServer(mail, detail); });
    else
        checks.report(false, QStringLiteral("邮件服务器"), QStringLiteral("未连接: 邮件设置有误"));

    return checks.allPassed() ? ExitOk : ExitFailed;
}

// ---- history ----------------------------------------------------------------------------------------------------

QDate dateArgument(const QString &text)
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        throw UsageError{QStringLiteral("日期应为 yyyy-MM-dd: %1").arg(text)};
    return date;
}

int historyCommand(const Invocation &inv, QTextStream &out)
{
    QStringList rest = inv.rest;
    refuseOptions(rest);
    expectCount(rest, 2, 3, QStringLiteral("history"));
    const QDate from = dateArgument(rest.at(0));
    const QDate to = dateArgument(rest.at(1));
    const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
    requireConfigFile(inv, dir);
    requireKeys(inv, dir, {QStringLiteral("mssql")});
    // A listing only reads: a history file that no run has written yet holds no records, and is not created.
    const ConnectionSettings settings = ReadConnectionSettings(dir, QString::fromUtf16(KindMssql));
    if (settings.driver == DatabaseDriver::Sqlite && !settings.dataSource.isEmpty() &&
        !QFileInfo::exists(settings.dataSource))
        return ExitOk;
    const auto records = SearchSendHistory(dir, from, to, rest.value(2));
    for (int row = 0; row < records->recordCount(); ++row) {
        QStringList texts = records->recordTexts(row);
        if (texts.size() > 4)
            texts[4] = StripLoanLines(texts.at(4)).trimmed();
        printRecord(out, texts);
    }
    out.flush();
    return ExitOk;
}

} // namespace

QString UsageText()
{
    return QStringLiteral(
        "用法: duelark [--config-dir DIR]  打开桌面窗口\n"
        "      duelark [--config-dir DIR] init\n"
        "            写一份初始 config.ini (不覆盖已有的), 复制 MailContent.xml, 列出还需设置的项\n"
        "      duelark [--config-dir DIR] check\n"
        "            逐项检查设置、邮件内容、两个数据库和邮件服务器 (不发送邮件), 每项一行\n"
        "      duelark [--config-dir DIR] query [--quiet]\n"
        "            查询到期和超期的借阅并按读者合并: 每位读者一行 (姓名, 证号, 邮箱, 册数)\n"
        "      duelark [--config-dir DIR] run [--test] [--quiet]\n"
        "            查询、合并、给每位读者发催还邮件、保存记录、给管理员发汇总;\n"
        "            每位读者一行 (姓名, 证号, 邮箱, 发送状态, 保存状态, 原因);\n"
        "            --test 把所有读者邮箱改为管理员邮箱\n"
        "      duelark [--config-dir DIR] config get SECTION KEY [--reveal]\n"
        "      duelark [--config-dir DIR] config set SECTION KEY VALUE   (VALUE 为 - 时从标准输入读取)\n"
        "            读写 config.ini 的一项, 需要加密的项自动加密和解密; 程序不接受的值被拒绝\n"
        "      duelark config keys\n"
        "            列出所有配置项 (节, 键, 保存方式, 默认值, 含义)\n"
        "      duelark [--config-dir DIR] history FROM TO [KEYWORD]\n"
        "            查询发送记录, 日期格式 yyyy-MM-dd\n"
        "      duelark --help | --version\n"
        "--: 其后的参数都不是选项 (如以 - 开头的关键字: history FROM TO -- -42)\n"
        "--quiet: 只输出错误。数据在标准输出, 其他信息 (计数、警告、错误) 在标准错误。\n"
        "配置目录: --config-dir; 否则程序所在目录; 安装版本使用 ~/.config/duelark\n"
        "退出码: 0 完成 (run: 每位邮箱有效的读者都已收到邮件, 汇总已发出)\n"
        "        1 出错而停止 (设置、数据库、配置目录、运行锁、历史记录; check: 有检查未通过)\n"
        "        2 用法错误, 包括 config set 不接受的值 (什么都没做)\n"
        "        3 run 已完成, 但有发给有效邮箱的邮件或汇总邮件没有发出\n");
}

bool WantsHeadless(const QStringList &args)
{
    // --config-dir belongs to both faces; after it, a word is a command (a wrong one gets the usage text) and an
    // option is Qt's (-style, -platform ...) unless it asks for help or the version.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--config-dir")) {
            ++i;
            continue;
        }
        if (arg.startsWith(QLatin1String("--config-dir=")))
            continue;
        if (arg == EndOfOptions)
            return i + 1 < args.size(); // a command follows
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h") || arg == QLatin1String("--version"))
            return true;
        return !arg.startsWith(QLatin1Char('-'));
    }
    return false;
}

int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err)
{
    try {
        if (args == QStringList{QStringLiteral("--help")} || args == QStringList{QStringLiteral("-h")}) {
            out << UsageText();
            return ExitOk;
        }
        if (args == QStringList{QStringLiteral("--version")}) {
            out << "duelark " << QCoreApplication::applicationVersion() << Qt::endl;
            return ExitOk;
        }
        const Invocation inv = parse(args);
        if (inv.command == QLatin1String("config"))
            return configCommand(inv, in, out);
        if (inv.command == QLatin1String("init"))
            return initCommand(inv, out, err);
        if (inv.command == QLatin1String("check"))
            return checkCommand(inv, out);
        if (inv.command == QLatin1String("query"))
            return queryCommand(inv, out, err);
        if (inv.command == QLatin1String("run"))
            return runCommand(inv, out, err);
        if (inv.command == QLatin1String("history"))
            return historyCommand(inv, out);
        throw UsageError{QStringLiteral("未知命令: %1").arg(inv.command)};
    } catch (const UsageError &e) {
        err << "duelark: " << printable(e.text, true) << Qt::endl << "用 duelark --help 查看用法" << Qt::endl;
        return ExitUsage;
    } catch (const DuelarkError &e) {
        out.flush();
        err << "duelark: " << printable(e.text(), true) << Qt::endl;
        return ExitFailed;
    }
}

} // namespace Headless
