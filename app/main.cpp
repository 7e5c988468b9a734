#include <QCoreApplication>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("duelark"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DUELARK_VERSION));

    const QStringList args = QCoreApplication::arguments();
    QTextStream out(stdout);
    if (args.size() == 2 && args.at(1) == QLatin1String("--version")) {
        out << "duelark " << QCoreApplication::applicationVersion() << Qt::endl;
        return 0;
    }
    QTextStream(stderr) << "usage: duelark --version" << Qt::endl;
    return 2;
}
