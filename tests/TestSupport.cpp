/*
 * Helpers shared by the test programs. runTool runs an external program and returns its stderr as
 * the error on failure; ensureServiceAccounts uses it with groupadd and useradd to make three
 * fixed system accounts and reads their ids back. ActAs switches this process's effective user,
 * group and supplementary groups and returns to root in its destructor. readFile, writeFile and
 * copyFixture move whole files and throw std::runtime_error on failure. FileReplacements watches a
 * file's folder with inotify and counts renames onto that file's name.
 */
#include "tests/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QThread>

#include <stdexcept>

#include <grp.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace TestSupport
{

namespace
{

bool runTool(const QString &program, const QStringList &args, QString *error)
{
    QProcess process;
    process.start(program, args);
    // A run that takes over 60 s, crashes or exits non-zero fails; the error is the command line
    // followed by its trimmed stderr.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        *error = program + u' ' + args.join(u' ') + QStringLiteral(": ") +
                 QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
        return false;
    }
    return true;
}

} // namespace

bool ensureServiceAccounts(ServiceAccounts *accounts, QString *error)
{
    if (::geteuid() != 0) {
        *error = QStringLiteral("needs root to make the accounts");
        return false;
    }
    const QString group = QStringLiteral("duelark-t-hist");
    accounts->serviceName = QStringLiteral("duelark-t-svc");
    accounts->staffName = QStringLiteral("duelark-t-staff");
    // Each account is a system user with a group of its own, no home directory and no login shell.
    const QStringList common = {QStringLiteral("--system"),         QStringLiteral("--user-group"),
                                QStringLiteral("--no-create-home"), QStringLiteral("--home-dir"),
                                QStringLiteral("/nonexistent"),     QStringLiteral("--shell"),
                                QStringLiteral("/usr/sbin/nologin")};
    // Test programs run in parallel: one that loses the race for /etc/passwd finds the accounts made.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // A tool may fail because another program made the account first; that is harmless, since
        // the lookups below decide success. failed keeps only the last tool error.
        QString failed;
        // The group is made before the staff user, whose --groups option names it.
        if (!::getgrnam("duelark-t-hist"))
            runTool(QStringLiteral("/usr/sbin/groupadd"), {QStringLiteral("--system"), group}, &failed);
        if (!::getpwnam("duelark-t-svc"))
            runTool(QStringLiteral("/usr/sbin/useradd"), common + QStringList{accounts->serviceName}, &failed);
        if (!::getpwnam("duelark-t-staff"))
            runTool(QStringLiteral("/usr/sbin/useradd"),
                    common + QStringList{QStringLiteral("--groups"), group, accounts->staffName}, &failed);
        const struct group *history = ::getgrnam("duelark-t-hist");
        const passwd *service = ::getpwnam("duelark-t-svc");
        // Ids are stored as soon as the group and service user exist, even in a round where the
        // staff user is still missing.
        if (history && service) {
            accounts->historyGid = history->gr_gid;
            accounts->serviceUid = service->pw_uid;
            accounts->serviceGid = service->pw_gid;
        }
        const passwd *staff = ::getpwnam("duelark-t-staff");
        if (history && service && staff) {
            accounts->staffUid = staff->pw_uid;
            accounts->staffGid = staff->pw_gid;
            return true;
        }
        *error = failed;
        // Up to 20 rounds with 200 ms pauses, about 4 s in all; after that the result is false
        // with the last tool error.
        QThread::msleep(200);
    }
    return false;
}

ActAs::ActAs(uid_t uid, gid_t gid, const QList<gid_t> &groups)
{
    // getgroups with a size of 0 returns the count; the list is saved so the destructor can
    // restore it. If reading fails, the saved list is empty.
    const int count = ::getgroups(0, nullptr);
    m_saved.resize(qMax(count, 0));
    if (count > 0 && ::getgroups(count, m_saved.data()) < 0)
        m_saved.clear();
    // Groups and effective group are set while still root; once seteuid leaves root they would be
    // refused. The && chain stops at the first failure.
    m_ok = ::setgroups(size_t(groups.size()), groups.constData()) == 0 && ::setegid(gid) == 0 && ::seteuid(uid) == 0;
}

ActAs::~ActAs()
{
    // Root must be regained with seteuid first, because setegid and setgroups need it. Failing
    // here is fatal, since the tests would carry on as the other user.
    if (::seteuid(0) != 0 || ::setegid(0) != 0 || ::setgroups(size_t(m_saved.size()), m_saved.constData()) != 0)
        qFatal("cannot act as root again");
}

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
    // Truncate replaces any old content; a short write throws as well.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

QString copyFixture(const QString &name, const QString &dir, const QString &target)
{
    // An empty target takes the name's last part: "sub/a.ini" becomes dir/a.ini.
    const QString to = QDir(dir).filePath(target.isEmpty() ? QFileInfo(name).fileName() : target);
    writeFile(to, readFile(fixturePath(name)));
    return to;
}

// Only the bare file name is kept, encoded as inotify reports names, to compare with each event.
FileReplacements::FileReplacements(const QString &path) : m_name(QFileInfo(path).fileName().toLocal8Bit())
{
    // The folder is watched because a rename onto the file is reported there under the file's
    // name. Non-blocking, so count returns once no events are queued; if init fails, count stays
    // 0.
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
    // Aligned so records in the buffer can be read in place as inotify_event.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        // Reads until nothing is queued (read gives -1) and adds every matching event to the
        // running total kept across calls.
        const ssize_t n = m_fd < 0 ? -1 : ::read(m_fd, buffer, sizeof buffer);
        if (n <= 0)
            return m_count;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Names are NUL-terminated within len's padding, so QByteArray stops at the NUL before
            // comparing.
            if (event->len > 0 && QByteArray(event->name) == m_name)
                ++m_count;
            // Each record is the fixed header followed by len bytes of name.
            at += ssize_t(sizeof(inotify_event)) + event->len;
        }
    }
}

} // namespace TestSupport
