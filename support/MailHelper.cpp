#include "support/MailHelper.h"
#include "support/SecretScrub.h"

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

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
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

// ---- Recipients -----------------------------------------------------------------------------------------------

bool IsControl(QChar c)
{
    return c.category() == QChar::Other_Control || c == u'\u2028' || c == u'\u2029';
}

bool HasControl(QStringView text)
{
    return std::any_of(text.begin(), text.end(), IsControl);
}

// local@domain with nothing an address parser would read as structure: no blanks, quotes, brackets, comments,
// separators or route marks, one "@", both sides non-empty.
bool IsPlainAddress(QStringView text)
{
    const qsizetype at = text.indexOf(u'@');
    if (at <= 0 || at == text.size() - 1 || text.indexOf(u'@', at + 1) >= 0)
        return false;
    for (QChar c : text) {
        if (c.isSpace() || IsControl(c) || QStringView(u"()<>,;:\"[]\\").contains(c))
            return false;
    }
    return true;
}

// A display name: one quoted string, or words without the characters that make structure.
bool IsPlainName(QStringView name)
{
    if (name.size() >= 2 && name.startsWith(u'"') && name.endsWith(u'"')) {
        for (qsizetype i = 1; i < name.size() - 1; ++i) {
            if (name.at(i) == u'\\')
                ++i; // escaped character
            else if (name.at(i) == u'"')
                return false;
        }
        return true;
    }
    for (QChar c : name) {
        if (QStringView(u"()<>@,;:\"[]\\").contains(c))
            return false;
    }
    return true;
}

// The entries of a list: split at commas outside quoted strings.
QList<QStringView> SplitEntries(QStringView text)
{
    QList<QStringView> entries;
    bool quoted = false;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted && c == u'\\')
            ++i;
        else if (c == u'"')
            quoted = !quoted;
        else if (c == u',' && !quoted) {
            entries.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    entries.append(text.mid(start));
    return entries;
}

// The text with control characters written as escapes, so a reason stays one line.
QString Printable(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (QChar c : text) {
        if (c == u'\r')
            out += QStringLiteral("\\r");
        else if (c == u'\n')
            out += QStringLiteral("\\n");
        else if (c == u'\t')
            out += QStringLiteral("\\t");
        else if (IsControl(c))
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        else
            out += c;
    }
    return out;
}

// ---- Composing --------------------------------------------------------------------------------------------------

// Whether one BMP character survives a GBK round trip, learnt once per character and thread: 0 unknown, 1 yes,
// 2 no. Windows' code page 936 writes "€" as the single byte 0x80, which strict GBK decoders (Python's, older mail
// readers) refuse, so it counts as lacking.
bool GbkHolds(char16_t c)
{
    thread_local std::array<quint8, 0x10000> known{};
    quint8 &state = known[c];
    if (state == 0) {
        // Fresh converters: after one failure ICU's error flag stays set through resetState(). A character GBK
        // lacks comes back as "?", which is never the (non-ASCII) original.
        const QChar one(c);
        QStringEncoder encoder("GBK");
        QStringDecoder decoder("GBK");
        const QString back = decoder.decode(encoder.encode(QStringView(&one, 1)));
        state = (c != u'\u20AC' && back.size() == 1 && back.at(0) == one) ? 1 : 2;
    }
    return state == 1;
}

// GBK bytes (read correctly by clients under the label gb2312); a character GBK cannot hold becomes an HTML
// numeric character reference so no name or title arrives garbled. Runs of characters GBK holds go through one
// encoder pass; GBK is stateless, so a run encodes as its characters would one by one.
QByteArray EncodeGbkHtml(const QString &text)
{
    thread_local QStringEncoder encoder("GBK");
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype end) {
        if (end > runStart)
            bytes.append(encoder.encode(QStringView(text).mid(runStart, end - runStart)));
    };
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x80 || (!c.isSurrogate() && GbkHolds(c.unicode()))) {
            ++i;
            continue;
        }
        flush(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Beyond the BMP, which GBK does not reach.
            bytes.append("&#").append(QByteArray::number(QChar::surrogateToUcs4(c, text.at(i + 1)))).append(';');
            i += 2;
        } else if (c.isSurrogate()) { // a lone half: no character to keep
            bytes.append("&#65533;");
            ++i;
        } else {
            bytes.append("&#").append(QByteArray::number(c.unicode())).append(';');
            ++i;
        }
        runStart = i;
    }
    flush(text.size());
    if (encoder.hasError()) // not expected for characters that passed the round trip; start clean next time
        encoder = QStringEncoder("GBK");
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

// GMime's IDN step (libidn2) is a good part of composing a mail; an ASCII address without A-labels comes out of it
// unchanged, so it is skipped for those.
QByteArray BareAddress(InternetAddressMailbox *mailbox)
{
    const char *addr = internet_address_mailbox_get_addr(mailbox);
    if (!addr)
        return {};
    const QByteArray plain(addr);
    bool ascii = true;
    for (char c : plain) {
        if (uchar(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii && !plain.toLower().contains("xn--"))
        return plain;
    const char *idn = internet_address_mailbox_get_idn_addr(mailbox);
    return idn ? QByteArray(idn) : plain;
}

// The envelope addresses of a list; *written (when given) gets the addresses as the text wrote them.
void CollectAddresses(InternetAddressList *list, QByteArrayList *addresses, QStringList *written = nullptr)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const QByteArray bare = BareAddress(INTERNET_ADDRESS_MAILBOX(address));
            if (!bare.isEmpty())
                addresses->append(bare);
            if (written)
                written->append(
                    QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address))));
        } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
            CollectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), addresses, written);
        }
    }
}

// GMime ends header lines with LF; curl does not fix bare LF.
QByteArray Crlf(const char *text, gsize length)
{
    QByteArray out;
    out.reserve(qsizetype(length) + 8);
    for (gsize i = 0; i < length; ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out.append('\r');
        out.append(text[i]);
    }
    return out;
}

// "Name: " plus the list as GMime encodes an address header (RFC 2047 names, folding), CRLF lines.
QByteArray AddressHeaderLine(const char *name, InternetAddressList *list)
{
    GString *line = g_string_new(name);
    g_string_append(line, ": ");
    internet_address_list_encode(list, nullptr, line);
    QByteArray out = Crlf(line->str, line->len);
    g_string_free(line, TRUE);
    return out;
}

// The usual reminder goes to one bare address, which GMime's encoder writes as it is: "To: addr". That case is
// written here; a name, a group, several addresses, or anything that might need quoting or folding goes to GMime.
QByteArray PlainMailboxLine(InternetAddressList *list, const QByteArrayList &bare)
{
    if (internet_address_list_length(list) != 1 || bare.size() != 1)
        return {};
    InternetAddress *address = internet_address_list_get_address(list, 0);
    if (!INTERNET_ADDRESS_IS_MAILBOX(address))
        return {};
    const char *name = internet_address_get_name(address);
    if (name && *name)
        return {};
    const QByteArray &addr = bare.first();
    const qsizetype at = addr.indexOf('@');
    if (at <= 0 || at != addr.lastIndexOf('@') || at == addr.size() - 1 || addr.size() > 70)
        return {};
    if (addr.startsWith('.') || addr.at(at - 1) == '.' || addr.contains("..") || addr.toLower().contains("xn--"))
        return {};
    for (char c : addr) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                           c == '-' || c == '_' || c == '+' || c == '@';
        if (!plain)
            return {};
    }
    if (addr != internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))
        return {};
    return "To: " + addr + "\r\n";
}

// A run mails from one sender with one subject throughout, so their header lines are made once per thread and
// reused while the input is the same; they depend on nothing else.
struct SenderLines {
    QByteArray sender; // trimmed UTF-8 input
    QByteArray fromLine;
    QByteArray envelope; // bare address
};

const SenderLines &SenderFor(const QString &sender)
{
    thread_local SenderLines cached;
    const QByteArray senderUtf8 = sender.trimmed().toUtf8();
    if (!cached.fromLine.isEmpty() && cached.sender == senderUtf8)
        return cached;
    GPtr<InternetAddressList> from(internet_address_list_parse(nullptr, senderUtf8.constData()));
    if (!from || internet_address_list_length(from.get()) == 0) {
        // Not an address list at all: keep the text as the address, the server will judge it.
        from.reset(internet_address_list_new());
        GPtr<InternetAddress> mailbox(internet_address_mailbox_new(nullptr, senderUtf8.constData()));
        internet_address_list_add(from.get(), mailbox.get());
    }
    QByteArrayList senders;
    CollectAddresses(from.get(), &senders);
    cached.sender = senderUtf8;
    cached.envelope = senders.value(0, senderUtf8);
    cached.fromLine = AddressHeaderLine("From", from.get());
    return cached;
}

const QByteArray &SubjectLine(const QString &subject)
{
    thread_local QString cachedSubject;
    thread_local QByteArray cachedLine;
    if (!cachedLine.isEmpty() && cachedSubject == subject)
        return cachedLine;
    if (IsAscii(subject)) {
        // GMime's own folding of unstructured text.
        GMimeHeaderList *headers = g_mime_header_list_new(nullptr);
        g_mime_header_list_set(headers, "Subject", subject.toUtf8().constData(), "utf-8");
        char *text = g_mime_header_list_to_string(headers, nullptr);
        cachedLine = Crlf(text, strlen(text));
        g_free(text);
        g_object_unref(headers);
    } else {
        const QByteArray line = "Subject:" + EncodedWordsHeader(subject);
        cachedLine = Crlf(line.constData(), gsize(line.size()));
    }
    cachedSubject = subject;
    return cachedLine;
}

// Stamped in UTC here: GLib's local time costs file system calls per mail (/etc/localtime). Formatted once a second.
const QByteArray &DateText(const QDateTime &now)
{
    thread_local qint64 cachedSecond = -1;
    thread_local QByteArray cachedText;
    const qint64 second = now.toSecsSinceEpoch();
    if (second != cachedSecond) {
        cachedText = now.toString(Qt::RFC2822Date).toLatin1();
        cachedSecond = second;
    }
    return cachedText;
}

struct Composed {
    QByteArray message;        // CRLF lines, ready for DATA
    QByteArray envelopeSender; // bare address
    QByteArrayList envelopeRecipients;
    QStringList headerRecipients; // as GMime read the To text
};

// The header lines are written here in the order GMime's message object gave them; GMime makes the text/html part
// (content type, base64 body). Building a GMimeMessage cost more than the rest of the mail together: a dozen
// objects, each header reparsed on every change, and two filter chains to serialise.
Composed Compose(const QString &sender, const QString &recipients, const QString &subject, const QStringList &body)
{
    Composed result;
    const SenderLines &from = SenderFor(sender);
    result.envelopeSender = from.envelope;

    QByteArray toLine;
    const QByteArray recipientsUtf8 = recipients.toUtf8();
    GPtr<InternetAddressList> to(internet_address_list_parse(nullptr, recipientsUtf8.constData()));
    if (to && internet_address_list_length(to.get()) > 0) {
        CollectAddresses(to.get(), &result.envelopeRecipients, &result.headerRecipients);
        toLine = PlainMailboxLine(to.get(), result.envelopeRecipients);
        if (toLine.isEmpty())
            toLine = AddressHeaderLine("To", to.get());
    }

    // Numbered here: GMime's message id reads /dev/urandom per mail.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QByteArray &envelope = result.envelopeSender;
    const qsizetype at = envelope.lastIndexOf('@');
    QByteArray domain = at >= 0 ? envelope.mid(at + 1) : LocalHostName().toUtf8();
    if (domain.isEmpty())
        domain = "localhost";
    static std::atomic<quint32> sequence{0};

    // The text is converted here, not by GMime: g_mime_text_part_set_text would always label it UTF-8.
    const QByteArray bodyBytes = EncodeGbkHtml(body.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
    GPtr<GMimeTextPart> part(g_mime_text_part_new_with_subtype("html"));
    GPtr<GMimeStream> content(
        g_mime_stream_mem_new_with_buffer(bodyBytes.constData(), static_cast<gsize>(bodyBytes.size())));
    GPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(content.get(), GMIME_CONTENT_ENCODING_DEFAULT));
    g_mime_part_set_content(GMIME_PART(part.get()), wrapper.get());
    g_mime_object_set_content_type_parameter(GMIME_OBJECT(part.get()), "charset", "gb2312");
    g_mime_part_set_content_encoding(GMIME_PART(part.get()), GMIME_CONTENT_ENCODING_BASE64);

    QByteArray &out = result.message;
    out.reserve(512 + from.fromLine.size() + toLine.size() + bodyBytes.size() * 4 / 3 + bodyBytes.size() / 38);
    out.append("Date: ").append(DateText(now)).append("\r\n");
    out.append(from.fromLine).append(SubjectLine(subject)).append(toLine);
    out.append("Message-Id: <")
        .append(QByteArray::number(now.toMSecsSinceEpoch(), 36))
        .append('.')
        .append(QByteArray::number(QCoreApplication::applicationPid(), 36))
        .append('.')
        .append(QByteArray::number(sequence.fetch_add(1), 36))
        .append('.')
        .append(QByteArray::number(QRandomGenerator::global()->generate64(), 36))
        .append('@')
        .append(domain)
        .append(">\r\n");
    out.append("Priority: urgent\r\nX-Priority: 1\r\nMIME-Version: 1.0\r\n");

    struct OptionsFree {
        void operator()(GMimeFormatOptions *options) const { g_mime_format_options_free(options); }
    };
    thread_local const std::unique_ptr<GMimeFormatOptions, OptionsFree> options = [] {
        std::unique_ptr<GMimeFormatOptions, OptionsFree> made(g_mime_format_options_new());
        g_mime_format_options_set_newline_format(made.get(), GMIME_NEWLINE_FORMAT_DOS); // curl does not fix bare LF
        return made;
    }();
    GByteArray *buffer = g_byte_array_sized_new(guint(bodyBytes.size() * 4 / 3 + bodyBytes.size() / 38 + 128));
    {
        GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(buffer));
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
        g_mime_object_write_to_stream(GMIME_OBJECT(part.get()), options.get(), stream.get());
    }
    out.append(reinterpret_cast<const char *>(buffer->data), qsizetype(buffer->len));
    g_byte_array_free(buffer, TRUE);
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
            sawAuthList = false;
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
    if (HasControl(text))
        return false;
    const qsizetype at = text.indexOf(u'@');
    if (at <= 0)
        return false;
    const QStringView domain = QStringView(text).mid(at + 1);
    const qsizetype dot = domain.indexOf(u'.');
    if (dot <= 0)
        return false;
    return dot != domain.size() - 1;
}

std::optional<QStringList> ListedRecipients(const QString &text)
{
    if (HasControl(text))
        return std::nullopt;
    QStringList addresses;
    for (QStringView entry : SplitEntries(text)) {
        entry = entry.trimmed();
        if (entry.isEmpty())
            continue;
        if (!entry.endsWith(u'>')) {
            if (!IsPlainAddress(entry))
                return std::nullopt;
            addresses.append(entry.toString());
            continue;
        }
        const qsizetype open = entry.lastIndexOf(u'<');
        if (open < 0)
            return std::nullopt;
        const QStringView address = entry.mid(open + 1, entry.size() - open - 2);
        if (!IsPlainAddress(address) || !IsPlainName(entry.first(open).trimmed()))
            return std::nullopt;
        addresses.append(address.toString());
    }
    if (addresses.isEmpty())
        return std::nullopt;
    return addresses;
}

bool SendHtmlMail(const QString &authType, const QString &host, const QString &sender, const QString &userName,
                  const QString &password, const QString &recipients, const QString &subject, const QStringList &body,
                  const MailTransport &transport, QString *reason)
{
    if (reason)
        reason->clear();
    const auto fail = [&](const QString &text) { return Fail(reason, ScrubSecrets(text, password, userName)); };
    if (HasLeadByte(recipients))
        return fail(QStringLiteral("收件人: 含有无法处理的字符"));
    const QString invalid = QStringLiteral("收件人: 不是有效的电子邮箱 \"%1\"").arg(Printable(recipients));
    if (!IsValidEmail(recipients))
        return fail(invalid);
    const std::optional<QStringList> listed = ListedRecipients(recipients);
    if (!listed)
        return fail(invalid);

    InitLibraries();
    const AuthKind auth = AuthKindFromName(authType);
    const Composed mail = Compose(sender, recipients, subject, body);
    if (mail.envelopeRecipients.isEmpty())
        return fail(QStringLiteral("收件人: 没有邮箱地址 \"%1\"").arg(recipients));
    if (mail.headerRecipients != *listed) // the To header must name exactly the envelope's recipients
        return fail(invalid);

    CurlHandle curl;
    if (!curl.handle)
        return fail(QStringLiteral("无法创建 SMTP 客户端"));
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
            return fail(Describe(transcript, code, errorBuffer, where));
        return fail(QStringLiteral("登录: 未配置 SASL 认证方式"));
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
        return fail(Describe(transcript, code, errorBuffer, where));
    return true;
}
