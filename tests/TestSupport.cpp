#include "tests/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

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

} // namespace TestSupport
