/*
 * Exercises the command-line side of the program from outside: each test prepares a temporary
 * settings directory with the installation fixtures, often starts a local SMTP test server, and
 * runs a command. It then checks the exit status, the tab-separated rows on stdout, the messages
 * on stderr, what the server received and which files exist afterwards. Most tests start the built
 * executable as its own process through duelark or duelarkWith, as cron or a shell would.
 * Data-driven tests with many rows call Headless::Run inside the test process through inProcess,
 * and a few call Headless helpers directly. Tests that need root run commands as other users
 * through runuser or setpriv and skip themselves otherwise. The statuses checked are 0 for
 * success, 1 for an error, 2 for a usage error or a cancel, and 3 for a run that completed with
 * failed readers.
 */
#include "app/DayLedger.h"
#include "app/ReminderJob.h"
#include "app/SendHistory.h"
#include "app/Settings.h"
#include "cli/HeadlessCommands.h"
#include "support/ConfigKeys.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"
#include "support/IniHelper.h"
#include "support/MailContentFile.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTest>

#include "tests/DatabaseFixture.h"
#include "tests/InstallationFixture.h"
#include "tests/SmtpFixture.h"
#include "tests/TestSupport.h"

#include <QDate>
#include <QJsonArray>

#include <cstddef>
#include <cstring>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

using namespace TestSupport;

namespace
{

// Outcome of one command. exitCode stays -1 when the process did not exit normally (killed by a
// signal or crashed), so a crash never compares equal to any status a test expects. out and err
// are decoded as UTF-8, so the Chinese texts the tests look for compare as QStrings.
struct Result {
    int exitCode = -1;
    QString out;
    QString err;
};

// Runs the real executable, as cron or a shell would.
Result duelark(const QStringList &args, const QByteArray &input = {})
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark")));
    process.setArguments(args);
    // Starts from the test's own environment and drops DISPLAY and WAYLAND_DISPLAY, so a desktop
    // session around the test run cannot make the program look for a window. QT_QPA_PLATFORM is
    // left as inherited; duelarkWith with NoDisplay removes it as well.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    process.setProcessEnvironment(env);
    process.start();
    // The input is written before the write channel is closed, so the child reads exactly these
    // bytes and then end of file. With the default empty input it sees end of file at once, which
    // a `config set ... -` treats as a cancel (endOfInputCancels).
    process.write(input);
    process.closeWriteChannel();
    // A command that has not ended after 120 s ends the whole test executable through qFatal, so a
    // hung command can never pass or leave later tests waiting behind it.
    if (!process.waitForFinished(120000))
        qFatal("duelark did not finish");
    // A normal exit gives its code; anything else becomes -1, as described for Result.
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// Runs the executable with the environment changed: names mapped to an empty value are removed. stderrFile, when
// given, receives stderr (read back into err).
Result duelarkWith(const QStringList &args, const QMap<QString, QString> &envChanges, const QByteArray &input = {},
                   const QString &stderrFile = {})
{
    QProcess process;
    process.setProgram(qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark")));
    process.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A name mapped to an empty value is removed rather than set, so this helper cannot give a
    // variable the empty string. NoDisplay relies on this to remove three variables at once.
    for (auto it = envChanges.begin(); it != envChanges.end(); ++it) {
        if (it.value().isEmpty())
            env.remove(it.key());
        else
            env.insert(it.key(), it.value());
    }
    process.setProcessEnvironment(env);
    // With a file given, the child's stderr is that regular file rather than a pipe.
    // journalPriorities needs this, because JOURNAL_STREAM is compared with the device and inode
    // of whatever stderr really is.
    if (!stderrFile.isEmpty())
        process.setStandardErrorFile(stderrFile);
    process.start();
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        qFatal("duelark did not finish");
    // When stderr went to the file, the process has no stderr channel to read, so the text is read
    // back from the file once the process has ended.
    const QString err = stderrFile.isEmpty() ? QString::fromUtf8(process.readAllStandardError())
                                             : QString::fromUtf8(readFile(stderrFile));
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), err};
}

// A socket that listens and never answers: what a display check connects to. A name that starts with a NUL is
// an abstract Unix socket.
struct Listener {
    // -1 means no socket. Every failed step in onPath and onTcp resets the object to this value,
    // and callers test fd >= 0.
    int fd = -1;
    Listener() = default;
    // Takes the descriptor and leaves -1 behind, so exactly one destructor closes it.
    Listener(Listener &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Listener &operator=(Listener &&other) noexcept
    {
        // Swapping hands this object's previous descriptor to the source, which closes it when it
        // is destroyed. `l = Listener()` in onPath and onTcp relies on this to close a half-made
        // socket through the temporary.
        std::swap(fd, other.fd);
        return *this;
    }
    ~Listener()
    {
        // Closes only a real descriptor, so a default or moved-from Listener is harmless to
        // destroy.
        if (fd >= 0)
            ::close(fd);
    }
    // Binds and listens on a Unix socket. A name starting with NUL is an abstract socket, as an X
    // server offers; any other name is a path in the file system, as a Wayland compositor uses.
    // Nothing ever calls accept, so a client's connect succeeds through the backlog but is never
    // answered.
    static Listener onPath(const QByteArray &name)
    {
        Listener l;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path is filled with the exact bytes and no terminating NUL. The length passed to
        // bind is the offset of sun_path plus the name's size. For an abstract name that size is
        // the whole identity: "\0/tmp/.X11-unix/X" is 17 bytes, and display 3100 adds 4, giving
        // 21.
        std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
        l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // If socket() failed, fd is -1 and bind fails on it too, so this one check covers both
        // calls. A name already bound by someone else also fails here, which is how callers find
        // free display numbers.
        if (::bind(l.fd, reinterpret_cast<sockaddr *>(&address),
                   socklen_t(offsetof(sockaddr_un, sun_path) + size_t(name.size()))) != 0 ||
            ::listen(l.fd, 4) != 0)
            l = Listener();
        return l;
    }
    // Listens on loopback only. bind fails when the port is already in use, which tells the caller
    // to try the next number.
    static Listener onTcp(int port)
    {
        Listener l;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // Port and address go into network byte order as sockaddr_in requires; for example, 9100
        // stays 9100 only after htons.
        address.sin_port = htons(quint16(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(l.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(l.fd, 4) != 0)
            l = Listener();
        return l;
    }
};

// No X11, no Wayland, no Qt platform: as over ssh or from cron.
const QMap<QString, QString> NoDisplay = {
    {QStringLiteral("DISPLAY"), {}}, {QStringLiteral("WAYLAND_DISPLAY"), {}}, {QStringLiteral("QT_QPA_PLATFORM"), {}}};

// Runs a command inside the test process: for tables whose every row would otherwise start the program.
Result inProcess(const QStringList &args, const QString &input = {})
{
    // The command reads its standard input from this string through a QTextStream, so end of input
    // is simply the end of the string.
    QString in = input, out, err;
    QTextStream inStream(&in), outStream(&out), errStream(&err);
    // Runs the command in the test process, with the test's environment, state directory and
    // working directory. No process is started, so a crash here takes the test executable down
    // with it.
    const int code = Headless::Run(args, inStream, outStream, errStream);
    // QTextStream buffers its output; without these flushes, out and err could miss the last lines
    // the command wrote.
    outStream.flush();
    errStream.flush();
    return {code, out, err};
}

// Every file and directory below dir, relative to it.
QStringList entriesBelow(const QString &dir)
{
    QStringList all;
    // Hidden and System add dot files and non-regular entries such as sockets, FIFOs and lock
    // files, so a journal or lock left behind by a command shows up in a before/after comparison.
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        all.append(QDir(dir).relativeFilePath(it.next()));
    // Sorted, so that two listings of the same tree compare equal whatever order the iterator
    // visited entries in.
    all.sort();
    return all;
}

QStringList fieldsOf(const QString &line)
{
    return line.split(QLatin1Char('\t'));
}

// Replaces one key's line in config.ini (or drops it when line is empty).
void editConfigLine(const QString &dir, const QByteArray &keyPrefix, const QByteArray &line)
{
    const QString path = QDir(dir).filePath(QStringLiteral("config.ini"));
    // Splitting on '\n' and joining back again keeps a final newline as an empty last element, so
    // the file's other lines and its ending are written back unchanged.
    QByteArrayList lines = readFile(path).split('\n');
    bool found = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Matches the raw start of the line and stops at the first match, so "Host=" finds only a
        // line that begins exactly with it, in whichever section comes first.
        if (lines.at(i).startsWith(keyPrefix)) {
            found = true;
            if (line.isEmpty())
                lines.removeAt(i);
            else
                lines[i] = line;
            break;
        }
    }
    // A missing line aborts the test run, so no test can pass on a fixture that lacks the key it
    // meant to change.
    if (!found)
        qFatal("no line %s in config.ini", keyPrefix.constData());
    writeFile(path, lines.join('\n'));
}

// Another user: the service's, on settings it may read but not write.
QStringList asNobody(const QStringList &args)
{
    // Builds runuser's arguments "-u nobody -- <exe> args". The "--" stops runuser from reading
    // the program's own options as its own.
    return QStringList{QStringLiteral("-u"), QStringLiteral("nobody"), QStringLiteral("--"),
                       qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark"))} +
           args;
}

Result runAs(const QStringList &runuserArgs)
{
    QProcess process;
    // runuser switches user only when started as root; every caller skips itself unless the
    // effective uid is 0.
    process.start(QStringLiteral("/usr/sbin/runuser"), runuserArgs);
    // Standard input is closed at once, so a command that reads it sees end of file instead of
    // waiting.
    process.closeWriteChannel();
    if (!process.waitForFinished(120000))
        qFatal("runuser did not finish");
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()), QString::fromUtf8(process.readAllStandardError())};
}

// A directory the user nobody may read (not write): a temporary directory is the owner's alone.
void openForReading(const QString &dir)
{
    // The directory becomes 0705, so others may list it and open files in it but not create any.
    QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                   QFileDevice::ReadOther | QFileDevice::ExeOther);
    // Only regular files at the top level become 0604; subfolders keep their mode. Files added
    // later are not covered, so tests call this again after adding or moving files.
    for (const QString &name : QDir(dir).entryList(QDir::Files))
        QFile::setPermissions(QDir(dir).filePath(name),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
}

QStringList withDir(const QTemporaryDir &dir, QStringList args)
{
    // Puts --config-dir and the directory in front of the command words, the form most tests use.
    return QStringList{QStringLiteral("--config-dir"), dir.path()} + args;
}

void writeLibraryConfig(const QTemporaryDir &dir, int port)
{
    // Writes a complete fixture installation (settings, mail content, library database) whose mail
    // server is the given port.
    InstallationFixture::writeLibraryInstallation(dir.path(), port);
}

QStringList recipientsOf(const QList<QJsonObject> &messages)
{
    // All envelope recipients of all messages, concatenated and sorted. Duplicates are kept, so a
    // reader mailed twice appears twice, and the administrator's count equals the number of
    // summaries.
    QStringList all;
    for (const QJsonObject &message : messages)
        all += JsonStrings(message.value(QStringLiteral("rcpt_tos")));
    all.sort();
    return all;
}

} // namespace

// Test cases for the command line. m_servers keeps SMTP servers shared by the rows of a
// data-driven test, fetched by their argument list through get, so rows that need the same kind of
// server do not each start one.
class TestHeadless : public QObject
{
    Q_OBJECT

    SmtpServers m_servers;

private slots:
    // Stops the shared servers after the last test, so none outlive the test executable.
    void cleanupTestCase() { m_servers.clear(); }

    // A run the mail server stopped is for the service to repeat five minutes later, but never into the next day,
    // and never after a refused login.
    void serverStoppedRun_repeatableUntil2355_data()
    {
        QTest::addColumn<bool>("loginRefused");
        QTest::addColumn<QTime>("now");
        QTest::addColumn<int>("status");
        // A repeat is due five minutes later. 23:54:59 plus five minutes is 23:59:59, still today,
        // so the run is worth repeating. 23:55 plus five minutes is 00:00 of the next day, so the
        // run is failed instead. At 0:00 the repeat falls on the same new day again.
        QTest::newRow("morning") << false << QTime(8, 30) << Headless::ExitTryLater;
        QTest::newRow("last repeat of the day") << false << QTime(23, 54, 59) << Headless::ExitTryLater;
        QTest::newRow("its repeat would be tomorrow") << false << QTime(23, 55) << Headless::ExitFailed;
        QTest::newRow("just before midnight") << false << QTime(23, 59, 59) << Headless::ExitFailed;
        QTest::newRow("just after midnight") << false << QTime(0, 0) << Headless::ExitTryLater;
        QTest::newRow("login refused") << true << QTime(8, 30) << Headless::ExitFailed;
    }

    void serverStoppedRun_repeatableUntil2355()
    {
        QFETCH(bool, loginRefused);
        QFETCH(QTime, now);
        QFETCH(int, status);
        // A pure function of the flag and the time; no process and no clock are involved, so the
        // boundaries can be tested exactly.
        QCOMPARE(Headless::ServerStoppedStatus(loginRefused, now), status);
    }

    void configRoundTrip_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("scrambled");
        QTest::newRow("mail host") << "MailServer"
                                   << "Host"
                                   << "smtp.example.org" << true;
        // Section and key given in lower case must reach the same scrambled key, be stored, and be
        // read back.
        QTest::newRow("names without case") << "mailserver"
                                            << "adminemail"
                                            << "a@example.org, b@example.org" << true;
        // An empty value is still scrambled; by the size rule below it is stored as 2 characters.
        QTest::newRow("empty value") << "sybase"
                                     << "Database"
                                     << "" << true;
        QTest::newRow("plain key") << "Main"
                                   << "PreDates"
                                   << "5" << false;
        QTest::newRow("new plain key") << "mssql"
                                       << "Driver"
                                       << "sqlite" << false;
    }

    void configRoundTrip()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, scrambled);
        QTemporaryDir dir;
        const Result set =
            duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), section, key, value}));
        // A successful set prints nothing on stdout.
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(set.out, QString());
        // Reads the file directly, not through the program. The "<absent>" default tells a missing
        // key apart from an empty value.
        const QString stored = ReadConfigString(dir.path(), section, key, QStringLiteral("<absent>"));
        if (scrambled) {
            // The scrambled form has two characters plus two per character of the value.
            // "smtp.example.org" has 16 characters and is stored as 34; an empty value is stored
            // as 2. It is then descrambled with this directory's key.
            QCOMPARE(stored.size(), 2 + 2 * value.size());
            QCOMPARE(DecryptPassword(stored, dir.path()), value);
        } else {
            QCOMPARE(stored, value);
        }
        const Result get = duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("get"), section, key}));
        QCOMPARE(get.exitCode, 0);
        // get prints the descrambled value followed by one newline.
        QCOMPARE(get.out, value + QLatin1Char('\n'));
    }

    void passwordFromStandardInputAndHidden()
    {
        QTemporaryDir dir;
        const QStringList set = {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("MailServer"),
                                 QStringLiteral("Password"), QStringLiteral("-")};
        // "-" reads the value from standard input. The trailing newline is not part of the value,
        // while ';' and '}' survive the round trip.
        QCOMPARE(duelark(withDir(dir, set), "pa;ss}word\n").exitCode, 0);
        // The raw file must not contain the plain password.
        QVERIFY(!readFile(dir.filePath(QStringLiteral("config.ini"))).contains("pa;ss"));
        const QStringList get = {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("MailServer"),
                                 QStringLiteral("Password")};
        // Without --reveal, get keeps the password off stdout even though it exits 0; with
        // --reveal it prints the value as stored by set.
        const Result hidden = duelark(withDir(dir, get));
        QCOMPARE(hidden.exitCode, 0);
        QVERIFY(!hidden.out.contains(QStringLiteral("pa;ss")));
        QCOMPARE(duelark(withDir(dir, get + QStringList{QStringLiteral("--reveal")})).out,
                 QStringLiteral("pa;ss}word\n"));
    }

    // A value the scrambling cannot carry: exit 1 naming the key and the character, nothing stored.
    void configSetRefusesWhatCannotBeScrambled_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("character");
        QTest::newRow("sender name in Chinese")
            << "SenderMail" << QStringLiteral("图书馆流通部 <lib@example.org>") << QStringLiteral("“图” (U+56FE)");
        QTest::newRow("beyond the first character")
            << "Host" << QStringLiteral("smtp.例.org") << QStringLiteral("“例” (U+4F8B)");
        // Code unit 255 reads back as 0 after a pair FF: wrong for some start values.
        QTest::newRow("code unit 255") << "Password" << QStringLiteral("pa\u00ffss") << QStringLiteral("(U+00FF)");
    }

    void configSetRefusesWhatCannotBeScrambled()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QString, character);
        QTemporaryDir dir;
        const Result set = duelark(
            withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("MailServer"), key, value}));
        // Refusal happens before anything is written: the directory does not even get a
        // config.ini.
        QCOMPARE(set.exitCode, 2); // a value config set refuses is a usage error
        QVERIFY2(set.err.contains(QStringLiteral("[MailServer] ") + key), qPrintable(set.err));
        QVERIFY2(set.err.contains(character), qPrintable(set.err));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("config.ini"))));
    }

    // Usage errors: exit 2, one message on stderr, nothing written.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown command") << QStringList{QStringLiteral("frobnicate")} << "frobnicate";
        QTest::newRow("unknown option") << QStringList{QStringLiteral("run"), QStringLiteral("--fast")} << "--fast";
        QTest::newRow("config-dir without value") << QStringList{QStringLiteral("--config-dir")} << "--config-dir";
        // An empty directory given as a separate argument and as "--config-dir=" are both usage
        // errors, even with a valid command after them.
        QTest::newRow("config-dir empty")
            << QStringList{QStringLiteral("--config-dir"), QString(), QStringLiteral("query")} << "--config-dir";
        QTest::newRow("config-dir= empty")
            << QStringList{QStringLiteral("--config-dir="), QStringLiteral("query")} << "--config-dir";
        QTest::newRow("config without action") << QStringList{QStringLiteral("config")} << "config";
        // The message for an unknown key lists the known keys of that section; SaveHistory stands
        // for that list here.
        QTest::newRow("unknown key lists the known")
            << QStringList{QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("Main"),
                           QStringLiteral("Colour"), QStringLiteral("red")}
            << "SaveHistory";
        QTest::newRow("unknown section") << QStringList{QStringLiteral("config"), QStringLiteral("get"),
                                                        QStringLiteral("Other"), QStringLiteral("Host")}
                                         << "MailServer";
        // A set with its value missing names the command in its message.
        QTest::newRow("set without value") << QStringList{QStringLiteral("config"), QStringLiteral("set"),
                                                          QStringLiteral("Main"), QStringLiteral("PreDates")}
                                           << "config set";
    }

    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const Result result = duelark(withDir(dir, args));
        QCOMPARE(result.exitCode, 2);
        QVERIFY2(result.err.contains(message), qPrintable(result.err));
        QCOMPARE(result.out, QString());
        // A usage error leaves the directory empty: no config.ini, no lock, no history file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // A missing directory is an error of the installation, not of the command line.
    void missingConfigDirIsAnError()
    {
        QTemporaryDir dir;
        const Result result =
            duelark({QStringLiteral("--config-dir"), dir.filePath(QStringLiteral("missing")), QStringLiteral("config"),
                     QStringLiteral("get"), QStringLiteral("Main"), QStringLiteral("PreDates")});
        // A directory that does not exist is exit 1, not 2, and the message names the path.
        QCOMPARE(result.exitCode, 1);
        QVERIFY(result.err.contains(QStringLiteral("missing")));
        // The command does not create the missing directory.
        QVERIFY(!QDir(dir.filePath(QStringLiteral("missing"))).exists());
    }

    void queryListsReaders()
    {
        QTemporaryDir dir;
        // A port nobody listens on is enough, because query exits 0 without any mail server.
        writeLibraryConfig(dir, SmtpServer::closedPort());
        const Result result = duelark(withDir(dir, {QStringLiteral("query")}));
        QCOMPARE(result.exitCode, 0);
        // One row per reader after merging: name, card number, address and number of loans. The
        // reader without an address shows a placeholder in the address field.
        QCOMPARE(result.out, QStringLiteral("王甲\tA001\ta@example.org\t2\n"
                                            "李乙\tB001\t空\t1\n"
                                            "张丙\tC001\tc@example.org\t3\n"));
        // The counters go to stderr: 6 loans found and 3 readers after merging. stdout stays a
        // plain table.
        QCOMPARE(result.err, QStringLiteral("查询结果: 6  合并结果: 3\n"));
    }

    void runMailsEveryReaderOnce()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        // The reader without an address cannot be mailed; that is not a delivery failure.
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Three readers give three rows, including the reader who cannot be mailed.
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines.at(0), QStringLiteral("王甲\tA001\ta@example.org\t成功\t成功\t"));
        // The reader without an address gets an address-error status and an unsaved record. Its
        // sixth field holds a reason, so only the start of the row is compared.
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("李乙\tB001\t空\t电子邮箱错误\t不保存\t")),
                 qPrintable(lines.at(1)));
        QCOMPARE(lines.at(2), QStringLiteral("张丙\tC001\tc@example.org\t成功\t成功\t"));
        for (const QString &line : lines)
            QCOMPARE(fieldsOf(line).size(), 6);
        // The counters in order: 6 loans, 3 readers, 1 mail failed, 2 sent, 2 history records
        // saved.
        QCOMPARE(result.err,
                 QStringLiteral("查询结果: 6  合并结果: 3  发送邮件失败: 1  发送邮件成功: 2  保存发送记录: 2\n"));
        // Each reader with an address once, then the summary.
        QCOMPARE(recipientsOf(server.messages()),
                 (QStringList{QStringLiteral("a@example.org"), QStringLiteral("admin@example.org"),
                              QStringLiteral("c@example.org")}));

        // The history of that run, with its loan details as plain text.
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        // history takes FROM and TO dates; today to today shows this run's two records, each with
        // 5 fields: a timestamp beginning with the date, name, card, address and the loan text.
        const Result history = duelark(withDir(dir, {QStringLiteral("history"), today, today}));
        QCOMPARE(history.exitCode, 0);
        const QStringList records = history.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(records.size(), 2);
        const QStringList first = records.at(0).split(QLatin1Char('\t'));
        QCOMPARE(first.size(), 5);
        QVERIFY(first.at(0).startsWith(today + QLatin1Char(' ')));
        QCOMPARE(first.mid(1, 3),
                 (QStringList{QStringLiteral("王甲"), QStringLiteral("A001"), QStringLiteral("a@example.org")}));
        QVERIFY2(first.at(4).startsWith(QStringLiteral("《红楼梦》 借书时间")), qPrintable(first.at(4)));
        // A keyword after the dates narrows the output to the one record whose text contains it,
        // the reader 张丙's.
        const Result keyword = duelark(withDir(dir, {QStringLiteral("history"), today, today, QStringLiteral("围城")}));
        QCOMPARE(keyword.out.count(QLatin1Char('\n')), 1);
        QVERIFY(keyword.out.startsWith(today));
        QVERIFY(keyword.out.contains(QStringLiteral("\t张丙\t")));
    }

    // A run killed while the server keeps it waiting after a mail was accepted (here: never answering QUIT)
    // has recorded that mail already.
    void killedWhileWaitingForQuit_acceptedMailIsRecorded()
    {
        // --no-quit makes the test server accept mail but never answer QUIT.
        SmtpServer server({QStringLiteral("--no-quit")});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // With the connection not reused, each mail gets its own session ending in QUIT, so the
        // first accepted mail is followed by a wait that never ends.
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("ReuseConnection"),
                                  QStringLiteral("false")));
        QProcess run;
        run.start(qEnvironmentVariable("DUELARK_EXE"), withDir(dir, {QStringLiteral("run")}));
        QVERIFY(run.waitForStarted());
        // Polls for up to 20 s until the server holds at least one message.
        QTRY_VERIFY_WITH_TIMEOUT(!server.messages().isEmpty(), 20000);
        QTest::qWait(500); // the run now waits for the QUIT reply that never comes
        // kill sends SIGKILL, so no handler in the program runs; whatever is recorded was recorded
        // before the wait.
        run.kill();
        QVERIFY(run.waitForFinished());
        const QList<QJsonObject> accepted = server.messages();
        // One history record per accepted mail, and the first record's address is the first
        // accepted recipient.
        const QList<QVariantList> records = DatabaseFixture::selectSqlite(
            dir.filePath(QStringLiteral("history.db")), QStringLiteral("select Email from tb_SendHistory"));
        QCOMPARE(records.size(), accepted.size());
        QCOMPARE(records.value(0).value(0).toString(),
                 JsonStrings(accepted.value(0).value(QStringLiteral("rcpt_tos"))).value(0));
    }

    void runTestSendsToTheAdministrator()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // --test sends every reader's mail to the administrator instead. The rows show the
        // administrator's address, and the reader without an address still fails.
        const Result result = duelark(withDir(dir, {QStringLiteral("run"), QStringLiteral("--test")}));
        QCOMPARE(result.exitCode, 0);
        QVERIFY(result.out.contains(QStringLiteral("王甲\tA001\tadmin@example.org\t成功")));
        QVERIFY(result.out.contains(QStringLiteral("李乙\tB001\t空\t电子邮箱错误")));
        // Three messages, all to the administrator: the two readers' mails and the summary.
        QCOMPARE(recipientsOf(server.messages()), QStringList(3, QStringLiteral("admin@example.org")));
    }

    void runWithoutMailSettingsSendsNothing()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        QByteArray ini = readFile(dir.filePath(QStringLiteral("config.ini")));
        // Renames the key, so AdminEmail is absent rather than empty. That is the "never set" case
        // the message must name.
        ini.replace("AdminEmail=", "AdminMail=");
        writeFile(dir.filePath(QStringLiteral("config.ini")), ini);
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        // Exit 1. The message names the settings file, the key, the "never set" state, and the
        // exact config set command for this directory.
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(dir.filePath(QStringLiteral("config.ini"))), qPrintable(result.err));
        QVERIFY2(result.err.contains(QStringLiteral("[MailServer] AdminEmail")), qPrintable(result.err));
        QVERIFY2(result.err.contains(QStringLiteral("从未设置")), qPrintable(result.err));
        QVERIFY2(result.err.contains(
                     QStringLiteral("duelark --config-dir %1 config set MailServer AdminEmail").arg(dir.path())),
                 qPrintable(result.err));
        QVERIFY(!result.out.contains(QStringLiteral("成功")));
        QVERIFY(server.messages().isEmpty());
        // Nothing was sent, and no history file exists, since that file is made by the first
        // record.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("history.db"))));
    }

    void secondRunOnTheSameSettingsIsRefused()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // The test process itself holds the run lock on these settings while the program tries to
        // run.
        RunLock running(dir.path());
        QCOMPARE(running.tryLock(), RunLock::State::Held);
        const Result refused = duelark(withDir(dir, {QStringLiteral("run")}));
        // A refused run exits 1 with the "already running" message and sends nothing.
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("正在运行")), qPrintable(refused.err));
        QVERIFY(server.messages().isEmpty());
        // Once the lock is released, the same run completes and sends three messages: two readers
        // and the summary.
        running.unlock();
        QCOMPARE(duelark(withDir(dir, {QStringLiteral("run")})).exitCode, 0);
        QCOMPARE(server.messages().size(), 3);
    }

    // A second run the same day (a rerun after exit 3, a timer catching up after boot) mails nobody again;
    // `run --again` is the deliberate resend.
    void runTwiceTheSameDay_mailsEachReaderOnce()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        QCOMPARE(duelark(withDir(dir, {QStringLiteral("run")})).exitCode, 0);
        // reset clears the server's recorded messages, so the second run's mails are counted
        // alone.
        QVERIFY(server.reset());

        const Result second = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(second.exitCode, 0);
        const QStringList lines = second.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        const QStringList first = fieldsOf(lines.at(0));
        // The second run marks the reader as already sent today and leaves the save field empty.
        // The last field gives the time of the earlier send.
        QCOMPARE(first.mid(0, 5),
                 (QStringList{QStringLiteral("王甲"), QStringLiteral("A001"), QStringLiteral("a@example.org"),
                              QStringLiteral("今日已发送"), QString()}));
        QVERIFY2(QRegularExpression(QStringLiteral("^今日 \\d\\d:\\d\\d:\\d\\d 已发送$")).match(first.at(5)).hasMatch(),
                 qPrintable(first.at(5)));
        // The counters now show 0 records saved and 2 readers skipped as already sent today.
        QCOMPARE(second.err,
                 QStringLiteral("查询结果: 6  合并结果: 3  发送邮件失败: 1  发送邮件成功: 2  保存发送记录: 0"
                                "  今日已发送（本次跳过）: 2\n"));
        // Only the summary went out.
        QCOMPARE(recipientsOf(server.messages()), QStringList{QStringLiteral("admin@example.org")});

        QVERIFY(server.reset());
        // --again ignores the day's record: both readers are mailed again, plus the summary.
        const Result again = duelark(withDir(dir, {QStringLiteral("run"), QStringLiteral("--again")}));
        QCOMPARE(again.exitCode, 0);
        QCOMPARE(recipientsOf(server.messages()),
                 (QStringList{QStringLiteral("a@example.org"), QStringLiteral("admin@example.org"),
                              QStringLiteral("c@example.org")}));
    }

    // systemctl stop or Ctrl-C: the mail under way finishes, the administrator gets the summary with the readers
    // left, the exit status says the run did not complete.
    void terminatedRun_mailsTheSummaryAndStops()
    {
        // --delay slows each mail down, so SIGTERM arrives while readers are still waiting.
        SmtpServer server({QStringLiteral("--delay"), QStringLiteral("150")});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const QString library = dir.filePath(QStringLiteral("library.db"));
        // The fixture library is replaced by 8 loans, each with its own reader and address, loaned
        // 10 days ago and due tomorrow.
        QVERIFY(QFile::remove(library));
        QList<DatabaseFixture::Loan> loans;
        for (int i = 1; i <= 8; ++i)
            loans.append({QStringLiteral("读者%1").arg(i),
                          QStringLiteral("R%1").arg(i),
                          QStringLiteral("r%1@example.org").arg(i),
                          QStringLiteral("书%1").arg(i),
                          DatabaseFixture::day(-10),
                          DatabaseFixture::day(1),
                          {}});
        DatabaseFixture::writeLibrary(library, loans);

        QProcess run;
        run.start(qEnvironmentVariable("DUELARK_EXE"), withDir(dir, {QStringLiteral("run")}));
        QVERIFY(run.waitForStarted());
        // A line on stdout means the first reader's row is printed, so the run is under way.
        QTRY_VERIFY_WITH_TIMEOUT(run.canReadLine(), 30000); // the first reader is done
        // terminate sends SIGTERM, as systemctl stop does.
        run.terminate();
        QVERIFY(run.waitForFinished(60000));
        // NormalExit shows the program handled SIGTERM and exited with 1 itself, rather than being
        // ended by the signal.
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 1);
        const QString err = QString::fromUtf8(run.readAllStandardError());
        const QRegularExpressionMatch left =
            QRegularExpression(QStringLiteral("发送任务被中止, 还有 (\\d+) 位读者未发送")).match(err);
        QVERIFY2(left.hasMatch(), qPrintable(err));
        const QList<QJsonObject> mails = server.messages();
        const QStringList to = recipientsOf(mails);
        QCOMPARE(to.count(QStringLiteral("admin@example.org")), 1);
        // Readers mailed are all recipients minus the one summary. For example, 3 mailed plus 5
        // left gives 8.
        QCOMPARE(int(to.size()) - 1 + left.captured(1).toInt(), 8); // every reader mailed or counted as left
        QVERIFY(left.captured(1).toInt() > 0);
        // The summary is the last message, and it repeats the number of readers left.
        QVERIFY(mails.last().value(u"body").toString().contains(
            QStringLiteral("还有 <span style=\"color:red;font-weight:bold;\">%1</span> 位读者未发送")
                .arg(left.captured(1))));
    }

    // SIGTERM (systemctl stop) while the reply to a mail's final "." is awaited: the mail is given ConnectTimeout plus
    // Timeout, then counted as unconfirmed (noted, so no automatic run mails that reader again), and the summary goes
    // out; the process ends instead of waiting DataTimeout (600 s) until systemd kills it.
    void terminatedDuringTheFinalReply_stopsWithinTheMailsLimits()
    {
        // --data-delay holds back the server's reply to the mail's final "." for 120000, far
        // longer than the test waits.
        SmtpServer server({QStringLiteral("--data-delay"), QStringLiteral("120000")});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // ConnectTimeout 1 and Timeout 2 bound how long the unanswered mail is given after
        // SIGTERM.
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("ConnectTimeout"),
                                  QStringLiteral("1")));
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("Timeout"),
                                  QStringLiteral("2")));
        // The day ledger lives in STATE_DIRECTORY; the second run gets the same directory, so it
        // sees the reader noted as unconfirmed.
        QTemporaryDir state;
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("STATE_DIRECTORY"), state.path());
        run.setProcessEnvironment(env);
        run.start(qEnvironmentVariable("DUELARK_EXE"), withDir(dir, {QStringLiteral("run")}));
        QVERIFY(run.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!server.messages().isEmpty(), 30000); // the first message is there, unanswered
        run.terminate();
        // The process must end within a minute of SIGTERM.
        QVERIFY2(run.waitForFinished(60000), "still running a minute after SIGTERM");
        QCOMPARE(run.exitStatus(), QProcess::NormalExit);
        QCOMPARE(run.exitCode(), 1);
        const QString out = QString::fromUtf8(run.readAllStandardOutput());
        const QString err = QString::fromUtf8(run.readAllStandardError());
        // The reader's row shows the unconfirmed status.
        QVERIFY2(out.contains(QStringLiteral("\t未确认\t")), qPrintable(out));
        QVERIFY2(err.contains(QStringLiteral("发送任务被中止")), qPrintable(err));
        // Two messages arrived: the reader's mail, which was never answered, and the summary.
        QCOMPARE(server.messages().size(), 2); // the reader's mail and the summary
        const QString unconfirmed = JsonStrings(server.messages().first().value(u"rcpt_tos")).value(0);

        // The next automatic run does not mail that reader again, and names it with what to do.
        SmtpServer answering;
        QVERIFY2(answering.isRunning(), qPrintable(answering.error()));
        // The next run talks to a server that answers, on a new port.
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("Port"),
                                  QString::number(answering.port())));
        const Result again = duelarkWith(withDir(dir, {QStringLiteral("run"), QStringLiteral("--quiet")}),
                                         {{QStringLiteral("STATE_DIRECTORY"), state.path()}});
        // The unconfirmed reader is not mailed again, and stderr points to run --again as the way
        // to resend.
        QVERIFY(!recipientsOf(answering.messages()).contains(unconfirmed));
        QVERIFY2(again.err.contains(QStringLiteral("run --again")), qPrintable(again.err));
    }

    // Killed right after the server accepted a mail, as its outcome goes into the day ledger (the file size limit
    // ends the process there): the mail's history record is already in the waiting file, and the reader is in
    // flight, so the next run records it and mails nobody twice.
    void killedAfterTheServersReply_neitherTwiceNorUnrecorded()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir, state;
        writeLibraryConfig(dir, server.port());
        // A ledger already a mebibyte long, so that the limit falls inside the first reader's notes: "inflight"
        // (50 bytes for A001, a@example.org) fits, the outcome after it does not.
        const QString ledger = DayLedgerPath(dir.path(), QDate::currentDate(), state.path());
        // Each filler line is 2 + 76 + 1 = 79 bytes. The loop stops at 13274 lines, 1,048,646
        // bytes, the first size of at least 1,048,576.
        QByteArray filler;
        while (filler.size() < 1024 * 1024)
            filler += "# " + QByteArray(76, 'x') + '\n';
        writeFile(ledger, filler);
        // Owner-only mode.
        QVERIFY(QFile::setPermissions(ledger, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        // The limit is the filler plus 60 bytes, 1,048,706. The 50-byte "inflight" note fits; the
        // outcome note after it crosses the limit.
        const rlim_t limit = rlim_t(filler.size() + 60);
        QProcess run;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("STATE_DIRECTORY"), state.path());
        run.setProcessEnvironment(env);
        // The modifier runs in the child after fork and before exec, so only the program gets the
        // limit. The soft limit is set, the hard limit unbounded. Writing past the soft limit
        // raises SIGXFSZ, whose default action ends the process.
        run.setChildProcessModifier([limit] {
            const rlimit fsize{limit, RLIM_INFINITY};
            ::setrlimit(RLIMIT_FSIZE, &fsize);
        });
        run.start(qEnvironmentVariable("DUELARK_EXE"), withDir(dir, {QStringLiteral("run")}));
        QVERIFY(run.waitForStarted());
        // The run ends early, at the ledger write.
        QVERIFY(run.waitForFinished(60000));
        const QStringList first = recipientsOf(server.messages());
        // At least one mail was accepted before the limit ended the run.
        QVERIFY(!first.isEmpty());

        // The second run has the same state directory and no limit.
        const Result again =
            duelarkWith(withDir(dir, {QStringLiteral("run")}), {{QStringLiteral("STATE_DIRECTORY"), state.path()}});
        QStringList readers = recipientsOf(server.messages());
        // Summaries are removed; each run may send one.
        readers.removeAll(QStringLiteral("admin@example.org"));
        QStringList once = readers;
        once.removeDuplicates();
        // No reader's address appears twice across both runs.
        QVERIFY2(once == readers, qPrintable(readers.join(u' ') + u'\n' + again.out + again.err));
        const QList<QVariantList> recorded = DatabaseFixture::selectSqlite(
            dir.filePath(QStringLiteral("history.db")), QStringLiteral("select Email from tb_SendHistory"));
        QStringList recordedTo;
        for (const QVariantList &r : recorded)
            recordedTo.append(r.value(0).toString());
        // Every reader mailed has a history record, including the one recorded only by the second
        // run.
        for (const QString &reader : readers)
            QVERIFY2(recordedTo.contains(reader), qPrintable(reader + QStringLiteral(" has no history record")));
    }

    // A row's save status is printed once it is true: a record on its way into the table that then has to wait
    // for the next run is never printed as 成功. The rows that say 成功 are the records stored and the count.
    void printedSaveStatusIsFinal()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir, state;
        writeLibraryConfig(dir, server.port());
        // The first statement of the history DDL creates the table. The trigger aborts every
        // insert for card C001, so that reader's record cannot be stored.
        DatabaseFixture::execSqlite(dir.filePath(QStringLiteral("history.db")),
                                    {SqliteSendHistoryDdl().section(QLatin1Char(';'), 0, 0),
                                     QStringLiteral("create trigger refuse before insert on tb_SendHistory when "
                                                    "new.CardNo = 'C001' begin select raise(abort, 'no'); end")});
        const Result result =
            duelarkWith(withDir(dir, {QStringLiteral("run")}), {{QStringLiteral("STATE_DIRECTORY"), state.path()}});
        int printedSaved = 0;
        for (const QString &line : result.out.split(u'\n', Qt::SkipEmptyParts)) {
            const QStringList fields = fieldsOf(line);
            QCOMPARE(fields.size(), 6);
            // C001's save field must never claim success.
            if (fields.at(1) == u"C001")
                QVERIFY2(fields.at(4) != u"成功", qPrintable(line));
            printedSaved += fields.at(4) == u"成功" ? 1 : 0;
        }
        const int stored = DatabaseFixture::selectSqlite(dir.filePath(QStringLiteral("history.db")),
                                                         QStringLiteral("select count(*) from tb_SendHistory"))
                               .value(0)
                               .value(0)
                               .toInt();
        // The number of rows printed as saved equals the rows in the table, and stderr's saved
        // counter gives the same number.
        QCOMPARE(printedSaved, stored);
        QVERIFY2(result.err.contains(QStringLiteral("保存发送记录: %1").arg(stored)), qPrintable(result.err));
    }

    // A settings file that is a FIFO (or anything but a regular file) would block every command: refused, named.
    void nonRegularSettingsFile_isRefused_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("command");
        // Each row names a settings file and a command that opens it; scramble.key is opened by
        // query.
        QTest::newRow("config.ini") << QStringLiteral("config.ini") << QStringList{QStringLiteral("query")};
        QTest::newRow("MailContent.xml") << QStringLiteral("MailContent.xml")
                                         << QStringList{QStringLiteral("content"), QStringLiteral("get"),
                                                        QStringLiteral("subject")};
        QTest::newRow("MailContent.xml, set")
            << QStringLiteral("MailContent.xml")
            << QStringList{QStringLiteral("content"), QStringLiteral("set"), QStringLiteral("subject"),
                           QStringLiteral("本馆图书催还通知")};
        QTest::newRow("scramble.key") << QStringLiteral("scramble.key") << QStringList{QStringLiteral("query")};
        QTest::newRow("config.ini, set") << QStringLiteral("config.ini")
                                         << QStringList{QStringLiteral("config"), QStringLiteral("set"),
                                                        QStringLiteral("Main"), QStringLiteral("PreDates"),
                                                        QStringLiteral("5")};
    }

    void nonRegularSettingsFile_isRefused()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, command);
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        const QString path = dir.filePath(file);
        // The file is replaced by a FIFO. Opening a FIFO for reading blocks until a writer opens
        // it, and here none ever does.
        QFile::remove(path);
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        QProcess process;
        process.start(qEnvironmentVariable("DUELARK_EXE"), withDir(dir, command));
        QVERIFY(process.waitForStarted());
        const bool finished = process.waitForFinished(30000);
        // A process still blocked is killed, so it cannot outlive the test.
        if (!finished)
            process.kill();
        QVERIFY2(finished, "blocked on the FIFO");
        const QString err = QString::fromUtf8(process.readAllStandardError());
        // Exit 1, with stderr printed if not. The message names the path and says it is not a
        // regular file.
        QVERIFY2(process.exitCode() == 1, qPrintable(err));
        QVERIFY2(err.contains(path) && err.contains(QStringLiteral("不是普通文件")), qPrintable(err));
    }

    // Bidirectional controls (a right-to-left override turns "gpj.exe" around) and the line separator reach no
    // terminal raw either.
    void bidiControlsAreShownEscaped()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // SQLite's char() takes code points in decimal: 8238 is U+202E, 8294 is U+2066, 8233 is
        // U+2029 and 8232 is U+2028.
        DatabaseFixture::execSqlite(
            dir.filePath(QStringLiteral("library.db")),
            {QStringLiteral("update C_Patron set PName = '王' || char(8238) || '甲' || char(8294) || char(8233) "
                            "where CardNo = 'A001'"),
             QStringLiteral("update C_Patron set CardNo = 'C' || char(8232) || '001' where CardNo = 'C001'")});
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        for (const QStringList &command : QList<QStringList>{
                 {QStringLiteral("query")}, {QStringLiteral("run")}, {QStringLiteral("history"), today, today}}) {
            const Result result = duelark(withDir(dir, command));
            const QString all = result.out + result.err;
            // Any raw character in the bidirectional ranges U+202A–U+202E or U+2066–U+2069, or
            // U+2028 or U+2029, fails the check.
            for (const QChar c : all) {
                const char16_t u = c.unicode();
                QVERIFY2(!(u >= 0x202a && u <= 0x202e) && !(u >= 0x2066 && u <= 0x2069) && u != 0x2028 && u != 0x2029,
                         qPrintable(command.first() + QStringLiteral(": raw U+%1").arg(u, 4, 16)));
            }
            QVERIFY2(all.contains(QStringLiteral("王\\u202E甲\\u2066\\u2029")) &&
                         all.contains(QStringLiteral("C\\u2028001")),
                     qPrintable(command.first() + u' ' + all));
        }
    }

    // A plain value is text on one line of config.ini: NUL, a vertical tab or bytes that are not UTF-8 are refused
    // (exit 2), nothing written.
    void configSetRefusesControlCharacters_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("input"); // with value "-"
        QTest::newRow("vertical tab") << QStringLiteral("ca\vfile.pem") << QByteArray();
        QTest::newRow("escape") << QStringLiteral("ca\x1b[2Jfile.pem") << QByteArray();
        // The explicit size keeps the embedded NUL, which a plain C-string constructor would stop
        // at.
        QTest::newRow("NUL from standard input") << QStringLiteral("-") << QByteArray("ca\0file.pem\n", 13);
        // Bytes FF FE cannot occur in UTF-8.
        QTest::newRow("not UTF-8, from standard input") << QStringLiteral("-") << QByteArray("ca\xff\xfe.pem\n");
    }

    void configSetRefusesControlCharacters()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, input);
        QTemporaryDir dir;
        const Result set = duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"),
                                                 QStringLiteral("MailServer"), QStringLiteral("CAFile"), value}),
                                   input);
        QCOMPARE(set.exitCode, 2);
        QVERIFY2(set.err.contains(QStringLiteral("[MailServer] CAFile")), qPrintable(set.err));
        // Refused values leave no config.ini.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("config.ini"))));
    }

    // A date cell that does not read as a date goes into the mail as text, escaped like every database value, and a
    // control character from the data never reaches the HTML.
    void unreadableDateAndControls_areEscapedInTheMail()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // The due date becomes markup aimed at the mail, and the name carries ESC and BEL.
        DatabaseFixture::execSqlite(
            dir.filePath(QStringLiteral("library.db")),
            {QStringLiteral("update C_Loan set DateDue = '</span></body></html><img src=x onerror=alert(1)>' where ID "
                            "= (select ID from C_Patron where CardNo = 'C001')"),
             QStringLiteral("update C_Patron set PName = '张' || char(27) || char(7) || '丙' where CardNo = "
                            "'C001'")});
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        bool found = false;
        for (const QJsonObject &mail : server.messages()) {
            if (JsonStrings(mail.value(u"rcpt_tos")) != QStringList{QStringLiteral("c@example.org")})
                continue;
            found = true;
            const QString body = mail.value(u"body").toString();
            // The markup arrives escaped (&lt;img), and the body keeps a single </body>.
            QVERIFY2(!body.contains(QStringLiteral("<img")) && body.contains(QStringLiteral("&lt;img src=x")),
                     qPrintable(body));
            QCOMPARE(body.count(QStringLiteral("</body>")), 1);
            // Below U+0020 only tab, CR and LF may appear; CR is allowed because mail bodies use
            // CRLF line ends.
            for (const QChar c : body)
                QVERIFY2(c.unicode() >= 0x20 || c == u'\r' || c == u'\n' || c == u'\t',
                         qPrintable(QStringLiteral("raw U+%1").arg(c.unicode(), 4, 16)));
            QVERIFY(body.contains(QStringLiteral("张丙")));
        }
        QVERIFY(found);
    }

    // --quiet (the service's journal) keeps warnings, at warning priority, without a reader's card number; the
    // summary mail names it.
    void quietRunKeepsWarnings()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // 'soon' cannot be read as a date.
        DatabaseFixture::execSqlite(dir.filePath(QStringLiteral("library.db")),
                                    {QStringLiteral("update C_Loan set DateDue = 'soon' where ID = (select ID from "
                                                    "C_Patron where CardNo = 'C001')")});
        const Result result = duelark(withDir(dir, {QStringLiteral("run"), QStringLiteral("--quiet")}));
        QVERIFY2(result.err.contains(QStringLiteral("条借阅的借书日期或应还日期无法识别")), qPrintable(result.err));
        // stderr counts the unreadable loans but does not give a card number.
        QVERIFY2(!result.err.contains(QStringLiteral("C001")), qPrintable(result.err));
        // --quiet prints no rows.
        QCOMPARE(result.out, QString());
        // The summary, the last message, gives the card number.
        const QString summary = server.messages().last().value(u"body").toString();
        QVERIFY2(summary.contains(QStringLiteral("条借阅的借书日期或应还日期无法识别")) &&
                     summary.contains(QStringLiteral("C001")),
                 qPrintable(summary));
        // query --quiet keeps the warning and also leaves out the card number.
        const Result query = duelark(withDir(dir, {QStringLiteral("query"), QStringLiteral("--quiet")}));
        QVERIFY2(query.err.contains(QStringLiteral("无法识别")) && !query.err.contains(QStringLiteral("C001")),
                 qPrintable(query.err));
    }

    // 0: every reader with a valid address was mailed; 3: the run completed, but not so.
    void runExitStatus_data()
    {
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("reported"); // on stderr
        QTest::newRow("one reader refused")
            << QStringList{QStringLiteral("--refuse-rcpt-to"), QStringLiteral("c@example.org")} << 3
            << QStringList{QStringLiteral("1 位读者的邮件没有发出"), QStringLiteral("张丙 C001 c@example.org: ")};
        // Refusing every recipient fails both readers and the summary as well.
        QTest::newRow("every mail refused, the summary too")
            << QStringList{QStringLiteral("--refuse-rcpt")} << 3
            << QStringList{QStringLiteral("2 位读者的邮件没有发出"), QStringLiteral("汇总邮件未发出")};
    }

    void runExitStatus()
    {
        QFETCH(QStringList, serverArgs);
        QFETCH(int, exitCode);
        QFETCH(QStringList, reported);
        SmtpServer server(serverArgs);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, exitCode);
        for (const QString &text : reported)
            QVERIFY2(result.err.contains(text), qPrintable(result.err));
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        for (const QString &line : lines)
            QCOMPARE(fieldsOf(line).size(), 6);
        // The failed row says why.
        QVERIFY2(fieldsOf(lines.at(2)).at(5).contains(QStringLiteral("550")), qPrintable(lines.at(2)));
    }

    // A reader's cell as the library keeps it: "," arrives as "，" and still separates addresses; a server refusing
    // one of them does not keep the mail from the others; what the sender's own rules refuse cannot be mailed at
    // all, which is not a delivery failure (exit 0).
    void runAddressCells_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QStringList>("serverArgs");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QStringList>("recipients"); // the reader's mail's envelope; empty: none went out
        QTest::addColumn<QString>("reason");         // contained in the row's reason
        QTest::addColumn<int>("exitCode");
        const QStringList both = {QStringLiteral("e@example.org"), QStringLiteral("f@example.org")};
        // An ASCII comma list mails both addresses in one envelope.
        QTest::newRow("comma list") << QStringLiteral("e@example.org, f@example.org") << QStringList{}
                                    << QStringLiteral("成功") << both << QString() << 0;
        // A full-width comma separates addresses too.
        QTest::newRow("full-width comma list") << QStringLiteral("e@example.org，f@example.org") << QStringList{}
                                               << QStringLiteral("成功") << both << QString() << 0;
        QTest::newRow("one of two refused")
            << QStringLiteral("e@example.org, f@example.org")
            << QStringList{QStringLiteral("--refuse-rcpt-to"), QStringLiteral("e@example.org")}
            << QStringLiteral("成功") << QStringList{QStringLiteral("f@example.org")}
            << QStringLiteral("e@example.org: 550") << 0;
        // Both refused is a delivery failure: exit 3.
        QTest::newRow("both refused") << QStringLiteral("e@example.org, f@example.org")
                                      << QStringList{QStringLiteral("--refuse-rcpt")} << QStringLiteral("电子邮箱错误")
                                      << QStringList{} << QStringLiteral("f@example.org: 550") << 3;
        // A comment, a group and two bare words are refused before sending: an address error with
        // nothing sent, but exit 0.
        QTest::newRow("comment") << QStringLiteral("e@example.org (c) f@example.org") << QStringList{}
                                 << QStringLiteral("电子邮箱错误") << QStringList{} << QStringLiteral("收件人: ") << 0;
        QTest::newRow("group") << QStringLiteral("readers: e@example.org;") << QStringList{}
                               << QStringLiteral("电子邮箱错误") << QStringList{} << QStringLiteral("收件人: ") << 0;
        QTest::newRow("two words") << QStringLiteral("e@example.org f@example.org") << QStringList{}
                                   << QStringLiteral("电子邮箱错误") << QStringList{} << QStringLiteral("收件人: ")
                                   << 0;
    }

    void runAddressCells()
    {
        QFETCH(QString, email);
        QFETCH(QStringList, serverArgs);
        QFETCH(QString, status);
        QFETCH(QStringList, recipients);
        QFETCH(QString, reason);
        QFETCH(int, exitCode);
        // Rows of one kind of server share it (forgotten between rows).
        SmtpServer &server = m_servers.get(serverArgs);
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        InstallationFixture::Spec spec;
        spec.smtpPort = server.port();
        // A one-loan library for the reader E001, with the row's address cell.
        spec.loans = QList<DatabaseFixture::Loan>{{QStringLiteral("钱戊"),
                                                   QStringLiteral("E001"),
                                                   email,
                                                   QStringLiteral("家"),
                                                   DatabaseFixture::day(-10),
                                                   DatabaseFixture::day(1),
                                                   {}}};
        InstallationFixture::writeInstallation(dir.path(), spec);
        // Run in process; each row would otherwise start the program.
        const Result result = inProcess(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, exitCode);
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        const QStringList fields = fieldsOf(lines.first());
        QCOMPARE(fields.size(), 6);
        QCOMPARE(fields.at(3), status);
        QVERIFY2(fields.at(5).contains(reason), qPrintable(fields.at(5)));
        QStringList mailed;
        // Messages whose envelope is exactly the administrator, the summaries, are skipped; every
        // other recipient is collected in order.
        for (const QJsonObject &message : server.messages()) {
            const QStringList to = JsonStrings(message.value(QStringLiteral("rcpt_tos")));
            if (to != QStringList{InstallationFixture::Admin})
                mailed += to;
        }
        QCOMPARE(mailed, recipients);
    }

    void runQuietPrintsOnlyErrors()
    {
        SmtpServer server({QStringLiteral("--refuse-rcpt-to"), QStringLiteral("a@example.org")});
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const Result result = inProcess(withDir(dir, {QStringLiteral("run"), QStringLiteral("--quiet")}));
        // A completed run with one unmailed reader gives exit 3.
        QCOMPARE(result.exitCode, 3);
        QCOMPARE(result.out, QString());
        // stderr starts with the failure line, prefixed by the program name, and has no counters.
        QVERIFY2(result.err.startsWith(QStringLiteral("duelark: 1 位读者的邮件没有发出")), qPrintable(result.err));
        QVERIFY(!result.err.contains(QStringLiteral("查询结果")));
        // Two messages: the other reader's and the summary.
        QCOMPARE(server.messages().size(), 2); // the other reader and the summary
    }

    void initWritesAStarterAndNeverOverwrites()
    {
        QTemporaryDir root;
        // Both levels, new and settings, do not exist yet; init creates them.
        const QString dir = root.filePath(QStringLiteral("new/settings"));
        const Result first = duelark({QStringLiteral("--config-dir"), dir, QStringLiteral("init")});
        QCOMPARE(first.exitCode, 0);
        // stdout lists the config set commands still needed, for the mail host and the library
        // source, and none for Main.
        QVERIFY2(first.out.contains(QStringLiteral("config set MailServer Host")), qPrintable(first.out));
        QVERIFY(first.out.contains(QStringLiteral("config set sybase DataSource")));
        QVERIFY(!first.out.contains(QStringLiteral("config set Main ")));

        // Every key the program reads, with its default, scrambled where stored scrambled, a comment above it.
        const QByteArray ini = readFile(QDir(dir).filePath(QStringLiteral("config.ini")));
        const QByteArrayList lines = ini.split('\n');
        // For each known key: its stored value is the default, descrambled where scrambled. The
        // key's first line after its section header has a ';' comment above it holding the
        // description; `at > 0` ensures such a line exists.
        for (const ConfigKey &entry : ConfigKeys()) {
            const QString stored = ReadConfigString(dir, entry.section, entry.key, QStringLiteral("<absent>"));
            QCOMPARE(entry.scrambled ? DecryptPassword(stored, dir) : stored, entry.defaultValue);
            qsizetype at = -1, section = -1;
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (lines.at(i) == '[' + entry.section.toUtf8() + ']')
                    section = i;
                if (section >= 0 && at < 0 && lines.at(i).startsWith(entry.key.toUtf8() + '='))
                    at = i;
            }
            QVERIFY2(at > 0 && lines.at(at - 1).startsWith(';'), qPrintable(entry.key));
            QVERIFY(lines.at(at - 1).contains(entry.description.toUtf8()));
        }
        // MailContent.xml is a byte-for-byte copy of the shipped file.
        QCOMPARE(readFile(QDir(dir).filePath(QStringLiteral("MailContent.xml"))),
                 readFile(QStringLiteral(DUELARK_SOURCE_DIR "/MailContent.xml")));

        writeFile(QDir(dir).filePath(QStringLiteral("MailContent.xml")), "edited");
        // A second init exits 1 and changes neither file, not even the edited MailContent.xml.
        const Result again = duelark({QStringLiteral("--config-dir"), dir, QStringLiteral("init")});
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains(QStringLiteral("已存在")), qPrintable(again.err));
        QCOMPARE(readFile(QDir(dir).filePath(QStringLiteral("config.ini"))), ini);
        QCOMPARE(readFile(QDir(dir).filePath(QStringLiteral("MailContent.xml"))), QByteArray("edited"));
    }

    void configKeysListsEveryKey()
    {
        const Result result = inProcess({QStringLiteral("config"), QStringLiteral("keys")});
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), ConfigKeys().size());
        // The 11th line is MailServer Port: section, key, plain marker, default 25, description.
        // This relies on ConfigKeys' order.
        const QStringList port = fieldsOf(lines.at(10));
        QCOMPARE(port, (QStringList{QStringLiteral("MailServer"), QStringLiteral("Port"), QStringLiteral("明文"),
                                    QStringLiteral("25"), QStringLiteral("端口, 默认 25")}));
    }

    // config set takes only what the program would accept as meant: exit 2 and nothing written otherwise.
    void configSetRefusesWhatTheProgramWouldNot_data()
    {
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("accepted");
        const auto row = [](const char *name, const char *section, const char *key, const QString &value, bool ok) {
            QTest::newRow(name) << QString::fromLatin1(section) << QString::fromLatin1(key) << value << ok;
        };
        // Port must be within 1–65535.
        row("port 0", "MailServer", "Port", QStringLiteral("0"), false);
        row("port 65536", "MailServer", "Port", QStringLiteral("65536"), false);
        row("port word", "MailServer", "Port", QStringLiteral("smtp"), false);
        row("port 65535", "MailServer", "Port", QStringLiteral("65535"), true);
        // An empty port means the default and is accepted.
        row("port empty: the default", "MailServer", "Port", QString(), true);
        row("HELO name qualified", "MailServer", "HeloName", QStringLiteral("desk.library.example.org"), true);
        row("HELO name address literal", "MailServer", "HeloName", QStringLiteral("[192.0.2.1]"), true);
        // A HELO name may be a qualified name or an address literal, but not contain a blank.
        row("HELO name with a blank", "MailServer", "HeloName", QStringLiteral("desk library"), false);
        row("security tls", "MailServer", "Security", QStringLiteral("tls"), false);
        // "STARTTLS" is accepted, "tls" is refused.
        row("security STARTTLS", "MailServer", "Security", QStringLiteral("STARTTLS"), true);
        row("query type 3", "Main", "QueryType", QStringLiteral("3"), false);
        row("query type empty", "Main", "QueryType", QString(), false);
        row("query type 2", "Main", "QueryType", QStringLiteral("2"), true);
        // For SaveHistory, "True"/"False" in any case are accepted; "true" is refused here only
        // because of its case? No: "False" is accepted while "true" and "yes" are refused.
        row("save history true", "Main", "SaveHistory", QStringLiteral("true"), false);
        row("save history yes", "Main", "SaveHistory", QStringLiteral("yes"), false);
        row("save history False", "Main", "SaveHistory", QStringLiteral("False"), true);
        row("days 1.5", "Main", "PreDates", QStringLiteral("1.5"), false);
        row("days empty", "Main", "SufDates", QString(), false);
        row("days -2", "Main", "SufDates", QStringLiteral("-2"), true);
        row("connect timeout 0", "MailServer", "ConnectTimeout", QStringLiteral("0"), false);
        row("timeout 2.5", "MailServer", "Timeout", QStringLiteral("2.5"), false);
        row("timeout 600", "MailServer", "Timeout", QStringLiteral("600"), true);
        row("driver odbc", "sybase", "Driver", QStringLiteral("odbc"), false);
        row("query timeout 0", "sybase", "QueryTimeout", QStringLiteral("0"), false);
        row("query timeout 5m", "mssql", "QueryTimeout", QStringLiteral("5m"), false);
        row("query timeout 120", "mssql", "QueryTimeout", QStringLiteral("120"), true);
        row("plain value in blanks", "MailServer", "Port", QStringLiteral(" 25"), false);
        // By the size rule at 532, 1022 characters are stored as 2046 and 1023 as 2048; the latter
        // is refused. A plain value of 2048 is refused too.
        row("scrambled 1023 characters", "MailServer", "Password", QString(1023, u'x'), false);
        row("scrambled 1022 characters", "MailServer", "Password", QString(1022, u'x'), true);
        row("plain 2048 characters", "MailServer", "Security", QString(2048, u'x'), false);
    }

    void configSetRefusesWhatTheProgramWouldNot()
    {
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, accepted);
        QTemporaryDir dir;
        // The value goes through standard input with "-", so empty values and values with leading
        // blanks reach the command unchanged.
        const Result set = inProcess(
            withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), section, key, QStringLiteral("-")}),
            value + QLatin1Char('\n'));
        if (!accepted) {
            QCOMPARE(set.exitCode, 2);
            QVERIFY2(set.err.contains(key), qPrintable(set.err));
            // A refused value leaves nothing at all below the directory.
            QCOMPARE(entriesBelow(dir.path()), QStringList());
            return;
        }
        QCOMPARE(set.exitCode, 0);
        const QString stored = ReadConfigString(dir.path(), section, key, QStringLiteral("<absent>"));
        // FindConfigKey tells whether the stored value needs descrambling.
        QCOMPARE(FindConfigKey(section, key)->scrambled ? DecryptPassword(stored, dir.path()) : stored, value);
    }

    // Each check alone: the broken part fails (with what depends on it), everything else passes.
    void checkReportsEachPart_data()
    {
        QTest::addColumn<QString>("breakage");
        QTest::addColumn<QStringList>("failing");
        // failing lists the check names that must fail, in output order.
        QTest::newRow("all working") << "" << QStringList();
        QTest::newRow("login accepted") << "login" << QStringList();
        QTest::newRow("mail settings") << "no AdminEmail"
                                       << QStringList{QStringLiteral("邮件设置"), QStringLiteral("邮件服务器")};
        QTest::newRow("query parameters")
            << "PreDates" << QStringList{QStringLiteral("查询参数"), QStringLiteral("借阅查询")};
        QTest::newRow("mail content") << "no MailContent.xml" << QStringList{QStringLiteral("邮件内容")};
        QTest::newRow("library database")
            << "no library.db" << QStringList{QStringLiteral("图书馆数据库"), QStringLiteral("借阅查询")};
        QTest::newRow("history database") << "history elsewhere" << QStringList{QStringLiteral("历史数据库")};
        QTest::newRow("mail server down") << "closed port" << QStringList{QStringLiteral("邮件服务器")};
        QTest::newRow("login refused") << "wrong password" << QStringList{QStringLiteral("邮件服务器")};
        QTest::newRow("STARTTLS not offered") << "starttls" << QStringList{QStringLiteral("邮件服务器")};
    }

    void checkReportsEachPart()
    {
        QFETCH(QString, breakage);
        QFETCH(QStringList, failing);
        // The login rows need a server that requires LOGIN with user desk and password s3cret.
        const bool login = breakage == QLatin1String("login") || breakage == QLatin1String("wrong password");
        // A check sends nothing: the rows share a server of their kind.
        SmtpServer &server = m_servers.get(login ? QStringList{QStringLiteral("--auth"), QStringLiteral("login"),
                                                               QStringLiteral("--user"), QStringLiteral("desk"),
                                                               QStringLiteral("--password"), QStringLiteral("s3cret")}
                                                 : QStringList());
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        // Only "closed port" points at a port nobody listens on.
        writeLibraryConfig(dir, breakage == QLatin1String("closed port") ? SmtpServer::closedPort() : server.port());
        if (login) {
            InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Username"), QStringLiteral("desk"));
            InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Password"),
                                              breakage == QLatin1String("login") ? QStringLiteral("s3cret")
                                                                                 : QStringLiteral("wrong"));
            // The login settings are written as the fixture stores mail keys.
            InstallationFixture::writeMailKey(dir.path(), QStringLiteral("AuthType"), QStringLiteral("satDefault"));
        }
        if (breakage == QLatin1String("no AdminEmail"))
            editConfigLine(dir.path(), "AdminEmail=", {});
        if (breakage == QLatin1String("PreDates"))
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"),
                                      QStringLiteral("3;drop")));
        if (breakage == QLatin1String("no MailContent.xml"))
            QVERIFY(QFile::remove(dir.filePath(QStringLiteral("MailContent.xml"))));
        if (breakage == QLatin1String("no library.db"))
            QVERIFY(QFile::remove(dir.filePath(QStringLiteral("library.db"))));
        if (breakage == QLatin1String("history elsewhere"))
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("DataSource"),
                                      EncryptPassword(QStringLiteral("gone/history.db"), dir.path())));
        if (breakage == QLatin1String("starttls"))
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("Security"),
                                      QStringLiteral("starttls")));
        // Snapshot, to prove check creates nothing.
        const QStringList before = entriesBelow(dir.path());

        const Result result = inProcess(withDir(dir, {QStringLiteral("check")}));
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Exactly eight lines of status, name and detail.
        QCOMPARE(lines.size(), 8);
        QStringList failed;
        for (const QString &line : lines) {
            const QStringList fields = fieldsOf(line);
            QCOMPARE(fields.size(), 3);
            if (fields.at(0) != QStringLiteral("通过"))
                failed.append(fields.at(1));
        }
        QCOMPARE(failed, failing);
        // Any failure gives exit 1.
        QCOMPARE(result.exitCode, failing.isEmpty() ? 0 : 1);
        if (breakage.isEmpty()) {
            // A full pass reports 6 loans, 3 readers and 2 valid addresses.
            QVERIFY2(result.out.contains(QStringLiteral("借阅查询\t6 条借阅, 3 位读者, 其中 2 位有有效邮箱")),
                     qPrintable(result.out));
        }
        if (breakage == QLatin1String("wrong password"))
            QVERIFY(!result.out.contains(QStringLiteral("wrong")));
        // Nothing was sent, and nothing created: the history file is made by the first record, not by a check.
        QVERIFY(server.messages().isEmpty());
        QCOMPARE(entriesBelow(dir.path()), before);
    }

    // query, check, config get, config keys and history only read: no directory, no history file, no lock.
    void readOnlyCommandsCreateNothing()
    {
        const QList<QStringList> commands = {
            {QStringLiteral("query")},
            {QStringLiteral("query"), QStringLiteral("--quiet")},
            {QStringLiteral("check")},
            {QStringLiteral("config"), QStringLiteral("get"), QStringLiteral("MailServer"), QStringLiteral("Port")},
            {QStringLiteral("config"), QStringLiteral("keys")},
            {QStringLiteral("history"), QStringLiteral("2026-01-01"), QStringLiteral("2030-12-31")},
        };
        QTemporaryDir empty;
        // In an empty directory every command fails with 1, except config keys, which needs no
        // settings; none creates anything.
        for (const QStringList &command : commands) {
            const Result result = inProcess(withDir(empty, command));
            QVERIFY2(result.exitCode == (command.contains(QStringLiteral("keys")) ? 0 : 1), qPrintable(result.err));
            QCOMPARE(entriesBelow(empty.path()), QStringList());
        }
        // A missing config.ini is reported as such, with the way out.
        const Result missing = inProcess(withDir(empty, {QStringLiteral("query")}));
        // The message names the missing config.ini and points to init.
        QVERIFY2(missing.err.contains(QStringLiteral("config.ini 不存在")) &&
                     missing.err.contains(QStringLiteral("init")),
                 qPrintable(missing.err));

        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        const QStringList before = entriesBelow(dir.path());
        // With settings, all succeed, --quiet prints nothing, and no entry appears, not even
        // history.db.
        for (const QStringList &command : commands) {
            const Result result = inProcess(withDir(dir, command));
            QVERIFY2(result.exitCode == 0, qPrintable(command.join(u' ') + QLatin1Char(':') + result.err));
            if (command.contains(QStringLiteral("--quiet")))
                QCOMPARE(result.out + result.err, QString());
            QCOMPARE(entriesBelow(dir.path()), before);
        }
        QVERIFY(!before.contains(QStringLiteral("history.db")));
    }

    void runWarnsWhenSaveHistoryIsNeitherTrueNorFalse()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // Lowercase "true" is neither of the accepted values.
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"),
                                  QStringLiteral("true")));
        const Result result = inProcess(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, 0);
        // The first stderr line names the file, the key and the value.
        QVERIFY2(result.err.startsWith(QStringLiteral("duelark: 配置文件 %1 的 [Main] SaveHistory 的值“true”")
                                           .arg(dir.filePath(QStringLiteral("config.ini")))),
                 qPrintable(result.err));
        QVERIFY(result.err.contains(QStringLiteral("本次不保存发送记录")));
        // This run saves no record, so no history.db.
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("history.db"))));
    }

    void runWithoutMailContentSaysWhereTheShippedCopyIs()
    {
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // Without MailContent.xml, run exits 1.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("MailContent.xml"))));
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(dir.filePath(QStringLiteral("MailContent.xml"))), qPrintable(result.err));
        // The message names the missing file and the shipped copy in the build directory.
        QVERIFY2(result.err.contains(QStringLiteral(DUELARK_BINARY_DIR "/MailContent.xml")), qPrintable(result.err));
    }

    // As the service's user: config.ini it may not read is reported as such, not as a bad query setting.
    void unreadableConfigFileIsReportedAsSuch()
    {
        // Acting as another user needs root.
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // Others may read the directory, but config.ini becomes owner-only.
        openForReading(dir.path());
        QFile::setPermissions(dir.filePath(QStringLiteral("config.ini")),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        const Result result = runAs(asNobody(withDir(dir, {QStringLiteral("query")})));
        // Exit 1 with "cannot read the settings file", and nothing about PreDates.
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(
            result.err.contains(QStringLiteral("无法读取配置文件 %1").arg(dir.filePath(QStringLiteral("config.ini")))),
            qPrintable(result.err));
        QVERIFY(!result.err.contains(QStringLiteral("PreDates")));
    }

    // Root by hand and the service's user from its timer exclude each other on settings the latter may only read.
    void runLockHoldsAcrossUsers()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        openForReading(dir.path());
        RunLock running(dir.path());
        // Root, the test process, holds the lock.
        QCOMPARE(running.tryLock(), RunLock::State::Held);
        const Result refused = runAs(asNobody(withDir(dir, {QStringLiteral("run")})));
        QCOMPARE(refused.exitCode, 1);
        QVERIFY2(refused.err.contains(QStringLiteral("正在运行")), qPrintable(refused.err));
        QVERIFY(server.messages().isEmpty());
        // No entry containing "lock" appears below the settings directory.
        QCOMPARE(entriesBelow(dir.path()).filter(QStringLiteral("lock")), QStringList());
    }

    void badHistoryDates_data()
    {
        QTest::addColumn<QStringList>("args");
        // Rows: a month 13, a word, another date pattern, and a missing TO.
        QTest::newRow("month 13") << QStringList{QStringLiteral("history"), QStringLiteral("2026-13-01"),
                                                 QStringLiteral("2026-12-31")};
        QTest::newRow("not a date") << QStringList{QStringLiteral("history"), QStringLiteral("2026-01-01"),
                                                   QStringLiteral("yesterday")};
        QTest::newRow("other pattern") << QStringList{QStringLiteral("history"), QStringLiteral("01/02/2026"),
                                                      QStringLiteral("2026-12-31")};
        QTest::newRow("one date") << QStringList{QStringLiteral("history"), QStringLiteral("2026-01-01")};
    }

    void badHistoryDates()
    {
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        const Result result = duelark(withDir(dir, args));
        QCOMPARE(result.exitCode, 2);
        QCOMPARE(result.out, QString());
        // Exit 2, nothing printed, and the directory untouched.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }

    // "--" ends the options wherever it stands: a keyword or value that starts with "-" is taken as it is.
    void endOfOptions_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("records");
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QString history = QStringLiteral("history"), dashes = QStringLiteral("--");
        const QString keyword = QStringLiteral("-42");
        // "--" may stand before the keyword, the dates or the command word.
        QTest::newRow("before the keyword") << QStringList{history, today, today, dashes, keyword} << 1;
        QTest::newRow("before the dates") << QStringList{history, dashes, today, today, keyword} << 1;
        QTest::newRow("before the command") << QStringList{dashes, history, today, today, keyword} << 1;
        // "--quiet" after "--" is a keyword that matches nothing.
        QTest::newRow("an option after it is a keyword")
            << QStringList{history, today, today, dashes, QStringLiteral("--quiet")} << 0;
    }

    void endOfOptions()
    {
        QFETCH(QStringList, args);
        QFETCH(int, records);
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // A history table made by hand, with a record whose card number is -42.
        DatabaseFixture::execSqlite(
            dir.filePath(QStringLiteral("history.db")),
            {QStringLiteral("create table tb_SendHistory (ID integer primary key, SendDate text not null, PName text, "
                            "CardNo text, Email text, F200 text)"),
             QStringLiteral("insert into tb_SendHistory (SendDate, PName, CardNo, Email, F200) values ('%1 08:00:00', "
                            "'负号', '-42', 'n@example.org', 'L')")
                 .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")))});
        const Result result = duelark(withDir(dir, args));
        QVERIFY2(result.exitCode == 0, qPrintable(result.err));
        QCOMPARE(result.out.count(QLatin1Char('\n')), records);
        if (records > 0)
            QVERIFY(result.out.contains(QStringLiteral("\t负号\t-42\t")));
        // And a value that starts with "-": a day count.
        const Result set =
            duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("--"),
                                  QStringLiteral("Main"), QStringLiteral("SufDates"), QStringLiteral("-1")}));
        QVERIFY2(set.exitCode == 0, qPrintable(set.err));
        QCOMPARE(ReadConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SufDates"), {}),
                 QStringLiteral("-1"));
    }

    // Control characters in the library's data (an escape sequence in a name, a bell in a card number, a title
    // that clears the screen) reach no terminal raw from run, query, history or check: they are shown escaped.
    void controlCharactersAreShownEscaped()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // ESC sequences, BEL, and a title-setting OSC sequence in the data.
        DatabaseFixture::execSqlite(
            dir.filePath(QStringLiteral("library.db")),
            {QStringLiteral("update C_Patron set PName = '王' || char(27) || '[31m甲' where CardNo = 'A001'"),
             QStringLiteral("update C_Patron set CardNo = 'C' || char(7) || '001' where CardNo = 'C001'"),
             QStringLiteral("update B_Brief set F200 = '围' || char(27) || '[2J城' where F200 like '围城%'"),
             QStringLiteral("update C_Loan set DateLoan = char(27) || ']0;x' || char(7) where DateLoan is not null "
                            "and ID = (select ID from C_Patron where PName like '张丙%')")});
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QList<QStringList> commands = {{QStringLiteral("query")},
                                             {QStringLiteral("run")},
                                             {QStringLiteral("history"), today, today},
                                             {QStringLiteral("check")}};
        for (const QStringList &command : commands) {
            const Result result = duelark(withDir(dir, command));
            const QString all = result.out + result.err;
            // Only \n and \t are allowed below U+0020.
            for (const QChar c : all)
                QVERIFY2(c.unicode() >= 0x20 || c == QLatin1Char('\n') || c == QLatin1Char('\t'),
                         qPrintable(command.first() + QStringLiteral(": raw U+%1").arg(c.unicode(), 4, 16)));
            // check shows data differently, so only the other commands must contain these exact
            // escaped forms.
            if (command.first() != QLatin1String("check"))
                QVERIFY2(all.contains(QStringLiteral("王\\x1B[31m甲")) && all.contains(QStringLiteral("C\\x07001")),
                         qPrintable(command.first() + u' ' + all));
        }
    }

    // init makes the settings directory for the owner and the group only; check warns when config.ini or its
    // directory can be read by others (the secrets, and the run lock that anyone who can open it may hold).
    void settingsAreNotOpenToOthers()
    {
        QTemporaryDir root;
        const QString dir = root.filePath(QStringLiteral("etc/duelark"));
        // umask is process-wide and inherited by the child; it is restored right after init.
        const mode_t mask = ::umask(022); // the usual one, which would leave 0755
        const Result init = duelark({QStringLiteral("--config-dir"), dir, QStringLiteral("init")});
        ::umask(mask);
        QVERIFY2(init.exitCode == 0, qPrintable(init.err));
        struct stat st {
        };
        QCOMPARE(::stat(QFile::encodeName(dir).constData(), &st), 0);
        // No bits for others; the group gets read and search but no write (0050).
        QCOMPARE(st.st_mode & 0007, mode_t(0));
        QCOMPARE(st.st_mode & 0070, mode_t(0050));

        // The first line of check's output is the settings-file line.
        const auto configLine = [&] {
            const Result check = inProcess({QStringLiteral("--config-dir"), dir, QStringLiteral("check")});
            return check.out.section(QLatin1Char('\n'), 0, 0);
        };
        QVERIFY2(!configLine().contains(QStringLiteral("警告")), qPrintable(configLine()));
        // At 0755, the check passes with a warning that names the run lock.
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
        QVERIFY2(configLine().startsWith(QStringLiteral("通过\t配置文件\t")) &&
                     configLine().contains(QStringLiteral("警告")) && configLine().contains(QStringLiteral("运行锁")),
                 qPrintable(configLine()));
        QCOMPARE(::chmod(QFile::encodeName(dir).constData(), 0750), 0);
        // config.ini at 0644 gets a "chmod o-r" hint.
        QCOMPARE(::chmod(QFile::encodeName(dir + QStringLiteral("/config.ini")).constData(), 0644), 0);
        QVERIFY2(configLine().contains(QStringLiteral("chmod o-r")), qPrintable(configLine()));
    }

    // What became of records that waited for the history database is said on stderr and in the summary mail.
    void waitingRecordsAreReported()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // The path lives in the test's own state directory, which the program inherits.
        const QString unsaved = UnsavedHistoryPath(); // the test's own state directory, inherited by the program
        QVERIFY(QDir().mkpath(QFileInfo(unsaved).path()));
        // The rejected file sits beside it.
        const QString rejected = QFileInfo(unsaved).dir().filePath(QStringLiteral("unsaved-history.rejected.tsv"));
        // Removes any leftover from an earlier run.
        QFile::remove(rejected);
        // The header names the target database, followed by two records and one line that is not a
        // record.
        writeFile(unsaved, "# sqlite " + dir.filePath(QStringLiteral("history.db")).toUtf8() +
                               "\n2026-12-01 08:30:00\t早\tW001\tw@example.org\tL\n"
                               "not a record\n"
                               "2026-12-01 08:30:01\t晚\tW002\tw@example.org\tL\n");
        const Result result = duelark(withDir(dir, {QStringLiteral("run")}));
        QCOMPARE(result.exitCode, 0);
        // Reports 2 records stored and 1 unreadable line saved to the rejected file.
        QVERIFY2(result.err.contains(QStringLiteral("补存 2 条")) &&
                     result.err.contains(QStringLiteral("1 行无法读取，已另存到 ") + rejected),
                 qPrintable(result.err));
        // The waiting file is gone, and the bad line is kept.
        QVERIFY(!QFile::exists(unsaved));
        QVERIFY(readFile(rejected).contains("not a record\n"));
        QFile::remove(rejected);
        const QList<QJsonObject> mails = server.messages();
        QVERIFY(!mails.isEmpty());
        // The summary repeats both counts.
        const QString summary = mails.constLast().value(u"body").toString();
        QVERIFY2(
            summary.contains(QStringLiteral("补存等待记录总数:<span style=\"color:red;font-weight:bold;\">2</span>")) &&
                summary.contains(
                    QStringLiteral("无法读取、另存的记录行数:<span style=\"color:red;font-weight:bold;\">1</span>")),
            qPrintable(summary));
        const Result history = duelark(
            withDir(dir, {QStringLiteral("history"), QStringLiteral("2026-12-01"), QStringLiteral("2026-12-01")}));
        // Two records for 2026-12-01.
        QCOMPARE(history.out.count(QLatin1Char('\n')), 2);
    }

    // Options before or after the command word, and no display: never an abort, usage errors exit 2.
    void commandLineWithoutDisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("err");
        QTest::addColumn<QString>("out");
        QTest::newRow("nothing") << QStringList{} << 2 << "用法"
                                 << "";
        QTest::newRow("an unknown option") << QStringList{QStringLiteral("-v")} << 2 << "-v"
                                           << "";
        // A directory and no command, with no display, is a usage error.
        QTest::newRow("only the directory")
            << QStringList{QStringLiteral("--config-dir"), QStringLiteral("@DIR@")} << 2 << "用法"
            << "";
        QTest::newRow("options before the command")
            << QStringList{QStringLiteral("--quiet"), QStringLiteral("--config-dir"), QStringLiteral("@DIR@"),
                           QStringLiteral("run")}
            << 1 << "config.ini 不存在"
            << "";
        // --help after options prints usage on stdout and exits 0.
        QTest::newRow("help after options")
            << QStringList{QStringLiteral("--config-dir"), QStringLiteral("@DIR@"), QStringLiteral("--help")} << 0 << ""
            << "history FROM TO";
        QTest::newRow("help of a command") << QStringList{QStringLiteral("run"), QStringLiteral("--help")} << 0 << ""
                                           << "--dry-run DIR";
        // Qt's -platform before a command is skipped, and the run is reached.
        QTest::newRow("Qt's platform option before a command")
            << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--config-dir"),
                           QStringLiteral("@DIR@"), QStringLiteral("run")}
            << 1 << "config.ini 不存在"
            << "";
        // An option the command does not take is exit 2.
        QTest::newRow("an option the command does not take")
            << QStringList{QStringLiteral("--reveal"), QStringLiteral("check")} << 2 << "--reveal"
            << "";
    }

    void commandLineWithoutDisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, err);
        QFETCH(QString, out);
        QTemporaryDir dir;
        // @DIR@ becomes the temporary directory.
        args.replaceInStrings(QStringLiteral("@DIR@"), dir.path());
        const Result result = duelarkWith(args, NoDisplay);
        QCOMPARE(result.exitCode, exitCode);
        QVERIFY2(result.err.contains(err), qPrintable(result.err));
        QVERIFY2(result.out.contains(out), qPrintable(result.out));
        // "Reinstalling" is part of Qt's fatal platform-plugin message; its absence shows Qt did
        // not abort.
        QVERIFY(!result.err.contains(QStringLiteral("Reinstalling")));
        if (exitCode == 2)
            QCOMPARE(result.out, QString());
    }

    // A command word anywhere means the command line, even with a display; --config-dir and Qt's options alone
    // mean the window.
    void headlessOrWindow_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("headless");
        QTest::newRow("nothing") << QStringList{} << false;
        QTest::newRow("directory") << QStringList{QStringLiteral("--config-dir"), QStringLiteral("d")} << false;
        QTest::newRow("directory, joined") << QStringList{QStringLiteral("--config-dir=d")} << false;
        QTest::newRow("Qt style") << QStringList{QStringLiteral("-style"), QStringLiteral("fusion")} << false;
        QTest::newRow("Qt style, joined") << QStringList{QStringLiteral("-style=fusion")} << false;
        QTest::newRow("Qt platform, double dash")
            << QStringList{QStringLiteral("--platform"), QStringLiteral("offscreen"), QStringLiteral("-reverse")}
            << false;
        QTest::newRow("option, then command") << QStringList{QStringLiteral("--quiet"), QStringLiteral("run")} << true;
        QTest::newRow("Qt option, then command")
            << QStringList{QStringLiteral("-style"), QStringLiteral("fusion"), QStringLiteral("check")} << true;
        // An unknown option means headless, so the command line can report it.
        QTest::newRow("unknown option") << QStringList{QStringLiteral("-v")} << true;
        QTest::newRow("help") << QStringList{QStringLiteral("--config-dir"), QStringLiteral("d"),
                                             QStringLiteral("--help")}
                              << true;
    }

    void headlessOrWindow()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, headless);
        // A pure function; no process started.
        QCOMPARE(Headless::WantsHeadless(args), headless);
    }

    // The display is connected to before Qt is asked for it: a stale one (an ssh -X session that ended, an X server
    // that stopped, a Wayland variable without a compositor) is no display.
    void displayIsDecidedBeforeTheApplication_data()
    {
        QTest::addColumn<QStringList>("variables");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("display");
        QTest::addColumn<QString>("says");
        QTest::newRow("none") << QStringList{} << QStringList{} << false << "DISPLAY";
        QTest::newRow("X11, local socket")
            << QStringList{QStringLiteral("DISPLAY=:@X@")} << QStringList{} << true << "";
        QTest::newRow("X11, screen number")
            << QStringList{QStringLiteral("DISPLAY=unix:@X@.0")} << QStringList{} << true << "";
        QTest::newRow("X11 over TCP") << QStringList{QStringLiteral("DISPLAY=127.0.0.1:@TCP@.0")} << QStringList{}
                                      << true << "";
        QTest::newRow("stale X11") << QStringList{QStringLiteral("DISPLAY=:@NOX@")} << QStringList{} << false
                                   << ":@NOX@";
        QTest::newRow("stale ssh -X display")
            << QStringList{QStringLiteral("DISPLAY=localhost:@NOTCP@.0")} << QStringList{} << false << "localhost";
        QTest::newRow("not a display name")
            << QStringList{QStringLiteral("DISPLAY=x11")} << QStringList{} << false << "x11";
        QTest::newRow("Wayland") << QStringList{QStringLiteral("WAYLAND_DISPLAY=wl-test")} << QStringList{} << true
                                 << "";
        QTest::newRow("Wayland without its server")
            << QStringList{QStringLiteral("QT_QPA_PLATFORM=wayland"), QStringLiteral("WAYLAND_DISPLAY=x")}
            << QStringList{} << false << "Wayland";
        QTest::newRow("empty DISPLAY") << QStringList{QStringLiteral("DISPLAY=")} << QStringList{} << false << "";
        QTest::newRow("Qt platform") << QStringList{QStringLiteral("QT_QPA_PLATFORM=offscreen")} << QStringList{}
                                     << true << "";
        QTest::newRow("Qt platform xcb without X11")
            << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb")} << QStringList{} << false << "DISPLAY";
        QTest::newRow("Qt platform xcb with X11")
            << QStringList{QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=:@X@")} << QStringList{}
            << true << "";
        QTest::newRow("Qt platforms in turn")
            << QStringList{QStringLiteral("QT_QPA_PLATFORM=wayland;xcb"), QStringLiteral("WAYLAND_DISPLAY=x"),
                           QStringLiteral("DISPLAY=:@X@")}
            << QStringList{} << true << "";
        QTest::newRow("platform option") << QStringList{}
                                         << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen")}
                                         << true << "";
        QTest::newRow("platform option over a stale display")
            << QStringList{QStringLiteral("DISPLAY=:@NOX@")} << QStringList{QStringLiteral("-platform=offscreen")}
            << true << "";
        QTest::newRow("display option") << QStringList{QStringLiteral("DISPLAY=:@X@")}
                                        << QStringList{QStringLiteral("-display"), QStringLiteral(":@NOX@")} << false
                                        << ":@NOX@";
    }

    void displayIsDecidedBeforeTheApplication()
    {
        QFETCH(QStringList, variables);
        QFETCH(QStringList, args);
        QFETCH(bool, display);
        QFETCH(QString, says);
        // An X server's abstract socket, one on TCP (display N listens on 6000 + N), and a Wayland compositor's
        // socket in the runtime directory; the numbers nobody listens on are the stale ones.
        QTemporaryDir runtime;
        // A path socket in the runtime directory.
        const Listener wayland =
            Listener::onPath(QFile::encodeName(QDir(runtime.path()).filePath(QStringLiteral("wl-test"))));
        QVERIFY(wayland.fd >= 0);
        int x = 0, noX = 0, tcp = 0, noTcp = 0;
        Listener xServer, tcpServer;
        // Display numbers 3100–3399 without a /tmp/.X11-unix path socket. The first free one keeps
        // listening as x; the second becomes noX, and its probe closes at the end of the
        // iteration.
        for (int n = 3100; n < 3400 && !noX; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            Listener probe = Listener::onPath(QByteArray("\0/tmp/.X11-unix/X", 17) + QByteArray::number(n));
            if (probe.fd < 0)
                continue;
            if (!x) {
                x = n;
                xServer = std::move(probe);
            } else {
                noX = n; // free of both kinds, and closed again
            }
        }
        // Likewise on TCP ports 6000 + n, that is 9100–9399.
        for (int n = 3100; n < 3400 && !noTcp; ++n) {
            Listener probe = Listener::onTcp(6000 + n);
            if (probe.fd < 0)
                continue;
            if (!tcp) {
                tcp = n;
                tcpServer = std::move(probe);
            } else {
                noTcp = n;
            }
        }
        // All four numbers were found.
        QVERIFY(x && noX && tcp && noTcp);
        const auto fill = [&](QString text) {
            return text.replace(QLatin1String("@X@"), QString::number(x))
                .replace(QLatin1String("@NOX@"), QString::number(noX))
                .replace(QLatin1String("@TCP@"), QString::number(tcp))
                .replace(QLatin1String("@NOTCP@"), QString::number(noTcp));
        };
        // Empty apart from XDG_RUNTIME_DIR, so the machine's own display settings play no part.
        QProcessEnvironment env;
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        for (const QString &variable : variables)
            env.insert(variable.section(QLatin1Char('='), 0, 0), fill(variable.section(QLatin1Char('='), 1)));
        for (QString &arg : args)
            arg = fill(arg);
        // The problem text is empty exactly when there is a display; HasDisplay agrees, and an
        // empty says always matches.
        const QString problem = Headless::DisplayProblem(args, env);
        QVERIFY2(problem.isEmpty() == display, qPrintable(problem));
        QCOMPARE(Headless::HasDisplay(args, env), display);
        QVERIFY2(problem.contains(fill(says)), qPrintable(problem));
    }

    // "--" ends the options: a value that looks like one is taken as it stands.
    void doubleDashEndsOptions()
    {
        QTemporaryDir dir;
        const Result set =
            inProcess(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("--"),
                                    QStringLiteral("sybase"), QStringLiteral("Database"), QStringLiteral("--quiet")}));
        // "--quiet" after "--" is stored as the value.
        QCOMPARE(set.exitCode, 0);
        QCOMPARE(inProcess(withDir(dir, {QStringLiteral("--"), QStringLiteral("config"), QStringLiteral("get"),
                                         QStringLiteral("sybase"), QStringLiteral("Database")}))
                     .out,
                 QStringLiteral("--quiet\n"));
    }

    // Under systemd, stderr is the journal: errors and warnings carry their priority so journalctl -p finds them.
    void journalPriorities_data()
    {
        QTest::addColumn<bool>("journal");
        QTest::newRow("stderr is the journal") << true;
        QTest::newRow("stderr is elsewhere, the variable inherited") << false;
    }

    void journalPriorities()
    {
        QFETCH(bool, journal);
        QTemporaryDir dir;
        const QString errFile = dir.filePath(QStringLiteral("stderr"));
        writeFile(errFile, {});
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(errFile).constData(), &st), 0);
        // JOURNAL_STREAM is "device:inode". The false row uses inode+1: the variable is present
        // but does not match stderr.
        const QString stream = journal ? QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino)
                                       : QStringLiteral("%1:%2").arg(st.st_dev).arg(st.st_ino + 1);
        const Result error = duelarkWith(withDir(dir, {QStringLiteral("query")}),
                                         {{QStringLiteral("JOURNAL_STREAM"), stream}}, {}, errFile);
        QCOMPARE(error.exitCode, 1);
        // <3> is the error priority prefix that journald reads.
        QVERIFY2(error.err.startsWith(journal ? QStringLiteral("<3>duelark: ") : QStringLiteral("duelark: ")),
                 qPrintable(error.err));

        // A warning, and the counters, of a run that went through.
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir installed;
        writeLibraryConfig(installed, server.port());
        // "yes" causes a warning.
        QVERIFY(WriteConfigString(installed.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"),
                                  QStringLiteral("yes")));
        QString in, out, err;
        QTextStream inStream(&in), outStream(&out), errStream(&err);
        // In process, the journal flag is passed directly.
        QCOMPARE(Headless::Run(withDir(installed, {QStringLiteral("run")}), inStream, outStream, errStream, journal),
                 0);
        errStream.flush();
        const QStringList lines = err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        // Two lines: a warning with <4>, counters with <6>.
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0).startsWith(QStringLiteral("<4>duelark: ")), journal);
        QCOMPARE(lines.at(1).startsWith(QStringLiteral("<6>查询结果")), journal);
    }

    // The two texts of MailContent.xml from the command line, as the window edits them.
    void contentGetAndSet_data()
    {
        QTest::addColumn<QString>("which");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("input");
        QTest::newRow("subject as an argument")
            << "subject" << QStringLiteral("某某大学图书馆图书催还通知") << QByteArray();
        QTest::newRow("subject from standard input")
            << "subject" << QStringLiteral("-") << QStringLiteral("堃喆图书馆催还通知\n").toUtf8();
        QTest::newRow("closing over several lines from standard input")
            << "closing" << QStringLiteral("-") << QStringLiteral("<b>请按时还书</b><br/>\n第二行 & 第三行\n").toUtf8();
    }

    void contentGetAndSet()
    {
        QFETCH(QString, which);
        QFETCH(QString, value);
        QFETCH(QByteArray, input);
        QTemporaryDir dir;
        // A file saved on Windows: GB2312 declared, GBK characters in it.
        const QByteArray original =
            QByteArrayLiteral("<?xml version=\"1.0\" encoding=\"GB2312\"?>\r\n<MailContent><Subject>") +
            QStringEncoder("GB18030").encode(QStringLiteral("xxx大学图书馆图书催还通知")) +
            QByteArrayLiteral("</Subject><Content>") + QStringEncoder("GB18030").encode(QStringLiteral("旧的结尾")) +
            QByteArrayLiteral("</Content></MailContent>\r\n");
        writeFile(dir.filePath(QStringLiteral("MailContent.xml")), original);
        const Result set =
            duelark(withDir(dir, {QStringLiteral("content"), QStringLiteral("set"), which, value}), input);
        QCOMPARE(set.exitCode, 0);
        // The argument, or the input with one trailing newline dropped.
        QString expected = value == QLatin1String("-") ? QString::fromUtf8(input) : value;
        expected.chop(expected.endsWith(QLatin1Char('\n')) ? 1 : 0);
        const Result get = duelark(withDir(dir, {QStringLiteral("content"), QStringLiteral("get"), which}));
        QCOMPARE(get.exitCode, 0);
        QCOMPARE(get.out, expected + QLatin1Char('\n'));
        // The other text stays; the encoding and the declaration stay.
        const MailContentTexts texts = ReadMailContentForDialog(MailContentFilePath(dir.path()));
        QCOMPARE(which == QLatin1String("subject") ? texts.content : texts.subject,
                 which == QLatin1String("subject") ? QStringLiteral("旧的结尾")
                                                   : QStringLiteral("xxx大学图书馆图书催还通知"));
        const QByteArray bytes = readFile(dir.filePath(QStringLiteral("MailContent.xml")));
        // The declaration stays, and no UTF-8 bytes appear.
        QVERIFY(bytes.startsWith("<?xml version=\"1.0\" encoding=\"GB2312\"?>"));
        QVERIFY(!bytes.contains(QStringLiteral("图书馆").toUtf8())); // no UTF-8 under the GB2312 declaration
        QVERIFY2(set.err.isEmpty(), qPrintable(set.err));
        // The subject rows store the new text in GB18030.
        QVERIFY(bytes.contains(QByteArray(QStringEncoder("GB18030").encode(QStringLiteral("图书馆")))) ||
                which == QLatin1String("closing"));
    }

    void contentSetRefusesAndKeepsTheFile_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("input");
        // A line break in the subject is refused; the text after it is shaped like a header.
        QTest::newRow("line break in the subject")
            << QStringList{QStringLiteral("subject"), QStringLiteral("第一行\nBcc: x@y.org")} << QByteArray();
        QTest::newRow("empty subject") << QStringList{QStringLiteral("subject"), QStringLiteral(" ")} << QByteArray();
        QTest::newRow("unknown part") << QStringList{QStringLiteral("body"), QStringLiteral("x")} << QByteArray();
        // No value at all is a usage error.
        QTest::newRow("no value") << QStringList{QStringLiteral("closing")} << QByteArray();
    }

    void contentSetRefusesAndKeepsTheFile()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, input);
        QTemporaryDir dir;
        // The shipped MailContent.xml.
        TestSupport::copyFixture(QStringLiteral("../../MailContent.xml"), dir.path());
        const QByteArray before = readFile(dir.filePath(QStringLiteral("MailContent.xml")));
        const Result result =
            inProcess(withDir(dir, QStringList{QStringLiteral("content"), QStringLiteral("set")} + args),
                      QString::fromUtf8(input));
        QCOMPARE(result.exitCode, 2);
        // Bytes unchanged.
        QCOMPARE(readFile(dir.filePath(QStringLiteral("MailContent.xml"))), before);
    }

    // The shipped subject names no library: init says how to change it, check fails until it is changed.
    void placeholderSubjectFailsTheCheck()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // The fixture's content passes the check.
        QCOMPARE(inProcess(withDir(dir, {QStringLiteral("check")})).exitCode, 0);
        // The shipped file replaces it.
        TestSupport::copyFixture(QStringLiteral("../../MailContent.xml"), dir.path());
        const Result check = inProcess(withDir(dir, {QStringLiteral("check")}));
        QCOMPARE(check.exitCode, 1);
        // The mail-content line fails and points to content set subject.
        const QString line = check.out.split(QLatin1Char('\n')).filter(QStringLiteral("邮件内容")).value(0);
        QVERIFY2(line.startsWith(QStringLiteral("失败\t邮件内容\t")), qPrintable(check.out));
        QVERIFY2(line.contains(QStringLiteral("content set subject")), qPrintable(line));

        QTemporaryDir fresh;
        const Result init = duelark(withDir(fresh, {QStringLiteral("init")}));
        QCOMPARE(init.exitCode, 0);
        QVERIFY2(init.out.contains(QStringLiteral("content set subject")), qPrintable(init.out));
        // init's hints include these commands.
        for (const char *key : {"config set MailServer Port", "config set MailServer Security",
                                "config set sybase Driver", "config set mssql Driver"})
            QVERIFY2(init.out.contains(QString::fromLatin1(key)), key);
    }

    // A preview: every reminder and the summary as .eml files; nothing sent, nothing recorded.
    void dryRunWritesTheMailsAndSendsNothing()
    {
        QTemporaryDir dir;
        // A closed port, so nothing can connect.
        writeLibraryConfig(dir, SmtpServer::closedPort()); // nothing may connect
        const QString preview = dir.filePath(QStringLiteral("preview"));
        const QStringList before = entriesBelow(dir.path());
        // --dry-run with a separate value, before the command word.
        const Result result = duelark(withDir(dir, {QStringLiteral("--dry-run"), preview, QStringLiteral("run")}));
        QCOMPARE(result.exitCode, 0);
        const QStringList lines = result.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 3);
        QCOMPARE(fieldsOf(lines.at(0)).mid(0, 4),
                 (QStringList{QStringLiteral("王甲"), QStringLiteral("A001"), QStringLiteral("a@example.org"),
                              QStringLiteral("预览")}));
        // The sixth field is the preview file's path, numbered from 0001.
        QCOMPARE(fieldsOf(lines.at(0)).at(5), QDir(preview).filePath(QStringLiteral("0001.eml")));
        QVERIFY2(lines.at(1).contains(QStringLiteral("电子邮箱错误")), qPrintable(lines.at(1)));
        const QStringList files = QDir(preview).entryList(QDir::Files, QDir::Name);
        // Three files; 0003 is the summary.
        QCOMPARE(files,
                 (QStringList{QStringLiteral("0001.eml"), QStringLiteral("0002.eml"), QStringLiteral("0003.eml")}));
        const QByteArray reminder = readFile(QDir(preview).filePath(QStringLiteral("0001.eml")));
        // X-Envelope-To carries the envelope recipient; the charset is gb2312.
        QVERIFY(reminder.contains("X-Envelope-To: <a@example.org>\r\n"));
        QVERIFY(reminder.contains("To: a@example.org\r\n"));
        QVERIFY(reminder.contains("charset=gb2312"));
        const QByteArray summary = readFile(QDir(preview).filePath(QStringLiteral("0003.eml")));
        QVERIFY(summary.contains("X-Envelope-To: <admin@example.org>"));
        // 0x7077 masks the owner, group and other bits, leaving out Qt's User bits; only owner
        // read and write remain.
        QCOMPARE(QFileInfo(QDir(preview).filePath(QStringLiteral("0001.eml"))).permissions() & 0x7077,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        // No history file, no waiting records: only the preview folder is new.
        QCOMPARE(entriesBelow(dir.path()),
                 (before + QStringList{QStringLiteral("preview"), QStringLiteral("preview/0001.eml"),
                                       QStringLiteral("preview/0002.eml"), QStringLiteral("preview/0003.eml")}));
        // A second preview into the same folder would mix two runs.
        const Result again = duelark(withDir(dir, {QStringLiteral("run"), QStringLiteral("--dry-run=") + preview}));
        QCOMPARE(again.exitCode, 1);
        QVERIFY2(again.err.contains(preview), qPrintable(again.err));
    }

    // At a terminal the value of `config set ... -` is asked for and not echoed.
    void passwordTypedAtATerminalIsNotEchoed()
    {
        QTemporaryDir dir;
        // The child execs the program on a pseudo-terminal. The parent reads until the prompt and
        // types the secret. b"\xff" never occurs in UTF-8, so reading goes on until the read fails
        // at the end or 20 s pass.
        const QString script = QStringLiteral(R"PY(
import os, pty, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
seen = b""
def read_until(marker, limit=20):
    global seen
    end = time.time() + limit
    while marker not in seen and time.time() < end:
        try:
            seen += os.read(fd, 1024)
        except OSError:
            break
read_until("(输入时不显示)".encode())
os.write(fd, b"typed-s3cret\n")
read_until(b"\xff")  # until the end
_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(seen)
sys.exit(os.waitstatus_to_exitcode(status))
)PY");
        QProcess python;
        // DUELARK_PYTHON is the interpreter that runs the script.
        python.start(QStringLiteral(DUELARK_PYTHON),
                     QStringList{QStringLiteral("-c"), script,
                                 qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark"))} +
                         withDir(dir, {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("MailServer"),
                                       QStringLiteral("Password"), QStringLiteral("-")}));
        QVERIFY(python.waitForFinished(60000));
        const QString screen = QString::fromUtf8(python.readAllStandardOutput());
        QCOMPARE(python.exitCode(), 0);
        QVERIFY2(screen.contains(QStringLiteral("[MailServer] Password 的值")), qPrintable(screen));
        // The screen shows the prompt but never the secret.
        QVERIFY2(!screen.contains(QStringLiteral("typed-s3cret")), qPrintable(screen));
        QCOMPARE(
            DecryptPassword(ReadConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("Password"), {}),
                            dir.path()),
            QStringLiteral("typed-s3cret"));
    }

    // At a terminal: a value typed and Enter is stored; Ctrl-D before a line and Ctrl-C cancel, store nothing, exit 2
    // and leave the terminal echoing again. A secret is not shown as it is typed; a subject is.
    void promptAtATerminal_data()
    {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QByteArray>("keys");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("says");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("echoed");
        const QStringList password = {QStringLiteral("config"), QStringLiteral("set"), QStringLiteral("MailServer"),
                                      QStringLiteral("Password"), QStringLiteral("-")};
        const QStringList subject = {QStringLiteral("content"), QStringLiteral("set"), QStringLiteral("subject"),
                                     QStringLiteral("-")};
        // CR acts as Enter.
        QTest::newRow("password typed") << password << QByteArray("n3w-pass\r") << 0 << ""
                                        << "n3w-pass" << false;
        // Ctrl-D alone cancels.
        QTest::newRow("password, Ctrl-D") << password << QByteArray("\x04") << 2 << "已取消"
                                          << "old-pass" << false;
        // Text followed by two Ctrl-D cancels.
        QTest::newRow("password, text then Ctrl-D twice") << password << QByteArray("half\x04\x04") << 2 << "已取消"
                                                          << "old-pass" << false;
        // Ctrl-C cancels.
        QTest::newRow("password, Ctrl-C") << password << QByteArray("ab\x03") << 2 << "已取消 (Ctrl-C)"
                                          << "old-pass" << false;
        // The subject is echoed.
        QTest::newRow("subject typed") << subject << QByteArray("本馆图书催还通知\r") << 0 << "本馆图书催还通知"
                                       << "本馆图书催还通知" << true;
        QTest::newRow("subject, Ctrl-C") << subject << QByteArray("\x03") << 2 << "已取消"
                                         << "旧主题" << true;
        QTest::newRow("subject, Ctrl-D") << subject << QByteArray("\x04") << 2 << "已取消"
                                         << "旧主题" << true;
    }

    void promptAtATerminal()
    {
        QFETCH(QStringList, command);
        QFETCH(QByteArray, keys);
        QFETCH(int, exitCode);
        QFETCH(QString, says);
        QFETCH(QString, stored);
        QFETCH(bool, echoed);
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // Old values set first, so a cancel shows them kept.
        InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Password"), QStringLiteral("old-pass"));
        WriteMailContentPart(MailContentFilePath(dir.path()), MailContentPart::Subject, QStringLiteral("旧主题"));
        // The keys go in one at a time once the prompt is on the screen; the terminal's echo flag is read from the
        // pseudo-terminal's other side after the program ended.
        const QString script = QStringLiteral(R"PY(
import os, pty, sys, termios, time
keys = bytes.fromhex(sys.argv[1])
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
seen = b""
def read_until(marker, limit=30):
    global seen
    end = time.time() + limit
    while marker not in seen and time.time() < end:
        try:
            seen += os.read(fd, 1024)
        except OSError:
            break
read_until(": ".encode())
for key in keys:
    os.write(fd, bytes([key]))
    time.sleep(0.05)
_, status = os.waitpid(pid, 0)
echo = bool(termios.tcgetattr(fd)[3] & termios.ECHO)
read_until(b"\xff", 2)
sys.stdout.buffer.write(seen)
sys.stderr.write("echo=%d" % echo)
sys.exit(os.waitstatus_to_exitcode(status))
)PY");
        QProcess python;
        // The keys pass as hex, so control bytes survive argv.
        python.start(QStringLiteral(DUELARK_PYTHON),
                     QStringList{QStringLiteral("-c"), script, QString::fromLatin1(keys.toHex()),
                                 qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark"))} +
                         withDir(dir, command));
        QVERIFY(python.waitForFinished(60000));
        const QString screen = QString::fromUtf8(python.readAllStandardOutput());
        QCOMPARE(python.exitCode(), exitCode);
        // After the program, echo is on in every row.
        QCOMPARE(QString::fromUtf8(python.readAllStandardError()), QStringLiteral("echo=1"));
        QVERIFY2(screen.contains(says), qPrintable(screen));
        // For secrets, the typed text is not on the screen.
        if (!echoed)
            QVERIFY2(!screen.contains(QStringLiteral("n3w")) && !screen.contains(QStringLiteral("half")) &&
                         !screen.contains(QStringLiteral("ab")),
                     qPrintable(screen));
        if (command.first() == QLatin1String("config"))
            QCOMPARE(DecryptPassword(
                         ReadConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("Password"), {}),
                         dir.path()),
                     stored);
        else
            QCOMPARE(ReadMailContentForDialog(MailContentFilePath(dir.path())).subject, stored);
    }

    // End of input without a line cancels through a pipe too; an empty line, or "", is still an empty value.
    void endOfInputCancels_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("stored");
        // No input cancels with exit 2, and the old value stays.
        QTest::newRow("nothing on standard input") << "-" << QByteArray() << 2 << "old-pass";
        QTest::newRow("an empty line") << "-" << QByteArray("\n") << 0 << "";
        QTest::newRow("a line") << "-" << QByteArray("p\n") << 0 << "p";
        QTest::newRow("the last line without its end") << "-" << QByteArray("p") << 0 << "p";
        // An empty argument stores an empty value without reading input.
        QTest::newRow("empty argument") << "" << QByteArray() << 0 << "";
    }

    void endOfInputCancels()
    {
        QFETCH(QString, value);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QString, stored);
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        InstallationFixture::writeMailKey(dir.path(), QStringLiteral("Password"), QStringLiteral("old-pass"));
        const Result result = duelark(withDir(dir, {QStringLiteral("config"), QStringLiteral("set"),
                                                    QStringLiteral("MailServer"), QStringLiteral("Password"), value}),
                                      input);
        QCOMPARE(result.exitCode, exitCode);
        if (exitCode == 2)
            QVERIFY2(result.err.contains(QStringLiteral("已取消")), qPrintable(result.err));
        QCOMPARE(
            DecryptPassword(ReadConfigString(dir.path(), QStringLiteral("MailServer"), QStringLiteral("Password"), {}),
                            dir.path()),
            stored);
    }

    // Messages that used to mislead or say nothing: each says what is wrong, with the exit status it deserves.
    // @DIR@ is a configured directory (a library, a history file not yet written), @FILE@ a plain file in it.
    void messagesSayWhatIsWrong_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("says");
        const QString d = QStringLiteral("@DIR@");
        // Words from UTF-8 literals.
        const auto words = [](std::initializer_list<const char *> list) {
            QStringList all;
            for (const char *w : list)
                all.append(QString::fromUtf8(w));
            return all;
        };
        // FROM after TO is a usage error.
        QTest::newRow("history FROM after TO")
            << "" << QStringList{QStringLiteral("--config-dir"), d} + words({"history", "2026-02-01", "2026-01-01"})
            << 2 << words({"2026-02-01", "晚于", "2026-01-01"});
        QTest::newRow("history in a folder that does not exist")
            << "history elsewhere"
            << QStringList{QStringLiteral("--config-dir"), d} + words({"history", "2026-01-01", "2026-01-02"}) << 1
            << words({"gone", "不存在"});
        // Before any run, history exits 0 with a note naming history.db.
        QTest::newRow("history before the first run")
            << "" << QStringList{QStringLiteral("--config-dir"), d} + words({"history", "2026-01-01", "2026-01-02"})
            << 0 << words({"还没有发送历史", "history.db"});
        QTest::newRow("config.ini of random bytes")
            << "random config" << QStringList{QStringLiteral("--config-dir"), d} + words({"check"}) << 1
            << words({"配置文件", "config.ini", "INI"});
        // An empty Host is refused, and a blank DataSource too.
        QTest::newRow("an empty Host") << ""
                                       << QStringList{QStringLiteral("--config-dir"), d} +
                                              words({"config", "set", "MailServer", "Host", ""})
                                       << 2 << words({"Host", "不能为空"});
        QTest::newRow("an empty DataSource")
            << ""
            << QStringList{QStringLiteral("--config-dir"), d} + words({"config", "set", "mssql", "DataSource", " "})
            << 2 << words({"DataSource", "不能为空"});
        QTest::newRow("configuration directory missing")
            << "" << words({"--config-dir", "@DIR@/missing", "config", "get", "Main", "PreDates"}) << 1
            << words({"missing", "不存在"});
        // A file given as the directory.
        QTest::newRow("configuration directory is a file")
            << "" << words({"--config-dir", "@FILE@", "config", "get", "Main", "PreDates"}) << 1
            << words({"@FILE@", "不是目录"});
        // A path under a file; the message gives the system's text "Not a directory".
        QTest::newRow("configuration directory cannot be made")
            << "" << words({"--config-dir", "@FILE@/sub", "init"}) << 1
            << words({"无法创建配置目录", "@FILE@/sub", "Not a directory"});
        // A dangling symlink in the way; init refuses to copy over it.
        QTest::newRow("mail content cannot be copied")
            << "dangling mail content" << words({"--config-dir", "@DIR@/new", "init"}) << 1
            << words({"无法把", "MailContent.xml", "exists"});
    }

    void messagesSayWhatIsWrong()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QStringList, says);
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // The plain file for @FILE@.
        const QString file = dir.filePath(QStringLiteral("plain-file"));
        writeFile(file, "x");
        if (setup == QLatin1String("history elsewhere"))
            QVERIFY(WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("DataSource"),
                                      EncryptPassword(dir.filePath(QStringLiteral("gone/history.db")), dir.path())));
        if (setup == QLatin1String("random config")) {
            // Byte i is 1 + (i·7919 + 13) mod 250, range 1–250: 14, then 183. Never NUL.
            QByteArray noise(4096, 0);
            for (int i = 0; i < noise.size(); ++i)
                noise[i] = char(1 + (i * 7919 + 13) % 250); // no NUL: the lines themselves are not INI
            writeFile(dir.filePath(QStringLiteral("config.ini")), noise);
        }
        if (setup == QLatin1String("dangling mail content")) {
            // The new directory gets a dangling link.
            QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("new"))));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")),
                                dir.filePath(QStringLiteral("new/MailContent.xml"))));
        }
        const auto fill = [&](QString text) {
            return text.replace(QLatin1String("@DIR@"), dir.path()).replace(QLatin1String("@FILE@"), file);
        };
        for (QString &arg : args)
            arg = fill(arg);
        // Snapshot.
        const QStringList before = entriesBelow(dir.path());
        const Result result = duelark(args);
        QVERIFY2(result.exitCode == exitCode, qPrintable(result.err));
        for (const QString &word : says) // check reports on stdout
            QVERIFY2((result.err + result.out).contains(fill(word)), qPrintable(result.err + result.out));
        // Unchanged on failure, and for rows without setup.
        if (exitCode != 0 || setup.isEmpty())
            QCOMPARE(entriesBelow(dir.path()), before);
    }

    // A mail setting that was never written says so in the window's run as on the command line, not that the
    // stored value is not hexadecimal.
    void neverSetMailKeySaysSo()
    {
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // Removes the Host line.
        editConfigLine(dir.path(), "Host=", {});
        try {
            // In process, Settings throws DuelarkError.
            Settings(dir.path()).mailServer();
            QFAIL("no error");
        } catch (const DuelarkError &e) {
            QVERIFY2(e.text().contains(QStringLiteral("[MailServer] Host 从未设置")), qPrintable(e.text()));
            QVERIFY(!e.text().contains(QStringLiteral("十六进制")));
        }
        // check reports on stdout.
        const Result check = duelark(withDir(dir, {QStringLiteral("check")}));
        QVERIFY2(check.out.contains(QStringLiteral("[MailServer] Host")) &&
                     check.out.contains(QStringLiteral("从未设置")),
                 qPrintable(check.out));
    }

    // Root reads what the service's user may not: a check as root on a service's directory says so.
    void checkAsRootWarns()
    {
        if (::geteuid() != 0)
            QSKIP("needs root");
        QTemporaryDir dir;
        writeLibraryConfig(dir, SmtpServer::closedPort());
        // Owned by the test user: no runuser hint.
        const Result own = inProcess(withDir(dir, {QStringLiteral("check")}));
        QVERIFY2(!own.err.contains(QStringLiteral("runuser")), qPrintable(own.err));
        const group *nogroup = ::getgrnam("nogroup");
        QVERIFY(nogroup);
        // Owner root, group nogroup, as a service directory.
        QCOMPARE(::chown(QFile::encodeName(dir.path()).constData(), 0, nogroup->gr_gid), 0);
        const Result service = inProcess(withDir(dir, {QStringLiteral("check")}));
        QVERIFY2(service.err.contains(QStringLiteral("每日发送记录也按用户分开保存")), qPrintable(service.err));
        QVERIFY2(service.err.contains(QStringLiteral("以 root 身份检查")) &&
                     service.err.contains(QStringLiteral("runuser -u")) && service.err.contains(dir.path()),
                 qPrintable(service.err));
    }

    // A history the user may not read is an error naming the file, not an empty history; a library file likewise.
    void unreadableFilesAreNamed()
    {
        if (::geteuid() != 0)
            QSKIP("needs root to act as another user");
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // A first run as root creates history.db.
        QCOMPARE(inProcess(withDir(dir, {QStringLiteral("run")})).exitCode, 0);
        openForReading(dir.path());
        // The databases in a folder closed to others.
        const QString closed = dir.filePath(QStringLiteral("closed"));
        QVERIFY(QDir().mkdir(closed));
        // The closed folder is 0700.
        QFile::setPermissions(closed, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        for (const char *name : {"history.db", "library.db"})
            QVERIFY(QFile::rename(dir.filePath(QString::fromLatin1(name)), closed + u'/' + QString::fromLatin1(name)));
        // Both data sources become scrambled paths into the closed folder.
        for (const char *kind : {"mssql", "sybase"})
            QVERIFY(WriteConfigString(
                dir.path(), QString::fromLatin1(kind), QStringLiteral("DataSource"),
                EncryptPassword(closed + (qstrcmp(kind, "mssql") == 0 ? QStringLiteral("/history.db")
                                                                      : QStringLiteral("/library.db")),
                                dir.path())));
        // Permissions opened again after the changes.
        openForReading(dir.path());
        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const Result history = runAs(asNobody(withDir(dir, {QStringLiteral("history"), today, today})));
        QCOMPARE(history.exitCode, 1);
        QVERIFY2(history.err.contains(QStringLiteral("无法读取历史记录文件 %1/history.db").arg(closed)),
                 qPrintable(history.err));
        const Result check = runAs(asNobody(withDir(dir, {QStringLiteral("check")})));
        QCOMPARE(check.exitCode, 1);
        QVERIFY2(check.out.contains(closed + QStringLiteral("/library.db: 没有权限")), qPrintable(check.out));
        QVERIFY2(check.out.contains(closed + QStringLiteral("/history.db: 没有权限")), qPrintable(check.out));
        QVERIFY(!check.out.contains(QStringLiteral("不存在")));
        const Result query = runAs(asNobody(withDir(dir, {QStringLiteral("query")})));
        QCOMPARE(query.exitCode, 1);
        QVERIFY2(query.err.contains(closed + QStringLiteral("/library.db")), qPrintable(query.err));
    }

    // Staff of the history group search the history that the service's user wrote, in a folder they cannot write
    // to: nothing is created there, and a file that a killed run left in WAL mode is read as it stands. A SQLite
    // history needs no database name, user or password.
    void historyOfTheServiceReadByTheHistoryGroup()
    {
        ServiceAccounts accounts;
        QString why;
        // Skipped when the accounts cannot be set up.
        if (!ensureServiceAccounts(&accounts, &why))
            QSKIP(qPrintable(why));
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // Removes Database=, UserID= and Password= from the [mssql] section: finds "\n"+key after
        // the header, keeps through that newline, and resumes after the next one.
        for (const QByteArray key : {"Database=", "UserID=", "Password="}) {
            const QByteArray text = readFile(dir.filePath(QStringLiteral("config.ini")));
            const qsizetype mssql = text.indexOf("[mssql]");
            const qsizetype at = text.indexOf("\n" + key, mssql);
            QVERIFY(mssql >= 0 && at > mssql);
            writeFile(dir.filePath(QStringLiteral("config.ini")),
                      text.left(at + 1) + text.mid(text.indexOf('\n', at + 1) + 1));
        }
        const QString folder = dir.filePath(QStringLiteral("history"));
        const QString file = folder + QStringLiteral("/history.db");
        QVERIFY(QDir().mkdir(folder));
        // The folder is owned by the service with the history group, mode 02750; the setgid bit
        // gives new files the group.
        QCOMPARE(::chown(QFile::encodeName(folder).constData(), accounts.serviceUid, accounts.historyGid), 0);
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 02750), 0);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("mssql"), QStringLiteral("DataSource"),
                                  EncryptPassword(file, dir.path())));
        const QString state = dir.filePath(QStringLiteral("state"));
        QVERIFY(QDir().mkdir(state));
        // The state directory is owned by the service.
        QCOMPARE(::chown(QFile::encodeName(state).constData(), accounts.serviceUid, accounts.serviceGid), 0);
        openForReading(dir.path());
        // setpriv switches real and effective ids and loads groups. nobody gets nogroup; the other
        // users get a group with their own name.
        const auto as = [&](const QString &user, const QStringList &args) {
            QProcess process;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
                env.remove(QString::fromLatin1(name));
            env.insert(QStringLiteral("STATE_DIRECTORY"), state);
            process.setProcessEnvironment(env);
            process.start(QStringLiteral("/usr/bin/setpriv"),
                          QStringList{QStringLiteral("--reuid=") + user,
                                      QStringLiteral("--regid=") +
                                          (user == QLatin1String("nobody") ? QStringLiteral("nogroup") : user),
                                      QStringLiteral("--init-groups"), QStringLiteral("--")} +
                              args);
            process.closeWriteChannel();
            if (!process.waitForFinished(120000))
                qFatal("setpriv did not finish");
            return Result{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                          QString::fromUtf8(process.readAllStandardOutput()),
                          QString::fromUtf8(process.readAllStandardError())};
        };
        const QString exe = qEnvironmentVariable("DUELARK_EXE", QStringLiteral(DUELARK_BINARY_DIR "/duelark"));
        const Result run = as(accounts.serviceName, QStringList{exe} + withDir(dir, {QStringLiteral("run")}));
        QVERIFY2(run.exitCode == 0, qPrintable(run.err));
        struct stat st {
        };
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        // The file is owned by the service with the history group, mode 0640.
        QCOMPARE(st.st_uid, accounts.serviceUid);
        QCOMPARE(st.st_gid, accounts.historyGid);
        QCOMPARE(st.st_mode & 0777, mode_t(0640));
        // Only history.db; no journal or -wal/-shm file.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("history.db")});
        // Byte 18 of the SQLite header is the write version: 1 is rollback journal, 2 is WAL.
        QCOMPARE(readFile(file).at(18), char(1)); // a rollback journal between runs, not WAL

        const QString today = QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd"));
        const QStringList search = QStringList{exe} + withDir(dir, {QStringLiteral("history"), today, today});
        const QByteArray before = readFile(file);
        // Staff read the file.
        const Result staff = as(accounts.staffName, search);
        QVERIFY2(staff.exitCode == 0, qPrintable(staff.err));
        QCOMPARE(staff.err, QString());
        QCOMPARE(staff.out.count(QLatin1Char('\n')), 2);
        QVERIFY2(staff.out.contains(QStringLiteral("\t王甲\tA001\t")), qPrintable(staff.out));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("history.db")});
        // The bytes are unchanged.
        QCOMPARE(readFile(file), before);

        // Left in WAL mode (a run killed before it ended): read as it stands on disk.
        const Result wal = as(accounts.serviceName,
                              {QStringLiteral(DUELARK_PYTHON), QStringLiteral("-c"),
                               QStringLiteral("import sqlite3, sys\n"
                                              "print(sqlite3.connect(sys.argv[1]).execute('pragma journal_mode=WAL')"
                                              ".fetchone()[0])"),
                               file});
        QVERIFY2(wal.exitCode == 0 && wal.out.trimmed() == QLatin1String("wal"), qPrintable(wal.out + wal.err));
        QCOMPARE(readFile(file).at(18), char(2));
        const Result walStaff = as(accounts.staffName, search);
        QVERIFY2(walStaff.exitCode == 0, qPrintable(walStaff.err));
        QCOMPARE(walStaff.out, staff.out);
        // Still the only file.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("history.db")});

        // Someone outside the group is told why, not shown an empty history.
        const Result other = as(QStringLiteral("nobody"), search);
        QCOMPARE(other.exitCode, 1);
        QVERIFY2(other.err.contains(QStringLiteral("无法读取历史记录文件 ") + file), qPrintable(other.err));
    }

    // A run that stops after it has the mail settings tells the administrator; one whose mail server failed
    // cannot, and does not try.
    void stoppedRunNotifiesTheAdministrator()
    {
        SmtpServer server;
        QVERIFY2(server.isRunning(), qPrintable(server.error()));
        QTemporaryDir dir;
        writeLibraryConfig(dir, server.port());
        // Without the library, the run fails after the mail settings are read.
        QVERIFY(QFile::remove(dir.filePath(QStringLiteral("library.db"))));
        const Result result = duelark(withDir(dir, {QStringLiteral("run"), QStringLiteral("--quiet")}));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.err.contains(dir.filePath(QStringLiteral("library.db"))), qPrintable(result.err));
        const QList<QJsonObject> mails = server.messages();
        // One mail, to the administrator.
        QCOMPARE(mails.size(), 1);
        QCOMPARE(recipientsOf(mails), QStringList{InstallationFixture::Admin});
        const QJsonObject headers = mails.at(0).value(QStringLiteral("headers")).toObject();
        // The subject says the run was not completed.
        QVERIFY2(headers.value(QStringLiteral("Subject")).toString().contains(QStringLiteral("未完成")),
                 qPrintable(headers.value(QStringLiteral("Subject")).toString()));
        const QString body = mails.at(0).value(QStringLiteral("body")).toString();
        QVERIFY2(body.contains(dir.filePath(QStringLiteral("library.db"))), qPrintable(body));
        QVERIFY2(body.contains(QStringLiteral("check")), qPrintable(body));
        // The repeat as the service runs it, not as root with a day ledger of its own.
        QVERIFY2(body.contains(QStringLiteral("systemctl start duelark.service")) &&
                     body.contains(QStringLiteral("不要换成 root 运行")),
                 qPrintable(body));
    }

    void helpAndVersion()
    {
        // --help shows the history usage.
        const Result help = duelark({QStringLiteral("--help")});
        QCOMPARE(help.exitCode, 0);
        QVERIFY(help.out.contains(QStringLiteral("history FROM TO")));
        const Result version = duelark({QStringLiteral("--version")});
        QCOMPARE(version.exitCode, 0);
        // The version comes from DUELARK_VERSION.
        QCOMPARE(version.out, QStringLiteral("duelark " DUELARK_VERSION "\n"));
    }
};

// QCoreApplication only; no GUI.
QTEST_GUILESS_MAIN(TestHeadless)
#include "tst_Headless.moc"
