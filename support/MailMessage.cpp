#include "support/MailMessage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QSysInfo>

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

template <typename T> struct GObjectUnref {
    void operator()(T *object) const
    {
        if (object)
            g_object_unref(object);
    }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref<T>>;

void InitMime()
{
    // GMime's global init is not thread-safe; the run may start on a worker thread.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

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

// Control characters (NUL, ESC, BEL, ... from the data) have no place in HTML and make some programs cut the mail
// short: they are dropped; tabs and line ends stay.
bool isDroppedControl(QChar c)
{
    const char16_t u = c.unicode();
    return (u < 0x20 && u != u'\t' && u != u'\n' && u != u'\r') || (u >= 0x7f && u < 0xa0);
}

// The HTML part is a whole document: a bare fragment is what spam filters score as such, and the meta element names
// the character set for programs that save or show the part on its own. The caller's lines stay as they are, but for
// control characters.
QString HtmlDocument(const QStringList &body)
{
    QString document = QStringLiteral("<!DOCTYPE html><html lang=\"zh-CN\"><head><meta http-equiv=\"Content-Type\" "
                                      "content=\"text/html; charset=gb2312\"></head><body>") +
                       body.join(QStringLiteral("\r\n")) + QStringLiteral("</body></html>\r\n");
    if (std::any_of(document.cbegin(), document.cend(), isDroppedControl))
        document.removeIf(isDroppedControl);
    return document;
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

} // namespace

// The header lines are written here in the order GMime's message object gave them; GMime makes the text/html part
// (content type, base64 body). Building a GMimeMessage cost more than the rest of the mail together: a dozen
// objects, each header reparsed on every change, and two filter chains to serialise.
ComposedMail ComposeMail(const QString &sender, const QString &recipients, const QString &subject,
                         const QStringList &body)
{
    InitMime();
    ComposedMail result;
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

QByteArray EnvelopeSender(const QString &sender)
{
    InitMime();
    return SenderFor(sender).envelope;
}

QByteArrayList EnvelopeAddresses(const QString &list, QStringList *written)
{
    InitMime();
    const QByteArray text = list.toUtf8();
    GPtr<InternetAddressList> parsed(internet_address_list_parse(nullptr, text.constData()));
    QByteArrayList addresses;
    if (parsed)
        CollectAddresses(parsed.get(), &addresses, written);
    return addresses;
}
