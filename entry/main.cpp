#include "cli/HeadlessCommands.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTextStream>

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace
{

// The window is a program of its own (duelark-window) so that a command never maps Qt Gui and Widgets with their
// X11, GL and font stack. A build tree and a portable copy keep it beside this one; an installed copy under
// libexec, at the same place relative to the bin directory wherever the package was installed to.
QString windowExecutable(const QString &programDir)
{
    const QString beside = QDir(programDir).filePath(QStringLiteral("duelark-window"));
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QDir::cleanPath(QDir(programDir).filePath(QStringLiteral(DUELARK_WINDOW_FROM_BINDIR)));
}

// Replaces this process with the window, so that the PID, the exit status and the signals stay the user's
// `duelark`. argv[0] becomes this program's path: the window takes its title (and so the single-instance guard)
// and the configuration directory beside the executable from the program the user started. Returns only when
// the exec failed.
int execWindow(char *argv[])
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString window = windowExecutable(QFileInfo(self).path());
    const QByteArray selfPath = QFile::encodeName(self);
    const QByteArray windowPath = QFile::encodeName(window);
    std::vector<char *> args;
    args.push_back(const_cast<char *>(selfPath.constData()));
    for (char **arg = argv + 1; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    ::execv(windowPath.constData(), args.data());
    const int error = errno;
    QTextStream err(stderr);
    err << "duelark: 无法启动窗口程序 " << window << ": " << QString::fromLocal8Bit(std::strerror(error)) << Qt::endl;
    return Headless::ExitFailed;
}

} // namespace

// Which face the program shows is decided from argv and the environment before any application object exists: a
// command, or no display to open a window on, runs here on Qt Core alone; anything else becomes the window.
int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    if (!Headless::WantsHeadless(args) && Headless::HasDisplay(args, QProcessEnvironment::systemEnvironment()))
        return execWindow(argv);

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("duelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DUELARK_VERSION));
    QTextStream in(stdin);
    QTextStream out(stdout);
    QTextStream err(stderr);
    return Headless::Run(QCoreApplication::arguments().mid(1), in, out, err);
}
