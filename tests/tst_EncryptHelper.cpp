/*
 * Tests password scrambling: round trips for every start value, fixed vectors that stored files
 * must keep decoding, short and malformed input, the random start value, the key file that
 * replaces the built-in key, and the check for characters the scheme cannot carry. As the tests
 * show, the scrambled form is two hex digits for the start value followed by two per character. It
 * is written in upper case and read in either case.
 */
#include "app/Settings.h"
#include "support/EncryptHelper.h"
#include "support/Errors.h"

#include <QDir>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "tests/TestSupport.h"

class TestEncryptHelper : public QObject
{
    Q_OBJECT

private slots:
    void roundTrip_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::newRow("empty") << QString();
        QTest::newRow("one character") << QStringLiteral("x");
        // Rows at and just past the key length check the point where the key starts over.
        QTest::newRow("key length 54") << QStringLiteral("p").repeated(54);
        QTest::newRow("key length + 1") << QStringLiteral("0123456789").repeated(5) + QStringLiteral("abcde");
        QTest::newRow("200 printable")
            << QStringLiteral("~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./ Az09").repeated(6).left(200);
        // Every code unit from 1 to 254, the range that unscramblableValues shows is accepted.
        QTest::newRow("code units 1..254") << [] {
            QString all;
            for (char16_t c = 1; c < 255; ++c)
                all.append(QChar(c));
            return all;
        }();
    }

    void roundTrip()
    {
        QFETCH(QString, plain);
        const QByteArray key(DefaultScrambleKey);
        // Tries all 256 start values. Each output has 2 + 2n digits, for example 6 for "sa", and
        // must decode whether upper or lower case.
        for (int start = 0; start < 256; ++start) {
            const QString scrambled = EncryptWithKey(plain, key, start);
            QCOMPARE(scrambled.size(), 2 + 2 * plain.size());
            QCOMPARE(scrambled, scrambled.toUpper());
            QCOMPARE(DecryptWithKey(scrambled, key), plain);
            QCOMPARE(DecryptWithKey(scrambled.toLower(), key), plain);
        }
    }

    // Vectors computed independently of this code, so that files written by existing installations decode.
    void fixedVectors_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<int>("start");
        QTest::addColumn<QString>("scrambled");
        // With no characters, only the start value is written: start 255 gives FF.
        QTest::newRow("empty, start 0") << QString() << 0 << QStringLiteral("00");
        QTest::newRow("empty, start 255") << QString() << 255 << QStringLiteral("FF");
        QTest::newRow("sa") << QStringLiteral("sa") << 0x5A << QStringLiteral("5A9C88");
        QTest::newRow("password with ; and }")
            << QStringLiteral("P@ss;w0rd}") << 0xC3 << QStringLiteral("C345F0050A31D220DE22F2");
        QTest::newRow("host") << QStringLiteral("smtp.example.org") << 7
                              << QStringLiteral("072BED03015BBA103DCB51CD4F32D53CC6");
        QTest::newRow("55 characters wrap the key")
            << QStringLiteral("a").repeated(55) << 0xFF
            << QStringLiteral("FF30E427FA28F3769B9D938499B563B077AA21C44FD55BD80120F33CFE0B1FAB43CD41C77790908386889"
                              "BA353DD49C34187AB61AD7ABF70");
    }

    void fixedVectors()
    {
        QFETCH(QString, plain);
        QFETCH(int, start);
        QFETCH(QString, scrambled);
        const QByteArray key(DefaultScrambleKey);
        QCOMPARE(EncryptWithKey(plain, key, start), scrambled);
        QCOMPARE(DecryptWithKey(scrambled, key), plain);
        QCOMPARE(DecryptWithKey(scrambled.toLower(), key), plain);
        // One digit too many is ignored.
        QCOMPARE(DecryptWithKey(scrambled + QLatin1Char('7'), key), plain);
    }

    // Two digits are only a start value, so they decode to empty. A third, odd digit is dropped.
    void anyTwoDigitsDecodeToEmpty()
    {
        QCOMPARE(DecryptWithKey(QStringLiteral("3a"), QByteArray(DefaultScrambleKey)), QString());
        QCOMPARE(DecryptWithKey(QStringLiteral("3a5"), QByteArray(DefaultScrambleKey)), QString());
    }

    void startValueIsRandom()
    {
        QSet<QString> seen;
        // More than 8 distinct prefixes from 64 calls; the loose bound keeps chance repeats from
        // failing the test.
        for (int i = 0; i < 64; ++i)
            seen.insert(EncryptWithKey(QStringLiteral("secret"), QByteArray(DefaultScrambleKey)).left(2));
        QVERIFY2(seen.size() > 8, "start values should vary");
    }

    // Empty or one-digit input, any non-hex character, a blank or a sign must all be refused.
    void decryptFailures_data()
    {
        QTest::addColumn<QString>("scrambled");
        QTest::newRow("empty") << QString();
        QTest::newRow("one digit") << QStringLiteral("A");
        QTest::newRow("field name default") << QStringLiteral("SMTP主机");
        QTest::newRow("Chinese") << QStringLiteral("密码");
        QTest::newRow("non-hex start") << QStringLiteral("G0A1");
        QTest::newRow("non-hex later pair") << QStringLiteral("A0B1ZZ");
        QTest::newRow("blank inside") << QStringLiteral("A0 1");
        QTest::newRow("sign") << QStringLiteral("-1A0");
        QTest::newRow("plain password") << QStringLiteral("hunter2!");
    }

    void decryptFailures()
    {
        QFETCH(QString, scrambled);
        try {
            DecryptPassword(scrambled, QDir::tempPath());
            QFAIL("expected a conversion error");
        } catch (const ConvertError &e) {
            QVERIFY(!e.text().isEmpty());
            // A stored value may be a password typed in plain text, so the error must not echo it.
            if (!scrambled.isEmpty())
                QVERIFY2(!e.text().contains(scrambled), "the message must not quote the value");
        }
    }

    void keyFileReplacesBuiltInKey()
    {
        QTemporaryDir dir;
        // Without scramble.key in the directory, the built-in key is used.
        QCOMPARE(ScrambleKey(dir.path()), QByteArray(DefaultScrambleKey));
        TestSupport::writeFile(dir.filePath(QStringLiteral("scramble.key")), "another key\r\n");
        // The file's trailing CR LF is not part of the key, and EncryptPassword and
        // DecryptPassword then use that key.
        QCOMPARE(ScrambleKey(dir.path()), QByteArray("another key"));
        const QString scrambled = EncryptPassword(QStringLiteral("pw"), dir.path());
        QCOMPARE(DecryptPassword(scrambled, dir.path()), QStringLiteral("pw"));
        QCOMPARE(DecryptWithKey(scrambled, "another key"), QStringLiteral("pw"));
        // A file holding only a line end falls back to the built-in key.
        TestSupport::writeFile(dir.filePath(QStringLiteral("scramble.key")), "\n");
        QCOMPARE(ScrambleKey(dir.path()), QByteArray(DefaultScrambleKey));
    }

    // What the scrambling cannot carry is found before it is stored, and named so the operator can fix it.
    void unscramblableValues_data()
    {
        QTest::addColumn<QString>("plain");
        QTest::addColumn<qsizetype>("index");
        QTest::addColumn<QString>("described");
        QTest::newRow("ascii") << QStringLiteral("smtp.example.org") << qsizetype(-1) << QString();
        QTest::newRow("latin-1") << QStringLiteral("caf\u00e9") << qsizetype(-1) << QString();
        // The index is that of the first character refused. Printable characters are described
        // quoted in “ ” with their code point.
        QTest::newRow("chinese name") << QStringLiteral("图书馆 <a@example.org>") << qsizetype(0)
                                      << QStringLiteral("“图” (U+56FE)");
        // NUL is described by its code point only, without quotes.
        QTest::newRow("nul") << QString(QStringLiteral("ab") + QChar(0) + u'c') << qsizetype(2)
                             << QStringLiteral("U+0000");
        QTest::newRow("y with diaeresis (255)")
            << QStringLiteral("ab\u00ffc") << qsizetype(2) << QStringLiteral("“\u00ff” (U+00FF)");
        // The index is the first code unit of the surrogate pair, while the description gives the
        // full code point U+20BB7.
        QTest::newRow("outside the BMP") << QStringLiteral("x\U00020BB7y") << qsizetype(1)
                                         << QStringLiteral("“\U00020BB7” (U+20BB7)");
    }

    void unscramblableValues()
    {
        QFETCH(QString, plain);
        QFETCH(qsizetype, index);
        QFETCH(QString, described);
        QCOMPARE(FirstUnscramblableIndex(plain), index);
        QCOMPARE(DescribeCharacterAt(plain, index), described);
        // Over every start value: a value that is refused reads back wrong for at least one of them.
        bool everyStart = true;
        for (int start = 0; start < 256; ++start)
            everyStart = everyStart &&
                         DecryptWithKey(EncryptWithKey(plain, DefaultScrambleKey, start), DefaultScrambleKey) == plain;
        // Refusal and a failed round trip must coincide: an accepted value reads back for every
        // start value, and a refused one fails for at least one.
        QCOMPARE(everyStart, index < 0);
    }
};

QTEST_GUILESS_MAIN(TestEncryptHelper)
#include "tst_EncryptHelper.moc"
