/*
 * Locates and reads the configuration directory: config.ini (whose name may differ in case), the
 * scramble key file and MailContent.xml. The free functions open config.ini again for each single
 * read or write. A Settings value reads the file and the key once in its constructor, and each
 * accessor then parses only its own part and throws when that part is unusable. mailServer()
 * unscrambles its six keys in table order and then checks the plain transport keys one by one,
 * stopping at the first bad value.
 */
#include "app/Settings.h"

#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/MailContentFile.h"
#include "support/TimeLimits.h"

#include <QDir>
#include <QFileInfo>

namespace
{

// The exact-case name, tried first and returned when no directory entry matches it.
const QString ConfigFileName = QStringLiteral("config.ini");
const QString MailServerSection = QStringLiteral("MailServer");
const QString MainSection = QStringLiteral("Main");

// A plain whole-number key within [min, max]; absent or empty gives the default, anything else is an error:
// a mistyped port must not quietly become 25.
int PlainNumber(const IniFile &ini, const QString &key, int defaultValue, int min, int max)
{
    // Only section MailServer is read, and the text is trimmed, so " 587 " gives 587; "25x" fails
    // toInt and "0" for Port is below min, and both throw.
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

QString ConfigFilePath(const QString &configDir)
{
    const QDir dir(configDir);
    // The exact name is checked first, so the directory is listed only when no file has that exact
    // name.
    if (QFileInfo::exists(dir.filePath(ConfigFileName)))
        return dir.filePath(ConfigFileName);
    // Entries of any kind are compared, in QDir::Name order; when several names match without
    // regard to case, the first in that order wins.
    const QStringList entries = dir.entryList(QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System, QDir::Name);
    for (const QString &entry : entries) {
        if (entry.compare(ConfigFileName, Qt::CaseInsensitive) == 0)
            return dir.filePath(entry);
    }
    // With no match, the exact-case path is returned, so a later write creates config.ini under
    // that name.
    return dir.filePath(ConfigFileName);
}

QString MailContentFilePath(const QString &configDir)
{
    return QDir(configDir).filePath(QStringLiteral("MailContent.xml"));
}

QString ScrambleKeyFilePath(const QString &configDir)
{
    return QDir(configDir).filePath(QStringLiteral("scramble.key"));
}

QByteArray ScrambleKey(const QString &configDir)
{
    return ReadScrambleKeyFile(ScrambleKeyFilePath(configDir));
}

QString ReadConfigString(const QString &configDir, const QString &section, const QString &key,
                         const QString &defaultValue)
{
    return IniFile(ConfigFilePath(configDir)).readString(section, key, defaultValue);
}

int ReadConfigInteger(const QString &configDir, const QString &section, const QString &key, int defaultValue)
{
    return IniFile(ConfigFilePath(configDir)).readInteger(section, key, defaultValue);
}

bool WriteConfigString(const QString &configDir, const QString &section, const QString &key, const QString &value)
{
    // Only IniError becomes false; the file keeps its content because writeString did not
    // complete.
    try {
        IniFile(ConfigFilePath(configDir)).writeString(section, key, value);
        return true;
    } catch (const IniError &) {
        return false;
    }
}

QString EncryptPassword(const QString &plain, const QString &configDir)
{
    return EncryptWithKey(plain, ScrambleKey(configDir));
}

QString DecryptPassword(const QString &scrambled, const QString &configDir)
{
    return DecryptWithKey(scrambled, ScrambleKey(configDir));
}

QString MailContentHeadText()
{
    return QStringLiteral(
        "&nbsp;读者，您借阅的图书即将或已经到期，请及时办理还书或者续借手续。所借图书信息如下：<br/>");
}

QString SaveHistorySetting::warning(const QString &fix) const
{
    // Empty when the value reads as meant, so callers can show the result without checking
    // mistaken themselves.
    if (!mistaken)
        return {};
    return QStringLiteral("配置文件 %1 的 [Main] SaveHistory 的值“%2”既不是 True 也不是 False: 本次不保存发送记录。"
                          "要保存, %3")
        .arg(file, value, fix);
}

// The scramble key is read here once, so a key file changed after construction is not seen by this
// value.
Settings::Settings(const QString &configDir)
    : m_dir(configDir), m_ini(ConfigFilePath(configDir)), m_scrambleKey(ScrambleKey(configDir))
{
}

QString Settings::scramble(const QString &plain) const
{
    return EncryptWithKey(plain, m_scrambleKey);
}

QString Settings::unscramble(const QString &scrambled) const
{
    return DecryptWithKey(scrambled, m_scrambleKey);
}

MailSettings Settings::mailServer() const
{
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
    for (const auto &k : keys) {
        const QString key = QString::fromUtf16(k.key);
        try {
            // An absent key yields its label (for example "SMTP主机") as the default, which
            // unscramble rejects, so a missing key and a malformed value both arrive as
            // ConvertError.
            settings.*k.field =
                unscramble(m_ini.readString(MailServerSection, key, QString::fromUtf16(k.labelDefault)));
        } catch (const ConvertError &e) {
            // The default is the field's label, which is no scrambled value: say what is wrong, as the command
            // line does.
            if (!m_ini.hasKey(MailServerSection, key))
                throw ConvertError(QStringLiteral("配置项 [MailServer] %1 从未设置：请在邮件服务器设置窗口中保存，"
                                                  "或运行 duelark config set MailServer %1 值")
                                       .arg(key));
            throw ConvertError(QStringLiteral("配置项 [MailServer] %1：%2").arg(key, e.text()));
        }
    }

    // Absent or empty gives 25; "70000" is above 65535 and throws rather than falling back.
    settings.transport.port = PlainNumber(m_ini, QStringLiteral("Port"), 25, 1, 65535);
    const QString security = m_ini.readString(MailServerSection, QStringLiteral("Security"), QString());
    // Empty keeps the transport's default security; any other text must parse, and
    // ParseMailSecurity writes the result into the field.
    if (!security.trimmed().isEmpty() && !ParseMailSecurity(security, &settings.transport.security))
        throw DuelarkError(
            QStringLiteral("配置项 [MailServer] Security 的值“%1”无效，只能为 none、starttls 或 ssl").arg(security));
    settings.transport.connectTimeout = PlainNumber(m_ini, QStringLiteral("ConnectTimeout"),
                                                    DefaultMailConnectTimeoutSeconds, 1, MaxMailConnectTimeoutSeconds);
    settings.transport.timeout =
        PlainNumber(m_ini, QStringLiteral("Timeout"), DefaultMailTimeoutSeconds, 1, MaxMailTimeoutSeconds);
    settings.transport.dataTimeout =
        PlainNumber(m_ini, QStringLiteral("DataTimeout"), DefaultMailDataTimeoutSeconds, 1, MaxMailTimeoutSeconds);
    // Unlike the timeouts, a budget of 0 is accepted.
    settings.transport.deferralBudget =
        PlainNumber(m_ini, QStringLiteral("DeferralBudget"), DefaultDeferralBudgetSeconds, 0, MaxDeferralBudgetSeconds);
    const QString reuse = m_ini.readString(MailServerSection, QStringLiteral("ReuseConnection"), QString()).trimmed();
    // Compared case-insensitively: "FALSE" turns reuse off, empty or "true" leaves the default,
    // and any other text throws.
    if (reuse.compare(u"false", Qt::CaseInsensitive) == 0)
        settings.transport.reuseConnection = false;
    else if (!reuse.isEmpty() && reuse.compare(u"true", Qt::CaseInsensitive) != 0)
        throw DuelarkError(
            QStringLiteral("配置项 [MailServer] ReuseConnection 的值“%1”无效，只能为 true 或 false").arg(reuse));
    const QString caFile = m_ini.readString(MailServerSection, QStringLiteral("CAFile"), QString()).trimmed();
    if (!caFile.isEmpty()) {
        // Relative to the configuration directory, as the SQLite files are.
        const QFileInfo file(QDir(m_dir).absoluteFilePath(caFile));
        if (!file.isFile() || !file.isReadable())
            throw DuelarkError(
                QStringLiteral("配置项 [MailServer] CAFile 的文件“%1”不存在或无法读取").arg(file.filePath()));
        // The resolved path is stored, so later use does not depend on the working directory.
        settings.transport.caFile = file.filePath();
    }
    const QString helo = m_ini.readString(MailServerSection, QStringLiteral("HeloName"), QString()).trimmed();
    // An empty name stays empty, leaving the choice to the transport.
    if (!helo.isEmpty() && !IsValidHeloName(helo))
        throw DuelarkError(
            QStringLiteral("配置项 [MailServer] HeloName 的值“%1”无效，应为域名或地址 (如 [192.0.2.1])").arg(helo));
    settings.transport.heloName = helo;
    return settings;
}

ConnectionSettings Settings::database(const QString &kind) const
{
    return ReadConnectionSettings(m_ini, m_scrambleKey, kind, m_dir);
}

QuerySettings Settings::query() const
{
    QuerySettings query;
    // readInteger gives 1 when the key is absent.
    query.queryType = m_ini.readInteger(MainSection, QStringLiteral("QueryType"), 1);
    query.preDates = m_ini.readString(MainSection, QStringLiteral("PreDates"), QStringLiteral("3"));
    query.sufDates = m_ini.readString(MainSection, QStringLiteral("SufDates"), QStringLiteral("3"));
    return query;
}

SaveHistorySetting Settings::saveHistory() const
{
    SaveHistorySetting setting;
    setting.file = m_ini.fileName();
    // An absent key keeps the defaults: saving on, not mistaken.
    if (!m_ini.hasKey(MainSection, QStringLiteral("SaveHistory")))
        return setting;
    setting.value = m_ini.readString(MainSection, QStringLiteral("SaveHistory"), {});
    // The comparison is exact: "true" gives on false and mistaken true, "False" gives off and not
    // mistaken.
    setting.on = setting.value == QLatin1String("True");
    setting.mistaken = !setting.on && setting.value != QLatin1String("False");
    return setting;
}

MailTexts Settings::mailTexts() const
{
    const MailContentTexts texts = ReadMailContentForRun(mailContentFilePath());
    // Only subject and closing text come from MailContent.xml; the head is the fixed text.
    return MailTexts{texts.subject, MailContentHeadText(), texts.content};
}

void Settings::write(const QList<IniFile::Entry> &entries)
{
    // Entries go through the held IniFile, so this value reflects the file as written.
    m_ini.writeStrings(entries);
}
