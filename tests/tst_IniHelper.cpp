/*
 * Exercises the INI helpers ReadConfigString, ReadConfigInteger, WriteConfigString and the IniFile
 * class against files placed in a fresh temporary directory for each test. Each test builds a
 * configuration directory, calls the helpers with that directory (or IniFile with ConfigFilePath
 * of it), then checks both the returned values and the raw bytes left on disk. Data-driven tests
 * pair a _data slot, which declares columns and rows, with the slot of the same name, which
 * fetches them by the same names and types. Write tests expect the old file with only the touched
 * lines changed, so any change to line endings, encoding, BOM or untouched lines fails them.
 */
#include "app/Settings.h"
#include "support/Errors.h"
#include "support/IniHelper.h"

#include <QDir>
#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tests/TestSupport.h"

using namespace TestSupport;

// QtTest runs each private slot as a test; a slot ending in _data supplies the rows for the slot
// of the same name without that suffix.
class TestIniHelper : public QObject
{
    Q_OBJECT

private:
    // A fresh configuration directory holding the fixture as config.ini (or nothing for an empty name).
    static QString configDirWith(QTemporaryDir &dir, const QString &fixture, const QString &name = {})
    {
        // An empty fixture copies nothing, so the directory stays empty and reads see no file; the
        // "no file" row relies on this to get its default back.
        if (!fixture.isEmpty())
            copyFixture(QStringLiteral("ini/") + fixture, dir.path(),
                        name.isEmpty() ? QStringLiteral("config.ini") : name);
        // Returns the directory rather than the file, because the helpers look for the
        // configuration file inside the directory they are given.
        return dir.path();
    }

private slots:
    void readString_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("defaultValue");
        QTest::addColumn<QString>("expected");
        // Windows file: CRLF, capital section name, lower-case key, blanks around the value.
        QTest::newRow("case-insensitive names") << "windows_crlf.ini"
                                                << "Main"
                                                << "SaveHistory"
                                                << "True"
                                                << "True";
        // PreDates is present with nothing after "=", so the empty value wins over the default
        // "3": a present key is never replaced by its default.
        QTest::newRow("empty value is not the default") << "windows_crlf.ini"
                                                        << "Main"
                                                        << "PreDates"
                                                        << "3"
                                                        << "";
        // The section "main" and key "SUFDATES" differ in case from the file, and the expected "5"
        // has no blanks, so names match without case and the value is trimmed.
        QTest::newRow("blanks around the value") << "windows_crlf.ini"
                                                 << "main"
                                                 << "SUFDATES"
                                                 << "3"
                                                 << "5";
        QTest::newRow("missing key") << "windows_crlf.ini"
                                     << "Main"
                                     << "Nothing"
                                     << "d"
                                     << "d";
        // A section absent from the file falls back to the default, which is empty here.
        QTest::newRow("missing section") << "windows_crlf.ini"
                                         << "mssql"
                                         << "DataSource"
                                         << ""
                                         << "";
        // The sybase section exists but holds no keys, so the default "x" comes back.
        QTest::newRow("empty section") << "windows_crlf.ini"
                                       << "sybase"
                                       << "DataSource"
                                       << "x"
                                       << "x";
        // A comment line's text used as a key finds nothing, so comment lines are never taken as
        // key lines.
        QTest::newRow("comment is no key") << "windows_crlf.ini"
                                           << "Main"
                                           << "; written by the Windows program"
                                           << "d"
                                           << "d";
        QTest::newRow("no file") << ""
                                 << "Main"
                                 << "PreDates"
                                 << "3"
                                 << "3";
        // Messy file: BOM, LF, duplicates, a line without "=".
        QTest::newRow("BOM before the first section") << "messy_lf.ini"
                                                      << "Main"
                                                      << "QueryType"
                                                      << "1"
                                                      << "abc";
        QTest::newRow("first section wins") << "messy_lf.ini"
                                            << "Main"
                                            << "PreDates"
                                            << "3"
                                            << "3";
        // The surrounding quotes are removed but the blanks inside them stay, giving "  spaced  ".
        QTest::newRow("quotes stripped") << "messy_lf.ini"
                                         << "Main"
                                         << "quoted"
                                         << ""
                                         << "  spaced  ";
        // The line is split at its first "=" only, so the value keeps the later one, and the key
        // itself may hold spaces.
        QTest::newRow("value holds =") << "messy_lf.ini"
                                       << "Main"
                                       << "key with spaces"
                                       << ""
                                       << "v=w";
        QTest::newRow("line without =") << "messy_lf.ini"
                                        << "Main"
                                        << "not a key line"
                                        << "d"
                                        << "d";
        QTest::newRow("garbage around a section") << "garbage.ini"
                                                  << "Main"
                                                  << "PreDates"
                                                  << "3"
                                                  << "7";
        // The row expects the bytes of this fixture to come back as the text "三天", not as raw
        // bytes.
        QTest::newRow("GBK value") << "gbk_value.ini"
                                   << "Main"
                                   << "PreDates"
                                   << "3"
                                   << "三天";
    }

    // Each row gets its own QTemporaryDir, removed when dir leaves scope, so rows never see each
    // other's files.
    void readString()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, defaultValue);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QCOMPARE(ReadConfigString(configDirWith(dir, fixture), section, key, defaultValue), expected);
    }

    void readInteger_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("expected");
        // The default is 1 in every row; an empty value, a non-number and trailing text such as
        // "2x" all give 1, while " 7 " gives 7 because blanks around the digits are allowed.
        QTest::newRow("absent key") << QByteArray("[Main]\n") << 1;
        QTest::newRow("two") << QByteArray("[Main]\nQueryType=2\n") << 2;
        QTest::newRow("zero") << QByteArray("[Main]\nQueryType=0\n") << 0;
        QTest::newRow("negative") << QByteArray("[Main]\nQueryType=-7\n") << -7;
        QTest::newRow("empty") << QByteArray("[Main]\nQueryType=\n") << 1;
        QTest::newRow("not a number") << QByteArray("[Main]\nQueryType=two\n") << 1;
        QTest::newRow("trailing text") << QByteArray("[Main]\nQueryType=2x\n") << 1;
        QTest::newRow("blanks around") << QByteArray("[Main]\nQueryType = 7 \n") << 7;
    }

    void readInteger()
    {
        QFETCH(QByteArray, content);
        QFETCH(int, expected);
        QTemporaryDir dir;
        // Raw bytes are written directly, so each row controls the exact content, including the LF
        // endings.
        writeFile(dir.filePath(QStringLiteral("config.ini")), content);
        QCOMPARE(ReadConfigInteger(dir.path(), QStringLiteral("Main"), QStringLiteral("QueryType"), 1), expected);
    }

    void fileNameMatchedWithoutCase()
    {
        QTemporaryDir dir;
        // The file is copied under the name Config.INI; the read finds it, and the write must edit
        // it in place instead of creating config.ini beside it, keeping the line's own spelling
        // "querytype" and its CRLF ending.
        configDirWith(dir, QStringLiteral("windows_crlf.ini"), QStringLiteral("Config.INI"));
        QCOMPARE(ReadConfigInteger(dir.path(), QStringLiteral("Main"), QStringLiteral("QueryType"), 1), 2);
        QVERIFY(
            WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("QueryType"), QStringLiteral("1")));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("config.ini"))));
        QVERIFY(readFile(dir.filePath(QStringLiteral("Config.INI"))).contains("querytype=1\r\n"));
    }

    void valueCutAt2047()
    {
        QTemporaryDir dir;
        // A 3000-character value writes successfully, but the round trip yields only its first
        // 2047 characters.
        const QString longValue = QStringLiteral("x").repeated(3000);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("Long"), longValue));
        QCOMPARE(ReadConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("Long"), {}),
                 longValue.left(2047));
    }

    void unreadableFile()
    {
        // A directory where the file should be: present but not readable as a file.
        QTemporaryDir dir;
        // With a directory named config.ini, the string read returns an empty string instead of
        // its default "3" and the integer read returns -1 instead of its default 1, so these
        // results differ from a missing file, which gives the defaults.
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("config.ini")));
        QCOMPARE(ReadConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("3")),
                 QString());
        QCOMPARE(ReadConfigInteger(dir.path(), QStringLiteral("Main"), QStringLiteral("QueryType"), 1), -1);
        QVERIFY(
            !WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("1")));
    }

    // Every write changes its own line only: the expected file is the old one with that line edited.
    void writeKeepsOtherLines_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("section");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // The key given as QUERYTYPE matches the line querytype=2; the line keeps its spelling and
        // CRLF and only the value changes from 2 to 1.
        QTest::newRow("replace, spelling kept")
            << "windows_crlf.ini"
            << "Main"
            << "QUERYTYPE"
            << "1" << QByteArray("querytype=2\r\n") << QByteArray("querytype=1\r\n");
        QTest::newRow("replace empty value") << "windows_crlf.ini"
                                             << "main"
                                             << "PreDates"
                                             << "4" << QByteArray("PreDates=\r\n") << QByteArray("PreDates=4\r\n");
        // A new key in MailServer goes after the section's last key line, Password=00, and before
        // the blank line that separates it from the next section.
        QTest::newRow("new key before the blank line")
            << "windows_crlf.ini"
            << "MailServer"
            << "AdminEmail"
            << "0A1B" << QByteArray("Password=00\r\n\r\n") << QByteArray("Password=00\r\nAdminEmail=0A1B\r\n\r\n");
        // The sybase section ends the file with no keys, so the new key follows its header
        // directly, using the file's CRLF.
        QTest::newRow("new key in empty last section")
            << "windows_crlf.ini"
            << "SYBASE"
            << "Database"
            << "00" << QByteArray("[sybase]\r\n") << QByteArray("[sybase]\r\nDatabase=00\r\n");
        // A section absent from the file is appended after a blank line, with CRLF like the rest
        // of the file.
        QTest::newRow("new section at the end")
            << "windows_crlf.ini"
            << "mssql"
            << "DataSource"
            << "00" << QByteArray("[sybase]\r\n") << QByteArray("[sybase]\r\n\r\n[mssql]\r\nDataSource=00\r\n");
        // Only the first of the two QueryType lines changes; the read-back in writeKeepsOtherLines
        // then expects 1, so reads also take the first.
        QTest::newRow("first of duplicate keys")
            << "messy_lf.ini"
            << "Main"
            << "QueryType"
            << "1" << QByteArray("QueryType=abc\nQueryType=2\n") << QByteArray("QueryType=1\nQueryType=2\n");
        // The new key goes after Main's last key line with LF; everything else, the BOM included,
        // must stay byte for byte.
        QTest::newRow("BOM line kept") << "messy_lf.ini"
                                       << "Main"
                                       << "Extra"
                                       << "e" << QByteArray("key with spaces = v=w\n")
                                       << QByteArray("key with spaces = v=w\nExtra=e\n");
        QTest::newRow("garbage kept byte for byte") << "garbage.ini"
                                                    << "Main"
                                                    << "PreDates"
                                                    << "8" << QByteArray("PreDates=7\n") << QByteArray("PreDates=8\n");
    }

    // The expected bytes are the fixture with the first occurrence of before replaced by after;
    // the QVERIFY2 check runs first so the replacement is only attempted on a line the fixture
    // holds.
    void writeKeepsOtherLines()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, section);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        const QString configDir = configDirWith(dir, fixture);
        // The fixture is read from its source location, not the copy, so expected starts from the
        // untouched file.
        QByteArray expected = readFile(fixturePath(QStringLiteral("ini/") + fixture));
        QVERIFY2(expected.contains(before), "fixture does not hold the line");
        expected.replace(expected.indexOf(before), before.size(), after);
        QVERIFY(WriteConfigString(configDir, section, key, value));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("config.ini"))), expected);
        // Reading back with a default of "default" proves the written line is found again under
        // the same case and section rules.
        QCOMPARE(ReadConfigString(configDir, section, key, QStringLiteral("default")), value);
    }

    void writeCreatesOwnerOnlyFile()
    {
        QTemporaryDir dir;
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("SaveHistory"),
                                  QStringLiteral("False")));
        // With no file present, a write creates one holding only the section header and key, with
        // LF endings.
        QCOMPARE(readFile(dir.filePath(QStringLiteral("config.ini"))), QByteArray("[Main]\nSaveHistory=False\n"));
        // Group and others must get no read or write bit on a newly created file.
        QCOMPARE(
            QFile::permissions(dir.filePath(QStringLiteral("config.ini"))) &
                (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup | QFileDevice::WriteOther),
            QFileDevice::Permissions());
    }

    void writeKeepsExistingPermissions()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        writeFile(path, "[Main]\n");
        // These permissions are set before the write and must survive it unchanged.
        const auto perms =
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        QVERIFY(QFile::setPermissions(path, perms));
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("2")));
        // ReadUser and WriteUser describe the current user's access as Qt reports it rather than a
        // mode bit, so they are masked out before comparing with what was set.
        QCOMPARE(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), perms);
    }

    void writeFailures_data()
    {
        // Each row names one cause for which a write must fail without touching anything.
        QTest::addColumn<QString>("why");
        QTest::newRow("read-only file") << "readonly";
        QTest::newRow("missing directory") << "nodir";
        QTest::newRow("line break in value") << "newline";
    }

    void writeFailures()
    {
        QFETCH(QString, why);
        QTemporaryDir dir;
        QString configDir = configDirWith(dir, QStringLiteral("windows_crlf.ini"));
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        QString value = QStringLiteral("9");
        // The owner keeps read access but loses write access to the file.
        if (why == QLatin1String("readonly"))
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::ReadGroup));
        // The directory passed to the helper does not exist; the write must fail rather than
        // create it.
        if (why == QLatin1String("nodir"))
            configDir = dir.filePath(QStringLiteral("missing"));
        // The value holds line breaks that would add a [Main] header and a SaveHistory line if
        // written as is, so the helper must refuse it.
        if (why == QLatin1String("newline"))
            value = QStringLiteral("1\n[Main]\nSaveHistory=False");
        // The bytes are taken after the setup so that the comparison checks the failing write
        // alone.
        const QByteArray original = readFile(path);

        QVERIFY(!WriteConfigString(configDir, QStringLiteral("Main"), QStringLiteral("QueryType"), value));
        QCOMPARE(readFile(path), original);
        QVERIFY(!QDir(dir.filePath(QStringLiteral("missing"))).exists());
        // Hidden files are listed too, so a leftover dot-file from an abandoned replacement would
        // be caught.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("config.ini")});

        // Through IniFile the same failure throws IniError instead of returning false, and the
        // message must name config.ini.
        IniFile batch(ConfigFilePath(configDir));
        try {
            batch.writeString(QStringLiteral("Main"), QStringLiteral("QueryType"), value);
            // Reached only if writeString returned normally.
            QFAIL("expected IniError");
        } catch (const IniError &e) {
            QVERIFY2(e.text().contains(QStringLiteral("config.ini")), qPrintable(e.text()));
        }
    }

    // Saved by Windows' profile functions or an editor's "Unicode": read, and written back in the same form.
    void utf16FileKeepsItsEncoding_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QByteArray>("bom");
        // The encoding is stored as an int and converted back to QStringConverter::Encoding when
        // the encoder is built.
        QTest::addColumn<int>("encoding");
        QTest::newRow("UTF-16LE") << "utf16le.ini" << QByteArray("\xFF\xFE") << int(QStringConverter::Utf16LE);
        QTest::newRow("UTF-16BE") << "utf16be.ini" << QByteArray("\xFE\xFF") << int(QStringConverter::Utf16BE);
    }

    void utf16FileKeepsItsEncoding()
    {
        QFETCH(QString, fixture);
        QFETCH(QByteArray, bom);
        QFETCH(int, encoding);
        QTemporaryDir dir;
        const QString configDir = configDirWith(dir, fixture);
        // Both UTF-16 forms must read like any other file: integers, non-ASCII text and keys in
        // later sections.
        QCOMPARE(ReadConfigInteger(configDir, QStringLiteral("Main"), QStringLiteral("QueryType"), 1), 2);
        QCOMPARE(ReadConfigString(configDir, QStringLiteral("Main"), QStringLiteral("PreDates"), {}),
                 QStringLiteral("三天"));
        QCOMPARE(ReadConfigString(configDir, QStringLiteral("mssql"), QStringLiteral("DataSource"), {}),
                 QStringLiteral("00"));

        // One write adds a new key and the next replaces a value in another section; the file must
        // stay UTF-16 with the same byte order and CRLF endings.
        QVERIFY(WriteConfigString(configDir, QStringLiteral("Main"), QStringLiteral("SufDates"), QStringLiteral("五")));
        QVERIFY(WriteConfigString(configDir, QStringLiteral("mssql"), QStringLiteral("DataSource"),
                                  QStringLiteral("0A1B")));
        const QString expected = QStringLiteral("; saved by Notepad as Unicode\r\n[Main]\r\nQueryType=2\r\n"
                                                "PreDates=三天\r\nSufDates=五\r\n\r\n[mssql]\r\nDataSource=0A1B\r\n");
        // QStringEncoder writes no BOM with its default flags, so the BOM is prepended separately
        // to the encoded text.
        QStringEncoder encoder{QStringConverter::Encoding(encoding)};
        QCOMPARE(readFile(dir.filePath(QStringLiteral("config.ini"))), bom + QByteArray(encoder.encode(expected)));
        QCOMPARE(ReadConfigString(configDir, QStringLiteral("Main"), QStringLiteral("SufDates"), {}),
                 QStringLiteral("五"));
    }

    // Writers that each read the file before the others wrote: every one of their keys must survive.
    void parallelWritersLoseNothing()
    {
        // Six threads each write 15 distinct keys named W<w>K<k>, with the value equal to the key,
        // into Main: 90 keys in all.
        QTemporaryDir dir;
        constexpr int writers = 6;
        constexpr int keysEach = 15;
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int w = 0; w < writers; ++w) {
            // Everything is captured by reference except w, which is copied so each thread keeps
            // its own index while the loop moves on.
            threads.emplace_back([&, w] {
                for (int k = 0; k < keysEach; ++k) {
                    const QString key = QStringLiteral("W%1K%2").arg(w).arg(k);
                    // Several threads may fail at once, so the counter is atomic.
                    if (!WriteConfigString(dir.path(), QStringLiteral("Main"), key, key))
                        ++failures;
                }
            });
        }
        // A batch writer whose object was read before all of the above.
        IniFile early(ConfigFilePath(dir.path()));
        // The early object was built while the threads were starting; its 15 sybase keys must
        // merge with the threads' keys rather than replace the file with its earlier view.
        for (int k = 0; k < keysEach; ++k)
            early.writeString(QStringLiteral("sybase"), QStringLiteral("Key%1").arg(k), QStringLiteral("v"));
        // All threads finish before the checks, so every write has returned.
        for (std::thread &t : threads)
            t.join();
        QCOMPARE(failures.load(), 0);
        // A fresh IniFile reads the final file; each missing key is collected so the failure
        // message lists all of them, not only the first.
        const IniFile ini(ConfigFilePath(dir.path()));
        QStringList lost;
        for (int w = 0; w < writers; ++w) {
            for (int k = 0; k < keysEach; ++k) {
                const QString key = QStringLiteral("W%1K%2").arg(w).arg(k);
                if (ini.readString(QStringLiteral("Main"), key, {}) != key)
                    lost.append(key);
            }
        }
        for (int k = 0; k < keysEach; ++k) {
            // All sybase values are "v", so only the key's presence is checked.
            if (!ini.hasKey(QStringLiteral("sybase"), QStringLiteral("Key%1").arg(k)))
                lost.append(QStringLiteral("sybase Key%1").arg(k));
        }
        QVERIFY2(lost.isEmpty(), qPrintable(lost.join(QLatin1Char(' '))));
    }

    // An administrator's edit as root must not take the file away from the account that runs the program.
    void rootWriteKeepsOwnerGroupAndMode()
    {
        // Changing a file's owner needs root, so the test is skipped for other users.
        if (::geteuid() != 0)
            QSKIP("needs root");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        writeFile(path, "[Main]\n");
        const QByteArray name = QFile::encodeName(path);
        // The file is given another owner, group and mode 0640 before the write, which runs as
        // root.
        QCOMPARE(::chown(name.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(name.constData(), 0640), 0);
        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("2")));
        struct stat st {
        };
        QCOMPARE(::stat(name.constData(), &st), 0);
        QCOMPARE(st.st_uid, uid_t(65534));
        QCOMPARE(st.st_gid, gid_t(65534));
        // Only the permission and special bits are compared, masking out the file-type bits of
        // st_mode.
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        QCOMPARE(readFile(path), QByteArray("[Main]\nPreDates=2\n"));
    }

    // A service given read access by an access control list keeps it after a setting is saved; so does any other
    // extended attribute of the file.
    void writeKeepsAclAndExtendedAttributes()
    {
        // Needs the setfacl and getfacl programs and a file system with ACLs and user extended
        // attributes; without them the first checks already fail.
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        writeFile(path, "[Main]\n");
        const QByteArray name = QFile::encodeName(path);
        QCOMPARE(::chmod(name.constData(), 0600), 0);
        // QProcess::execute returns the program's exit code; 0 means the extra ACL entry was
        // added.
        QCOMPARE(
            QProcess::execute(QStringLiteral("setfacl"), {QStringLiteral("-m"), QStringLiteral("u:nobody:r"), path}),
            0);
        const QByteArray label = "kept";
        QCOMPARE(::setxattr(name.constData(), "user.duelark.test", label.constData(), size_t(label.size()), 0), 0);
        // Runs getfacl without its header line and returns its output, waiting at most ten
        // seconds.
        const auto acl = [&] {
            QProcess getfacl;
            getfacl.start(QStringLiteral("getfacl"), {QStringLiteral("--omit-header"), path});
            getfacl.waitForFinished(10000);
            return QString::fromUtf8(getfacl.readAllStandardOutput());
        };
        const QString before = acl();
        QVERIFY2(before.contains(QStringLiteral("user:nobody:r--")), qPrintable(before));

        QVERIFY(WriteConfigString(dir.path(), QStringLiteral("Main"), QStringLiteral("PreDates"), QStringLiteral("2")));
        QCOMPARE(readFile(path), QByteArray("[Main]\nPreDates=2\n"));
        // The whole ACL text must match the one taken before the write, so no entry or mask may
        // change.
        QCOMPARE(acl(), before);
        // The buffer is zero-filled so QByteArray(value) ends right after the four bytes of the
        // label.
        char value[16] = {};
        QCOMPARE(::getxattr(name.constData(), "user.duelark.test", value, sizeof value), ssize_t(label.size()));
        QCOMPARE(QByteArray(value), label);
    }

    void batchWritesKeyByKey()
    {
        QTemporaryDir dir;
        IniFile ini(ConfigFilePath(dir.path()));
        // IniFile reports that no file exists yet; the writes below create it.
        QVERIFY(!ini.exists());
        ini.writeString(QStringLiteral("sybase"), QStringLiteral("DataSource"), QStringLiteral("A1"));
        ini.writeString(QStringLiteral("sybase"), QStringLiteral("Database"), QStringLiteral("B2"));
        // Each writeString reaches the disk at once, so a separate read, spelling section and key
        // in other cases, already sees the second value.
        QCOMPARE(ReadConfigString(dir.path(), QStringLiteral("SYBASE"), QStringLiteral("database"), {}),
                 QStringLiteral("B2"));
        // The object's own read sees its own earlier write.
        QCOMPARE(ini.readString(QStringLiteral("sybase"), QStringLiteral("DataSource"), {}), QStringLiteral("A1"));
        QCOMPARE(readFile(dir.filePath(QStringLiteral("config.ini"))),
                 QByteArray("[sybase]\nDataSource=A1\nDatabase=B2\n"));
    }

    // Several keys in one write: one lock, one replacement of the file; a reader meanwhile sees none or all of them.
    void writeStrings_oneReplacement_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // QByteArray() is null, which writeStrings_oneReplacement tests with isNull to leave the
        // file absent for this row.
        QTest::newRow("no file") << QByteArray()
                                 << QByteArray("[sybase]\nDataSource=A1\nDatabase=B2\n\n[Main]\nSaveHistory=True\n");
        // In the existing CRLF file, database is replaced in place under the differently spelled
        // [SYBASE] header, DataSource follows Other, SaveHistory ends Main, and no blank line is
        // added between the sections.
        QTest::newRow("keys replaced, others kept")
            << QByteArray("; note\r\n[SYBASE]\r\ndatabase=old\r\nOther=x\r\n[Main]\r\nQueryType=2\r\n")
            << QByteArray("; note\r\n[SYBASE]\r\ndatabase=B2\r\nOther=x\r\nDataSource=A1\r\n[Main]\r\nQueryType=2\r\n"
                          "SaveHistory=True\r\n");
    }
    void writeStrings_oneReplacement()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("config.ini"));
        if (!before.isNull())
            writeFile(path, before);
        IniFile ini(ConfigFilePath(dir.path()));
        // Set up before the write so that its count covers only what writeStrings does; three keys
        // in two sections must give exactly one replacement.
        FileReplacements replaced(path);
        ini.writeStrings({{QStringLiteral("sybase"), QStringLiteral("DataSource"), QStringLiteral("A1")},
                          {QStringLiteral("sybase"), QStringLiteral("Database"), QStringLiteral("B2")},
                          {QStringLiteral("Main"), QStringLiteral("SaveHistory"), QStringLiteral("True")}});
        QCOMPARE(readFile(path), after);
        QCOMPARE(replaced.count(), 1);
        QCOMPARE(ini.readString(QStringLiteral("Main"), QStringLiteral("SaveHistory"), {}), QStringLiteral("True"));

        // One value refused: nothing of the write reaches the file.
        QVERIFY_THROWS_EXCEPTION(
            IniError, ini.writeStrings({{QStringLiteral("sybase"), QStringLiteral("Database"), QStringLiteral("C3")},
                                        {QStringLiteral("sybase"), QStringLiteral("UserID"), QStringLiteral("a\nb")}}));
        // The refused line break makes the whole call throw, so Database stays B2, the bytes are
        // unchanged and the count stays 1.
        QCOMPARE(readFile(path), after);
        QCOMPARE(replaced.count(), 1);
    }
};

// Provides main with a QCoreApplication and no GUI; the moc include that follows is needed because
// this Q_OBJECT class is declared in the .cpp file.
QTEST_GUILESS_MAIN(TestIniHelper)
#include "tst_IniHelper.moc"
