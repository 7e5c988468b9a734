/*
 * Decides which recipients texts a mail may go to. A coarse shape check on the whole text comes
 * first, then a strict parse of comma- or semicolon-separated entries into bare addresses. Last,
 * the addresses the To header yields are compared with the parsed list. RecipientsProblem runs
 * these steps in order, and the steps stay public for a sender that builds the header itself.
 */
#include "support/MailAddress.h"
#include "support/MailMessage.h"

#include <QStringView>

#include <algorithm>

namespace
{

bool IsControl(QChar c)
{
    // U+2028 and U+2029 are separators, not Cc characters, so they are added here by hand.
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
    // at <= 0 covers both no "@" and a leading "@". A second "@", as in "a@b@c", is refused.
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
    // Inside the quotes, a backslash skips the next character, so "\"A \\\" B\"" passes while an
    // unescaped quote inside is refused.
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
        // Backslash escapes count only inside quotes. An unclosed quote leaves the rest of the
        // text as one entry.
        if (quoted && c == u'\\')
            ++i;
        else if (c == u'"')
            quoted = !quoted;
        else if ((c == u',' || c == u';' || c == u'\uFF0C') && !quoted) {
            entries.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    // There is always at least one entry: "a,,b" gives "a", "" and "b", and callers skip the empty
    // ones.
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

} // namespace

bool HasLeadByte(const QString &text)
{
    for (QChar c : text) {
        // Only high surrogates are looked for, since a character outside the BMP always begins
        // with one in UTF-16.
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
    // The count is checked only after every entry has parsed, so a longer list of good addresses
    // is refused as a whole.
    if (addresses.isEmpty() || addresses.size() > MaxRecipients)
        return std::nullopt;
    return addresses;
}

std::optional<QString> RecipientsProblem(const QString &recipients)
{
    QStringList listed;
    if (std::optional<QString> problem = RecipientsTextProblem(recipients, &listed))
        return problem;
    QStringList written;
    const QByteArrayList envelope = EnvelopeAddresses(RecipientsHeaderText(recipients), &written);
    return HeaderRecipientsProblem(recipients, listed, envelope, written);
}

bool IsMailableAddress(const QString &recipients)
{
    return !RecipientsProblem(recipients);
}

std::optional<QString> RecipientsTextProblem(const QString &recipients, QStringList *listed)
{
    if (HasLeadByte(recipients))
        return QStringLiteral("收件人: 含有无法处理的字符");
    const QString invalid = QStringLiteral("收件人: 不是有效的电子邮箱 \"%1\"").arg(Printable(recipients));
    if (!IsValidEmail(recipients))
        return invalid;
    std::optional<QStringList> plain = ListedRecipients(recipients);
    // When parsing fails, the non-empty entries are counted to tell a list over the limit from one
    // that is malformed.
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

QString RecipientsHeaderText(const QString &recipients)
{
    QStringList entries;
    for (const QStringView entry : SplitEntries(recipients)) {
        if (!entry.trimmed().isEmpty())
            entries.append(entry.trimmed().toString());
    }
    return entries.join(QStringLiteral(", "));
}

std::optional<QString> HeaderRecipientsProblem(const QString &recipients, const QStringList &listed,
                                               const QByteArrayList &envelope, const QStringList &written)
{
    if (envelope.isEmpty())
        return QStringLiteral("收件人: 没有邮箱地址 \"%1\"").arg(Printable(recipients));
    // The lists are compared in order and case, so any address the header reading adds, drops or
    // changes is refused.
    if (written != listed)
        return QStringLiteral("收件人: 不是有效的电子邮箱 \"%1\"").arg(Printable(recipients));
    return std::nullopt;
}
