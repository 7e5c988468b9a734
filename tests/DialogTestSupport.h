#pragma once

#include "app/Settings.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"
#include "support/IniHelper.h"

#include <QByteArrayList>
#include <QFile>
#include <QList>
#include <QStringList>
#include <QTest>
#include <QWidget>

// For the window tests: every message box recorded and answered, and config.ini read back line by line.

class BoxRecorder
{
public:
    BoxRecorder()
    {
        MessageBox::setHook([this](const MessageBox::Shown &shown) {
            boxes.append(shown);
            return answer;
        });
    }
    ~BoxRecorder() { MessageBox::setHook({}); }
    BoxRecorder(const BoxRecorder &) = delete;
    BoxRecorder &operator=(const BoxRecorder &) = delete;

    QStringList texts() const
    {
        QStringList list;
        for (const MessageBox::Shown &b : boxes)
            list.append(b.text);
        return list;
    }
    // The one box shown since the last clear, checked for kind; its text.
    QString single(MessageBox::Kind kind) const
    {
        if (boxes.size() != 1 || boxes.first().kind != kind)
            return QStringLiteral("<%1 boxes: %2>").arg(boxes.size()).arg(texts().join(QLatin1String(" | ")));
        return boxes.first().text;
    }
    void clear() { boxes.clear(); }

    QList<MessageBox::Shown> boxes;
    bool answer = true;
};

namespace DialogTest
{

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The key names of a section in file order.
inline QStringList keysOf(const QString &configDir, const QString &section)
{
    QStringList keys;
    bool inside = false;
    for (const QByteArray &raw : readAll(ConfigFilePath(configDir)).split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(u'[')) {
            inside = line.mid(1, line.size() - 2).compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        if (inside && line.contains(u'='))
            keys.append(line.left(line.indexOf(u'=')).trimmed());
    }
    return keys;
}

inline void writeScrambled(const QString &configDir, const QString &section, const QString &key, const QString &plain)
{
    QVERIFY(WriteConfigString(configDir, section, key, EncryptPassword(plain, configDir)));
}

inline QString readScrambled(const QString &configDir, const QString &section, const QString &key)
{
    return DecryptPassword(ReadConfigString(configDir, section, key, {}), configDir);
}

inline bool isHexPairs(const QString &text)
{
    if (text.size() < 2 || text.size() % 2)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// The next widget Tab reaches from w: the focus chain without the widgets that take no Tab focus.
inline QWidget *nextTabStop(QWidget *w)
{
    QWidget *next = w->nextInFocusChain();
    while (next != w && !(next->focusPolicy() & Qt::TabFocus))
        next = next->nextInFocusChain();
    return next;
}

inline void makeReadOnly(const QString &path)
{
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
}

} // namespace DialogTest
