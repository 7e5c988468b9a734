/*
 * Reads an INI-style file into raw lines plus one parsed record per line, so reads are lookups in
 * memory and a write changes only the bytes of the lines it touches. Reads go through find(),
 * which walks the parsed lines for the first matching section and key. writeStrings() takes the
 * file's lock, reloads, edits a copy of the raw lines entry by entry, re-parsing after each, and
 * saves the whole file once. UTF-16 files are held as UTF-8 lines and turned back into UTF-16 only
 * in save().
 */
#include "support/IniHelper.h"

#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/FileHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>

namespace
{

// Lines are decoded for matching only; bytes of lines that are not written stay as they were.
// Files from Windows installations may hold GBK text where UTF-8 is not valid.
QString decodeLine(QByteArray line)
{
    // The line end is cut before decoding, so a CR or LF never reaches the parsed name or value.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    // Stateless decoding means each line is judged alone, with no partial sequence carried over
    // from the line before.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(line);
    if (!utf8.hasError())
        return text;
    // Reached only when the line is not valid UTF-8; Latin-1 is the last resort when GB18030 is
    // not available, and it decodes any byte.
    QStringDecoder gb("GB18030");
    if (gb.isValid())
        return gb.decode(line);
    return QString::fromLatin1(line);
}

} // namespace

IniFile::Line IniFile::parse(const QByteArray &raw, bool first)
{
    QString text = decodeLine(raw);
    // Only the first line can carry a UTF-8 byte-order mark; it is dropped here so the first
    // section or key name still matches.
    if (first && text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    const QString line = text.trimmed();
    Line parsed;
    parsed.blank = line.isEmpty();
    // A header without a closing bracket still counts as a section: "[abc" gives the name "abc".
    if (line.startsWith(QLatin1Char('['))) {
        const qsizetype close = line.indexOf(QLatin1Char(']'));
        parsed.kind = Line::Section;
        parsed.name = (close < 0 ? line.mid(1) : line.mid(1, close - 1)).trimmed();
        return parsed;
    }
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // A line with neither a bracket nor "=", such as a comment, stays Other and is skipped by
    // find().
    if (eq < 0)
        return parsed;
    parsed.kind = Line::Key;
    parsed.name = line.left(eq).trimmed();
    QString value = line.mid(eq + 1).trimmed();
    // One pair of matching quotes is removed: `k = "a b"` gives "a b". A lone `"` has size 1 and
    // is kept.
    if (value.size() > 1 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\'')) &&
        value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    parsed.value = value.left(MaxConfigValueLength);
    return parsed;
}

namespace
{

bool sameName(const QString &a, const QString &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

bool isBlank(const QByteArray &raw)
{
    return raw.trimmed().isEmpty();
}

QByteArray lineEndOf(const QByteArrayList &lines)
{
    for (const QByteArray &line : lines) {
        if (line.endsWith("\r\n"))
            return QByteArrayLiteral("\r\n");
        if (line.endsWith('\n'))
            return QByteArrayLiteral("\n");
    }
    return QByteArrayLiteral("\n");
}

bool hasLineBreak(const QString &text)
{
    return text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'));
}

} // namespace

IniFile::IniFile(const QString &path) : m_path(path)
{
    load();
}

void IniFile::load()
{
    // The state, encoding and lines are reset first, so a reload on a file that has since vanished
    // or become unreadable keeps nothing from the earlier read.
    m_state = State::Absent;
    m_encoding = Encoding::Bytes;
    setLines({});
    QFile file(m_path);
    if (!file.exists())
        return;
    // The non-regular check comes before open(), because opening a FIFO or device could block or
    // never end.
    if (IsNonRegularFile(m_path) || !file.open(QIODevice::ReadOnly)) {
        m_state = State::Unreadable;
        return;
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        m_state = State::Unreadable;
        return;
    }
    m_state = State::Loaded;
    if (content.startsWith("\xFF\xFE"))
        m_encoding = Encoding::Utf16LE;
    else if (content.startsWith("\xFE\xFF"))
        m_encoding = Encoding::Utf16BE;
    if (m_encoding != Encoding::Bytes) {
        // Windows' profile functions keep a file with a UTF-16 mark in UTF-16. Edited here as UTF-8 lines, and
        // written back as UTF-16 with the same mark.
        QStringDecoder utf16(m_encoding == Encoding::Utf16LE ? QStringDecoder::Utf16LE : QStringDecoder::Utf16BE,
                             QStringDecoder::Flag::Stateless);
        // sliced(2) drops the UTF-16 mark, so the UTF-8 lines carry no mark. save() adds it back.
        content = QString(utf16.decode(QByteArrayView(content).sliced(2))).toUtf8();
    }
    QByteArrayList lines;
    qsizetype start = 0;
    // Each line keeps its own "\n" and any "\r" before it, and a last line without a break is kept
    // as it is, so joining the lines rebuilds the content byte for byte: "a\r\nb" gives "a\r\n"
    // and "b".
    while (start < content.size()) {
        qsizetype end = content.indexOf('\n', start);
        end = end < 0 ? content.size() : end + 1;
        lines.append(content.mid(start, end - start));
        start = end;
    }
    setLines(std::move(lines));
}

void IniFile::setLines(QByteArrayList lines)
{
    // m_raw and m_lines are always replaced together, so index i means the same line in both.
    m_raw = std::move(lines);
    m_lines.clear();
    m_lines.reserve(m_raw.size());
    for (qsizetype i = 0; i < m_raw.size(); ++i)
        m_lines.append(parse(m_raw.at(i), i == 0));
}

IniFile::Found IniFile::find(const QString &section, const QString &key) const
{
    Found found;
    bool inSection = false;
    for (qsizetype i = 0; i < m_lines.size(); ++i) {
        const Line &line = m_lines.at(i);
        if (line.kind == Line::Section) {
            // The search ends at the next header after the matching section, so a later section
            // with the same name is never read. The first match wins.
            if (inSection)
                break;
            if (sameName(line.name, section)) {
                inSection = true;
                found.sectionLine = i;
                // lastContentLine starts at the header, so in an empty section a new key goes
                // straight after it.
                found.lastContentLine = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        if (!line.blank)
            found.lastContentLine = i;
        if (line.kind == Line::Key && found.keyLine < 0 && sameName(line.name, key))
            found.keyLine = i;
    }
    return found;
}

QString IniFile::readString(const QString &section, const QString &key, const QString &defaultValue) const
{
    // An unreadable file gives the empty text and not the default, as the header states.
    if (m_state == State::Unreadable)
        return {};
    const Found found = find(section, key);
    if (found.keyLine < 0)
        return defaultValue;
    return m_lines.at(found.keyLine).value;
}

bool IniFile::hasKey(const QString &section, const QString &key) const
{
    return find(section, key).keyLine >= 0;
}

int IniFile::readInteger(const QString &section, const QString &key, int defaultValue) const
{
    if (!readable())
        return -1;
    if (!hasKey(section, key))
        return defaultValue;
    bool ok = false;
    // A value that is empty or not a whole number ("12abc") fails toInt and gives the default.
    const int value = readString(section, key, {}).toInt(&ok);
    return ok ? value : defaultValue;
}

void IniFile::writeString(const QString &section, const QString &key, const QString &value)
{
    writeStrings({{section, key, value}});
}

void IniFile::writeStrings(const QList<Entry> &entries)
{
    // A line break would split the value into lines of its own, sections and keys included.
    for (const Entry &e : entries) {
        // Every entry is checked before the lock is taken, so one refused entry means nothing at
        // all is written. A "]" in a section would end the header early, and an "=" in a key would
        // move the split point.
        if (hasLineBreak(e.section) || hasLineBreak(e.key) || hasLineBreak(e.value) ||
            e.section.contains(QLatin1Char(']')) || e.key.contains(QLatin1Char('=')) || e.key.trimmed().isEmpty())
            throw IniError(QStringLiteral("无法写入配置文件 %1：节名、键名或值中含有换行或非法字符")
                               .arg(QDir::toNativeSeparators(m_path)));
    }
    // Another process or window may have written since this object read the file: edit what is there now, and
    // keep the others out until the new file is in place.
    if (IsNonRegularFile(m_path))
        throw IniError(QStringLiteral("无法写入配置文件 %1：不是普通文件").arg(QDir::toNativeSeparators(m_path)));
    FileLock lock;
    QString why;
    // FileLock creates an absent file empty, so the load() that follows finds it present with no
    // lines.
    if (!lock.lock(m_path, &why))
        throw IniError(QStringLiteral("无法写入配置文件 %1：%2").arg(QDir::toNativeSeparators(m_path), why));
    // Reloading under the lock makes the edits apply to what another writer saved since this
    // object last read the file.
    load();
    if (m_state == State::Unreadable)
        throw IniError(QStringLiteral("无法读取配置文件 %1，未写入").arg(QDir::toNativeSeparators(m_path)));

    // The lines as just loaded are kept, so the object can be put back in step with the unchanged
    // file if saving fails.
    const QByteArrayList original = m_raw;
    // New lines take the first line end the file uses, "\n" when it has none.
    const QByteArray eol = lineEndOf(m_raw);
    for (const Entry &e : entries) {
        QByteArrayList lines = m_raw;
        const Found found = find(e.section, e.key);
        if (found.keyLine >= 0) {
            QByteArray &old = lines[found.keyLine];
            // The replaced line keeps its own line end and the name as the file spelled it, so
            // only the value changes.
            const QByteArray lineEnd = old.endsWith("\r\n") ? QByteArrayLiteral("\r\n")
                                       : old.endsWith('\n') ? QByteArrayLiteral("\n")
                                                            : QByteArray();
            const QString &name = m_lines.at(found.keyLine).name;
            QByteArray prefix;
            // parse() removed the mark from the name, so it has to be written back in front of a
            // first line that had it.
            if (found.keyLine == 0 && old.startsWith("\xEF\xBB\xBF"))
                prefix = QByteArrayLiteral("\xEF\xBB\xBF");
            old = prefix + name.toUtf8() + '=' + e.value.toUtf8() + lineEnd;
        } else if (found.sectionLine >= 0) {
            QByteArray &after = lines[found.lastContentLine];
            // The last content line can be the file's last line without a break; it gets one
            // before the new key goes after it.
            if (!after.endsWith('\n'))
                after.append(eol);
            lines.insert(found.lastContentLine + 1, e.key.toUtf8() + '=' + e.value.toUtf8() + eol);
        } else {
            if (!lines.isEmpty() && !lines.last().endsWith('\n'))
                lines.last().append(eol);
            // A new section is set off from non-blank text by one empty line.
            if (!lines.isEmpty() && !isBlank(lines.last()))
                lines.append(eol);
            lines.append('[' + e.section.toUtf8() + ']' + eol);
            lines.append(e.key.toUtf8() + '=' + e.value.toUtf8() + eol);
        }
        setLines(std::move(lines)); // the next entry finds what this one wrote
    }
    try {
        // save() writes m_raw, which holds the edits of every entry.
        save(m_raw);
    } catch (...) {
        // The old file is left as it was on failure, so restoring the lines keeps the object
        // matching the disk.
        setLines(original);
        throw;
    }
    // Set here because the file may have been Absent before this write.
    m_state = State::Loaded;
}

void IniFile::save(const QByteArrayList &lines)
{
    QString why;
    // config.ini holds the connection and mail secrets: a new file is for its owner only.
    QByteArray content = lines.join();
    if (m_encoding != Encoding::Bytes) {
        QStringEncoder utf16(m_encoding == Encoding::Utf16LE ? QStringEncoder::Utf16LE : QStringEncoder::Utf16BE,
                             QStringEncoder::Flag::Stateless);
        const QByteArray bom =
            m_encoding == Encoding::Utf16LE ? QByteArrayLiteral("\xFF\xFE") : QByteArrayLiteral("\xFE\xFF");
        // The UTF-8 lines are decoded and re-encoded as UTF-16 with the original mark, so the file
        // keeps the encoding it had.
        content = bom + QByteArray(utf16.encode(QString::fromUtf8(content)));
    }
    if (!SaveFileAtomically(m_path, content, QFileDevice::ReadOwner | QFileDevice::WriteOwner, &why))
        throw IniError(QStringLiteral("无法写入配置文件 %1：%2").arg(QDir::toNativeSeparators(m_path), why));
}

QString ReadScrambledString(const IniFile &ini, const QString &section, const QString &key,
                            const QByteArray &scrambleKey)
{
    const QString file = QDir::toNativeSeparators(ini.fileName());
    const QString setCommand = QStringLiteral("duelark config set %1 %2 <值>").arg(section, key);
    // Checked first because an unreadable file has no lines: hasKey would be false and the error
    // would wrongly say the key was never set.
    if (!ini.readable())
        throw ConvertError(
            QStringLiteral("无法读取配置文件 %1，读不到 [%2] %3。请检查该文件的权限").arg(file, section, key));
    if (!ini.hasKey(section, key))
        throw ConvertError(QStringLiteral("配置文件 %1 中的 [%2] %3 从未设置。请在设置窗口中保存，或运行：%4")
                               .arg(file, section, key, setCommand));
    try {
        return DecryptWithKey(ini.readString(section, key, {}), scrambleKey);
    } catch (const ConvertError &e) {
        // The unscrambling error is thrown again with the file, section and key added, along with
        // the command that sets the key.
        throw ConvertError(QStringLiteral("配置文件 %1 中的 [%2] %3 无法解密（%4）。请在设置窗口中重新保存，或运行：%5")
                               .arg(file, section, key, e.text(), setCommand));
    }
}
