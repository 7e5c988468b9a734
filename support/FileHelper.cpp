#include "support/FileHelper.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace
{

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

// The old file's extended attributes onto the new one, its access control list (system.posix_acl_access) among
// them: a service given read access by an ACL must keep it after a setting is saved. Attributes this user may not
// set are skipped, except for root, who may set every one: there a failure keeps the old file.
bool copyExtendedAttributes(const QByteArray &from, int to, QString *error)
{
    QByteArray names;
    for (;;) {
        const ssize_t size = ::listxattr(from.constData(), nullptr, 0);
        if (size < 0 && (errno == ENOTSUP || errno == ENOENT))
            return true;
        if (size <= 0) {
            if (size == 0)
                return true;
            *error = systemError(errno);
            return false;
        }
        names.resize(size);
        const ssize_t got = ::listxattr(from.constData(), names.data(), size_t(names.size()));
        if (got >= 0) {
            names.resize(got);
            break;
        }
        if (errno != ERANGE) {
            *error = systemError(errno);
            return false;
        }
    }
    for (const QByteArray &name : names.split('\0')) {
        if (name.isEmpty())
            continue;
        QByteArray value;
        ssize_t size = ::getxattr(from.constData(), name.constData(), nullptr, 0);
        if (size > 0) {
            value.resize(size);
            size = ::getxattr(from.constData(), name.constData(), value.data(), size_t(value.size()));
        }
        if (size < 0) {
            if (errno == ENODATA)
                continue; // removed meanwhile
            *error = QStringLiteral("%1: %2").arg(QString::fromLatin1(name), systemError(errno));
            return false;
        }
        value.resize(size);
        if (::fsetxattr(to, name.constData(), value.constData(), size_t(value.size()), 0) != 0 && ::geteuid() == 0) {
            *error = QStringLiteral("无法保留扩展属性 %1: %2").arg(QString::fromLatin1(name), systemError(errno));
            return false;
        }
    }
    return true;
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

bool IsNonRegularFile(const QString &path)
{
    struct stat st {
    };
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && !S_ISREG(st.st_mode);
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
    // After the mode: setting an ACL sets the group bits to its mask.
    if (existed && !copyExtendedAttributes(QFile::encodeName(path), file.handle(), error)) {
        file.cancelWriting();
        return false;
    }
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

bool WriteAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO; // errno would still be whatever failed last, elsewhere
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}
