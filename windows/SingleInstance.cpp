#include "windows/SingleInstance.h"

#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>

QString ApplicationTitleFromPath(const QString &programPath)
{
    const QString name = QFileInfo(programPath).fileName();
    const QString stem = name.left(name.indexOf(QLatin1Char('.')) < 0 ? name.size() : name.indexOf(QLatin1Char('.')));
    return stem.left(1) + stem.mid(1).toLower();
}

QString SingleInstance::lockPath(const QString &title)
{
    // Without XDG_RUNTIME_DIR Qt would make up a directory of its own (and warn): the temporary one serves.
    QString dir;
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty() || !QFileInfo(dir).isWritable())
        dir = QDir::tempPath();
    // A title holds no directory separator (it comes from a file name), but keep it a single file name anyway.
    QString file = title;
    file.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QDir(dir).filePath(file + QStringLiteral(".instance.lock"));
}

SingleInstance::SingleInstance(const QString &title) : m_lock(std::make_unique<QLockFile>(lockPath(title)))
{
    // Held for the life of the process: never stale while the holder lives.
    m_lock->setStaleLockTime(0);
    m_first = m_lock->tryLock(0);
}

SingleInstance::~SingleInstance() = default;
