#pragma once

#include <QByteArray>
#include <QString>

// Keyed, chained scrambling of the secret values in config.ini. The stored form is upper-case hex pairs:
// the random start value, then one pair per UTF-16 code unit. Code units 1..254 round-trip (255 only when the
// pair before it is not FF); the values the
// program stores (hosts, logins, passwords, addresses) are ASCII.

// The key every installation has used. A key file (app/Settings names it) replaces it.
inline constexpr char DefaultScrambleKey[] = "Quartz#Lamp|Otter-Field;Bricks+Nine^Harbor_Vivid%Cloud";

// The key in the file at `path`: its bytes without trailing line breaks, or the default key when the file is
// absent, unreadable or empty. Throws ConvertError naming the file when it is there but not a regular file.
QByteArray ReadScrambleKeyFile(const QString &path);

QString EncryptWithKey(const QString &plain, const QByteArray &key);
// Same, with a given start value (0..255); EncryptWithKey draws it at random.
QString EncryptWithKey(const QString &plain, const QByteArray &key, int startValue);

// Throws ConvertError when the text is shorter than two characters or a pair read is not hexadecimal.
// A single digit left over at the end is ignored. The message never quotes the text.
QString DecryptWithKey(const QString &scrambled, const QByteArray &key);

// The index of the first code unit the scrambling cannot carry (0, 255 and above), or -1 when every one comes back.
// Such a value must be refused where it is entered: it would read back as something else.
qsizetype FirstUnscramblableIndex(const QString &plain);
// The character at `index` for an error message: quoted with its code point ("“图” (U+56FE)"); a control
// character by its code alone.
QString DescribeCharacterAt(const QString &text, qsizetype index);
