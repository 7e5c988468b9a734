#include "support/ConfigKeys.h"

#include <QStringList>

const QList<ConfigKey> &ConfigKeys()
{
    static const QList<ConfigKey> keys = {
        {QStringLiteral("Main"), QStringLiteral("QueryType"), false, false,
         QStringLiteral("1: 到期前后窗口内; 其他: 所有未还")},
        {QStringLiteral("Main"), QStringLiteral("PreDates"), false, false, QStringLiteral("到期前天数")},
        {QStringLiteral("Main"), QStringLiteral("SufDates"), false, false, QStringLiteral("超期后天数")},
        {QStringLiteral("Main"), QStringLiteral("SaveHistory"), false, false, QStringLiteral("True: 保存发送记录")},
        {QStringLiteral("MailServer"), QStringLiteral("Host"), true, false, QStringLiteral("SMTP主机")},
        {QStringLiteral("MailServer"), QStringLiteral("SenderMail"), true, false, QStringLiteral("发送者邮箱")},
        {QStringLiteral("MailServer"), QStringLiteral("Username"), true, false, QStringLiteral("帐号名")},
        {QStringLiteral("MailServer"), QStringLiteral("Password"), true, true, QStringLiteral("密码")},
        {QStringLiteral("MailServer"), QStringLiteral("AuthType"), true, false,
         QStringLiteral("satDefault 或 satNone")},
        {QStringLiteral("MailServer"), QStringLiteral("AdminEmail"), true, false, QStringLiteral("管理员邮箱")},
        {QStringLiteral("MailServer"), QStringLiteral("Port"), false, false, QStringLiteral("端口, 默认 25")},
        {QStringLiteral("MailServer"), QStringLiteral("Security"), false, false,
         QStringLiteral("none, starttls 或 ssl; 空: 服务器支持时使用 STARTTLS")},
        {QStringLiteral("MailServer"), QStringLiteral("ConnectTimeout"), false, false,
         QStringLiteral("连接超时秒数, 默认 30")},
        {QStringLiteral("MailServer"), QStringLiteral("Timeout"), false, false,
         QStringLiteral("每封邮件超时秒数, 默认 120")},
        {QStringLiteral("MailServer"), QStringLiteral("ReuseConnection"), false, false,
         QStringLiteral("false: 每封邮件一个连接; 默认 true: 沿用同一连接")},
        {QStringLiteral("sybase"), QStringLiteral("DataSource"), true, false,
         QStringLiteral("SULCMIS 数据源 (host, host:port 或 SQLite 文件)")},
        {QStringLiteral("sybase"), QStringLiteral("Database"), true, false, QStringLiteral("数据库名")},
        {QStringLiteral("sybase"), QStringLiteral("UserID"), true, false, QStringLiteral("登录名")},
        {QStringLiteral("sybase"), QStringLiteral("Password"), true, true, QStringLiteral("登录密码")},
        {QStringLiteral("sybase"), QStringLiteral("Driver"), false, false, QStringLiteral("sqlite 或空")},
        {QStringLiteral("mssql"), QStringLiteral("DataSource"), true, false,
         QStringLiteral("历史数据库服务器 (host, host,port 或 SQLite 文件)")},
        {QStringLiteral("mssql"), QStringLiteral("Database"), true, false, QStringLiteral("数据库名")},
        {QStringLiteral("mssql"), QStringLiteral("UserID"), true, false, QStringLiteral("登录名")},
        {QStringLiteral("mssql"), QStringLiteral("Password"), true, true, QStringLiteral("登录密码")},
        {QStringLiteral("mssql"), QStringLiteral("Driver"), false, false, QStringLiteral("sqlite 或空")},
    };
    return keys;
}

const ConfigKey *FindConfigKey(const QString &section, const QString &key)
{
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
