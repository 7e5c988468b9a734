#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <sys/types.h>

// Shared by the test executables: fixture files and small file utilities.
namespace TestSupport
{

QString fixturePath(const QString &name);
QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &content);
// Copies fixtures/<name> to dir/<target> (target defaults to the name's last component) and returns the copy.
QString copyFixture(const QString &name, const QString &dir, const QString &target = {});

// The accounts of an installed service, for tests that run as root: the service's user with its own group, the
// group that may read the service's history, and a member of that group who owns nothing. Made on first use with
// useradd and groupadd, and left in place for the next run.
struct ServiceAccounts {
    uid_t serviceUid = 0;
    gid_t serviceGid = 0;
    gid_t historyGid = 0;
    uid_t staffUid = 0;
    gid_t staffGid = 0;
    QString staffName;
    QString serviceName;
};
// False with *error when not root or the accounts cannot be made.
bool ensureServiceAccounts(ServiceAccounts *accounts, QString *error);

// Acts as another user within this process (all threads) until destroyed: effective user and group and the
// supplementary groups; then root again.
class ActAs
{
public:
    ActAs(uid_t uid, gid_t gid, const QList<gid_t> &groups);
    ~ActAs();
    ActAs(const ActAs &) = delete;
    ActAs &operator=(const ActAs &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok = false;
    QList<gid_t> m_saved;
};

// Counts how often a file is replaced (a new version renamed over it), from the moment of construction: several
// keys saved in one write replace config.ini once, key by key once per key.
class FileReplacements
{
public:
    explicit FileReplacements(const QString &path);
    ~FileReplacements();
    FileReplacements(const FileReplacements &) = delete;
    FileReplacements &operator=(const FileReplacements &) = delete;
    int count();

private:
    int m_fd = -1;
    QByteArray m_name;
    int m_count = 0;
};

} // namespace TestSupport
