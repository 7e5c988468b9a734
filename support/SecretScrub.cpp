#include "support/SecretScrub.h"

#include <QByteArray>
#include <QList>

#include <algorithm>

namespace
{

const QString Mask = QStringLiteral("***");

bool IsBase64Char(QChar c)
{
    return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9') || c == u'+' || c == u'/' ||
           c == u'-' || c == u'_';
}

// The base64 characters that depend on the secret's bytes alone when it starts `offset` bytes (0-2) into a
// longer base64 text.
QString Base64Core(const QByteArray &secret, int offset)
{
    const QByteArray padded = QByteArray(offset, '\0') + secret;
    const QByteArray encoded = padded.toBase64(QByteArray::OmitTrailingEquals);
    const qsizetype first = (offset * 8 + 5) / 6;  // first character with no bit of the lead bytes
    const qsizetype end = (padded.size() * 8) / 6; // characters fully made of the secret's bits
    if (end - first < 4)                           // too short to tell from ordinary text
        return {};
    return QString::fromLatin1(encoded.mid(first, end - first));
}

// Masks the whole base64 word around every occurrence of core: its neighbours carry bits of the secret too.
void MaskBase64Core(QString &text, const QString &core)
{
    for (qsizetype at = text.indexOf(core); at >= 0; at = text.indexOf(core, at)) {
        qsizetype begin = at;
        qsizetype end = at + core.size();
        while (begin > 0 && IsBase64Char(text.at(begin - 1)))
            --begin;
        while (end < text.size() && (IsBase64Char(text.at(end)) || text.at(end) == u'='))
            ++end;
        text.replace(begin, end - begin, Mask);
        at = begin + Mask.size();
    }
}

void ReplaceAll(QString &text, const QString &secret)
{
    if (!secret.isEmpty())
        text.replace(secret, Mask);
}

} // namespace

QString ScrubSecrets(QString text, const QString &password, const QString &login)
{
    if (password.isEmpty())
        return text;
    const QByteArray pass = password.toUtf8();
    const QByteArray user = login.toUtf8();

    // Base64 words: the login exchanges as sent, then the password at any alignment inside another blob.
    QList<QByteArray> blobs = {QByteArray(1, '\0') + user + '\0' + pass, user + '\0' + user + '\0' + pass, pass};
    if (!user.isEmpty())
        blobs.append(user); // AUTH LOGIN's first answer
    for (const QByteArray &blob : blobs) {
        const QString encoded = QString::fromLatin1(blob.toBase64(QByteArray::OmitTrailingEquals));
        if (encoded.size() >= 4) // shorter ones would match ordinary words; the raw form is replaced below
            MaskBase64Core(text, encoded);
    }
    for (int offset = 0; offset < 3; ++offset) {
        const QString core = Base64Core(pass, offset);
        if (!core.isEmpty())
            MaskBase64Core(text, core);
    }

    QString doubled = password;
    doubled.replace(u'}', QStringLiteral("}}"));
    ReplaceAll(text, u'{' + doubled + u'}');
    ReplaceAll(text, doubled);
    ReplaceAll(text, password);
    return text;
}
