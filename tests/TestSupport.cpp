#include "tests/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

#include <sys/inotify.h>
#include <unistd.h>

namespace TestSupport
{

QString fixturePath(const QString &name)
{
    return QDir(QStringLiteral(DUELARK_FIXTURES)).filePath(name);
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QString copyFixture(const QString &name, const QString &dir, const QString &target)
{
    const QString to = QDir(dir).filePath(target.isEmpty() ? QFileInfo(name).fileName() : target);
    writeFile(to, readFile(fixturePath(name)));
    return to;
}

FileReplacements::FileReplacements(const QString &path) : m_name(QFileInfo(path).fileName().toLocal8Bit())
{
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd >= 0)
        inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(), IN_MOVED_TO);
}

FileReplacements::~FileReplacements()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int FileReplacements::count()
{
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = m_fd < 0 ? -1 : ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            return m_count;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            if (event->len > 0 && QByteArray(event->name) == m_name)
                ++m_count;
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
}

} // namespace TestSupport
