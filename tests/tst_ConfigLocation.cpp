/*
 * Tests how ResolveConfigDir chooses a configuration directory from ConfigLocationInputs: a given
 * directory, the executable's directory, or the per-user directory. Each case builds a scratch
 * tree under a QTemporaryDir, points the input paths into it and checks the result. Other cases
 * cover the ConfigDirUse modes: Read and Write create nothing, and Create makes even a given
 * directory. A missing given directory yields an empty result and an error naming it.
 */
#include "app/ConfigLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "tests/TestSupport.h"

using namespace TestSupport;

class TestConfigLocation : public QObject
{
    Q_OBJECT

private slots:
    // Each row lists the files to place in the executable's directory, separated by spaces. The
    // rows show that config.ini or MailContent.xml alone is enough for that directory to win over
    // the user directory.
    void resolve_data()
    {
        QTest::addColumn<QString>("layout");   // what the executable's directory holds
        QTest::addColumn<bool>("givenDir");    // --config-dir points at "given"
        QTest::addColumn<QString>("expected"); // "exe", "user" or "given"
        QTest::newRow("--config-dir wins") << "config.ini MailContent.xml" << true << "given";
        QTest::newRow("portable copy with config.ini") << "config.ini MailContent.xml" << false << "exe";
        QTest::newRow("portable copy before first save") << "MailContent.xml" << false << "exe";
        QTest::newRow("config.ini beside an installed binary") << "config.ini" << false << "exe";
        // An empty layout puts no file beside the binary, so the user directory is expected even
        // though it does not exist yet.
        QTest::newRow("installed binary") << "" << false << "user";
    }

    void resolve()
    {
        QFETCH(QString, layout);
        QFETCH(bool, givenDir);
        QFETCH(QString, expected);
        QTemporaryDir root;
        QDir(root.path()).mkpath(QStringLiteral("exe"));
        QDir(root.path()).mkpath(QStringLiteral("given"));
        QDir(root.path()).mkpath(QStringLiteral("share"));
        for (const QString &file : layout.split(QLatin1Char(' '), Qt::SkipEmptyParts))
            writeFile(root.filePath(QStringLiteral("exe/") + file), "x");
        // The installed copy holds "shipped", while files in exe hold "x", so the user case can
        // tell that the copy came from share.
        writeFile(root.filePath(QStringLiteral("share/MailContent.xml")), "shipped");

        ConfigLocationInputs inputs;
        inputs.explicitDir = givenDir ? root.filePath(QStringLiteral("given")) : QString();
        inputs.executableDir = root.filePath(QStringLiteral("exe"));
        // Nothing under home is created beforehand, so resolving with the default use must create
        // this directory.
        inputs.userConfigDir = root.filePath(QStringLiteral("home/.config/duelark"));
        inputs.installedMailContent = root.filePath(QStringLiteral("share/MailContent.xml"));
        QString error;
        const QString dir = ResolveConfigDir(inputs, &error);
        QCOMPARE(error, QString());
        // For example, the row value "exe" maps to root/exe, while "user" maps to the input path
        // itself.
        const QString expectedDir = expected == QLatin1String("user") ? inputs.userConfigDir : root.filePath(expected);
        // Comparing canonical forms removes differences such as symlinks in the temporary path.
        QCOMPARE(QDir(dir).canonicalPath(), QDir(expectedDir).canonicalPath());
        if (expected == QLatin1String("user")) {
            // The shipped mail texts are copied on first use and then left alone.
            QCOMPARE(readFile(QDir(dir).filePath(QStringLiteral("MailContent.xml"))), QByteArray("shipped"));
            // Editing the copy and then resolving again must give the same directory and leave the
            // edited text in place.
            writeFile(QDir(dir).filePath(QStringLiteral("MailContent.xml")), "edited");
            QCOMPARE(ResolveConfigDir(inputs, &error), dir);
            QCOMPARE(readFile(QDir(dir).filePath(QStringLiteral("MailContent.xml"))), QByteArray("edited"));
        }
    }

    // A command that only reads creates no directory and copies nothing; init creates even a given directory.
    void readingCreatesNothing()
    {
        QTemporaryDir root;
        QDir(root.path()).mkpath(QStringLiteral("exe"));
        writeFile(root.filePath(QStringLiteral("shipped.xml")), "shipped");
        ConfigLocationInputs inputs;
        inputs.executableDir = root.filePath(QStringLiteral("exe"));
        inputs.userConfigDir = root.filePath(QStringLiteral("home/.config/duelark"));
        inputs.installedMailContent = root.filePath(QStringLiteral("shipped.xml"));
        QString error;
        // With no file beside the binary and no user directory, Read returns empty and its error
        // points to the user directory and to "duelark init".
        QCOMPARE(ResolveConfigDir(inputs, &error, ConfigDirUse::Read), QString());
        QVERIFY(error.contains(inputs.userConfigDir));
        QVERIFY(error.contains(QStringLiteral("duelark init")));
        QVERIFY(!QFile::exists(root.filePath(QStringLiteral("home"))));

        inputs.explicitDir = root.filePath(QStringLiteral("given/dir"));
        // Write refuses a given directory that does not exist and does not create it. The next
        // call shows that Create does.
        QCOMPARE(ResolveConfigDir(inputs, &error, ConfigDirUse::Write), QString());
        QVERIFY(!QFile::exists(inputs.explicitDir));
        QCOMPARE(ResolveConfigDir(inputs, &error, ConfigDirUse::Create), inputs.explicitDir);
        QVERIFY(QFileInfo(inputs.explicitDir).isDir());
        // No MailContent.xml sits in exe, so the shipped mail texts come from
        // installedMailContent.
        QCOMPARE(ShippedMailContent(inputs), inputs.installedMailContent);
    }

    void missingGivenDirIsAnError()
    {
        QTemporaryDir root;
        ConfigLocationInputs inputs;
        inputs.explicitDir = root.filePath(QStringLiteral("nowhere"));
        // Only the given and executable directories are set, so the missing given directory must
        // produce the error on its own.
        inputs.executableDir = root.path();
        QString error;
        // With the default use, the missing given directory is neither created nor replaced by
        // another location.
        QCOMPARE(ResolveConfigDir(inputs, &error), QString());
        QVERIFY(error.contains(QStringLiteral("nowhere")));
        QVERIFY(!QFile::exists(inputs.explicitDir));
    }
};

QTEST_GUILESS_MAIN(TestConfigLocation)
#include "tst_ConfigLocation.moc"
