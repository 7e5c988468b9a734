#include "app/ConfigLocation.h"
#include "cli/HeadlessCommands.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "windows/MainFrm.h"
#include "windows/SingleInstance.h"

#include <QApplication>
#include <QCoreApplication>
#include <QProcessEnvironment>
#include <QTextStream>

#include <memory>

// Which face the program shows is decided from argv and the environment before any application object exists: a
// command, or no display to open a window on, gets a QCoreApplication (which needs none; QApplication would
// abort without one), anything else the window.
int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    if (Headless::WantsHeadless(args) || !Headless::HasDisplay(args, QProcessEnvironment::systemEnvironment())) {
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
    QCoreApplication::setApplicationName(QStringLiteral("duelark"));
    // Qt's own buttons and file choosers speak Chinese with the rest of the window, whatever the locale.
    InstallChineseTranslations();
    // The title names the single-instance guard and captions the plain boxes.
    MessageBox::setApplicationTitle(ApplicationTitleFromPath(QCoreApplication::applicationFilePath()));

    // The window takes the same configuration directory rule as the commands: --config-dir, else beside the
    // executable, else the user's configuration directory.
    QString explicitDir;
    bool missingDir = false;
    const QStringList appArgs = QCoreApplication::arguments().mid(1);
    for (int i = 0; i < appArgs.size(); ++i) {
        if (appArgs[i] == QLatin1String("--config-dir")) {
            missingDir = i + 1 >= appArgs.size() || appArgs[i + 1].isEmpty();
            explicitDir = appArgs.value(++i);
        } else if (appArgs[i].startsWith(QLatin1String("--config-dir="))) {
            explicitDir = appArgs[i].mid(int(qstrlen("--config-dir=")));
            missingDir = explicitDir.isEmpty();
        }
    }
    if (missingDir) {
        QTextStream err(stderr);
        err << "duelark: --config-dir 缺少目录" << Qt::endl << Headless::UsageText();
        return Headless::ExitUsage;
    }
    QString error;
    const QString configDir = ResolveConfigDir(DefaultConfigLocationInputs(explicitDir), &error);
    if (configDir.isEmpty()) {
        MessageBox::showError(nullptr, error);
        return Headless::ExitFailed;
    }

    TFrmMain frmMain(configDir);
    if (frmMain.isRefused())
        return 0;
    frmMain.show();
    return app.exec();
}
