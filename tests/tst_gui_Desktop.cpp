#include "app/Settings.h"
#include "tests/InstallationFixture.h"
#include "support/IniHelper.h"

#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <functional>
#include <memory>

// The real program on a real X display (Xvfb) with a window manager (openbox), driven by the keyboard through
// xdotool as a clerk would: which window is active and where the keys go after a dialog or a message box closes.
// Skipped where Xvfb, openbox or xdotool are not installed (tools/setup.sh installs them for the tests).

namespace
{

QString Exe()
{
    return qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark"));
}

// Waits for a condition, polling: the X server and the window manager answer in their own time.
bool WaitFor(const std::function<bool()> &condition, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

class XDesktop
{
public:
    ~XDesktop()
    {
        for (QProcess *p : {&m_program, &m_wm, &m_server}) {
            if (p->state() != QProcess::NotRunning) {
                p->terminate();
                if (!p->waitForFinished(5000)) {
                    p->kill();
                    p->waitForFinished(5000);
                }
            }
        }
    }

    // Empty when the desktop is up; otherwise why not.
    QString start(const QSize &screen)
    {
        for (const char *tool : {"Xvfb", "openbox", "xdotool", "xprop", "xwininfo"}) {
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
                return QStringLiteral("%1 is not installed").arg(QString::fromLatin1(tool));
        }
        m_server.start(QStringLiteral("Xvfb"),
                       {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-nolisten"),
                        QStringLiteral("tcp"), QStringLiteral("-screen"), QStringLiteral("0"),
                        QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height())});
        if (!m_server.waitForStarted(10000))
            return QStringLiteral("Xvfb did not start");
        QByteArray number;
        if (!WaitFor([&] {
                m_server.waitForReadyRead(100);
                number += m_server.readAllStandardOutput();
                return number.contains('\n') || m_server.state() == QProcess::NotRunning;
            }) ||
            !number.contains('\n'))
            return QStringLiteral("Xvfb named no display: %1")
                .arg(QString::fromLocal8Bit(m_server.readAllStandardError()));
        m_display = u':' + QString::fromLatin1(number.trimmed());

        m_env = QProcessEnvironment::systemEnvironment();
        m_env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        m_env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        m_env.insert(QStringLiteral("DISPLAY"), m_display);
        m_wm.setProcessEnvironment(m_env);
        m_wm.start(QStringLiteral("openbox"), {});
        if (!m_wm.waitForStarted(10000))
            return QStringLiteral("openbox did not start");
        // The window manager is up once it announces itself on the root window.
        if (!WaitFor([&] { return wmAnnounced(); }))
            return QStringLiteral("openbox did not come up");
        return {};
    }

    bool startProgram(const QString &configDir)
    {
        m_program.setProcessEnvironment(m_env);
        m_program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_program.start(Exe(), {QStringLiteral("--config-dir"), configDir});
        return m_program.waitForStarted(10000);
    }

    // xdotool's output, trimmed; a null text when it failed (no such window, no active window).
    QString xdo(const QStringList &args, bool *ok = nullptr) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(QStringLiteral("xdotool"), args);
        const bool done = p.waitForFinished(10000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        if (ok)
            *ok = done;
        if (!done)
            return {};
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    }

    // The visible window whose title is exactly `title`; 0 when there is none (yet).
    qulonglong window(const QString &title) const
    {
        const QString found = xdo({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                   u'^' + QRegularExpression::escape(title) + u'$'});
        return found.isEmpty() ? 0 : found.split(u'\n').constFirst().toULongLong();
    }

    qulonglong waitForWindow(const QString &title) const
    {
        qulonglong id = 0;
        WaitFor([&] { return (id = window(title)) != 0; });
        return id;
    }

    qulonglong activeWindow() const { return xdo({QStringLiteral("getactivewindow")}).toULongLong(); }

    QString activeTitle() const
    {
        const QString id = xdo({QStringLiteral("getactivewindow")});
        return id.isEmpty() ? QStringLiteral("<none>") : xdo({QStringLiteral("getwindowname"), id});
    }

    // Real key presses, to whatever window has the keyboard.
    void key(const QString &keys) const
    {
        xdo(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} +
            keys.split(u' ', Qt::SkipEmptyParts));
    }

    void click(qulonglong window, const QPoint &at) const
    {
        xdo({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window), QString::number(at.x()),
             QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1")});
    }

    bool programRunning() const { return m_program.state() == QProcess::Running; }

    // Maximises a window as a clerk does with openbox: a double click on its title bar, just above the window.
    bool maximise(qulonglong window) const
    {
        QProcess info;
        info.setProcessEnvironment(m_env);
        info.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(window)});
        info.waitForFinished(5000);
        int x = 0;
        int y = 0;
        for (const QString &line : QString::fromLatin1(info.readAllStandardOutput()).split(u'\n')) {
            if (line.contains(QLatin1String("Absolute upper-left X:")))
                x = line.section(u':', 1).trimmed().toInt();
            if (line.contains(QLatin1String("Absolute upper-left Y:")))
                y = line.section(u':', 1).trimmed().toInt();
        }
        xdo({QStringLiteral("mousemove"), QString::number(x + 60), QString::number(qMax(1, y - 10)),
             QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"), QStringLiteral("--delay"),
             QStringLiteral("60"), QStringLiteral("1")});
        return WaitFor([&] { return state(window).contains(QLatin1String("_NET_WM_STATE_MAXIMIZED_HORZ")); }, 5000);
    }

    QString state(qulonglong window) const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(QStringLiteral("xprop"),
                {QStringLiteral("-id"), QString::number(window), QStringLiteral("_NET_WM_STATE")});
        p.waitForFinished(5000);
        return QString::fromLatin1(p.readAllStandardOutput());
    }

    // The whole X screen as a PNG: this test program again, as an X client that grabs the root window.
    bool grab(const QString &file) const
    {
        QProcess p;
        QProcessEnvironment env = m_env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--grab-root"), file});
        return p.waitForFinished(20000) && p.exitCode() == 0 && QFile::exists(file);
    }

private:
    bool wmAnnounced() const
    {
        QProcess p;
        p.setProcessEnvironment(m_env);
        p.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
        return p.waitForFinished(5000) && p.readAllStandardOutput().contains("window id");
    }

    QProcess m_server;
    QProcess m_wm;
    QProcess m_program;
    QProcessEnvironment m_env;
    QString m_display;
};

const QString MainTitle = QStringLiteral("Duelark V11.3");

} // namespace

class TestDesktop : public QObject
{
    Q_OBJECT

private slots:
    // Enter saves a settings window, Enter closes "保存成功！": the main window is active again with the keyboard on
    // the button that opened the window, every time. Escape and 取消 close the same way.
    void keyboardReturnsToTheOpenerAfterSave_data()
    {
        QTest::addColumn<QString>("close");
        QTest::newRow("Enter, then Enter on 保存成功！") << "Return";
        QTest::newRow("Escape") << "Escape";
    }
    void keyboardReturnsToTheOpenerAfterSave()
    {
        QFETCH(QString, close);
        XDesktop desktop;
        if (const QString why = desktop.start(QSize(1366, 768)); !why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        InstallationFixture::writeLibraryInstallation(dir.path(), 1);
        QVERIFY(desktop.startProgram(dir.path()));
        const qulonglong main = desktop.waitForWindow(MainTitle);
        QVERIFY2(main, "the main window did not appear");
        QVERIFY2(WaitFor([&] { return desktop.activeWindow() == main; }), qPrintable(desktop.activeTitle()));
        // The first opening by the mouse, on 邮件服务; from then on by the keyboard alone.
        desktop.click(main, QPoint(33, 26));
        const QString dialogTitle = QStringLiteral("设置邮件服务器");
        for (int attempt = 1; attempt <= 10; ++attempt) {
            const qulonglong dialog = desktop.waitForWindow(dialogTitle);
            QVERIFY2(dialog, qPrintable(QStringLiteral("attempt %1: the window did not open").arg(attempt)));
            QVERIFY2(WaitFor([&] { return desktop.activeWindow() == dialog; }),
                     qPrintable(QStringLiteral("attempt %1: active is %2").arg(attempt).arg(desktop.activeTitle())));
            if (close == u"Return") {
                desktop.key(QStringLiteral("Return"));
                const qulonglong box = desktop.waitForWindow(QStringLiteral("温馨提示"));
                QVERIFY2(box, qPrintable(QStringLiteral("attempt %1: no box").arg(attempt)));
                QVERIFY2(
                    WaitFor([&] { return desktop.activeWindow() == box; }),
                    qPrintable(QStringLiteral("attempt %1: active is %2").arg(attempt).arg(desktop.activeTitle())));
                desktop.key(QStringLiteral("Return"));
            } else {
                desktop.key(close);
            }
            QVERIFY(WaitFor([&] { return desktop.window(dialogTitle) == 0; }));
            QVERIFY2(WaitFor([&] { return desktop.activeWindow() == main; }, 5000),
                     qPrintable(QStringLiteral("attempt %1: after closing, the active window is %2")
                                    .arg(attempt)
                                    .arg(desktop.activeTitle())));
            // The keyboard is on 邮件服务 again: Space opens its window once more.
            desktop.key(QStringLiteral("space"));
        }
        QVERIFY(desktop.waitForWindow(dialogTitle));
        desktop.key(QStringLiteral("Escape"));
        QVERIFY(desktop.programRunning());
    }

    // The main window and the history browser maximised on a real screen of each size, by the window manager, for a
    // person to look at (the files are named in the output).
    void maximisedScreenshots_data()
    {
        QTest::addColumn<QSize>("screen");
        QTest::newRow("1366x768") << QSize(1366, 768);
        QTest::newRow("1920x1080") << QSize(1920, 1080);
    }
    void maximisedScreenshots()
    {
        QFETCH(QSize, screen);
        XDesktop desktop;
        if (const QString why = desktop.start(screen); !why.isEmpty())
            QSKIP(qPrintable(why));
        QTemporaryDir dir;
        InstallationFixture::writeLibraryInstallation(dir.path(), 1);
        QVERIFY(desktop.startProgram(dir.path()));
        const qulonglong main = desktop.waitForWindow(MainTitle);
        QVERIFY(main);
        QVERIFY(WaitFor([&] { return desktop.activeWindow() == main; }));
        const QString out = QDir(QStringLiteral(DUELARK_BINARY_DIR)).filePath(QStringLiteral("screenshots"));
        QVERIFY(QDir().mkpath(out));
        const QString size = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());
        QVERIFY(desktop.maximise(main));
        QVERIFY(desktop.grab(QDir(out).filePath(QStringLiteral("X-MainFrm-%1-max.png").arg(size))));

        // 邮件历史 by the keyboard: 邮件服务 opened and closed, then five Tabs along the tool bar.
        desktop.click(main, QPoint(33, 26));
        QVERIFY(desktop.waitForWindow(QStringLiteral("设置邮件服务器")));
        desktop.key(QStringLiteral("Escape"));
        QVERIFY(WaitFor([&] { return desktop.activeWindow() == main; }));
        desktop.key(QStringLiteral("Tab Tab Tab Tab Tab space"));
        const qulonglong history = desktop.waitForWindow(QStringLiteral("邮件催还历史记录"));
        QVERIFY(history);
        QVERIFY(WaitFor([&] { return desktop.activeWindow() == history; }));
        QVERIFY(desktop.maximise(history));
        QVERIFY(desktop.grab(QDir(out).filePath(QStringLiteral("X-HistoryFrm-%1-max.png").arg(size))));
        qInfo("screenshots in %s", qPrintable(out));
        desktop.key(QStringLiteral("Escape"));
    }
};

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--grab-root") == 0) {
        QGuiApplication app(argc, argv);
        QScreen *screen = QGuiApplication::primaryScreen();
        return screen && screen->grabWindow(0).save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    TestDesktop test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_gui_Desktop.moc"
