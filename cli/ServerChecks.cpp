/*
 * Carries out the two connection checks of `check`. The mail check builds a MailAccount from the
 * run's settings and reports host:port with the mail helper's answer. The database check applies
 * its own SQLite file rules before the helper's connection test. Each check sets *detail on every
 * path and returns whether it passed.
 */
#include "cli/ServerChecks.h"

#include "support/ADOHelper.h"
#include "support/Errors.h"

#include <QFileInfo>

bool TryMailServer(const MailSettings &settings, QString *detail)
{
    const MailAccount account{settings.AuthType, settings.Host,     settings.SenderMail,
                              settings.Username, settings.Password, settings.transport};
    const QString host = settings.Host.trimmed();
    // A host holding a colon but not starting with a bracket, such as ::1, is shown as [::1]:25,
    // so the port stays apart from the address.
    const QString where = QStringLiteral("%1:%2")
                              .arg(host.contains(u':') && !host.startsWith(u'[') ? u'[' + host + u']' : host)
                              .arg(settings.transport.port);
    QString error;
    if (!CheckMailServer(account, settings.AdminEmail, &error)) {
        *detail = QStringLiteral("%1: %2").arg(where, error);
        return false;
    }
    *detail = QStringLiteral("%1 已应答, 连接方式、登录和发件人/收件人 (AdminEmail) 均被接受").arg(where);
    return true;
}

bool TryDatabase(const Settings &configuration, const QString &kind, QString *detail)
{
    try {
        const ConnectionSettings settings = configuration.database(kind);
        if (settings.driver == DatabaseDriver::Sqlite) {
            if (settings.dataSource.isEmpty()) {
                *detail = QStringLiteral("[%1] DataSource 为空: 未设置 SQLite 数据库文件").arg(kind);
                return false;
            }
            const QFileInfo file(settings.dataSource);
            const bool history = kind == QStringView(KindMssql);
            QString problem;
            if (!SqliteFileUsable(settings.dataSource, !history, &problem)) {
                *detail = QStringLiteral("SQLite 数据库文件 %1: %2").arg(file.filePath(), problem);
                return false;
            }
            // An absent history file has already passed the usability check and is not opened, so
            // no file gets created.
            if (history && !file.exists()) {
                *detail = QStringLiteral("%1 尚不存在, 保存第一条记录时创建").arg(file.filePath());
                return true;
            }
        }
        if (!TestDatabaseConnection(settings, detail))
            return false;
        *detail = settings.dataSource;
        return true;
    } catch (const DuelarkError &e) {
        *detail = e.text();
        return false;
    }
}
