#include "cli/HeadlessCommands.h"

#include "app/ConfigLocation.h"
#include "app/DueLoanQuery.h"
#include "app/ReminderGrid.h"
#include "app/ReminderJob.h"
#include "app/ReminderList.h"
#include "app/ReminderRun.h"
#include "app/SendHistory.h"
#include "support/ConfigKeys.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QTextStream>

namespace Headless
{

namespace
{

struct UsageError {
    QString text;
};

struct Invocation {
    QString configDir; // as given with --config-dir, empty otherwise
    QString command;
    QStringList rest; // the command's own arguments
};

Invocation parse(const QStringList &args)
{
    Invocation inv;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--config-dir")) {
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
    if (positional.isEmpty())
        throw UsageError{QStringLiteral("缺少命令")};
    inv.command = positional.takeFirst();
    inv.rest = positional;
    return inv;
}

// Options of a command are taken out; anything else starting with "-" is refused.
bool takeFlag(QStringList &rest, const QString &flag)
{
    return rest.removeAll(flag) > 0;
}

void refuseOptions(const QStringList &rest)
{
    for (const QString &arg : rest) {
        if (arg.startsWith(QLatin1String("--")) || (arg.startsWith(QLatin1Char('-')) && arg.size() > 1))
            throw UsageError{QStringLiteral("未知选项: %1").arg(arg)};
    }
}

void expectCount(const QStringList &rest, qsizetype min, qsizetype max, const QString &command)
{
    if (rest.size() < min)
        throw UsageError{QStringLiteral("%1 缺少参数").arg(command)};
    if (rest.size() > max)
        throw UsageError{QStringLiteral("%1 参数过多: %2").arg(command, rest.at(max))};
}

QString resolveConfigDir(const Invocation &inv)
{
    QString error;
    const QString dir = ResolveConfigDir(DefaultConfigLocationInputs(inv.configDir), &error);
    if (dir.isEmpty())
        throw UsageError{error};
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

int configCommand(const Invocation &inv, QTextStream &in, QTextStream &out)
{
    QStringList rest = inv.rest;
    const bool reveal = takeFlag(rest, QStringLiteral("--reveal"));
    if (rest.isEmpty())
        throw UsageError{QStringLiteral("config 需要 get 或 set")};
    const QString action = rest.takeFirst();
    if (action == QLatin1String("get")) {
        refuseOptions(rest);
        expectCount(rest, 2, 2, QStringLiteral("config get"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        const QString dir = resolveConfigDir(inv);
        const IniFile ini(dir);
        if (!ini.hasKey(entry.section, entry.key))
            throw DuelarkError(QStringLiteral("[%1] %2 未设置").arg(entry.section, entry.key));
        QString value = ini.readString(entry.section, entry.key, {});
        if (entry.scrambled)
            value = DecryptPassword(value, dir);
        if (entry.secret && !reveal)
            value = value.isEmpty() ? QString() : QStringLiteral("******** (--reveal 显示)");
        out << value << Qt::endl;
        return ExitOk;
    }
    if (action == QLatin1String("set")) {
        if (reveal)
            throw UsageError{QStringLiteral("--reveal 只用于 config get")};
        // The value is taken as it stands ("-3" is a day count); a lone "-" means standard input, so a password
        // need not appear in the process list.
        refuseOptions(rest.mid(0, 2));
        expectCount(rest, 3, 3, QStringLiteral("config set"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        QString value = rest.at(2);
        if (value == QLatin1String("-"))
            value = in.readLine();
        // The scrambling carries code units 1..255 only; anything else would read back as another value.
        if (const qsizetype at = entry.scrambled ? FirstUnscramblableIndex(value) : -1; at >= 0)
            throw DuelarkError(QStringLiteral("[%1] %2 的值含有无法加密保存的字符 %3：加密保存的值只能含英文字母、"
                                              "数字和西文符号，未保存")
                                   .arg(entry.section, entry.key, DescribeCharacterAt(value, at)));
        const QString dir = resolveConfigDir(inv);
        IniFile ini(dir);
        ini.writeString(entry.section, entry.key, entry.scrambled ? EncryptPassword(value, dir) : value);
        return ExitOk;
    }
    throw UsageError{QStringLiteral("config 需要 get 或 set，而不是 %1").arg(action)};
}

// One record per line: a tab or line break inside a value would break the line apart.
QString field(QString text)
{
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

void printRecord(QTextStream &out, const QStringList &fields)
{
    QStringList cleaned;
    cleaned.reserve(fields.size());
    for (const QString &f : fields)
        cleaned.append(field(f));
    out << cleaned.join(QLatin1Char('\t')) << '\n';
}

int queryCommand(const Invocation &inv, QTextStream &out, QTextStream &err)
{
    refuseOptions(inv.rest);
    expectCount(inv.rest, 0, 0, QStringLiteral("query"));
    JobRequest request;
    request.configDir = resolveConfigDir(inv);
    request.kind = JobKind::Search;
    ReminderGrid grid;
    JobProgress quiet;
    const JobResult result = RunReminderJob(request, grid, quiet);
    if (!result.warning.isEmpty())
        err << "duelark: " << result.warning << Qt::endl;
    if (!result.error.isEmpty())
        throw DuelarkError(result.error);
    for (int row = 1; row <= grid.dataRowCount(); ++row) {
        printRecord(out, {grid.cell(ReminderGrid::ColName, row), grid.cell(ReminderGrid::ColCardNo, row),
                          grid.cell(ReminderGrid::ColEmail, row),
                          QString::number(LoanCount(grid.cell(ReminderGrid::ColLoans, row)))});
    }
    out << QStringLiteral("查询结果: %1  合并结果: %2").arg(result.loans).arg(result.readers) << Qt::endl;
    return ExitOk;
}

// Prints each reader's row as soon as it is done.
class RunPrinter : public JobProgress
{
public:
    RunPrinter(const ReminderGrid &grid, QTextStream &out) : m_grid(grid), m_out(out) {}

    void rowFinished(const RowReport &report) override
    {
        QStringList fields = {m_grid.cell(ReminderGrid::ColName, report.row),
                              m_grid.cell(ReminderGrid::ColCardNo, report.row),
                              m_grid.cell(ReminderGrid::ColEmail, report.row), StatusText(report.send),
                              m_grid.cell(ReminderGrid::ColSaveStatus, report.row)};
        const QString reason = report.historyError.isEmpty() ? report.reason : report.historyError;
        if (!reason.isEmpty())
            fields.append(reason);
        printRecord(m_out, fields);
        m_out.flush();
    }

private:
    const ReminderGrid &m_grid;
    QTextStream &m_out;
};

int runCommand(const Invocation &inv, QTextStream &out, QTextStream &err)
{
    QStringList rest = inv.rest;
    JobRequest request;
    request.kind = JobKind::AutomaticRun;
    request.testAddresses = takeFlag(rest, QStringLiteral("--test"));
    refuseOptions(rest);
    expectCount(rest, 0, 0, QStringLiteral("run"));
    request.configDir = resolveConfigDir(inv);
    request.isSaveHistory = ReadConfigString(request.configDir, QStringLiteral("Main"), QStringLiteral("SaveHistory"),
                                             QStringLiteral("True")) == QLatin1String("True");

    ReminderGrid grid;
    RunPrinter printer(grid, out);
    const JobResult job = RunReminderJob(request, grid, printer);
    if (!job.warning.isEmpty())
        err << "duelark: " << job.warning << Qt::endl;
    if (!job.error.isEmpty())
        throw DuelarkError(job.error);
    const RunResult &result = job.run;
    out << QStringLiteral("查询结果: %1  合并结果: %2  发送邮件失败: %3  发送邮件成功: %4  保存发送记录: %5")
               .arg(job.loans)
               .arg(job.readers)
               .arg(result.failed)
               .arg(result.sent)
               .arg(result.saved)
        << Qt::endl;
    if (!result.summarySent)
        err << "duelark: 汇总邮件未发出: " << result.summaryReason << Qt::endl;
    if (result.outcome == RunOutcome::HistoryFailed) {
        err << "duelark: " << result.error << Qt::endl;
        return ExitFailed;
    }
    return ExitOk;
}

QDate dateArgument(const QString &text)
{
    const QDate date = QDate::fromString(text, QStringLiteral("yyyy-MM-dd"));
    if (!date.isValid())
        throw UsageError{QStringLiteral("日期应为 yyyy-MM-dd: %1").arg(text)};
    return date;
}

int historyCommand(const Invocation &inv, QTextStream &out)
{
    refuseOptions(inv.rest);
    expectCount(inv.rest, 2, 3, QStringLiteral("history"));
    const QDate from = dateArgument(inv.rest.at(0));
    const QDate to = dateArgument(inv.rest.at(1));
    const QString dir = resolveConfigDir(inv);
    const auto records = SearchSendHistory(dir, from, to, inv.rest.value(2));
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
        "用法: duelark                     打开桌面窗口\n"
        "      duelark [--config-dir DIR] query\n"
        "            查询到期和超期的借阅并按读者合并: 每位读者一行 (姓名, 证号, 邮箱, 册数)\n"
        "      duelark [--config-dir DIR] run [--test]\n"
        "            查询、合并、给每位读者发催还邮件、保存记录、给管理员发汇总;\n"
        "            --test 把所有读者邮箱改为管理员邮箱\n"
        "      duelark [--config-dir DIR] config get SECTION KEY [--reveal]\n"
        "      duelark [--config-dir DIR] config set SECTION KEY VALUE   (VALUE 为 - 时从标准输入读取)\n"
        "            读写 config.ini 的一项, 需要加密的项自动加密和解密\n"
        "      duelark [--config-dir DIR] history FROM TO [KEYWORD]\n"
        "            查询发送记录, 日期格式 yyyy-MM-dd\n"
        "      duelark --help | --version\n"
        "配置目录: --config-dir; 否则程序所在目录; 安装版本使用 ~/.config/duelark\n"
        "退出码: 0 完成, 1 运行出错, 2 用法错误\n");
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
        if (inv.command == QLatin1String("query"))
            return queryCommand(inv, out, err);
        if (inv.command == QLatin1String("run"))
            return runCommand(inv, out, err);
        if (inv.command == QLatin1String("history"))
            return historyCommand(inv, out);
        throw UsageError{QStringLiteral("未知命令: %1").arg(inv.command)};
    } catch (const UsageError &e) {
        err << "duelark: " << e.text << Qt::endl << "用 duelark --help 查看用法" << Qt::endl;
        return ExitUsage;
    } catch (const DuelarkError &e) {
        out.flush();
        err << "duelark: " << e.text() << Qt::endl;
        return ExitFailed;
    }
}

} // namespace Headless
