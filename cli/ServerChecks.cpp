#include "cli/ServerChecks.h"

#include "support/ADOHelper.h"
#include "support/Errors.h"

#include <QFileInfo>
#include <QSqlQuery>
#include <QSysInfo>
#include <QUrl>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace
{

struct Transcript {
    QByteArray greeting;
    QByteArray lastReply;
    bool offersAuth = false;
    bool offersStartTls = false;
};

size_t headerCallback(char *data, size_t size, size_t count, void *user)
{
    auto *transcript = static_cast<Transcript *>(user);
    const QByteArray line = QByteArray(data, qsizetype(size * count)).trimmed();
    if (transcript->greeting.isEmpty() && line.startsWith("220"))
        transcript->greeting = line;
    const QByteArray upper = line.toUpper();
    if (upper.startsWith("250") && upper.mid(4).startsWith("AUTH"))
        transcript->offersAuth = true;
    if (upper.startsWith("250") && upper.mid(4).startsWith("STARTTLS"))
        transcript->offersStartTls = true;
    transcript->lastReply = line;
    return size * count;
}

bool wantsLogin(const MailSettings &settings)
{
    const QString type = settings.AuthType.toLower();
    return type != QLatin1String("satnone") && type != QLatin1String("atnone") && !settings.Username.isEmpty();
}

QString scrubbed(QString text, const QString &password)
{
    if (!password.isEmpty())
        text.replace(password, QStringLiteral("********"));
    return text;
}

} // namespace

bool TryMailServer(const MailSettings &settings, QString *detail)
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        *detail = QStringLiteral("无法创建 SMTP 客户端");
        return false;
    }
    CURL *h = curl.get();
    const MailTransport &transport = settings.transport;
    const QString host = settings.Host.trimmed();
    const QString hostPart = host.contains(u':') && !host.startsWith(u'[') ? u'[' + host + u']' : host;
    const QByteArray url = (transport.security == MailSecurity::Ssl ? QByteArray("smtps://") : QByteArray("smtp://")) +
                           hostPart.toUtf8() + ':' + QByteArray::number(transport.port) + '/' +
                           QUrl::toPercentEncoding(QSysInfo::machineHostName());
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Transcript transcript;
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L); // greeting, EHLO, STARTTLS and AUTH; then nothing
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(transport.connectTimeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, long(transport.timeout));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transcript);
    switch (transport.security) {
    case MailSecurity::Opportunistic:
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        break;
    case MailSecurity::None:
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
        break;
    case MailSecurity::StartTls:
    case MailSecurity::Ssl:
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        break;
    }
    const bool login = wantsLogin(settings);
    const QByteArray user = settings.Username.toUtf8();
    const QByteArray pass = settings.Password.toUtf8();
    if (login) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
    }
    const CURLcode code = curl_easy_perform(h);
    const QString where = QStringLiteral("%1:%2").arg(hostPart).arg(transport.port);
    if (code != CURLE_OK) {
        QString why = QString::fromUtf8(errorBuffer[0] ? errorBuffer : curl_easy_strerror(code));
        if (code == CURLE_LOGIN_DENIED)
            why = QStringLiteral("登录被拒绝");
        else if (code == CURLE_USE_SSL_FAILED)
            why = QStringLiteral("服务器不提供 STARTTLS, 而 Security 要求加密");
        if (!transcript.lastReply.isEmpty() && code != CURLE_USE_SSL_FAILED)
            why += QStringLiteral(" (服务器: %1)").arg(QString::fromUtf8(transcript.lastReply));
        *detail = scrubbed(QStringLiteral("%1: %2").arg(where, why), settings.Password);
        return false;
    }
    QString what = QStringLiteral("%1 已应答").arg(where);
    if (transport.security == MailSecurity::Ssl)
        what += QStringLiteral(", TLS");
    else if (transport.security == MailSecurity::StartTls)
        what += QStringLiteral(", STARTTLS");
    if (login)
        what += transcript.offersAuth ? QStringLiteral(", 已登录") : QStringLiteral(", 服务器不要求登录");
    else
        what += QStringLiteral(", 不登录");
    *detail = scrubbed(what, settings.Password);
    return true;
}

bool TryDatabase(const QString &configDir, const QString &kind, QString *detail)
{
    try {
        const ConnectionSettings settings = ReadConnectionSettings(configDir, kind);
        if (settings.driver == DatabaseDriver::Sqlite) {
            if (settings.dataSource.isEmpty()) {
                *detail = QStringLiteral("[%1] DataSource 为空: 未设置 SQLite 数据库文件").arg(kind);
                return false;
            }
            const QFileInfo file(settings.dataSource);
            if (!file.exists()) {
                const QFileInfo dir(file.absolutePath());
                if (kind == QStringView(KindMssql) && dir.isDir() && dir.isWritable()) {
                    *detail = QStringLiteral("%1 尚不存在, 保存第一条记录时创建").arg(file.filePath());
                    return true;
                }
                *detail = QStringLiteral("SQLite 数据库文件不存在: %1").arg(file.filePath());
                return false;
            }
        }
        DbSession session(settings);
        session.exec(QStringLiteral("select 1")).finish();
        *detail = settings.dataSource;
        return true;
    } catch (const DuelarkError &e) {
        *detail = e.text();
        return false;
    }
}
