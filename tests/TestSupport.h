#pragma once

#include <QByteArray>
#include <QString>

// Shared by the test executables: fixture files and small file utilities.
namespace TestSupport
{

QString fixturePath(const QString &name);
QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &content);
// Copies fixtures/<name> to dir/<target> (target defaults to the name's last component) and returns the copy.
QString copyFixture(const QString &name, const QString &dir, const QString &target = {});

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
