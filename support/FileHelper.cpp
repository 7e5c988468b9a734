#include "support/FileHelper.h"

#include <QFileInfo>
#include <QSaveFile>

bool IsReadOnlyFile(const QString &path)
{
    const QFileInfo info(path);
    // WriteUser reflects access(), which is always true for root; the mode bits are what Windows calls read-only.
    constexpr QFileDevice::Permissions anyWrite =
        QFileDevice::WriteOwner | QFileDevice::WriteGroup | QFileDevice::WriteOther;
    return info.exists() && (!info.isWritable() || !(info.permissions() & anyWrite));
}

bool SaveFileAtomically(const QString &path, const QByteArray &content, QFileDevice::Permissions newFilePermissions,
                        QString *error)
{
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        *error = QStringLiteral("不是普通文件");
        return false;
    }
    if (IsReadOnlyFile(path)) {
        *error = QStringLiteral("文件只读");
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    file.setPermissions(info.exists() ? info.permissions() : newFilePermissions);
    file.write(content);
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
