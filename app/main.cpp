#include "app/HeadlessCommands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("duelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DUELARK_VERSION));

    QTextStream in(stdin);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = QCoreApplication::arguments().mid(1);
    if (!Headless::WantsHeadless(args)) {
        // The desktop window arrives with the main-window work; until then say so instead of showing nothing.
        err << "duelark: 桌面窗口尚未包含在此版本中" << Qt::endl << Headless::UsageText();
        return Headless::ExitUsage;
    }
    return Headless::Run(args, in, out, err);
}
