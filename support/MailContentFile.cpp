#include "support/MailContentFile.h"

#include "support/Errors.h"
#include "support/FileHelper.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringEncoder>

namespace
{

[[noreturn]] void fail(const QString &path, const QString &why)
{
    throw MailContentError(QStringLiteral("邮件内容文件 %1 %2").arg(QDir::toNativeSeparators(path), why));
}

// The encoding named in the declaration; UTF-8 when there is none.
QByteArray declaredEncoding(const QByteArray &bytes)
{
    static const QRegularExpression decl(
        QStringLiteral(R"(^\s*<\?xml\s[^?]*?encoding\s*=\s*["']([A-Za-z0-9._\-]+)["'])"));
    const QRegularExpressionMatch m = decl.match(QString::fromLatin1(bytes.left(200)));
    return m.hasMatch() ? m.captured(1).toLatin1() : QByteArrayLiteral("UTF-8");
}

// Files written on Windows declare GB2312 but hold GBK characters: GB18030 reads both.
QByteArray decoderNameFor(const QByteArray &declared)
{
    const QByteArray lower = declared.toLower();
    if (lower == "gb2312" || lower == "gbk" || lower == "cp936" || lower == "x-gbk" || lower == "euc-cn")
        return QByteArrayLiteral("GB18030");
    return declared;
}

struct Loaded {
    QDomDocument doc;
    QByteArray encoding; // as declared; for a file with a byte-order mark, the encoding the mark shows
    QByteArray bom;      // the file's byte-order mark, written back with it
    QString declaration; // the declaration as written in the file, empty when there is none
};

// A byte-order mark outranks the declaration: a Windows editor saving "Unicode" writes UTF-16 with a mark, and
// the declaration may still say anything.
QByteArray encodingOfMark(const QByteArray &bytes)
{
    if (bytes.startsWith("\xEF\xBB\xBF"))
        return QByteArrayLiteral("UTF-8");
    if (bytes.startsWith("\xFF\xFE"))
        return QByteArrayLiteral("UTF-16LE");
    if (bytes.startsWith("\xFE\xFF"))
        return QByteArrayLiteral("UTF-16BE");
    return {};
}

Loaded load(const QString &path)
{
    QFile file(path);
    if (!file.exists())
        fail(path, QStringLiteral("不存在"));
    if (IsNonRegularFile(path))
        fail(path, QStringLiteral("不是普通文件"));
    if (!file.open(QIODevice::ReadOnly))
        fail(path, QStringLiteral("无法读取：%1").arg(file.errorString()));
    const QByteArray bytes = file.readAll();
    if (bytes.isEmpty())
        fail(path, QStringLiteral("是空文件"));

    Loaded loaded;
    const QByteArray marked = encodingOfMark(bytes);
    QByteArrayView body = bytes;
    if (!marked.isEmpty()) {
        loaded.encoding = marked;
        loaded.bom = bytes.left(marked == "UTF-8" ? 3 : 2);
        body = body.sliced(loaded.bom.size());
    } else {
        loaded.encoding = declaredEncoding(bytes);
    }
    QStringDecoder decoder(decoderNameFor(loaded.encoding).constData());
    if (!decoder.isValid())
        fail(path, QStringLiteral("声明了不支持的编码 %1").arg(QString::fromLatin1(loaded.encoding)));
    const QString text = decoder.decode(body);
    if (decoder.hasError())
        fail(path, QStringLiteral("含有不符合编码 %1 的字节").arg(QString::fromLatin1(loaded.encoding)));
    if (text.startsWith(QLatin1String("<?xml")))
        loaded.declaration = text.left(text.indexOf(QLatin1String("?>")) + 2);

    QString error;
    int line = 0;
    int column = 0;
    if (!loaded.doc.setContent(text, &error, &line, &column))
        fail(path, QStringLiteral("不是格式正确的 XML（第 %1 行第 %2 列：%3）").arg(line).arg(column).arg(error));
    return loaded;
}

// The character data of an element: its text and CDATA children. Anything else inside is an error.
QString characterData(const QDomNode &node, const QString &path)
{
    if (!node.isElement())
        fail(path, QStringLiteral("的结构不对：应为元素，实为其他节点"));
    QString text;
    const QDomNodeList children = node.childNodes();
    for (int i = 0; i < children.size(); ++i) {
        const QDomNode child = children.at(i);
        if (!child.isText()) // CDATA sections are text nodes too
            fail(path, QStringLiteral("的元素 %1 含有字符数据以外的内容").arg(node.nodeName()));
        text += child.toText().data();
    }
    return text;
}

QDomElement childNamed(const QDomNode &parent, const QString &name, const QString &path)
{
    const QDomElement element = parent.firstChildElement(name);
    if (element.isNull())
        fail(path, QStringLiteral("中找不到元素 %1").arg(name));
    return element;
}

struct Named {
    QDomElement subject;
    QDomElement content;
};

Named findByName(const QDomDocument &doc, const QString &path)
{
    QDomElement root;
    const QDomNodeList top = doc.childNodes();
    for (int i = 0; i < top.size() && root.isNull(); ++i) {
        if (top.at(i).isElement() && top.at(i).nodeName() == QLatin1String("MailContent"))
            root = top.at(i).toElement();
    }
    if (root.isNull())
        fail(path, QStringLiteral("中找不到根元素 MailContent"));
    return {childNamed(root, QStringLiteral("Subject"), path), childNamed(root, QStringLiteral("Content"), path)};
}

void replaceText(QDomDocument &doc, QDomElement &element, const QString &text, const QString &path)
{
    characterData(element, path); // refuse to overwrite anything but character data
    while (element.hasChildNodes())
        element.removeChild(element.firstChild());
    if (!text.isEmpty())
        element.appendChild(doc.createTextNode(text));
}

// Encodes the serialised document in its declared encoding. A character that the encoding cannot hold is
// written as a character reference. Qt's GB2312 encoder silently substitutes instead of reporting an error,
// so each non-ASCII character is checked by decoding it back.
QByteArray encodeLosslessly(const QString &xml, const QByteArray &declared, const QString &path)
{
    const QByteArray lower = declared.toLower();
    if (lower == "utf-8" || lower == "utf8")
        return xml.toUtf8();
    if (lower == "utf-16le" || lower == "utf-16be") {
        QStringEncoder utf16(lower == "utf-16le" ? QStringEncoder::Utf16LE : QStringEncoder::Utf16BE);
        return utf16.encode(xml); // holds every character
    }
    QStringEncoder encoder(declared.constData());
    QStringDecoder decoder(decoderNameFor(declared).constData());
    if (!encoder.isValid() || !decoder.isValid())
        fail(path, QStringLiteral("声明了不支持的编码 %1").arg(QString::fromLatin1(declared)));
    QByteArray out;
    out.reserve(xml.size() * 2);
    for (qsizetype i = 0; i < xml.size();) {
        const qsizetype length = xml.at(i).isHighSurrogate() && i + 1 < xml.size() ? 2 : 1;
        const QString ch = xml.mid(i, length);
        i += length;
        if (ch.at(0).unicode() < 0x80) {
            out.append(char(ch.at(0).unicode()));
            continue;
        }
        QStringEncoder enc(declared.constData());
        const QByteArray bytes = enc.encode(ch);
        QStringDecoder dec(decoderNameFor(declared).constData());
        const QString back = dec.decode(bytes);
        if (!enc.hasError() && !dec.hasError() && back == ch)
            out.append(bytes);
        else
            out.append("&#" + QByteArray::number(ch.toUcs4().value(0)) + ';');
    }
    return out;
}

} // namespace

MailContentTexts ReadMailContentForRun(const QString &path)
{
    const Loaded loaded = load(path);
    const QDomNodeList top = loaded.doc.childNodes();
    if (top.size() < 2 || !top.at(0).isProcessingInstruction())
        fail(path, QStringLiteral("缺少 XML 声明，或声明与根元素之间有其他节点"));
    const QDomNode root = top.at(1);
    if (!root.isElement())
        fail(path, QStringLiteral("的声明与根元素之间有其他节点"));
    const QDomNodeList parts = root.childNodes();
    if (parts.size() < 2)
        fail(path, QStringLiteral("的根元素中缺少主题或正文元素"));
    return {characterData(parts.at(0), path), characterData(parts.at(1), path)};
}

MailContentTexts ReadMailContentForDialog(const QString &path)
{
    const Loaded loaded = load(path);
    const Named named = findByName(loaded.doc, path);
    return {characterData(named.subject, path), characterData(named.content, path)};
}

namespace
{

void writeTexts(const QString &path, const QString *subject, const QString *content)
{
    // The window and `duelark content set` may edit at the same moment: one read-modify-write at a time. The lock
    // would create an absent file, which is never made here.
    if (!QFile::exists(path))
        fail(path, QStringLiteral("不存在"));
    if (IsNonRegularFile(path))
        fail(path, QStringLiteral("不是普通文件"));
    FileLock lock;
    QString lockError;
    if (!lock.lock(path, &lockError))
        fail(path, QStringLiteral("无法锁定：%1").arg(lockError));
    Loaded loaded = load(path);
    Named named = findByName(loaded.doc, path);
    if (subject)
        replaceText(loaded.doc, named.subject, *subject, path);
    if (content)
        replaceText(loaded.doc, named.content, *content, path);
    // Qt rewrites the declaration with its own quoting, and warns about an encoding its converter does not know
    // (GB2312): the document is written without it, and the one the file had goes back in front.
    const QDomNode first = loaded.doc.firstChild();
    const bool declared = first.isProcessingInstruction() && first.nodeName() == QLatin1String("xml");
    if (declared && !loaded.declaration.isEmpty())
        loaded.doc.removeChild(first);
    QString xml = loaded.doc.toString(-1);
    if (declared && !loaded.declaration.isEmpty())
        xml.prepend(loaded.declaration + QLatin1Char('\n'));
    const QByteArray bytes = loaded.bom + encodeLosslessly(xml, loaded.encoding, path);

    QString why;
    if (!SaveFileAtomically(path, bytes, QFileDevice::ReadOwner | QFileDevice::WriteOwner, &why))
        fail(path, QStringLiteral("无法保存：%1").arg(why));
}

} // namespace

void WriteMailContent(const QString &path, const MailContentTexts &texts)
{
    writeTexts(path, &texts.subject, &texts.content);
}

void WriteMailContentPart(const QString &path, MailContentPart part, const QString &text)
{
    writeTexts(path, part == MailContentPart::Subject ? &text : nullptr,
               part == MailContentPart::Content ? &text : nullptr);
}
