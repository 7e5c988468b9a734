#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>

// A file that exists and may not be written: no write permission bit at all (a Windows read-only file), or
// not writable for this user. Root opens read-only files anyway, so the bits are checked by hand.
bool IsReadOnlyFile(const QString &path);

// Something is there, but not a regular file (after links): a FIFO, a device, a directory. Opening one to read could
// block for good or read without end, so settings files refuse it: "不是普通文件".
bool IsNonRegularFile(const QString &path);

// Replaces the file's content through a temporary file in the same directory and a rename, so a failure never
// leaves it half written. An existing file keeps its permissions, its extended attributes (its access control list
// among them), and its owner and group where this user may set them (always for root, who keeps every attribute
// or fails); a new one gets newFilePermissions.
// On failure returns false with the reason in *error and leaves the old file as it was.
bool SaveFileAtomically(const QString &path, const QByteArray &content, QFileDevice::Permissions newFilePermissions,
                        QString *error);

// Writes all of data to the descriptor, again after an interrupted or short write; false with errno naming the
// cause (a short write is followed by the write that says why: ENOSPC, EFBIG; a write of nothing is EIO).
bool WriteAll(int fd, const QByteArray &data);

// An exclusive advisory lock (flock) on the file itself, for a read-modify-write shared by several processes and
// threads. The file is opened read-only, so every user who may read it can take the lock; an absent file is
// created empty and owner-only. A writer that replaces the file by rename leaves the lock behind on the old
// inode, so the lock is only held once it is on the file the path names now. Released on destruction.
class FileLock
{
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Blocks until the lock is held. False with the reason in *error when the file cannot be opened or created.
    bool lock(const QString &path, QString *error);
    void unlock();

private:
    int m_fd = -1;
};
