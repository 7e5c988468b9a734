/*
 * Turns secret config.ini values into hex text and back with a byte key. EncryptWithKey writes a
 * start value, then for each code unit adds the previous stored byte modulo 255, XORs the sum with
 * the next key byte and writes the pair. DecryptWithKey walks the same chain backwards. The
 * helpers after them let callers refuse, and name, a character that would not come back.
 */
#include "support/EncryptHelper.h"

#include "support/Errors.h"
#include "support/FileHelper.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace
{

constexpr char HexDigits[] = "0123456789ABCDEF";

// Accepts lower-case digits too, though appendPair writes only upper case.
int hexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    return -1;
}

// Callers keep at + 1 inside the text; the message gives a 1-based position and never the text
// itself.
int readPair(const QString &text, qsizetype at)
{
    const int hi = hexValue(text.at(at));
    const int lo = hexValue(text.at(at + 1));
    if (hi < 0 || lo < 0)
        throw ConvertError(QStringLiteral("保存的加密值不是有效的十六进制文本 (位置 %1)").arg(at + 1));
    return hi * 16 + lo;
}

void appendPair(QString &out, int value)
{
    out.append(QLatin1Char(HexDigits[(value >> 4) & 0xF]));
    out.append(QLatin1Char(HexDigits[value & 0xF]));
}

// An empty key would leave nothing to XOR with; it means the built-in one.
QByteArray usableKey(const QByteArray &key)
{
    return key.isEmpty() ? QByteArray(DefaultScrambleKey) : key;
}

} // namespace

QByteArray ReadScrambleKeyFile(const QString &path)
{
    if (IsNonRegularFile(path))
        throw ConvertError(QStringLiteral("密钥文件 %1 不是普通文件，无法使用：请换成普通文件或删除它").arg(path));
    QFile file(path);
    if (file.open(QIODevice::ReadOnly)) {
        QByteArray key = file.readAll();
        // Only trailing CR and LF are removed; a file holding nothing but line breaks falls back
        // to the default key.
        while (key.endsWith('\n') || key.endsWith('\r'))
            key.chop(1);
        if (!key.isEmpty())
            return key;
    }
    return QByteArray(DefaultScrambleKey);
}

QString EncryptWithKey(const QString &plain, const QByteArray &anyKey, int startValue)
{
    const QByteArray key = usableKey(anyKey);
    QString out;
    out.reserve(2 + 2 * plain.size());
    int prev = startValue & 0xFF;
    appendPair(out, prev);
    qsizetype k = 0;
    for (const QChar c : plain) {
        // For example, with key "K" (0x4B), start 0x10 and plain "A" (65): (65 + 16) % 255 = 81 =
        // 0x51, and 0x51 XOR 0x4B = 0x1A, so the output is "101A".
        int v = (int(c.unicode()) + prev) % 255;
        // k runs from 1 to key.size() and then wraps, so the key bytes are used in a cycle.
        k = k < key.size() ? k + 1 : 1;
        v ^= static_cast<unsigned char>(key.at(k - 1));
        appendPair(out, v);
        // Chaining to the stored byte rather than the plain one makes each pair depend on all the
        // pairs before it.
        prev = v;
    }
    return out;
}

QString EncryptWithKey(const QString &plain, const QByteArray &key)
{
    // bounded(256) yields 0 to 255, so the same plain text is stored differently each time.
    return EncryptWithKey(plain, key, int(QRandomGenerator::global()->bounded(256)));
}

QString DecryptWithKey(const QString &scrambled, const QByteArray &anyKey)
{
    const QByteArray key = usableKey(anyKey);
    if (scrambled.size() < 2)
        throw ConvertError(QStringLiteral("保存的加密值太短，无法解密"));
    int prev = readPair(scrambled, 0);
    QString out;
    out.reserve(scrambled.size() / 2);
    qsizetype k = 0;
    for (qsizetype at = 2; at + 1 < scrambled.size(); at += 2) {
        const int b = readPair(scrambled, at);
        k = k < key.size() ? k + 1 : 1;
        const int t = b ^ static_cast<unsigned char>(key.at(k - 1));
        // Undoes the modulo: for "101A" with key "K", t = 0x1A ^ 0x4B = 81, which is above 16,
        // giving 65, "A". When t equals prev the result is 255, so a 0 never comes back.
        out.append(QChar(char16_t(t > prev ? t - prev : t + 255 - prev)));
        prev = b;
    }
    return out;
}

qsizetype FirstUnscramblableIndex(const QString &plain)
{
    for (qsizetype i = 0; i < plain.size(); ++i) {
        const char16_t u = plain.at(i).unicode();
        if (u == 0 || u >= 255) // 255 reads back as 0 when the pair before it is FF
            return i;
    }
    return -1;
}

QString DescribeCharacterAt(const QString &text, qsizetype index)
{
    if (index < 0 || index >= text.size())
        return {};
    char32_t code = text.at(index).unicode();
    qsizetype length = 1;
    // A surrogate pair is shown as one code point; a lone surrogate gets the code-only form below.
    if (QChar::isHighSurrogate(code) && index + 1 < text.size() && text.at(index + 1).isLowSurrogate()) {
        code = QChar::surrogateToUcs4(text.at(index), text.at(index + 1));
        length = 2;
    }
    const QString codeText = QStringLiteral("U+%1").arg(uint(code), 4, 16, QLatin1Char('0')).toUpper();
    if (code < 0x20 || (code >= 0x7f && code < 0xa0) || QChar::isSurrogate(code))
        return codeText;
    return QStringLiteral("“") + text.mid(index, length) + QStringLiteral("” (") + codeText + u')';
}
