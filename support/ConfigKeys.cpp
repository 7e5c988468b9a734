/*
 * Keeps the one static table of config.ini keys and checks candidate values against it. ConfigKeys
 * builds the table once. FindConfigKey looks up an entry by section and key, and
 * DescribeConfigKeys lists the key names per section. ConfigValueProblem first refuses values that
 * would not survive being stored and read back, then passes the value to ruleProblem, which
 * applies the entry's ValueRule, using wholeNumberIn for the numeric ranges. An empty returned
 * string means the value is accepted.
 */
#include "support/ConfigKeys.h"

#include "support/IniHelper.h"
#include "support/MailSession.h"
#include "support/TimeLimits.h"

#include <QRegularExpression>
#include <QStringList>

using namespace Qt::StringLiterals;

const QList<ConfigKey> &ConfigKeys()
{
    using R = ValueRule;
    // Built once on first call and never changed, so the returned reference and every pointer
    // FindConfigKey hands out stay valid for the rest of the run. Fields follow ConfigKey's order:
    // section, key, scrambled, secret, description, defaultValue, rule, operatorSets. Entries of
    // one section sit together, which DescribeConfigKeys depends on.
    static const QList<ConfigKey> keys = {
        {u"Main"_s, u"QueryType"_s, false, false, u"1: 到期前后窗口内; 2: 所有未还"_s, u"1"_s, R::QueryType, false},
        {u"Main"_s, u"PreDates"_s, false, false, u"到期前天数"_s, u"3"_s, R::DayCount, false},
        {u"Main"_s, u"SufDates"_s, false, false, u"超期后天数"_s, u"3"_s, R::DayCount, false},
        {u"Main"_s, u"SaveHistory"_s, false, false, u"True: 保存发送记录; False: 不保存"_s, u"True"_s, R::SaveHistory,
         false},
        {u"MailServer"_s, u"Host"_s, true, false, u"SMTP主机"_s, {}, R::Any, true},
        {u"MailServer"_s, u"SenderMail"_s, true, false, u"发送者邮箱"_s, {}, R::Any, true},
        {u"MailServer"_s, u"Username"_s, true, false, u"帐号名"_s, {}, R::Any, false},
        {u"MailServer"_s, u"Password"_s, true, true, u"密码"_s, {}, R::Any, false},
        {u"MailServer"_s, u"AuthType"_s, true, false, u"satDefault (需要登录) 或 satNone"_s, u"satNone"_s, R::Any,
         false},
        {u"MailServer"_s, u"AdminEmail"_s, true, false, u"管理员邮箱"_s, {}, R::Any, true},
        {u"MailServer"_s, u"Port"_s, false, false, u"端口, 默认 25"_s, u"25"_s, R::Port, false},
        {u"MailServer"_s,
         u"Security"_s,
         false,
         false,
         u"none, starttls 或 ssl; 空: 服务器支持时使用 STARTTLS"_s,
         {},
         R::Security,
         false},
        {u"MailServer"_s, u"ConnectTimeout"_s, false, false, u"连接超时秒数, 默认 30"_s,
         QString::number(DefaultMailConnectTimeoutSeconds), R::ConnectTimeout, false},
        {u"MailServer"_s, u"Timeout"_s, false, false, u"每次与服务器交互 (一条命令及其答复) 的超时秒数, 默认 120"_s,
         QString::number(DefaultMailTimeoutSeconds), R::MailTimeout, false},
        {u"MailServer"_s, u"DataTimeout"_s, false, false, u"等待服务器答复邮件结束符 \".\" 的秒数, 默认 600"_s,
         QString::number(DefaultMailDataTimeoutSeconds), R::MailTimeout, false},
        {u"MailServer"_s, u"DeferralBudget"_s, false, false,
         u"服务器暂缓接收 (或曾连上后连不上) 时, 一次运行最多等待的秒数, 默认 1800; 用完后停止, 其余读者留待下次"_s,
         QString::number(DefaultDeferralBudgetSeconds), R::DeferralBudget, false},
        {u"MailServer"_s, u"ReuseConnection"_s, false, false, u"false: 每封邮件一个连接; 默认 true: 沿用同一连接"_s,
         u"true"_s, R::Switch, false},
        {u"MailServer"_s,
         u"CAFile"_s,
         false,
         false,
         u"受信任的签发机构证书 (PEM 文件, 相对配置目录); 空: 系统证书库"_s,
         {},
         R::Any,
         false},
        {u"MailServer"_s,
         u"HeloName"_s,
         false,
         false,
         u"EHLO 使用的名称; 空: 本机完整域名, 没有时用本机地址 (如 [192.0.2.1])"_s,
         {},
         R::HeloName,
         false},
        {u"sybase"_s,
         u"DataSource"_s,
         true,
         false,
         u"SULCMIS 数据源 (host, host:port 或 SQLite 文件)"_s,
         {},
         R::Any,
         true},
        {u"sybase"_s,
         u"Database"_s,
         true,
         false,
         u"数据库名 (不用于连接: 图书馆的表在登录用户的默认数据库中读取)"_s,
         {},
         R::Any,
         false},
        {u"sybase"_s, u"UserID"_s, true, false, u"登录名"_s, {}, R::Any, true},
        {u"sybase"_s, u"Password"_s, true, true, u"登录密码"_s, {}, R::Any, true},
        {u"sybase"_s, u"Driver"_s, false, false, u"sqlite 或空"_s, {}, R::Driver, false},
        {u"sybase"_s, u"QueryTimeout"_s, false, false, u"每条 SQL 语句 (含读取结果) 的超时秒数, 默认 300"_s,
         QString::number(DefaultQueryTimeoutSeconds), R::QueryTimeout, false},
        {u"mssql"_s,
         u"DataSource"_s,
         true,
         false,
         u"历史数据库服务器 (host, host,port 或 SQLite 文件)"_s,
         {},
         R::Any,
         true},
        {u"mssql"_s, u"Database"_s, true, false, u"数据库名"_s, {}, R::Any, true},
        {u"mssql"_s, u"UserID"_s, true, false, u"登录名"_s, {}, R::Any, true},
        {u"mssql"_s, u"Password"_s, true, true, u"登录密码"_s, {}, R::Any, true},
        {u"mssql"_s, u"Driver"_s, false, false, u"sqlite 或空"_s, {}, R::Driver, false},
        {u"mssql"_s, u"QueryTimeout"_s, false, false, u"每条 SQL 语句 (含读取结果) 的超时秒数, 默认 300"_s,
         QString::number(DefaultQueryTimeoutSeconds), R::QueryTimeout, false},
    };
    return keys;
}

const ConfigKey *FindConfigKey(const QString &section, const QString &key)
{
    // A linear scan that compares both parts without regard to case, so "mailserver"/"port" finds
    // the Port entry. Password appears in three sections but never twice within one, so at most
    // one entry matches.
    for (const ConfigKey &entry : ConfigKeys()) {
        if (entry.section.compare(section, Qt::CaseInsensitive) == 0 &&
            entry.key.compare(key, Qt::CaseInsensitive) == 0)
            return &entry;
    }
    return nullptr;
}

QString DescribeConfigKeys()
{
    QStringList lines;
    QString section;
    // A line starts whenever the section differs from the previous entry's, compared with case;
    // the first entry always starts one because no section in the table is empty. For example,
    // Main's four keys become "Main: QueryType, PreDates, SufDates, SaveHistory".
    for (const ConfigKey &entry : ConfigKeys()) {
        if (entry.section != section) {
            section = entry.section;
            lines.append(section + QStringLiteral(": ") + entry.key);
        } else {
            lines.last() += QStringLiteral(", ") + entry.key;
        }
    }
    return lines.join(QLatin1Char('\n'));
}

namespace
{

// Every caller passes emptyAllowed true. The pattern admits ASCII digits alone, so signs and
// blanks are refused before toInt, whose ok flag then catches numbers too big for int. For
// example, Port "0" converts fine but is below 1, so it gets the range message.
QString wholeNumberIn(const QString &value, int min, int max, bool emptyAllowed)
{
    if (value.isEmpty() && emptyAllowed)
        return {};
    static const QRegularExpression digits(u"^[0-9]+$"_s);
    bool ok = false;
    const int number = digits.match(value).hasMatch() ? value.toInt(&ok) : 0;
    if (ok && number >= min && number <= max)
        return {};
    return u"应为 %1 到 %2 之间的整数"_s.arg(min).arg(max) + (emptyAllowed ? u" (或空, 使用默认值)"_s : QString());
}

QString ruleProblem(ValueRule rule, const QString &value)
{
    switch (rule) {
    case ValueRule::Any:
        return {};
    case ValueRule::QueryType:
        return value == u"1"_s || value == u"2"_s ? QString() : u"应为 1 (到期前后窗口内) 或 2 (所有未还)"_s;
    case ValueRule::DayCount: {
        // Unlike wholeNumberIn, one leading sign is allowed. toInt is called only for its ok flag:
        // "+3" passes, while "99999999999" matches the pattern but overflows int and is refused.
        static const QRegularExpression days(u"^[+-]?[0-9]+$"_s);
        bool ok = false;
        if (days.match(value).hasMatch())
            value.toInt(&ok);
        return ok ? QString() : u"应为整数天数"_s;
    }
    case ValueRule::SaveHistory:
        return value == u"True"_s || value == u"False"_s ? QString() : u"应为 True 或 False (区分大小写)"_s;
    case ValueRule::Port:
        return wholeNumberIn(value, 1, 65535, true);
    case ValueRule::Security: {
        // Only the empty test uses the raw value; the others compare the trimmed, lower-cased
        // text, so "SSL" is accepted.
        const QString lower = value.trimmed().toLower();
        return value.isEmpty() || lower == u"none"_s || lower == u"starttls"_s || lower == u"ssl"_s
                   ? QString()
                   : u"应为 none、starttls 或 ssl (或空: 服务器支持时使用 STARTTLS)"_s;
    }
    case ValueRule::ConnectTimeout:
        return wholeNumberIn(value, 1, MaxMailConnectTimeoutSeconds, true);
    case ValueRule::MailTimeout:
        return wholeNumberIn(value, 1, MaxMailTimeoutSeconds, true);
    case ValueRule::DeferralBudget:
        // Unlike the other time limits, zero is allowed here.
        return wholeNumberIn(value, 0, MaxDeferralBudgetSeconds, true);
    case ValueRule::QueryTimeout:
        return wholeNumberIn(value, 1, MaxQueryTimeoutSeconds, true);
    case ValueRule::Switch:
        return value.isEmpty() || value.compare(u"true"_s, Qt::CaseInsensitive) == 0 ||
                       value.compare(u"false"_s, Qt::CaseInsensitive) == 0
                   ? QString()
                   : u"应为 true 或 false (或空, 使用默认值)"_s;
    case ValueRule::HeloName:
        return value.isEmpty() || IsValidHeloName(value)
                   ? QString()
                   : u"应为域名 (如 desk.library.example.org) 或地址 (如 [192.0.2.1])"_s;
    case ValueRule::Driver:
        return value.isEmpty() || value.compare(u"sqlite"_s, Qt::CaseInsensitive) == 0 ? QString()
                                                                                       : u"应为 sqlite 或空"_s;
    }
    // Reached only for a rule value outside the enumerators, which counts as no problem.
    return {};
}

} // namespace

QString ConfigValueProblem(const ConfigKey &entry, const QString &value)
{
    // Checked first and for every key, scrambled or not, so this message wins over the others.
    if (value.contains(u'\n') || value.contains(u'\r'))
        return u"值不能含换行"_s;
    // A scrambled value is stored as hex digits only, so only its grown length matters; the blank
    // and quote checks apply to plain values.
    if (entry.scrambled) {
        // Mirrors EncryptWithKey: one pair for the start value plus one per UTF-16 code unit. With
        // a limit of 2047, the plain text may hold (2047 - 2) / 2 = 1022 code units; 1023 would
        // store as 2048.
        const qsizetype stored = 2 + 2 * value.size();
        if (stored > MaxConfigValueLength)
            return u"值太长: 加密后 %1 个字符, 而 config.ini 的值最多读回 %2 个字符 (明文最多 %3 个字符)"_s.arg(stored)
                .arg(MaxConfigValueLength)
                .arg((MaxConfigValueLength - 2) / 2);
    } else {
        if (value.size() > MaxConfigValueLength)
            return u"值太长: %1 个字符, 而 config.ini 的值最多读回 %2 个字符"_s.arg(value.size())
                .arg(MaxConfigValueLength);
        if (value.trimmed() != value)
            return u"值的首尾不能是空白: 读回时会被去掉"_s;
        // size > 1 keeps a lone quote character from counting as both ends; "'abc'" is refused,
        // "'abc\"" is not.
        if (value.size() > 1 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
            return u"值不能首尾都是引号: 读回时会被去掉"_s;
    }
    // FreeTDS reads a braced connection-string value up to the first "};": such a value cannot reach the server.
    if ((entry.section == u"sybase"_s || entry.section == u"mssql"_s) && entry.key != u"Driver"_s &&
        value.contains(u"};"_s))
        return u"值不能含“}”紧跟“;”: 数据库驱动 (FreeTDS) 会把值截断在那里"_s;
    // Rule checks come last, so a value that would not survive storage is reported for that before
    // its content is judged.
    return ruleProblem(entry.rule, value);
}
