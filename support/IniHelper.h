#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>

// config.ini with the rules of the Windows profile functions: section and key names matched without regard
// to case, the first match wins, an empty value is the empty text (not the default), values are cut at 2047
// characters, and a write replaces only its own line. Everything here takes the file's path; which file that is
// is the settings' business (app/Settings).

inline constexpr int MaxConfigValueLength = 2047;

// The file is read once, then several keys are read or written. Each write goes to disk at once, through a temporary
// file renamed over the old one, so a section saved key by key keeps the keys written before a failing one. A write
// holds the file's lock (FileLock) while it re-reads the file, edits its line and replaces the file, so writers in
// other processes lose nothing. A failed write throws IniError naming the file.
class IniFile
{
public:
    // Reads the file at `path` (absent or unreadable: see exists() and readable()); never throws.
    explicit IniFile(const QString &path);

    const QString &fileName() const { return m_path; }
    bool exists() const { return m_state != State::Absent; }
    bool readable() const { return m_state != State::Unreadable; }

    // Absent file, section or key: the default. Unreadable file: the empty text.
    QString readString(const QString &section, const QString &key, const QString &defaultValue) const;
    // Whether the key is present (with or without a value).
    bool hasKey(const QString &section, const QString &key) const;
    // The value as a whole number; the default when absent or not a whole number; -1 when the file cannot be read.
    int readInteger(const QString &section, const QString &key, int defaultValue) const;
    void writeString(const QString &section, const QString &key, const QString &value);
    // Several keys in one write: one lock, one re-read, one replacement of the file, so a reader (a run starting
    // meanwhile, another process) sees either none of them or all. Nothing is written when one of them is refused.
    struct Entry {
        QString section;
        QString key;
        QString value;
    };
    void writeStrings(const QList<Entry> &entries);

private:
    struct Found {
        qsizetype sectionLine = -1;     // header line of the first matching section
        qsizetype keyLine = -1;         // first matching key line within it
        qsizetype lastContentLine = -1; // last non-blank line of that section
    };
    Found find(const QString &section, const QString &key) const;
    void load();
    void setLines(QByteArrayList lines);
    void save(const QByteArrayList &lines);

    // A line as read, and what it is; parsed once, so that several reads cost one parse.
    struct Line {
        enum Kind { Other, Section, Key } kind = Other;
        QString name;  // section or key name, trimmed
        QString value; // key value, trimmed, surrounding quotes removed, cut to the maximum length
        bool blank = true;
    };

    static Line parse(const QByteArray &raw, bool first);

    enum class State { Absent, Loaded, Unreadable };
    // Bytes: lines kept as read (UTF-8, or GBK from older installations); UTF-16 files are held as UTF-8 lines.
    enum class Encoding { Bytes, Utf16LE, Utf16BE };
    QString m_path;
    State m_state = State::Absent;
    Encoding m_encoding = Encoding::Bytes;
    QByteArrayList m_raw; // raw lines, each with its own line end
    QList<Line> m_lines;  // parsed, one per raw line
};

// The plain value of a scrambled key. Throws ConvertError naming the file, the section and the key, and saying what
// to do: when the file cannot be read, when the key was never set (with the `config set` command that sets it), or
// when the stored text does not unscramble.
QString ReadScrambledString(const IniFile &ini, const QString &section, const QString &key,
                            const QByteArray &scrambleKey);
