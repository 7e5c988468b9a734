#include "support/MailHelper.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QSysInfo>
#include <QUrl>

#include <curl/curl.h>
// GLib's headers use "signals" as a member name, which Qt defines as a keyword macro.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <atomic>
#include <memory>
#include <mutex>

namespace
{

// ---- Setup shared by every call ----------------------------------------------------------------------------

void InitLibraries()
{
    // Neither library's global init is thread-safe; the run may start on a worker thread.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        g_mime_init();
    });
}

template <typename T> struct GObjectUnref {
    void operator()(T *object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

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

// ---- Composing --------------------------------------------------------------------------------------------------

// GBK bytes (read correctly by clients under the label gb2312); a character GBK cannot hold round-trip becomes
// an HTML numeric character reference so no name or title arrives garbled.
QByteArray EncodeGbkHtml(const QString &text)
{
    QStringEncoder encoder("GBK");
    QStringDecoder decoder("GBK");
    // Windows' code page 936 writes "€" as the single byte 0x80, which strict GBK decoders (Python's, older
    // mail readers) refuse; it goes out as a reference like every other character outside GBK proper.
    const auto euro = u'\u20AC';
    QByteArray bytes = encoder.encode(text);
    if (!encoder.hasError() && !text.contains(euro) && QString(decoder.decode(bytes)) == text && !decoder.hasError())
        return bytes;

    bytes.clear();
    bytes.reserve(text.size() * 2);
    for (qsizetype i = 0; i < text.size();) {
        char32_t codePoint = text.at(i).unicode();
        qsizetype length = 1;
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            codePoint = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            length = 2;
        }
        const QStringView one = QStringView(text).mid(i, length);
        i += length;
        if (codePoint < 0x80) {
            bytes.append(char(codePoint));
            continue;
        }
        if (QChar::isSurrogate(codePoint)) { // a lone half: no character to keep
            bytes.append("&#65533;");
            continue;
        }
        // Judged by the round trip alone: after one failure ICU's error flag stays set through resetState().
        // A character GBK lacks comes back as "?", which is never the (non-ASCII) original.
        const QByteArray encoded = encoder.encode(one);
        const QString decoded = decoder.decode(encoded);
        if (decoded == one && codePoint != euro)
            bytes.append(encoded);
        else
            bytes.append("&#").append(QByteArray::number(quint32(codePoint))).append(';');
    }
    return bytes;
}

// RFC 2047 words of at most 75 characters (UTF-8, base64), split between characters, folded one per line.
// GMime would write a long Chinese subject as a single over-long word.
QByteArray EncodedWordsHeader(const QString &text)
{
    QByteArray raw;
    QByteArray chunk;
    const auto flush = [&] {
        if (chunk.isEmpty())
            return;
        raw.append(raw.isEmpty() ? " " : "\n ").append("=?UTF-8?B?").append(chunk.toBase64()).append("?=");
        chunk.clear();
    };
    for (qsizetype i = 0; i < text.size();) {
        const qsizetype length =
            (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
        const QByteArray piece = QStringView(text).mid(i, length).toUtf8();
        i += length;
        if (chunk.size() + piece.size() > 45) // 45 bytes -> 60 base64 characters + 12 of framing = 72
            flush();
        chunk.append(piece);
    }
    flush();
    return raw.append('\n');
}

// The name EHLO introduces us with; asked once, not per mail.
const QString &LocalHostName()
{
    static const QString name = QSysInfo::machineHostName();
    return name;
}

bool IsAscii(const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() >= 0x80)
            return false;
    }
    return true;
}

void CollectAddresses(InternetAddressList *list, QByteArrayList *addresses)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char *bare = internet_address_mailbox_get_idn_addr(INTERNET_ADDRESS_MAILBOX(address));
            if (bare && *bare)
                addresses->append(QByteArray(bare));
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), addresses);
        }
    }
}

// The bare sender address. Its IDN conversion is a good part of composing a mail, and a run mails from one sender
// throughout: the last answer is kept.
QByteArray EnvelopeSender(InternetAddressList *from, const QByteArray &senderUtf8)
{
    static std::mutex mutex;
    static QByteArray lastSender, lastEnvelope;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!lastSender.isNull() && lastSender == senderUtf8)
            return lastEnvelope;
    }
    QByteArrayList senders;
    CollectAddresses(from, &senders);
    const QByteArray envelope = senders.value(0, senderUtf8);
    const std::lock_guard<std::mutex> lock(mutex);
    lastSender = senderUtf8;
    lastEnvelope = envelope;
    return envelope;
}

struct Composed {
    QByteArray message;        // CRLF lines, ready for DATA
    QByteArray envelopeSender; // bare address
    QByteArrayList envelopeRecipients;
};

Composed Compose(const QString &sender, const QString &recipients, const QString &subject, const QStringList &body)
{
    Composed result;
    GPtr<GMimeMessage> message(g_mime_message_new(TRUE));

    const QByteArray senderUtf8 = sender.trimmed().toUtf8();
    GPtr<InternetAddressList> from(internet_address_list_parse(nullptr, senderUtf8.constData()));
    if (!from || internet_address_list_length(from.get()) == 0) {
        // Not an address list at all: keep the text as the address, the server will judge it.
        from.reset(internet_address_list_new());
        GPtr<InternetAddress> mailbox(internet_address_mailbox_new(nullptr, senderUtf8.constData()));
        internet_address_list_add(from.get(), mailbox.get());
    }
    result.envelopeSender = EnvelopeSender(from.get(), senderUtf8);
    internet_address_list_append(g_mime_message_get_from(message.get()), from.get());

    const QByteArray recipientsUtf8 = recipients.toUtf8();
    GPtr<InternetAddressList> to(internet_address_list_parse(nullptr, recipientsUtf8.constData()));
    if (to) {
        CollectAddresses(to.get(), &result.envelopeRecipients);
        internet_address_list_append(g_mime_message_get_addresses(message.get(), GMIME_ADDRESS_TYPE_TO), to.get());
    }

    const QByteArray subjectUtf8 = subject.toUtf8();
    g_mime_message_set_subject(message.get(), subjectUtf8.constData(), "utf-8");
    if (!IsAscii(subject)) {
        GMimeHeader *header =
            g_mime_header_list_get_header(g_mime_object_get_header_list(GMIME_OBJECT(message.get())), "Subject");
        if (header)
            g_mime_header_set_raw_value(header, EncodedWordsHeader(subject).constData());
    }

    // Stamped in UTC and numbered here: GLib's local time and GMime's message id each cost file system calls per
    // mail (/etc/localtime, /dev/urandom), which show in a run of thousands.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray date = now.toString(Qt::RFC2822Date).toLatin1();
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "Date", date.constData(), nullptr);
    const QByteArray domain = result.envelopeSender.contains('@')
                                  ? result.envelopeSender.mid(result.envelopeSender.lastIndexOf('@') + 1)
                                  : LocalHostName().toUtf8();
    static std::atomic<quint32> sequence{0};
    const QByteArray messageId = QByteArray::number(now.toMSecsSinceEpoch(), 36) + '.' +
                                 QByteArray::number(QCoreApplication::applicationPid(), 36) + '.' +
                                 QByteArray::number(sequence.fetch_add(1), 36) + '.' +
                                 QByteArray::number(QRandomGenerator::global()->generate64(), 36) + '@' +
                                 (domain.isEmpty() ? QByteArray("localhost") : domain);
    g_mime_message_set_message_id(message.get(), messageId.constData());
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "Priority", "urgent", nullptr);
    g_mime_object_set_header(GMIME_OBJECT(message.get()), "X-Priority", "1", nullptr);

    // The text is converted here, not by GMime: g_mime_text_part_set_text would always label it UTF-8.
    QByteArray bodyBytes = EncodeGbkHtml(body.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("html"));
    GPtr<GMimeStream> content(
        g_mime_stream_mem_new_with_buffer(bodyBytes.constData(), static_cast<gsize>(bodyBytes.size())));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "gb2312");
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_BASE64);
    g_mime_message_set_mime_part(message.get(), GMIME_OBJECT(part.get()));

    GMimeFormatOptions *options = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS); // curl does not fix bare LF
    GByteArray *buffer = g_byte_array_new();
    {
        GPtr<GMimeStream> out(g_mime_stream_mem_new_with_byte_array(buffer));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(out.get()), FALSE);
        g_mime_object_write_to_stream(GMIME_OBJECT(message.get()), options, out.get());
        g_mime_stream_flush(out.get());
    }
    result.message = QByteArray(reinterpret_cast<const char *>(buffer->data), qsizetype(buffer->len));
    g_byte_array_free(buffer, TRUE);
    g_mime_format_options_free(options);
    return result;
}

// ---- The exchange -----------------------------------------------------------------------------------------------

// What the server said: curl hands every reply line of SMTP to the header callback, so no verbose tracing is
// needed. Kept: the last complete reply, whether the message itself was under way (354 seen) and the AUTH
// mechanisms of the latest EHLO. Nothing we sent is kept, so no credential can end up in a reason.
struct Transcript {
    QByteArray lastReply;
    QByteArray pendingReply; // lines of a multi-line reply so far
    QSet<QByteArray> authMechanisms;
    bool sawAuthList = false;
    bool sawReply = false;
    bool inMessage = false;

    void clear() { *this = Transcript{}; }

    void received(const QByteArray &text)
    {
        QByteArray line = text.trimmed();
        if (line.size() < 3)
            return;
        if (line.startsWith("221")) // the closing QUIT's reply must not mask a failure
            return;
        const bool last = line.size() == 3 || line.at(3) != '-';
        const QByteArray rest = line.mid(4);
        if (pendingReply.isEmpty() && !last && line.startsWith("250")) { // a new EHLO reply
            authMechanisms.clear();
            sawAuthList = false;
        }
        const QByteArray upper = rest.toUpper();
        if (line.startsWith("250") && (upper.startsWith("AUTH ") || upper.startsWith("AUTH="))) {
            sawAuthList = true;
            for (const QByteArray &mechanism : upper.mid(5).split(' ')) {
                if (!mechanism.isEmpty())
                    authMechanisms.insert(mechanism);
            }
        }
        pendingReply.append(pendingReply.isEmpty() ? line : QByteArray(" / " + rest));
        if (last) {
            lastReply = pendingReply;
            pendingReply.clear();
            sawReply = true;
            if (lastReply.startsWith("354"))
                inMessage = true;
        }
    }
};

size_t HeaderCallback(char *data, size_t size, size_t count, void *user)
{
    static_cast<Transcript *>(user)->received(QByteArray(data, qsizetype(size * count)));
    return size * count;
}

struct Upload {
    const QByteArray *data = nullptr;
    qsizetype offset = 0;
};

size_t ReadCallback(char *buffer, size_t size, size_t count, void *user)
{
    auto *upload = static_cast<Upload *>(user);
    const qsizetype room = qsizetype(size * count);
    const qsizetype left = upload->data->size() - upload->offset;
    const qsizetype n = qMin(room, left);
    memcpy(buffer, upload->data->constData() + upload->offset, size_t(n));
    upload->offset += n;
    return size_t(n);
}

struct CurlHandle {
    CURL *handle = curl_easy_init();
    curl_slist *recipients = nullptr;
    ~CurlHandle()
    {
        curl_easy_cleanup(handle); // closes a connection still open (QUIT); errors there are of no interest
        curl_slist_free_all(recipients);
    }
};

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
    else if (curlText.startsWith(u"STARTTLS") || code == CURLE_USE_SSL_FAILED)
        step = QStringLiteral("STARTTLS");
    else if (code == CURLE_LOGIN_DENIED || curlText.startsWith(u"Authentication"))
        step = QStringLiteral("AUTH");
    else if (curlText.startsWith(u"Remote access denied"))
        step = QStringLiteral("EHLO");
    else if (transcript.lastReply.startsWith("220") && !transcript.sawAuthList && transcript.authMechanisms.isEmpty())
        step = QStringLiteral("服务器问候");
    else
        step = QStringLiteral("SMTP");
    const int replyCode = transcript.lastReply.left(3).toInt();
    if (replyCode >= 400)
        return QStringLiteral("%1 被拒绝: %2").arg(step, QString::fromUtf8(transcript.lastReply));
    return QStringLiteral("%1: %2").arg(step, curlText);
}

QString Scrubbed(QString text, const QString &password)
{
    if (password.isEmpty())
        return text;
    const QString mask = QStringLiteral("***");
    text.replace(password, mask);
    text.replace(QString::fromLatin1(password.toUtf8().toBase64()), mask);
    return text;
}

bool Fail(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

} // namespace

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

bool HasLeadByte(const QString &text)
{
    for (QChar c : text) {
        if (c.isHighSurrogate())
            return true;
    }
    return false;
}

bool IsValidEmail(const QString &text)
{
    const qsizetype at = text.indexOf(u'@');
    if (at <= 0)
        return false;
    const QStringView domain = QStringView(text).mid(at + 1);
    const qsizetype dot = domain.indexOf(u'.');
    if (dot <= 0)
        return false;
    return dot != domain.size() - 1;
}

bool SendHtmlMail(const QString &authType, const QString &host, const QString &sender, const QString &userName,
                  const QString &password, const QString &recipients, const QString &subject, const QStringList &body,
                  const MailTransport &transport, QString *reason)
{
    if (reason)
        reason->clear();
    if (HasLeadByte(recipients))
        return Fail(reason, QStringLiteral("收件人: 含有无法处理的字符"));
    if (!IsValidEmail(recipients))
        return Fail(reason, QStringLiteral("收件人: 不是有效的电子邮箱 \"%1\"").arg(recipients));

    InitLibraries();
    const AuthKind auth = AuthKindFromName(authType);
    const Composed mail = Compose(sender, recipients, subject, body);
    if (mail.envelopeRecipients.isEmpty())
        return Fail(reason, QStringLiteral("收件人: 没有邮箱地址 \"%1\"").arg(recipients));

    CurlHandle curl;
    if (!curl.handle)
        return Fail(reason, QStringLiteral("无法创建 SMTP 客户端"));
    CURL *h = curl.handle;

    const QString hostPart = host.contains(u':') && !host.startsWith(u'[') ? u'[' + host + u']' : host;
    const QString where = QStringLiteral("%1:%2").arg(hostPart).arg(transport.port);
    // The URL path is the name EHLO introduces us with.
    const QByteArray url = (transport.security == MailSecurity::Ssl ? QByteArray("smtps://") : QByteArray("smtp://")) +
                           hostPart.toUtf8() + ':' + QByteArray::number(transport.port) + '/' +
                           QUrl::toPercentEncoding(LocalHostName());
    for (const QByteArray &address : mail.envelopeRecipients)
        curl.recipients = curl_slist_append(curl.recipients, ('<' + address + '>').constData());
    const QByteArray from = '<' + mail.envelopeSender + '>';

    char errorBuffer[CURL_ERROR_SIZE] = {};
    Transcript transcript;
    Upload upload{&mail.message, 0};
    curl_easy_setopt(h, CURLOPT_URL, url.constData());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, from.constData());
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, curl.recipients);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadCallback);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(mail.message.size()));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L); // may run on a worker thread
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(transport.connectTimeout));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, long(transport.timeout));
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L); // QUIT and close at the end of each mail
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, HeaderCallback);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transcript);
    switch (transport.security) {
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
        break;
    }

    const QByteArray user = userName.toUtf8();
    const QByteArray pass = password.toUtf8();
    if (auth == AuthKind::Sasl) {
        // No mechanism is configured for SASL, so the login cannot succeed: greet, then give up before MAIL.
        curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
        const CURLcode code = curl_easy_perform(h);
        if (code != CURLE_OK)
            return Fail(reason, Scrubbed(Describe(transcript, code, errorBuffer, where), password));
        return Fail(reason, QStringLiteral("登录: 未配置 SASL 认证方式"));
    }
    // An unset user name means no AUTH at all; curl would try one with an empty name.
    const bool login = auth == AuthKind::Default && !user.isEmpty();
    if (login) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }

    CURLcode code = curl_easy_perform(h);
    if (login && code == CURLE_LOGIN_DENIED && transcript.sawAuthList && !transcript.authMechanisms.contains("LOGIN")) {
        // The server lists AUTH but not LOGIN (often PLAIN only): log in with the best mechanism it offers
        // rather than mail without a login it will refuse to relay. Nothing was sent on the first connection.
        curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, nullptr);
        transcript.clear();
        upload.offset = 0;
        errorBuffer[0] = '\0';
        code = curl_easy_perform(h);
    }
    if (code != CURLE_OK)
        return Fail(reason, Scrubbed(Describe(transcript, code, errorBuffer, where), password));
    return true;
}
