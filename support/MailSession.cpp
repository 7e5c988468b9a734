#include "support/MailSession.h"
#include "support/MailAddress.h"
#include "support/MailMessage.h"
#include "support/SecretScrub.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QSet>
#include <QSysInfo>
#include <QUrl>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

void InitCurl()
{
    // curl's global init is not thread-safe; the run may start on a worker thread.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- Authentication type --------------------------------------------------------------------------------------

enum class AuthKind { None, Default, Sasl };

AuthKind AuthKindFromName(const QString &name)
{
    // Only A-Z are lowered and nothing is trimmed: " satNone" and "satSASL" are the default type, as stored
    // configurations have always behaved.
    QString lowered = name;
    for (QChar &c : lowered) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() + (u'a' - u'A'));
    }
    if (lowered == u"atnone" || lowered == u"satnone")
        return AuthKind::None;
    if (lowered == u"atdefault" || lowered == u"satdefault")
        return AuthKind::Default;
    if (lowered == u"atsasl" || lowered == u"satsasl  ")
        return AuthKind::Sasl;
    return AuthKind::Default;
}

// ---- The name EHLO introduces us with -------------------------------------------------------------------------

// A fully qualified domain name as RFC 5321 wants after EHLO: two or more labels of letters, digits and inner
// hyphens, the last not all digits (that would be an address).
bool IsQualifiedDomain(const QString &name)
{
    if (name.size() > 253 || !name.contains(u'.'))
        return false;
    const QStringList labels = name.split(u'.');
    for (const QString &label : labels) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(u'-') || label.endsWith(u'-'))
            return false;
        for (QChar c : label) {
            if (!(c.isDigit() && c.unicode() < 0x80) && !(c >= u'a' && c <= u'z') && !(c >= u'A' && c <= u'Z') &&
                c != u'-')
                return false;
        }
    }
    const QString &last = labels.last();
    return !std::all_of(last.begin(), last.end(), [](QChar c) { return c.isDigit(); });
}

// The machine's fully qualified name: its host name when that is qualified, else the canonical name the resolver
// gives it (the hosts file first, as for any program). Empty when neither is. Asked once.
const QString &FullyQualifiedHostName()
{
    static const QString name = [] {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) != 0)
            return QString();
        const QString plain = QString::fromLatin1(host);
        if (IsQualifiedDomain(plain))
            return plain;
        addrinfo hints{};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo *info = nullptr;
        QString canonical;
        if (::getaddrinfo(host, nullptr, &hints, &info) == 0 && info) {
            if (info->ai_canonname)
                canonical = QString::fromLatin1(info->ai_canonname);
            ::freeaddrinfo(info);
        }
        return IsQualifiedDomain(canonical) ? canonical : QString();
    }();
    return name;
}

// The address literal of the local end a connection to host:port leaves from ("[192.0.2.1]", "[IPv6:2001:db8::1]"):
// the route of a UDP socket connected there, which sends nothing. Empty when the host does not resolve.
QString LocalAddressLiteral(const QString &host, int port)
{
    QString name = host.trimmed();
    if (name.startsWith(u'[') && name.endsWith(u']'))
        name = name.mid(1, name.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *info = nullptr;
    if (::getaddrinfo(name.toUtf8().constData(), QByteArray::number(port).constData(), &hints, &info) != 0)
        return {};
    QString literal;
    for (addrinfo *a = info; a && literal.isEmpty(); a = a->ai_next) {
        const int fd = ::socket(a->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        char text[INET6_ADDRSTRLEN] = {};
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0) {
            if (local.ss_family == AF_INET &&
                ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&local)->sin_addr, text, sizeof text))
                literal = QStringLiteral("[%1]").arg(QString::fromLatin1(text));
            else if (local.ss_family == AF_INET6 &&
                     ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&local)->sin6_addr, text, sizeof text))
                literal = QStringLiteral("[IPv6:%1]").arg(QString::fromLatin1(text));
        }
        ::close(fd);
    }
    ::freeaddrinfo(info);
    return literal;
}

// ---- The exchange -----------------------------------------------------------------------------------------------

// What the server said: curl hands every reply line of SMTP to the header callback, so no verbose tracing is
// needed. Kept: the last complete reply, whether the message itself was under way (354 seen) and the AUTH
// mechanisms of the latest EHLO. Nothing we sent is kept, so no credential can end up in a reason.
struct Transcript {
    QByteArray lastReply;
    QByteArray pendingReply; // lines of a multi-line reply so far
    QSet<QByteArray> authMechanisms;
    QSet<QByteArray> extensions; // EHLO keywords of the latest EHLO reply, upper case
    bool sawAuthList = false;
    bool sawReply = false;
    bool inMessage = false;
    int replies = 0; // complete replies: the first is the greeting
    int ready = 0;   // "220" replies: the greeting, then STARTTLS's go-ahead

    void clear() { *this = Transcript{}; }

    // Views and in-place appends: this runs for every reply line of every mail.
    void received(QByteArrayView text)
    {
        const QByteArrayView line = text.trimmed();
        if (line.size() < 3)
            return;
        if (line.startsWith("221")) // the closing QUIT's reply must not mask a failure
            return;
        const bool last = line.size() == 3 || line.at(3) != '-';
        const QByteArrayView rest = line.size() > 4 ? line.sliced(4) : QByteArrayView();
        const bool ok250 = line.startsWith("250");
        if (pendingReply.isEmpty() && !last && ok250) { // a new EHLO reply
            authMechanisms.clear();
            extensions.clear();
            sawAuthList = false;
        } else if (ok250 && !pendingReply.isEmpty()) {
            const qsizetype blank = rest.indexOf(' ');
            extensions.insert(rest.first(blank < 0 ? rest.size() : blank).toByteArray().toUpper());
        }
        if (ok250 && rest.size() >= 5 && qstrnicmp(rest.data(), "AUTH", 4) == 0 &&
            (rest.at(4) == ' ' || rest.at(4) == '=')) {
            sawAuthList = true;
            for (const QByteArray &mechanism : rest.sliced(5).toByteArray().toUpper().split(' ')) {
                if (!mechanism.isEmpty())
                    authMechanisms.insert(mechanism);
            }
        }
        if (pendingReply.isEmpty())
            pendingReply.append(line);
        else
            pendingReply.append(" / ").append(rest);
        if (last) {
            lastReply.swap(pendingReply);
            pendingReply.truncate(0); // keeps the buffer for the next reply
            sawReply = true;
            ++replies;
            if (lastReply.startsWith("220"))
                ++ready;
            if (lastReply.startsWith("354"))
                inMessage = true;
        }
    }
};

size_t HeaderCallback(char *data, size_t size, size_t count, void *user)
{
    static_cast<Transcript *>(user)->received(QByteArrayView(data, qsizetype(size * count)));
    return size * count;
}

bool IsTlsError(CURLcode code)
{
    switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return true;
    default:
        return false;
    }
}

// What to do about a certificate the check refused: only an unknown issuer is mended by trusting its authority.
QString CertificateAdvice(const QString &curlText)
{
    if (curlText.contains(u"subject name") || curlText.contains(u"does not match"))
        return QStringLiteral("证书上的名称与 [MailServer] Host 不符: 把 Host 设为证书上的服务器名称 "
                              "(openssl s_client -starttls smtp -connect 主机:端口 可以查看), 而不是地址或别名");
    if (curlText.contains(u"expired"))
        return QStringLiteral("服务器的证书已过期: 请邮件服务器的管理员更新证书; 信任其他签发机构解决不了");
    if (curlText.contains(u"not yet valid"))
        return QStringLiteral("服务器的证书尚未生效: 检查本机和服务器的时钟");
    return QStringLiteral("证书不受信任: 在 [MailServer] CAFile 中指定签发机构的 PEM 文件, "
                          "或把它加入系统证书库 update-ca-certificates");
}

// "<step> 被拒绝: <reply>" when the server said no, "<step>: <transport error>" otherwise.
QString Describe(const Transcript &transcript, CURLcode code, const char *errorBuffer, const QString &where)
{
    const QString curlText = QString::fromUtf8(*errorBuffer ? errorBuffer : curl_easy_strerror(code));
    QString step;
    if (!transcript.sawReply)
        step = QStringLiteral("连接 %1").arg(where);
    else if (transcript.inMessage)
        step = QStringLiteral("发送邮件内容");
    else if (curlText.startsWith(u"RCPT"))
        step = QStringLiteral("RCPT TO");
    else if (curlText.startsWith(u"MAIL"))
        step = QStringLiteral("MAIL FROM");
    else if (curlText.startsWith(u"DATA"))
        step = QStringLiteral("DATA");
    else if (curlText.startsWith(u"STARTTLS") || code == CURLE_USE_SSL_FAILED || IsTlsError(code))
        step = QStringLiteral("STARTTLS"); // the server greeted, so TLS came by STARTTLS
    else if (code == CURLE_LOGIN_DENIED || curlText.startsWith(u"Authentication"))
        step = QStringLiteral("AUTH");
    else if (curlText.startsWith(u"Remote access denied"))
        step = QStringLiteral("EHLO");
    else if (transcript.lastReply.startsWith("220") && !transcript.sawAuthList && transcript.authMechanisms.isEmpty())
        step = QStringLiteral("服务器问候");
    else
        step = QStringLiteral("SMTP");
    const int replyCode = transcript.lastReply.left(3).toInt();
    if (replyCode == 421) // not a refusal: the server is closing the connection (busy, shutting down, too many)
        return QStringLiteral("%1: 服务器关闭了连接: %2")
            .arg(transcript.replies == 1 ? QStringLiteral("服务器问候") : step,
                 QString::fromUtf8(transcript.lastReply));
    if (replyCode >= 400)
        return QStringLiteral("%1 被拒绝: %2").arg(step, QString::fromUtf8(transcript.lastReply));
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return QStringLiteral("%1: %2 (%3)").arg(step, curlText, CertificateAdvice(curlText));
    return QStringLiteral("%1: %2").arg(step, curlText);
}

// ---- The session ------------------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

int ProgressCallback(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *stop = static_cast<const std::atomic_bool *>(user);
    return stop && stop->load() ? 1 : 0;
}

// Lines starting with "." get another one; the message ends with CRLF "." CRLF.
QByteArray DotStuffed(const QByteArray &message)
{
    QByteArray out;
    out.reserve(message.size() + message.size() / 64 + 8);
    qsizetype start = 0;
    while (start < message.size()) {
        qsizetype end = message.indexOf('\n', start);
        end = end < 0 ? message.size() : end + 1;
        if (message.at(start) == '.')
            out.append('.');
        out.append(message.constData() + start, end - start);
        start = end;
    }
    if (!out.endsWith("\r\n"))
        out.append("\r\n");
    return out.append(".\r\n");
}

enum class Io { Ok, Timeout, Closed, Failed, Cancelled };

struct Reply {
    int code = 0;
    QByteArray text; // the lines, joined with " / "
};

MailResult Accepted()
{
    MailResult result;
    result.sent = true;
    return result;
}

// One SMTP step's outcome inside a transaction.
struct Step {
    MailResult result;
    bool retryable = false; // the connection, not the mail, failed: worth a fresh connection
    bool deferred = false;  // the server said "not now" (421, or 4xx before the message): wait, then try again
    // Recipients the server put off with 452 (too many recipients) after accepting others: a further transaction
    // on the same connection takes them (RFC 5321 4.5.3.1.10).
    QList<QByteArray> later;
};

// "5.7.1" of "554 5.7.1 <a@x.org>: Relay access denied"; empty when the reply has no enhanced status code.
QByteArray EnhancedStatus(const QByteArray &reply)
{
    if (reply.size() < 9 || reply.at(3) != ' ')
        return {};
    const qsizetype end = reply.indexOf(' ', 4);
    const QByteArray status = reply.mid(4, end < 0 ? -1 : end - 4);
    const QByteArrayList parts = status.split('.');
    if (parts.size() != 3 || (parts[0] != "2" && parts[0] != "4" && parts[0] != "5"))
        return {};
    for (const QByteArray &part : parts.mid(1)) {
        if (part.isEmpty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {};
    }
    return status;
}

// A refusal that is the server's or the account's verdict on any mail sent this way, not on this one: security
// or policy (X.7.x), the protocol or the HELO name (X.5.x), TLS first (530), 454, 504.
bool RefusesEveryMail(const Reply &reply)
{
    if (reply.code == 530 || reply.code == 454 || reply.code == 504)
        return true;
    const QByteArray status = EnhancedStatus(reply.text);
    return status.startsWith("5.7.") || status.startsWith("5.5.");
}

// The account must log in (or use TLS) first: no recipient gets past that, however many the server took before.
bool WantsLoginFirst(const Reply &reply)
{
    return reply.code == 530 || EnhancedStatus(reply.text).endsWith(".7.0");
}

// A recipient refusal about the reader's own mailbox or domain: addressing or mailbox status (X.1.x, X.2.x),
// 551-553.
bool NamesReadersMailbox(const Reply &reply)
{
    if (reply.code >= 551 && reply.code <= 553)
        return true;
    const QByteArray status = EnhancedStatus(reply.text);
    return status.size() > 2 && status.at(1) == '.' && (status.at(2) == '1' || status.at(2) == '2');
}

// The refusal with the recipient taken out, to tell one reply for everyone from replies about each reader.
QString RefusalText(const Reply &reply, const QByteArray &recipient)
{
    QString text = QString::fromUtf8(reply.text);
    static const QRegularExpression bracketed(QStringLiteral("<[^>]*>"));
    text.remove(bracketed);
    text.remove(QString::fromUtf8(recipient), Qt::CaseInsensitive);
    return text.simplified();
}

bool IsAsciiBytes(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return uchar(c) < 0x80; });
}

} // namespace

struct MailSession::Private {
    MailAccount account;
    AuthKind auth = AuthKind::Default;
    QString where;
    QByteArray url;
    QByteArray user;
    QByteArray pass;
    QByteArray caFile;

    CURL *curl = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;
    QByteArray in; // received and not yet read as a reply
    QSet<QByteArray> extensions;
    bool needRset = false;
    std::chrono::milliseconds backoff =
        std::chrono::seconds(FirstDeferralWaitSeconds); // the next wait after a deferral
    std::chrono::milliseconds waited{0};                // of transport.deferralBudget, over all mails
    bool recipientAccepted = false;                     // the server took a recipient of this run
    bool reachedOnce = false;                           // a connection got through the greeting and login
    QString loginSkipped;                               // why a configured login was not tried: no AUTH offered
    bool quitOnClose = false;                           // while curl holds the connection: QUIT before it closes
    Clock::time_point deadline;
    Transcript transcript;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    bool stopped() const { return account.transport.stop && account.transport.stop->load(); }
    QString scrubbed(const QString &text) const { return ScrubSecrets(text, account.password, account.userName); }
    MailResult failed(MailFailure failure, const QString &text) const
    {
        MailResult result;
        result.failure = failure;
        result.reason = scrubbed(text);
        return result;
    }

    int previewed = 0;
    MailResult preview(const ComposedMail &mail);
    std::function<bool(QString *)> beforeFinalDot;

    MailResult connect();
    MailResult connectWithFallback();
    MailResult login();
    Step transact(const ComposedMail &mail);
    Step transactAll(const ComposedMail &mail);
    void drop();
    void quit(Clock::time_point until);
    void quitNow() { quit(Clock::now() + std::chrono::seconds(account.transport.timeout)); }
    bool stale();
    enum class Pause { Waited, Spent, Cancelled };
    Pause pause();
    static int closeSocket(void *user, curl_socket_t fd);
    const QByteArray &sessionUrl();

    Io wait(short events);
    Io sendAll(QByteArrayView data);
    Io readReply(Reply *reply);
    QString ioText(Io io) const;
};

MailResult MailSession::Private::preview(const ComposedMail &mail)
{
    const QString path =
        QDir(account.transport.previewDir).filePath(QStringLiteral("%1.eml").arg(++previewed, 4, 10, QLatin1Char('0')));
    // Readers' names and addresses: owner-only, and never over a file that is there already.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return {false,
                MailFailure::Message,
                QStringLiteral("无法写入 %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))),
                0,
                {}};
    QByteArray text = "Return-Path: <" + mail.envelopeSender + ">\r\n";
    for (const QByteArray &rcpt : mail.envelopeRecipients)
        text += "X-Envelope-To: <" + rcpt + ">\r\n";
    text += mail.message;
    qsizetype written = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.constData() + written, size_t(text.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += n;
    }
    const bool ok = written == text.size() && ::fsync(fd) == 0;
    const int saved = errno;
    ::close(fd);
    if (!ok)
        return {false,
                MailFailure::Message,
                QStringLiteral("无法写入 %1: %2").arg(path, QString::fromLocal8Bit(strerror(saved))),
                0,
                {}};
    return {true, MailFailure::None, path, 0, {}};
}

MailSession::MailSession(const MailAccount &account) : d(std::make_unique<Private>())
{
    InitCurl();
    d->account = account;
    d->auth = AuthKindFromName(account.authType);
    const MailTransport &t = account.transport;
    const QString hostPart =
        account.host.contains(u':') && !account.host.startsWith(u'[') ? u'[' + account.host + u']' : account.host;
    d->where = QStringLiteral("%1:%2").arg(hostPart).arg(t.port);
    d->caFile = QFile::encodeName(t.caFile);
    d->user = account.userName.toUtf8();
    d->pass = account.password.toUtf8();
}

MailSession::~MailSession()
{
    close();
}

void MailSession::noteRecipientAccepted()
{
    d->recipientAccepted = true;
}

void MailSession::setBeforeFinalDot(std::function<bool(QString *error)> hook)
{
    d->beforeFinalDot = std::move(hook);
}

bool MailSession::isConnected() const
{
    return d->curl != nullptr;
}

void MailSession::close()
{
    d->quit(Clock::now() + std::chrono::seconds(d->account.transport.timeout));
}

// The URL path is the name EHLO introduces us with: the setting, else the machine's fully qualified name, else the
// local end's address literal (RFC 5321 4.1.4); a bare machine name is refused by relays that want a qualified one.
// Worked out at the first connection, not per mail.
const QByteArray &MailSession::Private::sessionUrl()
{
    if (!url.isEmpty())
        return url;
    const MailTransport &t = account.transport;
    QString helo = t.heloName.trimmed();
    if (helo.isEmpty())
        helo = FullyQualifiedHostName();
    if (helo.isEmpty())
        helo = LocalAddressLiteral(account.host, t.port);
    if (helo.isEmpty())
        helo = QSysInfo::machineHostName();
    const QString &host = account.host;
    const QString hostPart = host.contains(u':') && !host.startsWith(u'[') ? u'[' + host + u']' : host;
    url = (t.security == MailSecurity::Ssl ? QByteArray("smtps://") : QByteArray("smtp://")) + hostPart.toUtf8() + ':' +
          QByteArray::number(t.port) + '/' + QUrl::toPercentEncoding(helo);
    return url;
}

// The wait after a deferral, out of what is left of the deferral budget; cut short by the stop flag.
MailSession::Private::Pause MailSession::Private::pause()
{
    const std::chrono::milliseconds left = std::chrono::seconds(account.transport.deferralBudget) - waited;
    if (left <= std::chrono::milliseconds(0))
        return Pause::Spent;
    const std::chrono::milliseconds wait = std::min(backoff, left);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(MostDeferralWaitSeconds));
    waited += wait;
    const Clock::time_point until = Clock::now() + wait;
    while (Clock::now() < until) {
        if (stopped())
            return Pause::Cancelled;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
    }
    return stopped() ? Pause::Cancelled : Pause::Waited;
}

void MailSession::Private::drop()
{
    if (!curl)
        return;
    // curl would say QUIT itself on cleanup and wait for the reply without our limit: the socket is shut first,
    // so its attempt fails at once.
    if (socket != CURL_SOCKET_BAD)
        ::shutdown(socket, SHUT_RDWR);
    curl_easy_cleanup(curl);
    curl = nullptr;
    socket = CURL_SOCKET_BAD;
    in.clear();
    needRset = false;
}

void MailSession::Private::quit(Clock::time_point until)
{
    if (!curl)
        return;
    if (!stopped()) {
        deadline = until;
        Reply reply;
        if (sendAll("QUIT\r\n") == Io::Ok)
            readReply(&reply); // whatever comes back, or nothing by the deadline, the connection ends here
    }
    drop();
}

// Between mails the server should be silent: a reply nobody asked for is a 421, and the end of the connection
// shows as readable too. TLS records of its own (session tickets) are readable but carry no reply.
bool MailSession::Private::stale()
{
    pollfd p{socket, POLLIN, 0};
    if (::poll(&p, 1, 0) == 0)
        return false;
    char buffer[512];
    size_t n = 0;
    return curl_easy_recv(curl, buffer, sizeof buffer, &n) != CURLE_AGAIN;
}

Io MailSession::Private::wait(short events)
{
    for (;;) {
        if (stopped())
            return Io::Cancelled;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Io::Timeout;
        pollfd p{socket, events, 0};
        const int n = ::poll(&p, 1, int(std::min<long long>(left, 100)));
        if (n > 0)
            return Io::Ok;
        if (n < 0 && errno != EINTR)
            return Io::Failed;
    }
}

Io MailSession::Private::sendAll(QByteArrayView data)
{
    while (!data.isEmpty()) {
        size_t sent = 0;
        const CURLcode code = curl_easy_send(curl, data.data(), size_t(data.size()), &sent);
        if (code == CURLE_AGAIN) {
            if (const Io io = wait(POLLOUT); io != Io::Ok)
                return io;
            continue;
        }
        if (code != CURLE_OK)
            return Io::Failed;
        data = data.sliced(qsizetype(sent));
    }
    return Io::Ok;
}

Io MailSession::Private::readReply(Reply *reply)
{
    *reply = Reply{};
    qsizetype consumed = 0;
    for (;;) {
        // Complete lines first: a reply may already be here in full.
        for (qsizetype eol; (eol = in.indexOf('\n', consumed)) >= 0;) {
            const QByteArrayView line = QByteArrayView(in).sliced(consumed, eol - consumed).trimmed();
            consumed = eol + 1;
            if (line.size() < 3)
                continue;
            const bool last = line.size() == 3 || line.at(3) != '-';
            if (reply->text.isEmpty())
                reply->text = line.toByteArray();
            else
                reply->text.append(" / ").append(line.size() > 4 ? line.sliced(4) : QByteArrayView());
            if (last) {
                reply->code = line.first(3).toByteArray().toInt();
                in.remove(0, consumed);
                return Io::Ok;
            }
        }
        char buffer[4096];
        size_t n = 0;
        const CURLcode code = curl_easy_recv(curl, buffer, sizeof buffer, &n);
        if (code == CURLE_AGAIN) {
            if (const Io io = wait(POLLIN); io != Io::Ok)
                return io;
            continue;
        }
        if (code != CURLE_OK)
            return Io::Failed;
        if (n == 0)
            return Io::Closed;
        if (in.size() > 1024 * 1024) // no reply is this long: a peer that is not an SMTP server
            return Io::Failed;
        in.append(buffer, qsizetype(n));
    }
}

QString MailSession::Private::ioText(Io io) const
{
    switch (io) {
    case Io::Timeout:
        return QStringLiteral("服务器在 %1 秒内没有回复 (timed out)").arg(account.transport.timeout);
    case Io::Closed:
        return QStringLiteral("服务器断开了连接");
    case Io::Cancelled:
        return QStringLiteral("已取消");
    case Io::Failed:
    case Io::Ok:
        break;
    }
    return QStringLiteral("连接出错");
}

// curl closes a connection it could not set up (a refused greeting or EHLO, no STARTTLS) without a word: while it
// holds one that is still in clear, the server is told QUIT first and its reply awaited briefly.
int MailSession::Private::closeSocket(void *user, curl_socket_t fd)
{
    auto *p = static_cast<MailSession::Private *>(user);
    if (p->quitOnClose && p->transcript.sawReply && !p->transcript.lastReply.startsWith("421") &&
        p->account.transport.security != MailSecurity::Ssl && p->transcript.ready < 2) {
        if (::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL) == 6) {
            const Clock::time_point until =
                std::min(p->deadline, Clock::now() + std::chrono::seconds(p->account.transport.timeout));
            char buffer[512];
            for (;;) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
                pollfd pfd{fd, POLLIN, 0};
                if (left <= 0 || p->stopped() || ::poll(&pfd, 1, int(std::min<long long>(left, 100))) < 0)
                    break;
                if (pfd.revents == 0)
                    continue;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0 || std::memchr(buffer, '\n', size_t(n)))
                    break;
            }
        }
    }
    return ::close(fd);
}

// Greeting, EHLO and STARTTLS by curl; the connection is then ours, and so is the login.
MailResult MailSession::Private::connect()
{
    drop();
    curl = curl_easy_init();
    if (!curl)
        return failed(MailFailure::Unreachable, QStringLiteral("无法创建 SMTP 客户端"));
    const MailTransport &t = account.transport;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
        return failed(MailFailure::Unreachable, QStringLiteral("连接 %1: %2").arg(where, ioText(Io::Timeout)));
    transcript.clear();
    errorBuffer[0] = '\0';
    CURL *h = curl;
    curl_easy_setopt(h, CURLOPT_URL, sessionUrl().constData());
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // may run on a worker thread
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::min<long long>(left, t.connectTimeout * 1000LL)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(left));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transcript);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, ProgressCallback);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, t.stop);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, closeSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, this);
    switch (t.security) {
    case MailSecurity::Opportunistic:
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L); // self-signed server certificates keep working
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
        break;
    case MailSecurity::None:
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_NONE));
        break;
    case MailSecurity::StartTls:
    case MailSecurity::Ssl:
        curl_easy_setopt(h, CURLOPT_USE_SSL, long(CURLUSESSL_ALL));
        // A private authority besides the system's store (curl still reads its directory of certificates).
        if (!caFile.isEmpty())
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.constData());
        break;
    }
    // No user name for curl: the login is ours (login()), one attempt that ends with QUIT when it is refused.
    quitOnClose = true;
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        QString text = Describe(transcript, code, errorBuffer, where);
        curl_off_t connected = 0;
        if (!transcript.sawReply && t.security != MailSecurity::Ssl &&
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected > 0)
            text += QStringLiteral(" (服务器接受了连接, 却没有问候: 若端口 %1 是 SSL 端口 (如 465), "
                                   "请把 [MailServer] Security 设为 ssl)")
                        .arg(t.port);
        drop();
        quitOnClose = false;
        if (code == CURLE_ABORTED_BY_CALLBACK)
            return failed(MailFailure::Cancelled, QStringLiteral("已取消"));
        // A reply that said no is the server's verdict (a refused greeting or HELO); a 421 asks us to come back.
        const Reply said{transcript.sawReply ? transcript.lastReply.left(3).toInt() : 0, transcript.lastReply};
        MailFailure failure = MailFailure::Unreachable;
        if (code == CURLE_LOGIN_DENIED)
            failure = MailFailure::Login;
        else if (said.code >= 400 && said.code != 421)
            failure = MailFailure::Refused;
        MailResult result = failed(failure, text);
        if (said.code >= 400)
            result.replyCode = said.code;
        return result;
    }
    quitOnClose = false;
    curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket);
    extensions = transcript.extensions;
    if (auth == AuthKind::Sasl) {
        // No mechanism is configured for SASL, so the login cannot succeed: greeted, then given up before MAIL.
        quit(deadline);
        return failed(MailFailure::Login, QStringLiteral("登录: 未配置 SASL 认证方式"));
    }
    return login();
}

MailResult MailSession::Private::connectWithFallback()
{
    MailResult result = connect();
    if (result.sent)
        reachedOnce = true;
    return result;
}

// The login on the connection curl set up: LOGIN when the server lists it, else PLAIN, else CRAM-MD5. One attempt;
// a refusal ends the connection with QUIT (accounts are locked after a few failures). A server that lists no AUTH
// gets the mail without a login, as the login type has always meant.
MailResult MailSession::Private::login()
{
    loginSkipped.clear();
    if (auth != AuthKind::Default || user.isEmpty())
        return Accepted();
    const QSet<QByteArray> &offered = transcript.authMechanisms;
    if (!transcript.sawAuthList) {
        loginSkipped =
            extensions.contains("STARTTLS") && account.transport.security == MailSecurity::None
                ? QStringLiteral("服务器在 STARTTLS 之前不提供登录 (AUTH), 而 [MailServer] Security 为 none: "
                                 "把 Security 设为 starttls (或清空)")
                : QStringLiteral("服务器没有提供登录 (AUTH): 若它不需要登录, 把 AuthType 设为 satNone");
        return Accepted();
    }
    Reply reply;
    const auto command = [&](const QByteArray &line) -> Io {
        const Io io = sendAll(line + "\r\n");
        return io == Io::Ok ? readReply(&reply) : io;
    };
    Io io = Io::Ok;
    if (offered.contains("LOGIN")) {
        io = command("AUTH LOGIN");
        if (io == Io::Ok && reply.code == 334)
            io = command(user.toBase64());
        if (io == Io::Ok && reply.code == 334)
            io = command(pass.toBase64());
    } else if (offered.contains("PLAIN")) {
        io = command("AUTH PLAIN " + (QByteArray(1, '\0') + user + '\0' + pass).toBase64());
    } else if (offered.contains("CRAM-MD5")) {
        io = command("AUTH CRAM-MD5");
        if (io == Io::Ok && reply.code == 334) {
            const QByteArray challenge = QByteArray::fromBase64(reply.text.mid(4));
            const QByteArray digest =
                QMessageAuthenticationCode::hash(challenge, pass, QCryptographicHash::Md5).toHex();
            io = command((user + ' ' + digest).toBase64());
        }
    } else {
        quit(deadline);
        return failed(MailFailure::Login,
                      QStringLiteral("AUTH: 服务器提供的认证方式 (%1) 都不受支持")
                          .arg(QString::fromLatin1(QByteArrayList(offered.begin(), offered.end()).join(' '))));
    }
    if (io != Io::Ok) {
        drop();
        return failed(io == Io::Cancelled ? MailFailure::Cancelled : MailFailure::Unreachable,
                      QStringLiteral("AUTH: %1").arg(ioText(io)));
    }
    if (reply.code == 235)
        return Accepted();
    MailResult result = failed(reply.code == 421 ? MailFailure::Unreachable : MailFailure::Login,
                               QStringLiteral("AUTH 被拒绝: %1").arg(QString::fromUtf8(reply.text)));
    result.replyCode = reply.code;
    if (reply.code == 421) {
        drop();
    } else {
        if (reply.code == 334)
            sendAll("*\r\n"); // a challenge we cannot answer: cancelled, as RFC 4954 allows
        quitNow();
    }
    return result;
}

// One envelope and message on the open connection.
Step MailSession::Private::transact(const ComposedMail &mail)
{
    Step step;
    Reply reply;
    const auto broken = [&](const QString &what, Io io, bool retryable) {
        drop();
        step.retryable = retryable && io != Io::Cancelled && io != Io::Timeout;
        // Before the envelope is accepted the server is as good as unreachable; after it, the message was lost.
        const bool envelopeAccepted = what == u"DATA" || what == u"发送邮件内容";
        const MailFailure failure = io == Io::Cancelled ? MailFailure::Cancelled
                                    : envelopeAccepted  ? MailFailure::Message
                                                        : MailFailure::Unreachable;
        step.result = failed(failure, QStringLiteral("%1: %2").arg(what, ioText(io)));
        return step;
    };
    const auto exchange = [&] { deadline = Clock::now() + std::chrono::seconds(account.transport.timeout); };
    const auto command = [&](const QByteArray &line) -> Io {
        exchange();
        const Io io = sendAll(line);
        return io == Io::Ok ? readReply(&reply) : io;
    };
    // The server said no before the message went out. "Not now" (421, 4xx) ends the connection with QUIT, so the
    // next attempt comes after a wait on a fresh one; a refusal leaves the connection for the next envelope.
    const auto refused = [&](const QString &what, MailFailure failure) {
        step.result = failed(failure, QStringLiteral("%1 被拒绝: %2").arg(what, QString::fromUtf8(reply.text)));
        step.result.replyCode = reply.code;
        if (reply.code < 500) {
            step.deferred = true;
            quitNow();
        } else {
            needRset = true;
        }
        return step;
    };

    if (needRset) {
        if (const Io io = command("RSET\r\n"); io != Io::Ok)
            return broken(QStringLiteral("RSET"), io, true);
        if (reply.code != 250) {
            // No verdict on any mail (a relay that wants TLS first refuses RSET too): start clean on a fresh one.
            step.retryable = true;
            step.result =
                failed(MailFailure::Unreachable, QStringLiteral("RSET 被拒绝: %1").arg(QString::fromUtf8(reply.text)));
            quitNow();
            return step;
        }
        needRset = false;
    }

    // Without SMTPUTF8 the server cannot take a non-ASCII address (IDN domains are already A-labels).
    const bool utf8 = extensions.contains("SMTPUTF8");
    if (!utf8 && !IsAsciiBytes(mail.envelopeSender)) {
        step.result = failed(
            MailFailure::Sender,
            QStringLiteral("MAIL FROM: 服务器不支持国际化邮箱地址 <%1>").arg(QString::fromUtf8(mail.envelopeSender)));
        return step;
    }
    // A recipient the server cannot take is left out as a refused one; the others still get the mail.
    const bool several = mail.envelopeRecipients.size() > 1;
    QStringList refusals;
    QList<QByteArray> recipients;
    for (const QByteArray &recipient : mail.envelopeRecipients) {
        if (!utf8 && !IsAsciiBytes(recipient))
            refusals.append((several ? QString::fromUtf8(recipient + ": ") : QString()) +
                            QStringLiteral("服务器不支持国际化邮箱地址 (SMTPUTF8)"));
        else
            recipients.append(recipient);
    }
    if (recipients.isEmpty()) {
        step.result = failed(MailFailure::Address, QStringLiteral("RCPT TO 被拒绝: %1").arg(refusals.join(u"; ")));
        return step;
    }

    QByteArray from = "MAIL FROM:<" + mail.envelopeSender + '>';
    if (extensions.contains("SIZE"))
        from.append(" SIZE=").append(QByteArray::number(mail.message.size()));
    bool ascii = IsAsciiBytes(mail.envelopeSender);
    for (const QByteArray &r : recipients)
        ascii = ascii && IsAsciiBytes(r);
    if (!ascii)
        from.append(" SMTPUTF8");
    if (const Io io = command(from + "\r\n"); io != Io::Ok)
        return broken(QStringLiteral("MAIL FROM"), io, true);
    if (reply.code != 250)
        return refused(QStringLiteral("MAIL FROM"),
                       RefusesEveryMail(reply) ? MailFailure::Refused : MailFailure::Sender);
    // A recipient the server refuses is left out; the others still get the mail.
    int accepted = 0;
    Reply lastRefusal;
    QByteArray lastRefused;
    bool everyMail = false;                // a refusal that is the server's verdict on any mail (relaying, TLS, HELO)
    bool loginFirst = false;               // ... that no recipient gets past (log in or use TLS first)
    bool allDeferred = refusals.isEmpty(); // every refusal was "not now"
    bool readersOwn = true;                // every refusal named the reader's own mailbox or domain
    for (const QByteArray &recipient : recipients) {
        if (accepted > 0 && reply.code == 452) {
            step.later.append(recipient); // too many recipients: the next transaction takes the rest
            continue;
        }
        if (const Io io = command("RCPT TO:<" + recipient + ">\r\n"); io != Io::Ok)
            return broken(QStringLiteral("RCPT TO"), io, true);
        if (reply.code == 250 || reply.code == 251) {
            ++accepted;
            continue;
        }
        if (reply.code == 421)
            return refused(QStringLiteral("RCPT TO"), MailFailure::Unreachable);
        if (accepted > 0 && reply.code == 452) {
            step.later.append(recipient);
            continue;
        }
        everyMail = everyMail || RefusesEveryMail(reply);
        loginFirst = loginFirst || WantsLoginFirst(reply);
        allDeferred = allDeferred && reply.code < 500;
        readersOwn = readersOwn && NamesReadersMailbox(reply);
        lastRefusal = reply;
        lastRefused = recipient;
        // The address is named: a server's reply does not always quote it.
        refusals.append(several ? QString::fromUtf8(recipient + ": " + reply.text) : QString::fromUtf8(reply.text));
    }
    // Once the server has taken a recipient in this run, a refused one is the reader's own failure (a domain it does
    // not relay to, a mailbox it cannot verify now), whatever the status says: other readers still get through.
    const bool readers = !loginFirst && (recipientAccepted || readersOwn);
    if (accepted > 0)
        recipientAccepted = true;
    if (accepted == 0) {
        step.result = failed(everyMail && !readers ? MailFailure::Refused : MailFailure::Address,
                             QStringLiteral("RCPT TO 被拒绝: %1").arg(refusals.join(QStringLiteral("; "))));
        step.result.replyCode = lastRefusal.code;
        if (allDeferred && !readers) {
            step.deferred = true;
            quitNow();
        } else {
            needRset = true;
            step.result.tryLater = allDeferred;
            if (!readers && !everyMail)
                step.result.refusalText = RefusalText(lastRefusal, lastRefused);
        }
        return step;
    }
    if (const Io io = command("DATA\r\n"); io != Io::Ok)
        return broken(QStringLiteral("DATA"), io, true);
    if (reply.code != 354)
        return refused(QStringLiteral("DATA"), RefusesEveryMail(reply) ? MailFailure::Refused : MailFailure::Message);
    // From here the server may hold the message: once its end is sent, no retry could avoid a second copy.
    exchange();
    const QByteArray stuffed = DotStuffed(mail.message);
    constexpr qsizetype FinalDot = 3; // ".\r\n"
    if (const Io io = sendAll(QByteArrayView(stuffed).chopped(FinalDot)); io != Io::Ok)
        return broken(QStringLiteral("发送邮件内容"), io, false);
    if (QString why; beforeFinalDot && !beforeFinalDot(&why)) {
        drop(); // without its end the server discards the message
        step.result = failed(MailFailure::Message, why);
        return step;
    }
    if (const Io io = sendAll(QByteArrayView(stuffed).last(FinalDot)); io != Io::Ok)
        return broken(QStringLiteral("发送邮件内容"), io, false);
    // A server may take its time over the final "." (filters, a slow disk) after it has the whole message.
    deadline = Clock::now() + std::chrono::seconds(account.transport.dataTimeout);
    if (const Io io = readReply(&reply); io == Io::Timeout || io == Io::Cancelled) {
        // The whole message is there and the server is silent about it: it may have delivered it.
        drop();
        const QString why = io == Io::Timeout
                                ? QStringLiteral("服务器在 %1 秒内没有答复").arg(account.transport.dataTimeout)
                                : QStringLiteral("等待答复时已取消");
        step.result =
            failed(MailFailure::Unconfirmed, QStringLiteral("未确认: 邮件已发完, 但%1 (服务器可能已收到)").arg(why));
        return step;
    } else if (io == Io::Failed) {
        // Reset: the server threw away data it had not read, so the end of the message never reached it.
        return broken(QStringLiteral("发送邮件内容"), io, false);
    } else if (io != Io::Ok) {
        // The whole message went out and the server closed the connection before its reply: it may have delivered it.
        drop();
        step.result = failed(MailFailure::Unconfirmed,
                             QStringLiteral("未确认: 邮件已发完, 但%1 (服务器可能已收到)").arg(ioText(io)));
        return step;
    }
    if (reply.code != 250) {
        step.result =
            failed(MailFailure::Message, QStringLiteral("发送邮件内容 被拒绝: %1").arg(QString::fromUtf8(reply.text)));
        step.result.replyCode = reply.code;
        if (reply.code == 421)
            quitNow();
        else
            needRset = true;
        return step;
    }
    step.result = Accepted();
    if (!refusals.isEmpty())
        step.result.reason =
            scrubbed(QStringLiteral("RCPT TO 被拒绝（其余收件人已收到）: %1").arg(refusals.join(QStringLiteral("; "))));
    return step;
}

// The envelope and message, then a further transaction on the same connection for each batch of recipients the
// server put off with 452 (too many recipients). The mail counts as sent once the first went out; whatever the
// further ones could not deliver is named in the reason.
Step MailSession::Private::transactAll(const ComposedMail &mail)
{
    Step step = transact(mail);
    if (!step.result.sent || step.later.isEmpty())
        return step;
    const QString partly = QStringLiteral("RCPT TO 被拒绝（其余收件人已收到）: ");
    QStringList refused;
    if (step.result.reason.startsWith(partly))
        refused.append(step.result.reason.mid(partly.size()));
    ComposedMail rest = mail;
    while (!step.later.isEmpty()) {
        rest.envelopeRecipients = std::exchange(step.later, {});
        if (!curl) {
            refused.append(
                QStringLiteral("%1: 连接已断开, 未发送").arg(QString::fromUtf8(rest.envelopeRecipients.join(", "))));
            break;
        }
        const Step more = transact(rest);
        if (!more.result.sent) {
            refused.append(QStringLiteral("%1: %2").arg(QString::fromUtf8(rest.envelopeRecipients.join(", ")),
                                                        more.result.reason));
            break;
        }
        if (more.result.reason.startsWith(partly))
            refused.append(more.result.reason.mid(partly.size()));
        step.later = more.later;
    }
    step.result.reason = refused.isEmpty() ? QString() : scrubbed(partly + refused.join(QStringLiteral("; ")));
    return step;
}

MailResult MailSession::send(const QString &recipients, const QString &subject, const QStringList &body)
{
    Private &p = *d;
    QStringList listed;
    if (const std::optional<QString> problem = RecipientsTextProblem(recipients, &listed))
        return p.failed(MailFailure::Address, *problem);
    const ComposedMail mail = ComposeMail(p.account.sender, RecipientsHeaderText(recipients), subject, body);
    if (const std::optional<QString> problem =
            HeaderRecipientsProblem(recipients, listed, mail.envelopeRecipients, mail.headerRecipients))
        return p.failed(MailFailure::Address, *problem);
    if (p.stopped())
        return p.failed(MailFailure::Cancelled, QStringLiteral("已取消"));
    if (!p.account.transport.previewDir.isEmpty())
        return p.preview(mail);

    const MailTransport &t = p.account.transport;
    const auto timeout = std::chrono::seconds(t.timeout);
    if (p.curl && !t.reuseConnection)
        p.quit(Clock::now() + timeout);
    if (p.curl && p.stale())
        p.drop(); // closed or said 421 since the last mail: a fresh connection, no blame on this mail

    bool retried = false;
    std::optional<ComposedMail> plainMail;
    for (;;) {
        // Connecting: ConnectTimeout to reach the server and hear its greeting, Timeout more for the login; each
        // command after that gets Timeout of its own (transact).
        p.deadline =
            Clock::now() + timeout + (p.curl ? std::chrono::seconds(0) : std::chrono::seconds(t.connectTimeout));
        const bool reused = p.curl != nullptr;
        Step step;
        if (!p.curl) {
            step.result = p.connectWithFallback();
            // A server this run reached before and cannot reach now (restarting, briefly overloaded) is waited for
            // as one that says "not now".
            step.deferred = !step.result.sent && (step.result.replyCode == 421 ||
                                                  (step.result.failure == MailFailure::Unreachable && p.reachedOnce));
            if (!step.result.sent && !step.deferred)
                return step.result;
        }
        if (p.curl && !step.deferred) {
            // A server without SMTPUTF8 takes no address with a non-ASCII local part: not in the envelope (transact
            // leaves it out, named), nor in the header, where a strict server refuses the whole message.
            const bool plain = !p.extensions.contains("SMTPUTF8") &&
                               std::any_of(mail.envelopeRecipients.begin(), mail.envelopeRecipients.end(),
                                           [](const QByteArray &r) { return !IsAsciiBytes(r); });
            if (plain && !plainMail) {
                QStringList ascii;
                for (const QString &entry : listed) {
                    const QByteArrayList addresses = EnvelopeAddresses(entry);
                    if (std::all_of(addresses.begin(), addresses.end(), IsAsciiBytes))
                        ascii.append(entry);
                }
                if (!ascii.isEmpty()) {
                    plainMail = ComposeMail(p.account.sender, ascii.join(QStringLiteral(", ")), subject, body);
                    plainMail->envelopeRecipients = mail.envelopeRecipients;
                }
            }
            step = p.transactAll(plain && plainMail ? *plainMail : mail);
        }
        if (step.result.sent) {
            p.backoff = std::chrono::seconds(FirstDeferralWaitSeconds);
            return step.result;
        }
        if (step.deferred) {
            switch (p.pause()) {
            case Private::Pause::Waited:
                continue;
            case Private::Pause::Cancelled:
                return p.failed(MailFailure::Cancelled, QStringLiteral("已取消"));
            case Private::Pause::Spent:
                break;
            }
            if (step.result.failure == MailFailure::Unreachable && step.result.replyCode != 421)
                step.result.waitedOut = true;
            else
                step.result.failure = MailFailure::Deferred;
            return step.result;
        }
        // The connection failed rather than the mail (a reused one the server dropped, a refused RSET): once more
        // on a fresh one.
        if (step.retryable && reused && !retried) {
            retried = true;
            p.drop();
            continue;
        }
        return step.result;
    }
}

bool CheckMailServer(const MailAccount &account, const QString &recipient, QString *error, MailFailure *failure)
{
    MailSession session(account);
    MailSession::Private &p = *session.d;
    p.deadline = Clock::now() + std::chrono::seconds(account.transport.timeout);
    const auto report = [&](const MailResult &result) {
        if (error)
            *error = result.reason;
        if (failure)
            *failure = result.failure;
        return result.sent;
    };
    MailResult result = p.connectWithFallback();
    if (!result.sent)
        return report(result);
    if (!p.loginSkipped.isEmpty()) {
        // A run would mail without the login the settings name: said here, rather than passed as accepted.
        p.quitNow();
        return report(p.failed(MailFailure::Login, QStringLiteral("登录未进行: %1").arg(p.loginSkipped)));
    }

    // The envelope a reminder would start with: a relay that refuses every mail says so here, not at the first run.
    Reply reply;
    const auto command = [&](const QByteArray &line) -> Io {
        const Io io = p.sendAll(line);
        return io == Io::Ok ? p.readReply(&reply) : io;
    };
    const auto step = [&](const QString &what, const QByteArray &line, std::initializer_list<int> good,
                          MailFailure refusal) {
        const Io io = command(line);
        if (io != Io::Ok) {
            p.drop();
            result = p.failed(MailFailure::Unreachable, QStringLiteral("%1: %2").arg(what, p.ioText(io)));
            return false;
        }
        if (std::find(good.begin(), good.end(), reply.code) != good.end())
            return true;
        result = p.failed(reply.code < 500 || RefusesEveryMail(reply) ? MailFailure::Refused : refusal,
                          QStringLiteral("%1 被拒绝: %2").arg(what, QString::fromUtf8(reply.text)));
        result.replyCode = reply.code;
        if (reply.code == 421) {
            p.drop(); // closing already
        } else {
            p.quitNow();
        }
        return false;
    };
    const QByteArray sender = EnvelopeSender(account.sender);
    const std::optional<QStringList> listed = ListedRecipients(recipient);
    const QByteArray rcpt = listed ? EnvelopeAddresses(listed->first()).value(0) : QByteArray();
    if (!step(QStringLiteral("MAIL FROM"), "MAIL FROM:<" + sender + ">\r\n", {250}, MailFailure::Sender))
        return report(result);
    if (!rcpt.isEmpty() &&
        !step(QStringLiteral("RCPT TO"), "RCPT TO:<" + rcpt + ">\r\n", {250, 251}, MailFailure::Address))
        return report(result);
    if (!step(QStringLiteral("RSET"), "RSET\r\n", {250}, MailFailure::Unreachable))
        return report(result);
    // QUIT's answer is the server's last word on the session; anything but 221 is reported.
    const Io io = command("QUIT\r\n");
    p.drop();
    if (io == Io::Ok && reply.code == 221)
        return report(Accepted());
    result = p.failed(MailFailure::Unreachable,
                      io == Io::Ok ? QStringLiteral("QUIT 被拒绝: %1").arg(QString::fromUtf8(reply.text))
                                   : QStringLiteral("QUIT: %1").arg(p.ioText(io)));
    return report(result);
}

bool IsValidHeloName(const QString &name)
{
    if (name.startsWith(u'[') && name.endsWith(u']')) {
        const QString inner = name.mid(1, name.size() - 2);
        in6_addr v6{};
        in_addr v4{};
        if (inner.startsWith(QStringLiteral("IPv6:"), Qt::CaseInsensitive))
            return ::inet_pton(AF_INET6, inner.mid(5).toLatin1().constData(), &v6) == 1;
        return ::inet_pton(AF_INET, inner.toLatin1().constData(), &v4) == 1;
    }
    // A single label is allowed: the operator may know the relay takes it.
    return IsQualifiedDomain(name) || (!name.contains(u'.') && IsQualifiedDomain(name + QStringLiteral(".x")));
}

bool ParseMailSecurity(const QString &text, MailSecurity *security)
{
    const QString lowered = text.trimmed().toLower();
    if (lowered == u"none")
        *security = MailSecurity::None;
    else if (lowered == u"starttls")
        *security = MailSecurity::StartTls;
    else if (lowered == u"ssl")
        *security = MailSecurity::Ssl;
    else
        return false;
    return true;
}
