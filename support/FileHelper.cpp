#include "support/FileHelper.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

} // namespace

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
    struct stat old {
    };
    const bool existed = ::stat(QFile::encodeName(path).constData(), &old) == 0;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    // A file root edits stays its owner's; for other users this fails where it must and the file becomes theirs.
    // Before the mode: chown clears set-id bits.
    if (existed && ::fchown(file.handle(), old.st_uid, old.st_gid) != 0 && ::geteuid() == 0) {
        *error = systemError(errno);
        file.cancelWriting();
        return false;
    }
    file.setPermissions(existed ? info.permissions() : newFilePermissions);
    file.write(content);
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

FileLock::~FileLock()
{
    unlock();
}

void FileLock::unlock()
{
    if (m_fd >= 0)
        ::close(m_fd); // releases the flock
    m_fd = -1;
}

bool FileLock::lock(const QString &path, QString *error)
{
    unlock();
    const QByteArray name = QFile::encodeName(path);
    for (;;) {
        int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(name.constData(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
            if (fd < 0 && errno == EEXIST)
                continue; // another writer created it first
        }
        if (fd < 0) {
            *error = systemError(errno);
            return false;
        }
        int rc;
        do
            rc = ::flock(fd, LOCK_EX);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            *error = systemError(errno);
            ::close(fd);
            return false;
        }
        struct stat held {
        };
        struct stat named {
        };
        if (::fstat(fd, &held) == 0 && ::stat(name.constData(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            m_fd = fd;
            return true;
        }
        ::close(fd); // replaced (or removed) while waiting: lock the file that is there now
    }
}
