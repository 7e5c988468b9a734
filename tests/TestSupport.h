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

} // namespace TestSupport
