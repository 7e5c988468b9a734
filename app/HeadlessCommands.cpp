/*
 * Command-line entry point: Run answers a lone --help, -h or --version itself, otherwise parse
 * separates --config-dir, in either spelling and anywhere in the arguments, from the positional
 * words, the first of which is the command. Only config is dispatched here; any other command word
 * ends in the unknown-command usage error. configCommand checks the section and key against the
 * known-key table before it resolves the configuration directory, then reads or writes config.ini
 * through IniFile, decrypting or encrypting scrambled entries and masking secret ones. UsageError
 * becomes ExitUsage with a pointer to --help, and DuelarkError becomes ExitFailed.
 */
#include "app/HeadlessCommands.h"

#include "app/ConfigLocation.h"
#include "support/ConfigKeys.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTextStream>

namespace Headless {

namespace {

// Thrown for a malformed invocation only; Run catches it separately from DuelarkError so the exit
// code tells a wrong command line from a command that failed.
struct UsageError
{
    QString text;
};

struct Invocation
{
    QString configDir; // as given with --config-dir, empty otherwise
    QString command;
    QStringList rest;  // the command's own arguments
};

// Options the command itself knows, such as --reveal, stay among the positional words for the
// command to take out. Example: config get --config-dir /x Mail Host gives configDir /x, command
// config, rest get Mail Host. When --config-dir is given twice, the last one wins.
Invocation parse(const QStringList &args)
{
    Invocation inv;
    QStringList positional;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--config-dir")) {
            // A trailing --config-dir with nothing after it is refused rather than read as an
            // empty directory, which would fall back to the default location.
            if (i + 1 >= args.size())
                throw UsageError{QStringLiteral("--config-dir 缺少目录")};
            inv.configDir = args.at(++i);
        } else if (arg.startsWith(QLatin1String("--config-dir="))) {
            // 13 is the length of "--config-dir=", so "--config-dir=/x" yields "/x".
            inv.configDir = arg.mid(13);
            if (inv.configDir.isEmpty())
                throw UsageError{QStringLiteral("--config-dir 缺少目录")};
        } else {
            positional.append(arg);
        }
    }
    if (positional.isEmpty())
        throw UsageError{QStringLiteral("缺少命令")};
    // The first positional word is the command even when it starts with a dash, so an unknown
    // option placed first is reported as an unknown command.
    inv.command = positional.takeFirst();
    inv.rest = positional;
    return inv;
}

// Options of a command are taken out; anything else starting with "-" is refused.
bool takeFlag(QStringList &rest, const QString &flag)
{
    // Every occurrence is removed, wherever it stands, so a repeated flag counts once and cannot
    // later be mistaken for a value.
    return rest.removeAll(flag) > 0;
}

void refuseOptions(const QStringList &rest)
{
    for (const QString &arg : rest) {
        // A lone "-" passes because it is one character long; "--" alone is refused by the first
        // test.
        if (arg.startsWith(QLatin1String("--")) || (arg.startsWith(QLatin1Char('-')) && arg.size() > 1))
            throw UsageError{QStringLiteral("未知选项: %1").arg(arg)};
    }
}

void expectCount(const QStringList &rest, qsizetype min, qsizetype max, const QString &command)
{
    if (rest.size() < min)
        throw UsageError{QStringLiteral("%1 缺少参数").arg(command)};
    // The message names the first surplus argument, rest.at(max); with max 2 and four words that
    // is the third.
    if (rest.size() > max)
        throw UsageError{QStringLiteral("%1 参数过多: %2").arg(command, rest.at(max))};
}

QString resolveConfigDir(const Invocation &inv)
{
    QString error;
    const QString dir = ResolveConfigDir(DefaultConfigLocationInputs(inv.configDir), &error);
    // An empty directory means resolution failed, and its error text is reported as a usage error.
    if (dir.isEmpty())
        throw UsageError{error};
    return dir;
}

// Called before the directory is resolved, so a misspelt key is reported with the list of known
// keys even when no configuration directory can be found.
const ConfigKey &knownKey(const QString &section, const QString &key)
{
    const ConfigKey *entry = FindConfigKey(section, key);
    if (!entry)
        throw UsageError{QStringLiteral("未知的配置项 [%1] %2。已知的配置项:\n%3").arg(section, key, DescribeConfigKeys())};
    return *entry;
}

int configCommand(const Invocation &inv, QTextStream &in, QTextStream &out)
{
    QStringList rest = inv.rest;
    // Taken out before the action word, so --reveal may stand anywhere after config.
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
        // A key that is absent is a failure (exit 1), not a usage error, and is reported apart
        // from a key that is present but empty.
        if (!ini.hasKey(entry.section, entry.key))
            throw DuelarkError(QStringLiteral("[%1] %2 未设置").arg(entry.section, entry.key));
        QString value = ini.readString(entry.section, entry.key, {});
        // Decryption comes before masking, so --reveal shows the plain value. An empty secret
        // prints as an empty line, so a blank password can be told from a set one.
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
        // A lone "-" is the value to read from standard input, so a password need not appear in the process list.
        refuseOptions(QStringList(rest).filter(QRegularExpression(QStringLiteral("^-.+"))));
        // This check comes after the option filter, so with a dash-led extra argument the option
        // message wins over the count message. A value that itself begins with a dash and is
        // longer than one character, such as -5, is refused as an option.
        expectCount(rest, 3, 3, QStringLiteral("config set"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        QString value = rest.at(2);
        if (value == QLatin1String("-"))
            value = in.readLine();
        const QString dir = resolveConfigDir(inv);
        IniFile ini(dir);
        // The configuration directory is passed to EncryptPassword just as it is passed to
        // DecryptPassword in get.
        ini.writeString(entry.section, entry.key, entry.scrambled ? EncryptPassword(value, dir) : value);
        return ExitOk;
    }
    throw UsageError{QStringLiteral("config 需要 get 或 set，而不是 %1").arg(action)};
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

// Any argument at all, even an unknown one, selects command-line mode; only a bare start opens the
// window.
bool WantsHeadless(const QStringList &args)
{
    return !args.isEmpty();
}

int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err)
{
    try {
        // Help and version are recognised only as the sole argument; next to other words, --help
        // is taken as the command word by parse and refused as unknown.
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
        throw UsageError{QStringLiteral("未知命令: %1").arg(inv.command)};
    } catch (const UsageError &e) {
        err << "duelark: " << e.text << Qt::endl << "用 duelark --help 查看用法" << Qt::endl;
        return ExitUsage;
    } catch (const DuelarkError &e) {
        err << "duelark: " << e.text() << Qt::endl;
        return ExitFailed;
    }
}

} // namespace Headless
