#include "app/ConfigLocation.h"
#include "cli/HeadlessCommands.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "windows/MainFrm.h"
#include "windows/SingleInstance.h"

#include <QApplication>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTextStream>

// The main window, started by `duelark` (exec, same process) when no command is given and there is a display.
// argv[0] is then the path of that `duelark`: the title, the single-instance guard and the configuration
// directory beside the executable are the user's program's, not this file's under libexec.
int main(int argc, char *argv[])
{
    const QString given = QFile::decodeName(argv[0]);
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    // Started by hand without a display (or with one that has gone), QApplication would abort.
    if (const QString problem = Headless::DisplayProblem(args, QProcessEnvironment::systemEnvironment());
        !problem.isEmpty()) {
        QTextStream(stderr) << "duelark: 无法打开窗口: " << problem << Qt::endl << Headless::UsageText();
        return Headless::ExitUsage;
    }

    QApplication app(argc, argv);
    QCoreApplication::setApplicationVersion(QStringLiteral(DUELARK_VERSION));
    QCoreApplication::setApplicationName(QStringLiteral("duelark"));
    const QString program = QFileInfo(given).isAbsolute() ? given : QCoreApplication::applicationFilePath();
    // Qt's own buttons and file choosers speak Chinese with the rest of the window, whatever the locale.
    InstallChineseTranslations();
    // The title names the single-instance guard and captions the plain boxes.
    MessageBox::setApplicationTitle(ApplicationTitleFromPath(program));

    // The window takes the same configuration directory rule as the commands: --config-dir, else beside the
    // executable, else the user's configuration directory.
    QString explicitDir;
    bool missingDir = false;
    const QStringList appArgs = QCoreApplication::arguments().mid(1);
    for (qsizetype i = 0; i < appArgs.size(); ++i) {
        if (const qsizetype words = ConfigDirOption(appArgs, i, &explicitDir)) {
            missingDir = explicitDir.isEmpty();
            i += words - 1;
        }
    }
    if (missingDir) {
        QTextStream err(stderr);
        err << "duelark: --config-dir 缺少目录" << Qt::endl << Headless::UsageText();
        return Headless::ExitUsage;
    }
    QString error;
    const QString configDir =
        ResolveConfigDir(DefaultConfigLocationInputs(explicitDir, QFileInfo(program).path()), &error);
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
