#include "tests/InstallationFixture.h"
#include "tests/TestSupport.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLockFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

QString duelarkExe()
{
    return qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark"));
}

QString windowExe()
{
    return QFileInfo(duelarkExe()).dir().filePath(QStringLiteral("duelark-window"));
}

struct Result {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

Result run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    process.closeWriteChannel();
    if (!process.waitForFinished(60000))
        qFatal("%s did not finish", qPrintable(program));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAllStandardOutput(),
            process.readAllStandardError()};
}

QProcessEnvironment noDisplay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}

QProcessEnvironment offscreen(const QString &runtimeDir)
{
    QProcessEnvironment env = noDisplay();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    return env;
}

} // namespace

// `duelark` is two programs: the commands on Qt Core alone, and the window it becomes when no command is given.
class TestEntry : public QObject
{
    Q_OBJECT

private slots:
    void commandLinksNoGuiLibraries()
    {
        // The whole closure the loader maps at start, not only the direct NEEDED entries.
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {duelarkExe()});
        QVERIFY(ldd.waitForFinished(30000));
        const QByteArray closure = ldd.readAllStandardOutput();
        QVERIFY2(closure.contains("libQt6Core"), closure.constData());
        QVERIFY2(!closure.contains("libQt6Gui"), closure.constData());
        QVERIFY2(!closure.contains("libQt6Widgets"), closure.constData());
    }

    void commandsLoadNoGuiLibraries_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("display");
        QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << true;
        QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << true;
        QTest::newRow("config keys") << QStringList{QStringLiteral("config"), QStringLiteral("keys")} << true;
        QTest::newRow("query") << QStringList{QStringLiteral("query")} << true;
        QTest::newRow("no command, no display") << QStringList{} << false;
    }

    // What is loaded while a command runs, plugins and drivers included: the loader's own account.
    void commandsLoadNoGuiLibraries()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, display);
        QTemporaryDir dir;
        QProcessEnvironment env = display ? offscreen(dir.path()) : noDisplay();
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("files"));
        const Result result = run(duelarkExe(), QStringList{QStringLiteral("--config-dir"), dir.path()} + args, env);
        QVERIFY2(result.err.contains("libQt6Core"), result.err.right(2000).constData());
        QVERIFY(!result.err.contains("libQt6Gui"));
        QVERIFY(!result.err.contains("libQt6Widgets"));
        QVERIFY(!result.err.contains("duelark-window"));
    }

    // Without a command the same process becomes the window: same PID (exec, not a child), and the single-instance
    // guard named after the program the user started, not after the file under libexec.
    void windowReplacesTheProcess()
    {
        QTemporaryDir runtime, config;
        InstallationFixture::writeLibraryInstallation(config.path(), 9); // nothing is sent
        QProcess process;
        process.setProcessEnvironment(offscreen(runtime.path()));
        process.start(duelarkExe(), {QStringLiteral("--config-dir"), config.path()});
        QVERIFY(process.waitForStarted());
        const QString exeLink = QStringLiteral("/proc/%1/exe").arg(process.processId());
        const QString guard = QDir(runtime.path()).filePath(QStringLiteral("duelark.instance.lock"));
        QDeadlineTimer deadline(60000);
        while (!QFileInfo::exists(guard) && !deadline.hasExpired() && process.state() == QProcess::Running)
            QThread::msleep(20);
        QVERIFY2(QFileInfo::exists(guard), process.readAllStandardError().constData());
        QCOMPARE(QFileInfo(exeLink).symLinkTarget(), QFileInfo(windowExe()).canonicalFilePath());
        QLockFile lock(guard);
        QVERIFY(!lock.tryLock(0)); // held by the window
        process.kill();
        process.waitForFinished();
    }

    // The window's own exit status is the user's: a usage error found by the window still exits 2.
    void windowExitStatusComesThrough()
    {
        QTemporaryDir runtime;
        const Result result = run(duelarkExe(), {QStringLiteral("--config-dir")}, offscreen(runtime.path()));
        QCOMPARE(result.exitCode, 2);
        QVERIFY(result.err.contains("--config-dir"));
    }

    // A display that has gone (an ssh -X session ended, an X server stopped) or a Wayland variable without a
    // compositor: the usage with the reason and exit 2, from `duelark` and from the window program alike, never
    // Qt's abort.
    void staleDisplayGivesTheUsage_data()
    {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QString>("says");
        // A display number with neither an abstract nor a path socket.
        int stale = 0;
        for (int n = 3400; n < 3700 && !stale; ++n) {
            const QByteArray name = QByteArray("\0/tmp/.X11-unix/X", 17) + QByteArray::number(n);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (!QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)) &&
                ::bind(fd, reinterpret_cast<sockaddr *>(&address),
                       socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()))) == 0)
                stale = n;
            ::close(fd);
        }
        QVERIFY(stale);
        const QString display = QStringLiteral("DISPLAY=:%1").arg(stale);
        const QStringList wayland = {QStringLiteral("QT_QPA_PLATFORM=wayland"), QStringLiteral("WAYLAND_DISPLAY=x")};
        for (const QString &program : {duelarkExe(), windowExe()}) {
            const QString name = QFileInfo(program).fileName();
            QTest::addRow("%s, stale X display", qPrintable(name))
                << program << QStringList{display} << QStringLiteral(":%1").arg(stale);
            QTest::addRow("%s, Wayland without a server", qPrintable(name)) << program << wayland << "Wayland";
        }
    }

    void staleDisplayGivesTheUsage()
    {
        QFETCH(QString, program);
        QFETCH(QStringList, variables);
        QFETCH(QString, says);
        QTemporaryDir runtime;
        QProcessEnvironment env = noDisplay();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        for (const QString &variable : variables)
            env.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        const Result result = run(program, {}, env);
        QCOMPARE(result.exitCode, 2);
        const QString err = QString::fromUtf8(result.err);
        QVERIFY2(err.contains(QStringLiteral("无法打开窗口")) && err.contains(says) &&
                     err.contains(QStringLiteral("用法")),
                 qPrintable(err));
        QVERIFY(!err.contains(QStringLiteral("Reinstalling")));
        QCOMPARE(result.out, QByteArray());
    }

    // A copy without its window still runs every command, and says what is missing when asked for the window.
    void missingWindowProgram()
    {
        QTemporaryDir bin(QStringLiteral(DUELARK_BINARY_DIR "/entry-XXXXXX")), runtime;
        const QString copy = QDir(bin.path()).filePath(QStringLiteral("duelark"));
        QVERIFY(::link(QFile::encodeName(duelarkExe()).constData(), QFile::encodeName(copy).constData()) == 0 ||
                QFile::copy(duelarkExe(), copy));
        const Result window = run(copy, {}, offscreen(runtime.path()));
        QCOMPARE(window.exitCode, 1);
        QVERIFY2(window.err.contains("duelark-window"), window.err.constData());
        const Result version = run(copy, {QStringLiteral("--version")}, offscreen(runtime.path()));
        QCOMPARE(version.exitCode, 0);
        QCOMPARE(version.out, QByteArray("duelark " DUELARK_VERSION "\n"));
    }
};

QTEST_GUILESS_MAIN(TestEntry)
#include "tst_Entry.moc"
