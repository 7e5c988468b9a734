#include "cli/HeadlessCommands.h"

#include "app/ConfigLocation.h"
#include "app/ReminderGrid.h"
#include "app/ReminderJob.h"
#include "app/ReminderList.h"
#include "app/ReminderRun.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "cli/ServerChecks.h"
#include "support/ADOHelper.h"
#include "support/ConfigKeys.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/FileHelper.h"
#include "support/MailContentFile.h"
#include "support/MailAddress.h"

#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTextStream>
#include <QTime>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <grp.h>
#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <thread>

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
    QStringList options; // options given before the command word, with their values
    QStringList rest;    // the command's own arguments, in order; a "--" among them ends its options
    bool help = false;
    bool version = false;
};

// Options of ours that take a value, in either form: "--dry-run DIR" or "--dry-run=DIR".
bool takesValue(const QString &option)
{
    return option == QLatin1String("--dry-run");
}

// An option word: "--x" or "-x" for a letter; "-" (standard input) and "-3" (a number) are values.
bool isOptionWord(const QString &arg)
{
    return arg.size() > 1 && arg.at(0) == QLatin1Char('-') && (arg.at(1) == QLatin1Char('-') || arg.at(1).isLetter());
}

// Qt's own window options (-platform offscreen, -style=fusion); *withValue when the next word is its value.
bool isQtWindowOption(const QString &arg, bool *withValue);

// Options may stand before or after the command word; "--" ends them, and every word after it is an operand.
// Qt's window options before the command word are the window's: a command leaves them aside.
Invocation parse(const QStringList &args)
{
    Invocation inv;
    bool optionsEnded = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsEnded) {
            if (inv.command.isEmpty())
                inv.command = arg;
            else
                inv.rest.append(arg);
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
            if (!inv.command.isEmpty())
                inv.rest.append(arg); // the command's options end here too
        } else if (const qsizetype words = ConfigDirOption(args, i, &inv.configDir)) {
            if (inv.configDir.isEmpty())
                throw UsageError{QStringLiteral("--config-dir 缺少目录")};
            i += words - 1;
        } else if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            inv.help = true;
        } else if (arg == QLatin1String("--version")) {
            inv.version = true;
        } else if (bool withValue = false; inv.command.isEmpty() && isQtWindowOption(arg, &withValue)) {
            i += withValue ? 1 : 0;
        } else if (inv.command.isEmpty() && isOptionWord(arg)) {
            inv.options.append(arg);
            if (takesValue(arg)) {
                if (i + 1 >= args.size())
                    throw UsageError{QStringLiteral("%1 缺少值").arg(arg)};
                inv.options.append(args.at(++i));
            }
        } else if (inv.command.isEmpty()) {
            inv.command = arg;
        } else {
            inv.rest.append(arg);
        }
    }
    return inv;
}

// The command's arguments before its "--".
qsizetype optionEnd(const QStringList &rest)
{
    const qsizetype end = rest.indexOf(QStringLiteral("--"));
    return end < 0 ? rest.size() : end;
}

// Takes a flag given before or after the command word (before "--").
bool takeFlag(Invocation &inv, const QString &flag)
{
    bool found = inv.options.removeAll(flag) > 0;
    for (qsizetype i = optionEnd(inv.rest) - 1; i >= 0; --i) {
        if (inv.rest.at(i) == flag) {
            inv.rest.removeAt(i);
            found = true;
        }
    }
    return found;
}

// Takes "OPTION VALUE" or "OPTION=VALUE" given before or after the command word; *given says whether it was.
QString takeValue(Invocation &inv, const QString &option, bool *given)
{
    QString value;
    *given = false;
    for (QStringList *list : {&inv.options, &inv.rest}) {
        const qsizetype end = list == &inv.rest ? optionEnd(*list) : list->size();
        for (qsizetype i = 0; i < end; ++i) {
            if (list->at(i) == option) {
                if (i + 1 >= end)
                    throw UsageError{QStringLiteral("%1 缺少值").arg(option)};
                value = list->at(i + 1);
                list->remove(i, 2);
                *given = true;
                break;
            }
            if (list->at(i).startsWith(option + QLatin1Char('='))) {
                value = list->at(i).mid(option.size() + 1);
                list->removeAt(i);
                *given = true;
                break;
            }
        }
    }
    if (*given && value.isEmpty())
        throw UsageError{QStringLiteral("%1 缺少值").arg(option)};
    return value;
}

// Whatever options are left were not the command's: refused. Returns the operands (without the "--").
QStringList operands(const Invocation &inv, qsizetype checkedOperands = -1)
{
    for (const QString &option : inv.options) {
        if (isOptionWord(option))
            throw UsageError{QStringLiteral("未知选项: %1 (不适用于 %2)").arg(option, inv.command)};
    }
    const qsizetype end = optionEnd(inv.rest);
    QStringList result;
    for (qsizetype i = 0; i < inv.rest.size(); ++i) {
        const QString &arg = inv.rest.at(i);
        if (i == end)
            continue;
        const bool checked = checkedOperands < 0 || result.size() < checkedOperands;
        if (i < end && checked && isOptionWord(arg))
            throw UsageError{QStringLiteral("未知选项: %1").arg(arg)};
        result.append(arg);
    }
    return result;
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
void requireConfigFile(const Invocation &inv, const Settings &settings)
{
    const QString &path = settings.configFilePath();
    if (!settings.ini().exists())
        throw DuelarkError(QStringLiteral("配置文件 %1 不存在: 先用 %2 init 写一份初始配置, 再用 config set 填写")
                               .arg(path, commandPrefix(inv)));
    if (!settings.ini().readable()) {
        if (IsNonRegularFile(path))
            throw DuelarkError(QStringLiteral("无法读取配置文件 %1: 不是普通文件").arg(path));
        QFile file(path);
        static_cast<void>(file.open(QIODevice::ReadOnly)); // only for the reason it fails
        throw DuelarkError(
            QStringLiteral("无法读取配置文件 %1: %2。请让运行 duelark 的用户可以读取它").arg(path, file.errorString()));
    }
}

// Whether the file reads as an INI file: every line blank, a comment, a [section] or a key=value. Anything else
// (a binary file, another format) would read as a file without settings. Empty when it does.
QString iniFormatProblem(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return file.errorString();
    const QByteArray bytes = file.readAll();
    if (bytes.contains('\0'))
        return QStringLiteral("含有 NUL 字节, 不是文本文件");
    int number = 0;
    for (QByteArray line : bytes.split('\n')) {
        ++number;
        line = line.trimmed();
        if (number == 1 && line.startsWith("\xEF\xBB\xBF"))
            line = line.mid(3).trimmed();
        if (std::any_of(line.begin(), line.end(), [](char c) { return (uchar(c) < 0x20 && c != '\t') || c == 0x7f; }))
            return QStringLiteral("第 %1 行含有控制字符, 不像 INI 格式的配置文件").arg(number);
        if (line.isEmpty() || line.startsWith(';') || line.startsWith('#') || line.indexOf('=') > 0 ||
            (line.startsWith('[') && line.endsWith(']')))
            continue;
        return QStringLiteral("第 %1 行既不是 [节] 也不是 键=值, 不像 INI 格式的配置文件").arg(number);
    }
    return {};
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
void requireKeys(const Invocation &inv, const Settings &settings, const QStringList &sections)
{
    const IniFile &ini = settings.ini();
    QStringList missing;
    for (const ConfigKey &entry : ConfigKeys()) {
        if (!entry.scrambled || !sections.contains(entry.section))
            continue;
        // A SQLite file needs no database name, user or password.
        if (entry.key != QLatin1String("DataSource") &&
            ini.readString(entry.section, QStringLiteral("Driver"), {})
                    .trimmed()
                    .compare(QLatin1String("sqlite"), Qt::CaseInsensitive) == 0)
            continue;
        QString state;
        if (!ini.hasKey(entry.section, entry.key)) {
            state = QStringLiteral("从未设置");
        } else if (mustNotBeEmpty(entry)) {
            try {
                if (settings.unscramble(ini.readString(entry.section, entry.key, {})).trimmed().isEmpty())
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
void requireQuerySettings(const Invocation &inv, const Settings &settings)
{
    const IniFile &ini = settings.ini();
    QStringList keys = {QStringLiteral("PreDates")};
    if (settings.query().queryType == 1)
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
bool historyOn(const Invocation &inv, const Settings &settings, QString *warning)
{
    const SaveHistorySetting saveHistory = settings.saveHistory();
    *warning = saveHistory.warning(QStringLiteral("用 ") +
                                   setCommand(inv, tableKey(MainSection, SaveHistoryKey), QStringLiteral("True")));
    return saveHistory.on;
}

// ---- Output -----------------------------------------------------------------------------------------------------

// C0 and C1 controls, and what reorders or breaks a terminal's line as they do: the bidirectional embeddings,
// overrides and isolates (U+202A-202E, U+2066-2069) and the line and paragraph separators (U+2028, U+2029).
bool isControl(QChar c)
{
    const char16_t u = c.unicode();
    return u < 0x20 || (u >= 0x7f && u < 0xa0) || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) ||
           u == 0x2028 || u == 0x2029;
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

// Lines for stderr. When stderr is the journal, each line starts with its syslog priority, so that
// `journalctl -p err` finds the errors and `-p warning` the warnings too.
class Messages
{
public:
    Messages(QTextStream &err, bool journal) : m_err(err), m_journal(journal) {}

    void error(const QString &text) { write(3, QStringLiteral("duelark: ") + text); }
    void warning(const QString &text) { write(4, QStringLiteral("duelark: ") + text); }
    void info(const QString &text) { write(6, text); }
    // An error that a later line of the same report continues (the list of readers left unmailed).
    void errorLine(const QString &text) { write(3, text); }
    void warningLine(const QString &text) { write(4, text); }

private:
    void write(int priority, const QString &text)
    {
        const QString prefix = m_journal ? QStringLiteral("<%1>").arg(priority) : QString();
        QString block = printable(text, true);
        if (block.endsWith(QLatin1Char('\n')))
            block.chop(1);
        for (const QString &line : block.split(QLatin1Char('\n')))
            m_err << prefix << line << '\n';
        m_err.flush();
    }

    QTextStream &m_err;
    bool m_journal;
};

// ---- config -----------------------------------------------------------------------------------------------------

// End of input before a line, or Ctrl-C at a prompt: nothing is written.
struct Cancelled {
    QString text;
};

volatile sig_atomic_t promptSignal = 0;

extern "C" void notePromptSignal(int signal)
{
    promptSignal = signal;
}

// One line from standard input, for `config set ... -` and `content set subject -`. At a terminal the prompt goes
// to stderr and, for a hidden value, echo is off while the line is read. End of input before a line (Ctrl-D, an
// empty pipe, /dev/null) and Ctrl-C cancel: the terminal is restored and Cancelled thrown.
QString readValue(QTextStream &in, Messages &msg, const QString &prompt, bool hidden)
{
    const Cancelled endOfInput{QStringLiteral("输入在读到一行之前结束: 已取消, 什么都没有保存")};
    if (!::isatty(STDIN_FILENO)) {
        const QString line = in.readLine();
        if (line.isNull()) // an empty line reads as an empty, not a null, text
            throw endOfInput;
        return line;
    }
    // Ctrl-C (or a SIGTERM) ends the read rather than the process, so that the terminal is restored; Ctrl-Z is
    // held back while echo is off. Both from before the prompt is shown.
    promptSignal = 0;
    struct sigaction note {
    }, oldInt{}, oldTerm{};
    note.sa_handler = notePromptSignal;
    sigemptyset(&note.sa_mask);
    note.sa_flags = 0; // no SA_RESTART: read() returns EINTR
    ::sigaction(SIGINT, &note, &oldInt);
    ::sigaction(SIGTERM, &note, &oldTerm);
    // The two are let through only while waiting for input (ppoll), so that one that comes before the wait still
    // ends it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGTSTP);
    ::pthread_sigmask(SIG_BLOCK, &block, &old);
    sigset_t waiting = old;
    sigdelset(&waiting, SIGINT);
    sigdelset(&waiting, SIGTERM);
    sigaddset(&waiting, SIGTSTP);
    termios saved{};
    const bool haveTerminal = ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerminal && hidden) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    msg.info(prompt);
    // The terminal hands over a line at a time: Enter ends it; Ctrl-D hands over what was typed without a line end,
    // and on an empty line ends the input.
    QByteArray line;
    bool complete = false;
    for (;;) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (::ppoll(&input, 1, nullptr, &waiting) < 0) {
            if (errno == EINTR && promptSignal == 0)
                continue;
            break;
        }
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n > 0) {
            line.append(buffer, n);
            if (line.endsWith('\n')) {
                line.chop(1);
                complete = true;
                break;
            }
            continue;
        }
        if (n < 0 && errno == EINTR && promptSignal == 0)
            continue;
        break;
    }
    if (haveTerminal && hidden)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    ::sigaction(SIGINT, &oldInt, nullptr);
    ::sigaction(SIGTERM, &oldTerm, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (promptSignal != 0) {
        msg.info(QString()); // the cursor stood after the prompt
        throw Cancelled{QStringLiteral("已取消 (Ctrl-C), 什么都没有保存")};
    }
    if (!complete) {
        if (hidden || !line.isEmpty())
            msg.info(QString());
        throw endOfInput;
    }
    if (line.endsWith('\r'))
        line.chop(1);
    return QString::fromUtf8(line);
}

int configCommand(Invocation inv, QTextStream &in, QTextStream &out, Messages &msg)
{
    const bool reveal = takeFlag(inv, QStringLiteral("--reveal"));
    // `config set` takes its value as it stands ("-3" is a day count): only section and key are checked as options.
    QStringList rest = operands(inv, 3);
    if (rest.isEmpty())
        throw UsageError{QStringLiteral("config 需要 get、set 或 keys")};
    const QString action = rest.takeFirst();
    if (action == QLatin1String("keys")) {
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
        expectCount(rest, 2, 2, QStringLiteral("config get"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
        const Settings settings(dir);
        requireConfigFile(inv, settings);
        const IniFile &ini = settings.ini();
        if (!ini.hasKey(entry.section, entry.key))
            throw DuelarkError(QStringLiteral("配置文件 %1 的 [%2] %3 未设置: 用 %4 设置")
                                   .arg(ini.fileName(), entry.section, entry.key, setCommand(inv, entry)));
        QString value = ini.readString(entry.section, entry.key, {});
        if (entry.scrambled)
            value = settings.unscramble(value);
        if (entry.secret && !reveal)
            value = value.isEmpty() ? QString() : QStringLiteral("******** (--reveal 显示)");
        out << printable(value) << Qt::endl;
        return ExitOk;
    }
    if (action == QLatin1String("set")) {
        if (reveal)
            throw UsageError{QStringLiteral("--reveal 只用于 config get")};
        expectCount(rest, 3, 3, QStringLiteral("config set"));
        const ConfigKey &entry = knownKey(rest.at(0), rest.at(1));
        QString value = rest.at(2);
        // A lone "-" reads the value from standard input, so a password need not appear in the process list.
        if (value == QLatin1String("-"))
            value =
                readValue(in, msg,
                          entry.secret ? QStringLiteral("[%1] %2 的值 (输入时不显示): ").arg(entry.section, entry.key)
                                       : QStringLiteral("[%1] %2 的值: ").arg(entry.section, entry.key),
                          entry.secret);
        // The scrambling carries code units 1..255 only; anything else would read back as another value.
        if (const qsizetype at = entry.scrambled ? FirstUnscramblableIndex(value) : -1; at >= 0)
            throw UsageError{QStringLiteral("[%1] %2 的值含有无法加密保存的字符 %3：加密保存的值只能含英文字母、"
                                            "数字和西文符号，未保存")
                                 .arg(entry.section, entry.key, DescribeCharacterAt(value, at))};
        // A plain value is stored as UTF-8 text on one line: a control character (NUL, vertical tab, ...) or bytes
        // that were not UTF-8 (read as U+FFFD) would come back as something else, or cut the line.
        if (!entry.scrambled) {
            for (const QChar c : value) {
                if ((c.unicode() < 0x20 && c != u'\t') || c.unicode() == 0x7f || c == QChar::ReplacementCharacter)
                    throw UsageError{QStringLiteral("[%1] %2 的值含有控制字符或无效的 UTF-8 (%3)，未保存")
                                         .arg(entry.section, entry.key,
                                              c == QChar::ReplacementCharacter
                                                  ? QStringLiteral("U+FFFD")
                                                  : QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')))};
            }
        }
        // Refused before anything is written: a value the program would not take as meant.
        if (const QString problem = ConfigValueProblem(entry, value); !problem.isEmpty())
            throw UsageError{QStringLiteral("[%1] %2 (%3) 不接受这个值: %4")
                                 .arg(entry.section, entry.key, entry.description, problem)};
        if (mustNotBeEmpty(entry) && value.trimmed().isEmpty())
            throw UsageError{
                QStringLiteral("[%1] %2 (%3) 不能为空, 未保存").arg(entry.section, entry.key, entry.description)};
        const QString dir = resolveConfigDir(inv, ConfigDirUse::Write);
        Settings settings(dir);
        settings.write({{entry.section, entry.key, entry.scrambled ? settings.scramble(value) : value}});
        return ExitOk;
    }
    throw UsageError{QStringLiteral("config 需要 get、set 或 keys，而不是 %1").arg(action)};
}

// ---- content ----------------------------------------------------------------------------------------------------

// The shipped subject names no library: "xxx大学图书馆图书催还通知".
bool isPlaceholderSubject(const QString &subject)
{
    return subject.contains(QLatin1String("xxx"), Qt::CaseInsensitive);
}

QString placeholderAdvice(const Invocation &inv, const QString &subject)
{
    return QStringLiteral("邮件主题仍是示例“%1”: 用 %2 content set subject '本馆名称图书馆图书催还通知' 改为本馆的主题")
        .arg(subject, commandPrefix(inv));
}

// The two texts of MailContent.xml, read and written by name as the mail content window does.
int contentCommand(Invocation inv, QTextStream &in, QTextStream &out, Messages &msg)
{
    // The value is taken as it stands, like config set's.
    QStringList rest = operands(inv, 2);
    if (rest.isEmpty())
        throw UsageError{QStringLiteral("content 需要 get 或 set")};
    const QString action = rest.takeFirst();
    if (action != QLatin1String("get") && action != QLatin1String("set"))
        throw UsageError{QStringLiteral("content 需要 get 或 set，而不是 %1").arg(action)};
    const bool set = action == QLatin1String("set");
    expectCount(rest, set ? 2 : 1, set ? 2 : 1, QStringLiteral("content ") + action);
    const QString which = rest.at(0);
    if (which != QLatin1String("subject") && which != QLatin1String("closing"))
        throw UsageError{QStringLiteral("content %1 需要 subject 或 closing，而不是 %2").arg(action, which)};
    const bool subject = which == QLatin1String("subject");

    if (!set) {
        const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
        requireMailContent(dir);
        const MailContentTexts texts = ReadMailContentForDialog(MailContentFilePath(dir));
        out << (subject ? texts.subject : texts.content) << Qt::endl;
        return ExitOk;
    }

    QString value = rest.at(1);
    if (value == QLatin1String("-")) {
        if (subject) {
            value = readValue(in, msg, QStringLiteral("邮件主题: "), false);
        } else {
            value = in.readAll();
            if (value.endsWith(QLatin1Char('\n')))
                value.chop(1);
            if (value.endsWith(QLatin1Char('\r')))
                value.chop(1);
        }
    }
    if (subject) {
        // A line break in a subject would end the header line.
        for (const QChar c : value) {
            if (c.category() == QChar::Other_Control || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
                throw UsageError{QStringLiteral("邮件主题不能含有换行或控制字符")};
        }
        if (value.trimmed().isEmpty())
            throw UsageError{QStringLiteral("邮件主题不能为空")};
    }
    const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
    requireMailContent(dir);
    // Read and written under the file's lock: a window saving meanwhile keeps its own change of the other text.
    WriteMailContentPart(MailContentFilePath(dir), subject ? MailContentPart::Subject : MailContentPart::Content,
                         value);
    return ExitOk;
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

int initCommand(Invocation inv, QTextStream &out, Messages &msg)
{
    expectCount(operands(inv), 0, 0, QStringLiteral("init"));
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
            msg.warning(QStringLiteral("没有找到随程序安装的 MailContent.xml, 请自行放一份到 %1").arg(dir));
        else if (QFile source(shipped); !source.copy(mailContent))
            throw DuelarkError(
                QStringLiteral("无法把 %1 复制到 %2: %3").arg(shipped, mailContent, source.errorString()));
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
    out << QStringLiteral("按需要设置 (不设置时用默认值; duelark config keys 列出全部):") << '\n';
    for (const auto &[section, key] : {std::pair{u"MailServer", u"Port"}, std::pair{u"MailServer", u"Security"},
                                       std::pair{u"sybase", u"Driver"}, std::pair{u"mssql", u"Driver"}}) {
        const ConfigKey &entry = tableKey(QString::fromUtf16(section), QString::fromUtf16(key));
        out << "  " << setCommand(inv, entry) << "    # " << entry.description << '\n';
    }
    out << QStringLiteral("  (数据库是 SQLite 文件时, 先设置 Driver sqlite, 再把文件路径设为 DataSource)") << '\n';
    try {
        const MailContentTexts texts = ReadMailContentForDialog(mailContent);
        out << QStringLiteral("邮件内容在 %1:").arg(mailContent) << '\n';
        if (isPlaceholderSubject(texts.subject))
            out << "  " << placeholderAdvice(inv, texts.subject) << '\n';
        out << "  "
            << QStringLiteral("结尾的提示文字: %1 content get closing 查看, content set closing - 从标准输入替换")
                   .arg(commandPrefix(inv))
            << '\n';
    } catch (const DuelarkError &) {
        // no mail texts yet: said above
    }
    out << QStringLiteral("然后用 %1 check 检查").arg(commandPrefix(inv)) << Qt::endl;
    return ExitOk;
}

// ---- query, run -------------------------------------------------------------------------------------------------

// Takes each reader as the merge completes it and keeps only its line, as the UTF-8 the stream would write; the
// lines are printed once the search has ended, after any warning, as one write.
class QueryPrinter : public JobProgress
{
public:
    bool takesReaders() const override { return true; }
    void readerMerged(const ReaderLoans &reader) override
    {
        for (const QString *f : {&reader.name, &reader.cardNo, &reader.email}) {
            // Tabs and line breaks are control characters too: only a value holding one goes through field().
            if (std::none_of(f->begin(), f->end(), isControl))
                append(*f);
            else
                append(field(*f));
            text += '\t';
        }
        char digits[12];
        const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, reader.loans);
        Q_UNUSED(ec);
        text.append(digits, end - digits);
        text += '\n';
    }

    // The text as one write to the stream's device, or through the stream when it has none (a string).
    void print(QTextStream &out) const
    {
        out.flush();
        QIODevice *device = out.device();
        if (!device || out.encoding() != QStringConverter::Utf8) {
            out << QString::fromUtf8(text);
            return;
        }
        device->write(text);
        if (auto *file = qobject_cast<QFileDevice *>(device))
            file->flush();
    }

    QByteArray text;

private:
    void append(QStringView value)
    {
        const qsizetype from = text.size();
        text.resize(from + encoder.requiredSpace(value.size()));
        const char *end = encoder.appendToBuffer(text.data() + from, value);
        text.truncate(end - text.constData());
    }

    QStringEncoder encoder{QStringEncoder::Utf8};
};

int queryCommand(Invocation inv, QTextStream &out, Messages &msg)
{
    const bool quiet = takeFlag(inv, QStringLiteral("--quiet"));
    expectCount(operands(inv), 0, 0, QStringLiteral("query"));
    JobRequest request;
    request.configDir = resolveConfigDir(inv, ConfigDirUse::Read);
    request.kind = JobKind::Search;
    const Settings settings(request.configDir);
    request.settings = &settings;
    requireConfigFile(inv, settings);
    requireQuerySettings(inv, settings);
    requireKeys(inv, settings, {QStringLiteral("sybase")});
    ReminderGrid grid;
    QueryPrinter printer;
    const JobResult result = RunReminderJob(request, grid, printer);
    // With --quiet too (the journal at warning priority), but without readers' personal data.
    if (!result.warning.isEmpty())
        msg.warning(quiet ? result.quietWarning : result.warning);
    if (!result.error.isEmpty())
        throw DuelarkError(result.error);
    if (quiet)
        return ExitOk;
    printer.print(out);
    msg.info(QStringLiteral("查询结果: %1  合并结果: %2").arg(result.loans).arg(result.readers));
    return ExitOk;
}

// Prints each reader's row as soon as it is done: name, card, address, send status, save status, reason.
class RunPrinter : public JobProgress
{
public:
    RunPrinter(const ReminderGrid &grid, QTextStream &out, bool quiet, bool preview)
        : m_grid(grid), m_out(out), m_quiet(quiet), m_preview(preview)
    {
    }

    void rowFinished(const RowReport &report) override
    {
        const QString email = m_grid.cell(ReminderGrid::ColEmail, report.row);
        const bool written = m_preview && report.send == SendStatus::Sent;
        const QStringList fields = {m_grid.cell(ReminderGrid::ColName, report.row),
                                    m_grid.cell(ReminderGrid::ColCardNo, report.row),
                                    email,
                                    written ? QStringLiteral("预览") : StatusText(report.send),
                                    m_grid.cell(ReminderGrid::ColSaveStatus, report.row),
                                    report.historyError.isEmpty() ? report.reason : report.historyError};
        // An unconfirmed mail may have arrived, or not: the operator is told either way.
        if ((report.send == SendStatus::Failed && IsMailableAddress(email)) || report.send == SendStatus::Unconfirmed)
            m_undelivered.append(fields);
        else if (report.send == SendStatus::Sent && !m_preview && !report.reason.isEmpty())
            m_partly.append(fields); // some of the reader's addresses were refused
        if (report.unconfirmedEarlier)
            m_unconfirmedEarlier.append(fields);
        // A save status is printed once it is settled (in the table, or waiting for the next run); the rows keep
        // their order.
        m_rows.append({report.row, fields, report.saveSettled});
        printSettled();
    }

    void saveSettled(int row, SaveStatus save) override
    {
        for (Row &held : m_rows) {
            if (held.row == row) {
                held.fields[4] = StatusText(save);
                held.settled = true;
            }
        }
        printSettled();
    }

    // Whatever is still held when the run is over, as the grid has it.
    void finish()
    {
        for (Row &held : m_rows) {
            held.fields[4] = m_grid.cell(ReminderGrid::ColSaveStatus, held.row);
            held.settled = true;
        }
        printSettled();
    }

    // Rows whose mail to a valid address did not go out.
    const QList<QStringList> &undelivered() const { return m_undelivered; }
    // Rows mailed to some of their addresses, the server having refused the others.
    const QList<QStringList> &partly() const { return m_partly; }
    // Rows not mailed again because an earlier mail to them was never confirmed by the server.
    const QList<QStringList> &unconfirmedEarlier() const { return m_unconfirmedEarlier; }

private:
    const ReminderGrid &m_grid;
    QTextStream &m_out;
    bool m_quiet;
    bool m_preview;
    QList<QStringList> m_undelivered;
    QList<QStringList> m_partly;
    QList<QStringList> m_unconfirmedEarlier;
    struct Row {
        int row;
        QStringList fields;
        bool settled;
    };
    QList<Row> m_rows; // reported, not printed yet: the first waits for its save status

    void printSettled()
    {
        while (!m_rows.isEmpty() && m_rows.first().settled) {
            if (!m_quiet)
                printRecord(m_out, m_rows.takeFirst().fields);
            else
                m_rows.removeFirst();
        }
        m_out.flush();
    }
};

// The directory a preview writes into: made when missing; one that holds .eml files already is refused, so two
// previews never mix.
QString previewDirectory(const QString &given)
{
    const QString dir = QFileInfo(given).absoluteFilePath();
    if (QFileInfo(dir).exists() && !QFileInfo(dir).isDir())
        throw DuelarkError(QStringLiteral("--dry-run %1 不是目录").arg(dir));
    if (!QDir().mkpath(dir))
        throw DuelarkError(QStringLiteral("无法创建目录 %1").arg(dir));
    if (!QDir(dir).entryList({QStringLiteral("*.eml")}, QDir::Files).isEmpty())
        throw DuelarkError(QStringLiteral("目录 %1 中已有 .eml 文件: 请换一个空目录").arg(dir));
    return dir;
}

// SIGINT and SIGTERM (systemctl stop, Ctrl-C) stop a run after the mail under way, as closing the window does: the
// mail may finish within its time limits (ConnectTimeout plus Timeout), past them it is abandoned (unconfirmed when
// its end went out); a second signal ends the process at once.
std::atomic_bool RunStopRequested{false};
std::atomic_bool RunAbortRequested{false};

void RequestRunStop(int)
{
    RunStopRequested.store(true);
}

class StopOnSignals
{
public:
    explicit StopOnSignals(std::chrono::milliseconds abortAfter)
    {
        RunStopRequested.store(false);
        RunAbortRequested.store(false);
        m_watch = std::thread([this, abortAfter] {
            while (!m_done.load() && !RunStopRequested.load())
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            const auto until = std::chrono::steady_clock::now() + abortAfter;
            while (!m_done.load() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!m_done.load())
                RunAbortRequested.store(true);
        });
        struct sigaction action = {};
        action.sa_handler = RequestRunStop;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &m_int);
        sigaction(SIGTERM, &action, &m_term);
    }
    ~StopOnSignals()
    {
        m_done.store(true);
        m_watch.join();
        sigaction(SIGINT, &m_int, nullptr);
        sigaction(SIGTERM, &m_term, nullptr);
    }
    StopOnSignals(const StopOnSignals &) = delete;
    StopOnSignals &operator=(const StopOnSignals &) = delete;

private:
    struct sigaction m_int = {};
    struct sigaction m_term = {};
    std::atomic_bool m_done{false};
    std::thread m_watch;
};

// How long the mail under way may take once a stop is asked for: its connection and one exchange.
std::chrono::milliseconds mailTimeLimit(const Settings &settings)
{
    const auto seconds = [&settings](const QString &key, int fallback) {
        const int value = settings.ini().readInteger(QStringLiteral("MailServer"), key, fallback);
        return value > 0 ? value : fallback;
    };
    return std::chrono::seconds(seconds(QStringLiteral("ConnectTimeout"), DefaultMailConnectTimeoutSeconds) +
                                seconds(QStringLiteral("Timeout"), DefaultMailTimeoutSeconds));
}

int runCommand(Invocation inv, QTextStream &out, Messages &msg)
{
    JobRequest request;
    request.kind = JobKind::AutomaticRun;
    request.testAddresses = takeFlag(inv, QStringLiteral("--test"));
    request.again = takeFlag(inv, QStringLiteral("--again"));
    const bool quiet = takeFlag(inv, QStringLiteral("--quiet"));
    bool preview = false;
    const QString previewDir = takeValue(inv, QStringLiteral("--dry-run"), &preview);
    expectCount(operands(inv), 0, 0, QStringLiteral("run"));
    request.configDir = resolveConfigDir(inv, ConfigDirUse::Write);
    const Settings settings(request.configDir);
    request.settings = &settings;
    requireConfigFile(inv, settings);
    requireMailContent(request.configDir);
    requireQuerySettings(inv, settings);
    QString warning;
    request.isSaveHistory = !preview && historyOn(inv, settings, &warning);
    QStringList sections = {QStringLiteral("MailServer"), QStringLiteral("sybase")};
    if (request.isSaveHistory)
        sections.append(QStringLiteral("mssql"));
    requireKeys(inv, settings, sections);
    if (!warning.isEmpty())
        msg.warning(warning);
    if (preview)
        request.previewDir = previewDirectory(previewDir);
    request.notifyAdministrator = true;
    // The repeat runs as this run did: the day ledger is per user, and root's would not know whom this user mailed.
    const passwd *runner = ::getpwuid(::geteuid());
    const QString as = runner && ::geteuid() != 0
                           ? QStringLiteral("runuser -u %1 -- ").arg(QString::fromLocal8Bit(runner->pw_name))
                           : QString();
    request.failureFix =
        QStringLiteral("以运行本次发送的用户逐项检查: %1%2 check; 改正后重新发送: 服务用 systemctl start "
                       "duelark.service, 否则 %1%2 run (或等下次定时发送)。不要换成 root 运行: 每日发送记录按用户保存, "
                       "root 的记录不知道今天已发给谁")
            .arg(as, commandPrefix(inv));

    ReminderGrid grid;
    RunPrinter printer(grid, out, quiet, preview);
    const StopOnSignals stopOnSignals(mailTimeLimit(settings));
    request.stop = &RunStopRequested;
    request.abort = &RunAbortRequested;
    const JobResult job = RunReminderJob(request, grid, printer);
    printer.finish();
    // With --quiet too (the journal at warning priority), but without readers' personal data.
    if (!job.warning.isEmpty())
        msg.warning(quiet ? job.quietWarning : job.warning);
    if (!job.error.isEmpty()) {
        if (job.noticeSent)
            msg.info(QStringLiteral("已把失败通知发给管理员"));
        else if (!job.noticeError.isEmpty())
            msg.warning(job.noticeError);
        if (job.ran && job.run.serverStopped()) {
            // The day ledger keeps whom this run mailed: a repeat mails only the rest.
            msg.error(job.error);
            if (!job.run.summarySent)
                msg.error(QStringLiteral("汇总邮件未发出: %1").arg(job.run.summaryReason));
            return ServerStoppedStatus(job.run.loginRefused, QTime::currentTime());
        }
        throw DuelarkError(job.error);
    }
    if (job.cancelled && !job.ran)
        throw DuelarkError(QStringLiteral("发送任务被中止"));
    const RunResult &result = job.run;
    if (preview) {
        msg.info(QStringLiteral("预览: %1 封读者邮件和汇总邮件写入 %2 (没有发送, 没有保存记录); 地址无效未写入: %3")
                     .arg(result.sent)
                     .arg(request.previewDir)
                     .arg(result.failed));
        return result.summarySent ? ExitOk : ExitFailed;
    }
    if (!quiet) {
        QString counters =
            QStringLiteral("查询结果: %1  合并结果: %2  发送邮件失败: %3  发送邮件成功: %4  保存发送记录: %5")
                .arg(job.loans)
                .arg(job.readers)
                .arg(result.failed)
                .arg(result.sent)
                .arg(result.saved);
        if (result.skippedToday > 0)
            counters += QStringLiteral("  今日已发送（本次跳过）: %1").arg(result.skippedToday);
        if (result.unconfirmed > 0)
            counters += QStringLiteral("  未确认: %1").arg(result.unconfirmed);
        msg.info(counters);
    }
    if (const auto &earlier = printer.unconfirmedEarlier(); !earlier.isEmpty()) {
        msg.warning(QStringLiteral("%1 位读者此前的邮件没有得到服务器确认 (可能已收到), 本次没有再发; 确认没有收到时用 "
                                   "%2 run --again 重发:")
                        .arg(earlier.size())
                        .arg(commandPrefix(inv)));
        for (const QStringList &row : earlier)
            msg.warningLine(quiet ? QStringLiteral("  %1").arg(field(row.at(1)))
                                  : QStringLiteral("  %1 %2 %3: %4")
                                        .arg(field(row.at(0)), field(row.at(1)), field(row.at(2)), field(row.at(5))));
    }
    const auto &undelivered = printer.undelivered();
    if (!undelivered.isEmpty()) {
        msg.error(QStringLiteral("%1 位读者的邮件没有发出 (地址有效):").arg(undelivered.size()));
        // Quiet (the service, whose stderr is the journal): card numbers only; the summary mail names them.
        for (const QStringList &row : undelivered)
            msg.errorLine(quiet ? QStringLiteral("  %1: %2").arg(field(row.at(1)), field(row.at(5)))
                                : QStringLiteral("  %1 %2 %3: %4")
                                      .arg(field(row.at(0)), field(row.at(1)), field(row.at(2)), field(row.at(5))));
    }
    if (!printer.partly().isEmpty()) {
        msg.warning(QStringLiteral("%1 位读者的部分地址被服务器拒绝 (其余地址已收到):").arg(printer.partly().size()));
        for (const QStringList &row : printer.partly())
            msg.warningLine(quiet ? QStringLiteral("  %1: %2").arg(field(row.at(1)), field(row.at(5)))
                                  : QStringLiteral("  %1 %2 %3: %4")
                                        .arg(field(row.at(0)), field(row.at(1)), field(row.at(2)), field(row.at(5))));
    }
    if (!result.summarySent)
        msg.error(QStringLiteral("汇总邮件未发出: %1").arg(result.summaryReason));
    if (job.cancelled) {
        msg.error(QStringLiteral("发送任务被中止, 还有 %1 位读者未发送").arg(result.left));
        return ExitFailed;
    }
    if (result.outcome == RunOutcome::HistoryFailed) {
        msg.error(result.error);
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

// Root reads what the service's user may not (a file under a folder closed to others): a check as root on a
// directory that belongs to another group (an installed service's /etc/duelark) can pass where the service fails.
void warnWhenRoot(const Invocation &inv, const QString &dir, Messages &msg)
{
    if (::geteuid() != 0)
        return;
    struct stat st;
    if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || st.st_gid == 0)
        return;
    const group *gr = ::getgrgid(st.st_gid);
    const QString groupName = gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(st.st_gid);
    const QString user = gr && ::getpwnam(gr->gr_name) ? groupName : QStringLiteral("服务的用户");
    msg.warning(QStringLiteral("以 root 身份检查: root 能读取服务的用户 (组 %1) 读不到的文件, 通过的项对服务未必通过。"
                               "按服务的用户检查: runuser -u %2 -- %3 check。"
                               "每日发送记录也按用户分开保存 (root 的在 %4): 以 root 运行 run 不知道服务今天已发给谁")
                    .arg(groupName, user, commandPrefix(inv), StateDirectory()));
}

int checkCommand(Invocation inv, QTextStream &out, Messages &msg)
{
    expectCount(operands(inv), 0, 0, QStringLiteral("check"));
    const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
    warnWhenRoot(inv, dir, msg);
    CheckList checks(out);

    const Settings settings(dir);
    const bool fileOk = checks.attempt(QStringLiteral("配置文件"), [&](QString *detail) {
        requireConfigFile(inv, settings);
        if (const QString problem = iniFormatProblem(settings.configFilePath()); !problem.isEmpty()) {
            *detail = settings.configFilePath() + QStringLiteral(": ") + problem;
            return false;
        }
        *detail = settings.configFilePath() + readableByOthers(dir);
        return true;
    });
    if (!fileOk)
        return ExitFailed; // every other check would only repeat it

    checks.attempt(QStringLiteral("查询参数"), [&](QString *detail) {
        requireQuerySettings(inv, settings);
        const QuerySettings query = settings.query();
        *detail = QStringLiteral("QueryType %1, PreDates %2, SufDates %3")
                      .arg(query.queryType)
                      .arg(query.preDates, query.sufDates);
        return true;
    });

    MailSettings mail;
    const bool mailSettingsOk = checks.attempt(QStringLiteral("邮件设置"), [&](QString *detail) {
        requireKeys(inv, settings, {QStringLiteral("MailServer")});
        mail = settings.mailServer();
        QStringList wrong;
        if (!IsMailableAddress(mail.SenderMail))
            wrong.append(QStringLiteral("SenderMail 不是有效的邮箱"));
        if (!IsMailableAddress(mail.AdminEmail))
            wrong.append(QStringLiteral("AdminEmail 不是有效的邮箱: 汇总邮件无法发出"));
        *detail = wrong.isEmpty() ? QStringLiteral("发送者 %1, 管理员 %2").arg(mail.SenderMail, mail.AdminEmail)
                                  : wrong.join(QStringLiteral("; "));
        return wrong.isEmpty();
    });

    checks.attempt(QStringLiteral("邮件内容"), [&](QString *detail) {
        requireMailContent(dir);
        const MailTexts texts = settings.mailTexts();
        // The shipped subject would go out to every reader.
        if (isPlaceholderSubject(texts.MailSubject)) {
            *detail = placeholderAdvice(inv, texts.MailSubject);
            return false;
        }
        *detail = QStringLiteral("主题: %1").arg(texts.MailSubject);
        return true;
    });

    const bool libraryOk = checks.attempt(QStringLiteral("图书馆数据库"), [&](QString *detail) {
        requireKeys(inv, settings, {QStringLiteral("sybase")});
        return TryDatabase(settings, QString::fromUtf16(KindSybase), detail);
    });

    if (libraryOk) {
        checks.attempt(QStringLiteral("借阅查询"), [&](QString *detail) {
            requireQuerySettings(inv, settings);
            JobRequest request;
            request.configDir = dir;
            request.settings = &settings;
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
                mailable += IsMailableAddress(grid.cell(ReminderGrid::ColEmail, row)) ? 1 : 0;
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
        if (!historyOn(inv, settings, &warning)) {
            *detail = warning.isEmpty() ? QStringLiteral("不保存发送记录 (SaveHistory=False)") : warning;
            return warning.isEmpty();
        }
        requireKeys(inv, settings, {QStringLiteral("mssql")});
        if (!TryDatabase(settings, QString::fromUtf16(KindMssql), detail))
            return false;
        QString problem;
        if (ProbeSendHistory(settings, &problem))
            return true;
        *detail = problem;
        return false;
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

int historyCommand(Invocation inv, QTextStream &out, Messages &msg)
{
    const QStringList rest = operands(inv);
    expectCount(rest, 2, 3, QStringLiteral("history"));
    const QDate from = dateArgument(rest.at(0));
    const QDate to = dateArgument(rest.at(1));
    if (from > to)
        throw UsageError{QStringLiteral("起始日期 %1 晚于结束日期 %2: 先写较早的日期").arg(rest.at(0), rest.at(1))};
    const QString dir = resolveConfigDir(inv, ConfigDirUse::Read);
    const Settings configuration(dir);
    requireConfigFile(inv, configuration);
    requireKeys(inv, configuration, {QStringLiteral("mssql")});
    // A listing only reads: a history file that no run has written yet holds no records, and is not created.
    QString notice;
    const auto records = SearchSendHistory(configuration, from, to, rest.value(2), &notice);
    if (!notice.isEmpty())
        msg.info(notice);
    for (int row = 0; row < records->recordCount(); ++row) {
        QStringList texts = records->recordTexts(row);
        if (texts.size() > 4)
            texts[4] = StripLoanLines(texts.at(4)).trimmed();
        printRecord(out, texts);
    }
    out.flush();
    return ExitOk;
}

// ---- help -------------------------------------------------------------------------------------------------------

const QStringList Commands = {QStringLiteral("init"),   QStringLiteral("check"),  QStringLiteral("query"),
                              QStringLiteral("run"),    QStringLiteral("config"), QStringLiteral("content"),
                              QStringLiteral("history")};

// One command's part of the usage text: its lines, up to the next command's.
QString commandUsage(const QString &command)
{
    const QStringList lines = UsageText().split(QLatin1Char('\n'));
    const QString head = QStringLiteral("duelark [--config-dir DIR] %1").arg(command);
    const QString keys = QStringLiteral("duelark config keys");
    QString text = QStringLiteral("用法:\n");
    bool inside = false;
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        const bool commandLine = trimmed.startsWith(QLatin1String("duelark "));
        if (commandLine)
            inside = trimmed.startsWith(head + QLatin1Char(' ')) || trimmed == head ||
                     (command == QLatin1String("config") && trimmed.startsWith(keys));
        else if (!line.startsWith(QLatin1String("      ")))
            inside = false;
        if (inside)
            text += (commandLine ? QStringLiteral("  ") : QStringLiteral("      ")) + trimmed + QLatin1Char('\n');
    }
    return text + QStringLiteral("选项可以放在命令之前或之后; -- 之后的参数都不是选项。退出码见 duelark --help\n");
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
        "      duelark [--config-dir DIR] run [--test] [--again] [--quiet] [--dry-run DIR]\n"
        "            查询、合并、给每位读者发催还邮件、保存记录、给管理员发汇总;\n"
        "            每位读者一行 (姓名, 证号, 邮箱, 发送状态, 保存状态, 原因);\n"
        "            今天已发过的读者不再发送 (今日已发送);\n"
        "            --test 把所有读者邮箱改为管理员邮箱 (发送记录也写管理员邮箱; 不读也不写今日发送记录);\n"
        "            --again 今天已发过的读者也再发一次;\n"
        "            --dry-run DIR 把每封邮件和汇总写成 DIR 中的 .eml 文件, 不发送, 不保存记录\n"
        "      duelark [--config-dir DIR] config get SECTION KEY [--reveal]\n"
        "      duelark [--config-dir DIR] config set SECTION KEY VALUE\n"
        "            读写 config.ini 的一项, 需要加密的项自动加密和解密; 程序不接受的值被拒绝;\n"
        "            VALUE 为 - 时从标准输入读取 (在终端上输入时不显示)\n"
        "      duelark config keys\n"
        "            列出所有配置项 (节, 键, 保存方式, 默认值, 含义)\n"
        "      duelark [--config-dir DIR] content get subject|closing\n"
        "      duelark [--config-dir DIR] content set subject|closing VALUE\n"
        "            读写 MailContent.xml 中的邮件主题或结尾的提示文字 (与窗口相同); VALUE 为 - 时从标准输入读取\n"
        "      duelark [--config-dir DIR] history FROM TO [KEYWORD]\n"
        "            查询发送记录, 日期格式 yyyy-MM-dd\n"
        "      duelark --help | --version | COMMAND --help\n"
        "选项可以放在命令之前或之后; -- 之后的参数都不是选项。没有命令又没有图形显示时, 显示本用法并以 2 退出。\n"
        "--quiet: 只输出错误和警告 (警告不含读者信息)。数据在标准输出, 其他信息 (计数、警告、错误) 在标准错误;\n"
        "标准错误是 systemd 日志时, 每行带日志级别前缀 (<3> 错误, <4> 警告, <6> 信息)。\n"
        "配置目录: --config-dir; 否则程序所在目录; 安装版本使用 ~/.config/duelark\n"
        "退出码: 0 完成 (run: 每位邮箱有效的读者都已收到邮件, 汇总已发出)\n"
        "        1 出错而停止 (设置、数据库、配置目录、运行锁、历史记录; check: 有检查未通过)\n"
        "        2 用法错误, 包括 config set 和 content set 不接受的值 (什么都没做)\n"
        "        3 run 已完成, 但有发给有效邮箱的邮件或汇总邮件没有发出\n");
}

namespace
{

// Qt's own options, which the window takes: those followed by a value, then those without.
const QStringList QtValueOptions = {
    QStringLiteral("platform"),        QStringLiteral("platformpluginpath"),
    QStringLiteral("platformtheme"),   QStringLiteral("plugin"),
    QStringLiteral("qwindowgeometry"), QStringLiteral("qwindowicon"),
    QStringLiteral("qwindowtitle"),    QStringLiteral("session"),
    QStringLiteral("display"),         QStringLiteral("geometry"),
    QStringLiteral("title"),           QStringLiteral("name"),
    QStringLiteral("style"),           QStringLiteral("stylesheet"),
    QStringLiteral("visual"),
};
const QStringList QtFlagOptions = {QStringLiteral("reverse"), QStringLiteral("widgetcount"), QStringLiteral("nograb"),
                                   QStringLiteral("dograb"), QStringLiteral("sync")};

// "-style", "--style" or "-style=fusion" -> "style"
QString qtOptionName(const QString &arg)
{
    QString name = arg.mid(arg.startsWith(QLatin1String("--")) ? 2 : 1);
    const qsizetype eq = name.indexOf(QLatin1Char('='));
    return eq < 0 ? name : name.left(eq);
}

bool isQtWindowOption(const QString &arg, bool *withValue)
{
    if (!isOptionWord(arg))
        return false;
    const QString name = qtOptionName(arg);
    *withValue = QtValueOptions.contains(name) && !arg.contains(QLatin1Char('='));
    return QtValueOptions.contains(name) || QtFlagOptions.contains(name);
}

} // namespace

int ServerStoppedStatus(bool loginRefused, const QTime &now)
{
    // The service repeats a run five minutes after it exits ExitTryLater: none of them may start on the next day,
    // whose day ledger would not know whom this day's runs mailed.
    return loginRefused || now >= QTime(23, 55) ? ExitFailed : ExitTryLater;
}

bool WantsHeadless(const QStringList &args)
{
    // --config-dir and Qt's own options (-style ...) belong to the window as well; any other option, and a word
    // anywhere that is not an option's value, is for the command line.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--"))
            return true;
        QString dir;
        if (const qsizetype words = ConfigDirOption(args, i, &dir)) {
            i += words - 1;
            continue;
        }
        if (!arg.startsWith(QLatin1Char('-')) || arg.size() == 1)
            return true;
        const QString name = qtOptionName(arg);
        if (QtValueOptions.contains(name)) {
            if (!arg.contains(QLatin1Char('=')))
                ++i;
            continue;
        }
        if (QtFlagOptions.contains(name) || name.startsWith(QLatin1String("qmljsdebugger")))
            continue;
        return true; // ours (--help, --quiet, ...) or unknown: the command line answers it
    }
    return false;
}

namespace
{

// Whether something accepts a connection on a Unix socket: a path, or an abstract name (a leading NUL).
bool unixSocketAnswers(const QByteArray &name, QString *why)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || size_t(name.size()) > sizeof address.sun_path) {
        *why = QStringLiteral("套接字名称无效");
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&address),
                              socklen_t(offsetof(sockaddr_un, sun_path)) + socklen_t(name.size())) == 0;
    if (!ok)
        *why = QString::fromLocal8Bit(std::strerror(errno));
    ::close(fd);
    return ok;
}

// A TCP connection within two seconds (an ssh -X display is localhost:10 = port 6010).
bool tcpAnswers(const QByteArray &host, int port, QString *why)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (const int rc = ::getaddrinfo(host.constData(), QByteArray::number(port).constData(), &hints, &found); rc != 0) {
        *why = QString::fromLocal8Bit(::gai_strerror(rc));
        return false;
    }
    bool ok = false;
    for (addrinfo *a = found; a && !ok; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t length = sizeof error;
            if (::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0)
                ok = error == 0;
            else
                error = ETIMEDOUT;
            if (!ok)
                *why = QString::fromLocal8Bit(std::strerror(error));
        } else {
            *why = QString::fromLocal8Bit(std::strerror(errno));
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return ok;
}

// "[host]:N[.screen]": the local server's socket (abstract or in /tmp/.X11-unix), or TCP port 6000 + N.
QString xDisplayProblem(const QString &display)
{
    if (display.isEmpty())
        return QStringLiteral("DISPLAY 未设置");
    const qsizetype colon = display.lastIndexOf(QLatin1Char(':'));
    bool ok = false;
    const int number = colon < 0 ? -1 : display.mid(colon + 1).section(QLatin1Char('.'), 0, 0).toInt(&ok);
    if (!ok || number < 0)
        return QStringLiteral("DISPLAY=%1 不是有效的显示名称").arg(display);
    const QString host = display.left(colon);
    QString why;
    if (host.isEmpty() || host == QLatin1String("unix")) {
        const QByteArray path = "/tmp/.X11-unix/X" + QByteArray::number(number);
        if (unixSocketAnswers('\0' + path, &why) || unixSocketAnswers(path, &why))
            return {};
        return QStringLiteral("无法连接 X 显示 %1 (%2: %3)").arg(display, QString::fromLatin1(path), why);
    }
    if (tcpAnswers(host.toUtf8(), 6000 + number, &why))
        return {};
    return QStringLiteral("无法连接 X 显示 %1 (%2 端口 %3: %4)").arg(display, host).arg(6000 + number).arg(why);
}

QString waylandProblem(const QProcessEnvironment &env)
{
    const QString name = env.value(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-0"));
    QString path = name;
    if (!name.startsWith(QLatin1Char('/'))) {
        const QString runtime = env.value(QStringLiteral("XDG_RUNTIME_DIR"));
        if (runtime.isEmpty())
            return QStringLiteral("无法连接 Wayland 显示 %1 (XDG_RUNTIME_DIR 未设置)").arg(name);
        path = runtime + QLatin1Char('/') + name;
    }
    QString why;
    if (unixSocketAnswers(QFile::encodeName(path), &why))
        return {};
    return QStringLiteral("无法连接 Wayland 显示 %1 (%2: %3)").arg(name, path, why);
}

} // namespace

QString DisplayProblem(const QStringList &args, const QProcessEnvironment &env)
{
    // The platform Qt would take: -platform, else QT_QPA_PLATFORM (a list tried in order), else the displays that
    // are set. xcb and wayland need their server; offscreen, vnc, eglfs, linuxfb ... need none.
    QString platform = env.value(QStringLiteral("QT_QPA_PLATFORM"));
    QString display = env.value(QStringLiteral("DISPLAY"));
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (!arg.startsWith(QLatin1Char('-')))
            continue;
        const QString name = qtOptionName(arg);
        if (name != QLatin1String("platform") && name != QLatin1String("display"))
            continue;
        const qsizetype eq = arg.indexOf(QLatin1Char('='));
        const QString value = eq >= 0 ? arg.mid(eq + 1) : args.value(i + 1);
        (name == QLatin1String("platform") ? platform : display) = value;
    }
    QStringList candidates = platform.split(QLatin1Char(';'), Qt::SkipEmptyParts);
    if (candidates.isEmpty()) {
        if (!display.isEmpty())
            candidates.append(QStringLiteral("xcb"));
        if (!env.value(QStringLiteral("WAYLAND_DISPLAY")).isEmpty())
            candidates.append(QStringLiteral("wayland"));
        if (candidates.isEmpty())
            return QStringLiteral("没有图形显示 (DISPLAY 和 WAYLAND_DISPLAY 都未设置)");
    }
    QStringList problems;
    for (const QString &candidate : candidates) {
        const QString name = candidate.section(QLatin1Char(':'), 0, 0).trimmed();
        QString problem;
        if (name == QLatin1String("xcb"))
            problem = xDisplayProblem(display);
        else if (name.startsWith(QLatin1String("wayland")))
            problem = waylandProblem(env);
        if (problem.isEmpty())
            return {};
        problems.append(problem);
    }
    return problems.join(QStringLiteral("; "));
}

bool HasDisplay(const QStringList &args, const QProcessEnvironment &env)
{
    return DisplayProblem(args, env).isEmpty();
}

bool StderrIsJournal()
{
    // systemd sets JOURNAL_STREAM to "device:inode" of the stream it connected; a child that redirected stderr
    // elsewhere inherits the variable, so the stream itself is compared.
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    if (colon <= 0)
        return false;
    bool devOk = false, inoOk = false;
    const qulonglong dev = stream.left(colon).toULongLong(&devOk);
    const qulonglong ino = stream.mid(colon + 1).toULongLong(&inoOk);
    struct stat st;
    return devOk && inoOk && ::fstat(STDERR_FILENO, &st) == 0 && qulonglong(st.st_dev) == dev &&
           qulonglong(st.st_ino) == ino;
}

int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err)
{
    return Run(args, in, out, err, StderrIsJournal());
}

int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err, bool journal)
{
    Messages msg(err, journal);
    try {
        Invocation inv = parse(args);
        if (inv.help) {
            if (inv.command.isEmpty()) {
                out << UsageText();
                return ExitOk;
            }
            if (!Commands.contains(inv.command))
                throw UsageError{QStringLiteral("未知命令: %1").arg(inv.command)};
            out << commandUsage(inv.command);
            return ExitOk;
        }
        if (inv.version) {
            out << "duelark " << QCoreApplication::applicationVersion() << Qt::endl;
            return ExitOk;
        }
        if (inv.command.isEmpty()) {
            // No command, and options that are not the window's or no display to open it on: say how it is used.
            QString why = QStringLiteral("缺少命令");
            if (!inv.options.isEmpty())
                why += QStringLiteral(" (选项 %1 之后)").arg(inv.options.join(QLatin1Char(' ')));
            if (const QString problem = DisplayProblem(args, QProcessEnvironment::systemEnvironment());
                !problem.isEmpty())
                why += QStringLiteral("; 无法打开窗口: ") + problem;
            msg.error(why);
            err << UsageText();
            err.flush();
            return ExitUsage;
        }
        if (inv.command == QLatin1String("config"))
            return configCommand(inv, in, out, msg);
        if (inv.command == QLatin1String("content"))
            return contentCommand(inv, in, out, msg);
        if (inv.command == QLatin1String("init"))
            return initCommand(inv, out, msg);
        if (inv.command == QLatin1String("check"))
            return checkCommand(inv, out, msg);
        if (inv.command == QLatin1String("query"))
            return queryCommand(inv, out, msg);
        if (inv.command == QLatin1String("run"))
            return runCommand(inv, out, msg);
        if (inv.command == QLatin1String("history"))
            return historyCommand(inv, out, msg);
        throw UsageError{QStringLiteral("未知命令: %1").arg(inv.command)};
    } catch (const UsageError &e) {
        msg.error(e.text);
        msg.info(QStringLiteral("用 duelark --help 查看用法"));
        return ExitUsage;
    } catch (const Cancelled &e) {
        msg.error(e.text);
        return ExitUsage;
    } catch (const DuelarkError &e) {
        out.flush();
        msg.error(e.text());
        return ExitFailed;
    }
}

} // namespace Headless
