/*
 * Checks TakeBefore against a table of rows, each giving a text, a count of leading characters to
 * skip, and the piece expected before the fullwidth "／". The test slot fetches one row at a time
 * and compares, so adding a case only needs a new row.
 */
#include "support/StringHelper.h"

#include <QTest>

class TestStringHelper : public QObject
{
    Q_OBJECT

private slots:
    void takeBefore_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("skip");
        QTest::addColumn<QString>("expected");
        QTest::newRow("two parts") << QStringLiteral("红楼梦／曹雪芹著") << 0 << QStringLiteral("红楼梦");
        QTest::newRow("many parts") << QStringLiteral("甲／乙／丙") << 0 << QStringLiteral("甲");
        QTest::newRow("leading slash") << QStringLiteral("／曹雪芹") << 0 << QString();
        QTest::newRow("all slashes") << QStringLiteral("／／／") << 0 << QString();
        QTest::newRow("no delimiter") << QStringLiteral("三国演义") << 0 << QString();
        QTest::newRow("ascii slash is not the delimiter") << QStringLiteral("C/C++") << 0 << QString();
        // With skip 1, "abc／d" drops "a" and returns "bc", the characters up to the delimiter at
        // index 3.
        QTest::newRow("skip") << QStringLiteral("abc／d") << 1 << QStringLiteral("bc");
        // The delimiter sits at index 2, right where the skipped characters end, so nothing lies
        // before it and the result is empty.
        QTest::newRow("delimiter within skip + 1") << QStringLiteral("ab／d") << 2 << QString();
        QTest::newRow("empty") << QString() << 0 << QString();
    }

    void takeBefore()
    {
        QFETCH(QString, text);
        QFETCH(int, skip);
        QFETCH(QString, expected);
        QCOMPARE(TakeBefore(text, skip, QStringLiteral("／")), expected);
    }
};

QTEST_GUILESS_MAIN(TestStringHelper)
#include "tst_StringHelper.moc"
