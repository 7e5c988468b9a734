#include "cli/HeadlessCommands.h"

#include <QApplication>
#include <QCoreApplication>
#include <QTextStream>

#include <memory>

// Which face the program shows is decided from argv before any application object exists: a command gets a
// QCoreApplication (no display needed), anything else the window.
int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    if (Headless::WantsHeadless(args)) {
        QCoreApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("duelark"));
        QCoreApplication::setApplicationVersion(QStringLiteral(DUELARK_VERSION));
        QTextStream in(stdin);
        QTextStream out(stdout);
        QTextStream err(stderr);
        return Headless::Run(QCoreApplication::arguments().mid(1), in, out, err);
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(DUELARK_VERSION));
    // The desktop window arrives with the main-window work; until then say so instead of showing nothing.
    QTextStream err(stderr);
    err << "duelark: 桌面窗口尚未包含在此版本中" << Qt::endl << Headless::UsageText();
    return Headless::ExitUsage;
}
