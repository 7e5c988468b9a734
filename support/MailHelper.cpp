#include "support/MailHelper.h"
#include "support/SecretScrub.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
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
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The entries of a list: split at commas (ASCII or the full-width "，" the library database's values carry in place of
// ASCII ones) and semicolons outside quoted strings.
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
        else if ((c == u',' || c == u';' || c == u'\uFF0C') && !quoted) {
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

// Whether one BMP character is in GB2312 proper, learnt once per character and thread: 0 unknown, 1 yes, 2 no.
// ICU's "GB2312" converter reaches further than the standard (C1 bytes, private-use code points in the empty cells,
// GBK's row FE) and reads A3A7 as U+00B4 where other decoders read U+FF07. Only a round trip to a two-byte code of
// the standard rows (A1-A9, B0-F7, each A1-FE) counts, less the private-use area and both sides of A3A7, so every
// strict GB2312 decoder (Python's, glibc's iconv, Perl's Encode, w3m) reads the bytes as they were meant.
bool Gb2312Holds(char16_t c)
{
    thread_local std::array<quint8, 0x10000> known{};
    quint8 &state = known[c];
    if (state == 0) {
        bool holds = false;
        if (!(c >= 0xE000 && c <= 0xF8FF) && c != 0x00B4 && c != 0xFF07) {
            // Fresh converters: after one failure ICU's error flag stays set through resetState().
            const QChar one(c);
            QStringEncoder encoder("GB2312");
            QStringDecoder decoder("GB2312");
            const QByteArray bytes = encoder.encode(QStringView(&one, 1));
            const QString back = decoder.decode(bytes);
            const auto in = [](char byte, int low, int high) { return uchar(byte) >= low && uchar(byte) <= high; };
            holds = !encoder.hasError() && bytes.size() == 2 &&
                    (in(bytes.at(0), 0xA1, 0xA9) || in(bytes.at(0), 0xB0, 0xF7)) && in(bytes.at(1), 0xA1, 0xFE) &&
                    back.size() == 1 && back.at(0) == one;
        }
        state = holds ? 1 : 2;
    }
    return state == 1;
}

// GB2312 bytes; a character GB2312 lacks (堃, 喆, €, 𠮷, emoji) becomes an HTML numeric character reference, so no
// reader's program garbles it or the characters next to it. Runs of characters GB2312 holds go through one encoder
// pass; EUC-CN is stateless, so a run encodes as its characters would one by one.
QByteArray EncodeGb2312Html(const QString &text)
{
    thread_local QStringEncoder encoder("GB2312");
    QByteArray bytes;
    bytes.reserve(text.size() * 2);
    qsizetype runStart = 0;
    const auto flush = [&](qsizetype end) {
        if (end > runStart)
            bytes.append(encoder.encode(QStringView(text).mid(runStart, end - runStart)));
    };
    for (qsizetype i = 0; i < text.size();) {
        const QChar c = text.at(i);
        if (c.unicode() < 0x80 || (!c.isSurrogate() && Gb2312Holds(c.unicode()))) {
            ++i;
            continue;
        }
        flush(i);
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            // Beyond the BMP, which GB2312 does not reach.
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
        encoder = QStringEncoder("GB2312");
    return bytes;
}

// The HTML part is a whole document: a bare fragment is what spam filters score as such, and the meta element names
// the character set for programs that save or show the part on its own. The caller's lines stay as they are.
QString HtmlDocument(const QStringList &body)
{
    return QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta http-equiv=\"Content-Type\" "
                          "content=\"text/html; charset=gb2312\"></head><body>") +
           body.join(QStringLiteral("\r\n")) + QStringLiteral("</body></html>\r\n");
}

// A header written in tokens, folded so that a line holding encoded words stays within RFC 2047's 76 characters
// (each word at most 75). GMime writes a long Chinese subject or display name as a single over-long word.
class FoldedHeader
{
public:
    explicit FoldedHeader(const QByteArray &name) : m_text(name + ':'), m_column(m_text.size()) {}

    // One token after a blank: on this line when it fits, else on a new one.
    void token(const QByteArray &token)
    {
        if (m_column + 1 + token.size() > LineLimit && m_column > 0 && !m_lineStart)
            newLine();
        m_text.append(' ').append(token);
        m_column += 1 + token.size();
        m_lineStart = false;
    }

    // The text as UTF-8 base64 words, split between characters, each filling what is left of its line.
    void encodedWords(const QString &text)
    {
        QByteArray chunk;
        const auto flush = [&] {
            if (!chunk.isEmpty())
                token("=?UTF-8?B?" + chunk.toBase64() + "?=");
            chunk.clear();
        };
        for (qsizetype i = 0; i < text.size();) {
            const qsizetype length =
                (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) ? 2 : 1;
            const QByteArray piece = QStringView(text).mid(i, length).toUtf8();
            i += length;
            if (chunk.size() + piece.size() > capacity()) {
                flush();
                if (piece.size() > capacity())
                    newLine();
            }
            chunk.append(piece);
        }
        flush();
    }

    QByteArray finish() const { return m_text + "\r\n"; }

private:
    static constexpr qsizetype LineLimit = 76;
    static constexpr qsizetype WordLimit = 75;
    static constexpr qsizetype Framing = 12; // "=?UTF-8?B?" and "?="

    // UTF-8 bytes whose word still fits on this line after a blank.
    qsizetype capacity() const
    {
        const qsizetype word = std::min(WordLimit, LineLimit - m_column - 1);
        return word < Framing ? 0 : (word - Framing) / 4 * 3;
    }
    void newLine()
    {
        m_text.append("\r\n");
        m_column = 0;
        m_lineStart = true;
    }

    QByteArray m_text;
    qsizetype m_column;
    bool m_lineStart = false;
};

// The machine's name, for message ids when the sender has no domain; asked once, not per mail.
const QString &LocalHostName()
{
    static const QString name = QSysInfo::machineHostName();
    return name;
}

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
    const int count = internet_address_list_length(list);
    bool plainNames = true;
    for (int i = 0; i < count && plainNames; ++i) {
        const char *display = internet_address_get_name(internet_address_list_get_address(list, i));
        for (const char *c = display; c && *c && plainNames; ++c)
            plainNames = uchar(*c) < 0x80;
    }
    if (plainNames) {
        GString *line = g_string_new(name);
        g_string_append(line, ": ");
        internet_address_list_encode(list, nullptr, line);
        QByteArray out = Crlf(line->str, line->len);
        g_string_free(line, TRUE);
        return out;
    }
    // A name in Chinese: its words folded here, the rest of each address as GMime writes it.
    const auto gmimeText = [](InternetAddress *address) {
        char *text = internet_address_to_string(address, nullptr, TRUE);
        QByteArray out(text);
        g_free(text);
        return out;
    };
    FoldedHeader header(name);
    for (int i = 0; i < count; ++i) {
        InternetAddress *address = internet_address_list_get_address(list, i);
        const QByteArray separator = i + 1 < count ? "," : "";
        const char *display = internet_address_get_name(address);
        if (!INTERNET_ADDRESS_IS_MAILBOX(address) || !display || !*display) {
            header.token(gmimeText(address) + separator);
            continue;
        }
        const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
        GPtr<InternetAddress> bare(internet_address_mailbox_new(nullptr, addr ? addr : ""));
        bool ascii = true;
        for (const char *c = display; *c && ascii; ++c)
            ascii = uchar(*c) < 0x80;
        if (ascii) {
            header.token(gmimeText(address) + separator);
            continue;
        }
        header.encodedWords(QString::fromUtf8(display));
        header.token('<' + gmimeText(bare.get()) + '>' + separator);
    }
    return header.finish();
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
        FoldedHeader line("Subject");
        line.encodedWords(subject);
        cachedLine = line.finish();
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
    const QByteArray bodyBytes = EncodeGb2312Html(HtmlDocument(body));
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
    out.append("Priority: urgent\r\nX-Priority: 1\r\n");
    // Machine-sent (RFC 3834): no vacation or out-of-office replies back to the circulation mailbox.
    out.append("Auto-Submitted: auto-generated\r\nX-Auto-Response-Suppress: OOF, AutoReply\r\n");
    out.append("MIME-Version: 1.0\r\n");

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
    QSet<QByteArray> extensions; // EHLO keywords of the latest EHLO reply, upper case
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
    if (replyCode >= 400)
        return QStringLiteral("%1 被拒绝: %2").arg(step, QString::fromUtf8(transcript.lastReply));
    if (code == CURLE_PEER_FAILED_VERIFICATION)
        return QStringLiteral("%1: %2 (证书不受信任: 在 [MailServer] CAFile 中指定签发机构的 PEM 文件, "
                              "或把它加入系统证书库 update-ca-certificates)")
            .arg(step, curlText);
    return QStringLiteral("%1: %2").arg(step, curlText);
}

// ---- The session ------------------------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

int ProgressCallback(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto *stop = static_cast<const std::atomic_bool *>(user);
    return stop && stop->load() ? 1 : 0;
}

// Checks done before anything is connected; the reason when one fails.
std::optional<QString> CheckRecipients(const QString &recipients, QStringList *listed)
{
    if (HasLeadByte(recipients))
        return QStringLiteral("收件人: 含有无法处理的字符");
    const QString invalid = QStringLiteral("收件人: 不是有效的电子邮箱 \"%1\"").arg(Printable(recipients));
    if (!IsValidEmail(recipients))
        return invalid;
    std::optional<QStringList> plain = ListedRecipients(recipients);
    if (!plain) {
        const auto entries = SplitEntries(recipients);
        const auto count =
            std::count_if(entries.begin(), entries.end(), [](QStringView entry) { return !entry.trimmed().isEmpty(); });
        if (count > MaxRecipients)
            return QStringLiteral("收件人: 不是有效的电子邮箱（%1 个地址，一封邮件最多 %2 个）")
                .arg(count)
                .arg(MaxRecipients);
        return invalid;
    }
    *listed = std::move(*plain);
    return std::nullopt;
}

// The To header's text: the entries with commas, whichever separator the cell used.
QString HeaderListText(const QString &recipients)
{
    QStringList entries;
    for (const QStringView entry : SplitEntries(recipients)) {
        if (!entry.trimmed().isEmpty())
            entries.append(entry.trimmed().toString());
    }
    return entries.join(QStringLiteral(", "));
}

// The To header must name exactly the envelope's recipients, as GMime reads the header text.
std::optional<QString> HeaderProblem(const QString &recipients, const QStringList &listed,
                                     const QByteArrayList &envelope, const QStringList &written)
{
    if (envelope.isEmpty())
        return QStringLiteral("收件人: 没有邮箱地址 \"%1\"").arg(Printable(recipients));
    if (written != listed)
        return QStringLiteral("收件人: 不是有效的电子邮箱 \"%1\"").arg(Printable(recipients));
    return std::nullopt;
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

// A recipient refusal about the reader's own mailbox: addressing or mailbox status (X.1.x, X.2.x), 551-553.
bool NamesReadersMailbox(const Reply &reply)
{
    if (reply.code >= 551 && reply.code <= 553)
        return true;
    const QByteArray status = EnhancedStatus(reply.text);
    return status.size() > 2 && (status.at(2) == '1' || status.at(2) == '2');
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
    int deferrals = 0;                       // in a row, across mails
    std::chrono::milliseconds backoff{1000}; // the next wait after a deferral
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
    MailResult preview(const Composed &mail);

    MailResult connect(bool login);
    MailResult connectWithFallback();
    Step transact(const Composed &mail);
    void drop();
    void quit(Clock::time_point until);
    void quitNow() { quit(Clock::now() + std::chrono::seconds(account.transport.timeout)); }
    bool stale();
    bool pause();
    const QByteArray &sessionUrl();

    Io wait(short events);
    Io sendAll(QByteArrayView data);
    Io readReply(Reply *reply);
    QString ioText(Io io) const;
};

MailResult MailSession::Private::preview(const Composed &mail)
{
    const QString path =
        QDir(account.transport.previewDir).filePath(QStringLiteral("%1.eml").arg(++previewed, 4, 10, QLatin1Char('0')));
    // Readers' names and addresses: owner-only, and never over a file that is there already.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return {false, MailFailure::Message,
                QStringLiteral("无法写入 %1: %2").arg(path, QString::fromLocal8Bit(strerror(errno))), 0, {}};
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
        return {false, MailFailure::Message,
                QStringLiteral("无法写入 %1: %2").arg(path, QString::fromLocal8Bit(strerror(saved))), 0, {}};
    return {true, MailFailure::None, path, 0, {}};
}

MailSession::MailSession(const MailAccount &account) : d(std::make_unique<Private>())
{
    InitLibraries();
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
        helo = LocalHostName();
    const QString &host = account.host;
    const QString hostPart = host.contains(u':') && !host.startsWith(u'[') ? u'[' + host + u']' : host;
    url = (t.security == MailSecurity::Ssl ? QByteArray("smtps://") : QByteArray("smtp://")) + hostPart.toUtf8() + ':' +
          QByteArray::number(t.port) + '/' + QUrl::toPercentEncoding(helo);
    return url;
}

// The wait after a deferral, cut short by the stop flag (false then).
bool MailSession::Private::pause()
{
    const Clock::time_point until = Clock::now() + backoff;
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, std::chrono::seconds(60));
    while (Clock::now() < until) {
        if (stopped())
            return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(100), until - Clock::now()));
    }
    return !stopped();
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

// Greeting, EHLO, STARTTLS and login by curl; the connection is then ours.
MailResult MailSession::Private::connect(bool loginOption)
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
    // An unset user name means no AUTH at all; curl would try one with an empty name.
    const bool login = auth == AuthKind::Default && !user.isEmpty();
    if (login) {
        curl_easy_setopt(h, CURLOPT_USERNAME, user.constData());
        curl_easy_setopt(h, CURLOPT_PASSWORD, pass.constData());
        if (loginOption)
            curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
    }
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        const QString text = Describe(transcript, code, errorBuffer, where);
        drop();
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
    curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &socket);
    extensions = transcript.extensions;
    if (auth == AuthKind::Sasl) {
        // No mechanism is configured for SASL, so the login cannot succeed: greeted, then given up before MAIL.
        quit(deadline);
        return failed(MailFailure::Login, QStringLiteral("登录: 未配置 SASL 认证方式"));
    }
    return Accepted();
}

MailResult MailSession::Private::connectWithFallback()
{
    MailResult result = connect(true);
    if (result.failure == MailFailure::Login && transcript.sawAuthList &&
        !transcript.authMechanisms.contains("LOGIN") && auth == AuthKind::Default) {
        // The server lists AUTH but not LOGIN (often PLAIN only): log in with the best mechanism it offers rather
        // than mail without a login it will refuse to relay. Nothing was sent on the first connection.
        result = connect(false);
    }
    return result;
}

// One envelope and message on the open connection.
Step MailSession::Private::transact(const Composed &mail)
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
    for (const QByteArray &recipient : mail.envelopeRecipients) {
        if (!utf8 && !IsAsciiBytes(recipient)) {
            step.result =
                failed(MailFailure::Address,
                       QStringLiteral("RCPT TO: 服务器不支持国际化邮箱地址 <%1>").arg(QString::fromUtf8(recipient)));
            return step;
        }
    }

    QByteArray from = "MAIL FROM:<" + mail.envelopeSender + '>';
    if (extensions.contains("SIZE"))
        from.append(" SIZE=").append(QByteArray::number(mail.message.size()));
    bool ascii = IsAsciiBytes(mail.envelopeSender);
    for (const QByteArray &r : mail.envelopeRecipients)
        ascii = ascii && IsAsciiBytes(r);
    if (!ascii)
        from.append(" SMTPUTF8");
    if (const Io io = command(from + "\r\n"); io != Io::Ok)
        return broken(QStringLiteral("MAIL FROM"), io, true);
    if (reply.code != 250)
        return refused(QStringLiteral("MAIL FROM"),
                       RefusesEveryMail(reply) ? MailFailure::Refused : MailFailure::Sender);
    // A recipient the server refuses is left out; the others still get the mail.
    const bool several = mail.envelopeRecipients.size() > 1;
    QStringList refusals;
    int accepted = 0;
    Reply lastRefusal;
    QByteArray lastRefused;
    bool everyMail = false;  // a refusal that is the server's verdict on any mail (relaying, TLS, HELO)
    bool allDeferred = true; // every refusal was "not now"
    for (const QByteArray &recipient : mail.envelopeRecipients) {
        if (const Io io = command("RCPT TO:<" + recipient + ">\r\n"); io != Io::Ok)
            return broken(QStringLiteral("RCPT TO"), io, true);
        if (reply.code == 250 || reply.code == 251) {
            ++accepted;
            continue;
        }
        if (reply.code == 421)
            return refused(QStringLiteral("RCPT TO"), MailFailure::Unreachable);
        everyMail = everyMail || RefusesEveryMail(reply);
        allDeferred = allDeferred && reply.code < 500;
        lastRefusal = reply;
        lastRefused = recipient;
        // The address is named: a server's reply does not always quote it.
        refusals.append(several ? QString::fromUtf8(recipient + ": " + reply.text) : QString::fromUtf8(reply.text));
    }
    if (accepted == 0) {
        step.result = failed(everyMail ? MailFailure::Refused : MailFailure::Address,
                             QStringLiteral("RCPT TO 被拒绝: %1").arg(refusals.join(QStringLiteral("; "))));
        step.result.replyCode = lastRefusal.code;
        if (allDeferred) {
            step.deferred = true;
            quitNow();
        } else {
            needRset = true;
            if (!everyMail && !NamesReadersMailbox(lastRefusal))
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
    if (const Io io = sendAll(DotStuffed(mail.message)); io != Io::Ok)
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
    } else if (io != Io::Ok) {
        return broken(QStringLiteral("发送邮件内容"), io, false); // a server that drops the line mid-message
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

MailResult MailSession::send(const QString &recipients, const QString &subject, const QStringList &body)
{
    Private &p = *d;
    QStringList listed;
    if (const std::optional<QString> problem = CheckRecipients(recipients, &listed))
        return p.failed(MailFailure::Address, *problem);
    const Composed mail = Compose(p.account.sender, HeaderListText(recipients), subject, body);
    if (const std::optional<QString> problem =
            HeaderProblem(recipients, listed, mail.envelopeRecipients, mail.headerRecipients))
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
    for (;;) {
        // Connecting: ConnectTimeout to reach the server and hear its greeting, Timeout more for the login; each
        // command after that gets Timeout of its own (transact).
        p.deadline =
            Clock::now() + timeout + (p.curl ? std::chrono::seconds(0) : std::chrono::seconds(t.connectTimeout));
        const bool reused = p.curl != nullptr;
        Step step;
        if (!p.curl) {
            step.result = p.connectWithFallback();
            step.deferred = !step.result.sent && step.result.replyCode == 421;
            if (!step.result.sent && !step.deferred)
                return step.result;
        }
        if (p.curl && !step.deferred)
            step = p.transact(mail);
        if (step.result.sent) {
            p.deferrals = 0;
            p.backoff = std::chrono::seconds(1);
            return step.result;
        }
        if (step.deferred) {
            if (++p.deferrals >= std::max(1, t.deferralLimit)) {
                p.deferrals = 0;
                step.result.failure = MailFailure::Deferred;
                return step.result;
            }
            if (!p.pause())
                return p.failed(MailFailure::Cancelled, QStringLiteral("已取消"));
            continue;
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
    const QByteArray sender = SenderFor(account.sender).envelope;
    const std::optional<QStringList> listed = ListedRecipients(recipient);
    QByteArray rcpt;
    if (listed) {
        GPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, listed->first().toUtf8().constData()));
        QByteArrayList bare;
        if (parsed)
            CollectAddresses(parsed.get(), &bare);
        rcpt = bare.value(0);
    }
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
    if (addresses.isEmpty() || addresses.size() > MaxRecipients)
        return std::nullopt;
    return addresses;
}

std::optional<QString> RecipientsProblem(const QString &recipients)
{
    QStringList listed;
    if (std::optional<QString> problem = CheckRecipients(recipients, &listed))
        return problem;
    InitLibraries();
    const QByteArray header = HeaderListText(recipients).toUtf8();
    GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, header.constData()));
    QByteArrayList envelope;
    QStringList written;
    if (list)
        CollectAddresses(list.get(), &envelope, &written);
    return HeaderProblem(recipients, listed, envelope, written);
}

bool SendHtmlMail(const QString &authType, const QString &host, const QString &sender, const QString &userName,
                  const QString &password, const QString &recipients, const QString &subject, const QStringList &body,
                  const MailTransport &transport, QString *reason)
{
    MailTransport once = transport;
    once.reuseConnection = false;
    MailSession session({authType, host, sender, userName, password, once});
    const MailResult result = session.send(recipients, subject, body);
    session.close(); // a failed QUIT does not undo an accepted mail
    if (reason)
        *reason = result.reason;
    return result.sent;
}
