/*
 * Checks that the text cursor (OpenTextQuery with readText) gives the same cell texts and the same
 * error texts as the query cursor (OpenQuery with QueryTableModel::valueText), over SQLite files
 * built by execSqlite. Two helpers read one query through each cursor into an Outcome, so every
 * test compares two Outcomes. The value cases run under both UTF-8 and UTF-16le storage. The
 * failure cases cover open, prepare and mid-read errors, and check that the password is kept out
 * of the error text.
 */
#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/TextCursor.h"
#include "tests/DatabaseFixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace DatabaseFixture;

namespace
{

// Sets only the fields these tests vary; the driver is always SQLite and the data source is the
// file path.
ConnectionSettings sqliteSettings(const QString &path, const QString &kind = QStringLiteral("sybase"),
                                  const QString &password = QStringLiteral("pw"))
{
    ConnectionSettings settings;
    settings.kind = kind;
    settings.driver = DatabaseDriver::Sqlite;
    settings.dataSource = path;
    settings.password = password;
    return settings;
}

struct Outcome {
    QStringList rows; // each row's cells joined by '|'
    // Empty when no DatabaseError was thrown. Rows read before a throw are kept, so the Outcome
    // records how far reading got.
    QString error;
};

Outcome readWithQueryCursor(const ConnectionSettings &settings, const QString &sql)
{
    Outcome outcome;
    // Only DatabaseError is caught; any other exception escapes and fails the test outright.
    try {
        const auto cursor = OpenQuery(settings, sql);
        while (cursor->next()) {
            QStringList cells;
            for (int c = 0; c < cursor->fieldCount(); ++c)
                cells.append(QueryTableModel::valueText(cursor->value(c)));
            outcome.rows.append(cells.join(u'|'));
        }
    } catch (const DatabaseError &e) {
        outcome.error = e.text();
    }
    return outcome;
}

// One buffer per column, reused from row to row as the query reads them.
Outcome readWithTextCursor(const ConnectionSettings &settings, const QString &sql)
{
    Outcome outcome;
    try {
        const auto cursor = OpenTextQuery(settings, sql);
        // Sized once before the first next(). readText overwrites the same QString each row, so a
        // stale tail from a longer earlier value would show up as a wrong cell.
        QList<QString> buffers(cursor->fieldCount());
        while (cursor->next()) {
            QStringList cells;
            for (int c = 0; c < cursor->fieldCount(); ++c) {
                cursor->readText(c, buffers[c]);
                cells.append(buffers[c]);
            }
            outcome.rows.append(cells.join(u'|'));
        }
    } catch (const DatabaseError &e) {
        outcome.error = e.text();
    }
    return outcome;
}

} // namespace

class TestTextCursor : public QObject
{
    Q_OBJECT

private slots:
    // Whatever a SQLite value holds, the text is the one Qt's driver and valueText give.
    void cellsAsQueryCursorShowsThem_data()
    {
        QTest::addColumn<QString>("value");
        QTest::newRow("ascii") << "'abc'";
        // Characters outside the BMP become surrogate pairs in UTF-16, so they exercise a
        // different decoding path from plain Chinese text.
        QTest::newRow("chinese") << "'借书时间'";
        QTest::newRow("outside the BMP") << "'𠮷野家'";
        QTest::newRow("empty") << "''";
        QTest::newRow("null") << "NULL";
        QTest::newRow("integer") << "42";
        // The largest signed 64-bit integer, checking that no precision is lost on the way to
        // text.
        QTest::newRow("largest integer") << "9223372036854775807";
        QTest::newRow("real") << "1.5";
        QTest::newRow("whole real") << "100.0";
        QTest::newRow("tiny real") << "1e-300";
        // A blob, not text, so it reaches valueText by a different route from the strings.
        QTest::newRow("blob") << "x'41E5809F42'";
        // The rows below are hex byte sequences stored as TEXT. SQLite's CAST does not validate
        // them, so both cursors must turn the same odd bytes into the same text.
        QTest::newRow("malformed utf-8") << "CAST(x'41FF42' AS TEXT)";
        QTest::newRow("overlong") << "CAST(x'C0AF' AS TEXT)";
        QTest::newRow("encoded surrogate") << "CAST(x'EDA080' AS TEXT)";
        QTest::newRow("U+FFFF") << "CAST(x'EFBFBF' AS TEXT)";
        QTest::newRow("U+FFFE") << "CAST(x'EFBFBE' AS TEXT)";
        QTest::newRow("cut short") << "CAST(x'41E580' AS TEXT)";
        QTest::newRow("above U+10FFFF") << "CAST(x'F4908080' AS TEXT)";
        QTest::newRow("embedded NUL") << "CAST(x'410042' AS TEXT)";
    }

    void cellsAsQueryCursorShowsThem()
    {
        QFETCH(QString, value);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("lib.db"));
        // SQLite converts inserted text into the file's encoding, so each value is read from UTF-8
        // storage and from UTF-16 storage.
        for (const QString &encoding : {QStringLiteral("UTF-8"), QStringLiteral("UTF-16le")}) {
            QFile::remove(path);
            // Row 1 is long and is read before the tested value, so a buffer left dirty by it
            // would change row 2. Row 3 follows to show that reading goes on past it.
            execSqlite(path, {QStringLiteral("PRAGMA encoding='%1'").arg(encoding),
                              QStringLiteral("create table t (n integer, v)"),
                              QStringLiteral("insert into t values (1, 'a longer text read first, 先读')"),
                              QStringLiteral("insert into t values (2, %1)").arg(value),
                              QStringLiteral("insert into t values (3, 'x')")});
            const ConnectionSettings settings = sqliteSettings(path);
            const QString sql = QStringLiteral("select v, n from t order by n");
            const Outcome expected = readWithQueryCursor(settings, sql);
            // The query cursor is the reference; it must succeed with three rows for the
            // comparison to mean anything.
            QVERIFY2(expected.error.isEmpty(), qPrintable(expected.error));
            QCOMPARE(expected.rows.size(), 3);
            const Outcome read = readWithTextCursor(settings, sql);
            QCOMPARE(read.error, QString());
            QCOMPARE(read.rows, expected.rows);
        }
    }

    // Failures throw the same texts at the same point, passwords scrubbed as ever.
    void failuresAsQueryCursorThrowsThem_data()
    {
        // "missing" creates no file, "garbage" writes 4096 bytes that are not a database, and
        // "library" builds table t holding 1 and 2.
        QTest::addColumn<QString>("file"); // "missing", "garbage" or "library"
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("rowsBefore");
        QTest::newRow("missing library file") << "missing"
                                              << "sybase"
                                              << "pw"
                                              << "select 1" << 0;
        QTest::newRow("not a database") << "garbage"
                                        << "sybase"
                                        << "pw"
                                        << "select * from sqlite_master" << 0;
        // SQLite's not-a-database message contains the word "database", so using that word as the
        // password checks that the password is removed from the error text.
        QTest::newRow("password in the text") << "garbage"
                                              << "sybase"
                                              << "database"
                                              << "select * from sqlite_master" << 0;
        QTest::newRow("syntax") << "library"
                                << "sybase"
                                << "pw"
                                << "selec 1" << 0;
        QTest::newRow("missing table") << "library"
                                       << "sybase"
                                       << "pw"
                                       << "select * from nowhere" << 0;
        QTest::newRow("two statements") << "library"
                                        << "sybase"
                                        << "pw"
                                        << "select 1; select 2" << 0;
        QTest::newRow("parameter without value") << "library"
                                                 << "sybase"
                                                 << "pw"
                                                 << "select ?" << 0;
        // abs of the smallest 64-bit integer overflows, so SQLite fails while stepping rather than
        // when preparing, and the error comes from next().
        QTest::newRow("first row fails") << "library"
                                         << "sybase"
                                         << "pw"
                                         << "select abs(-9223372036854775807 - 1)" << 0;
        // The union yields t's rows 1 and 2 first and only then the overflowing row, so two rows
        // arrive before the throw.
        QTest::newRow("later row fails")
            << "library"
            << "sybase"
            << "pw"
            << "select n from t union all select abs(-9223372036854775807 - 1) from t where n = 2" << 2;
        // An insert under the mssql kind is only required to match between the two cursors; an
        // error is demanded for sybase alone.
        QTest::newRow("history kind, written") << "library"
                                               << "mssql"
                                               << "pw"
                                               << "insert into t values (9)" << 0;
    }

    void failuresAsQueryCursorThrowsThem()
    {
        QFETCH(QString, file);
        QFETCH(QString, kind);
        QFETCH(QString, password);
        QFETCH(QString, sql);
        QFETCH(int, rowsBefore);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("lib.db"));
        // Rebuilt before each read so that anything the first read did, such as an insert, cannot
        // change what the second one sees.
        const auto prepare = [&] {
            QFile::remove(path);
            if (file == QLatin1String("library")) {
                execSqlite(path, {QStringLiteral("create table t (n integer)"),
                                  QStringLiteral("insert into t values (1), (2)")});
            } else if (file == QLatin1String("garbage")) {
                QFile f(path);
                // The file closes when f leaves scope, so the bytes are on disk before either
                // cursor opens it.
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write(QByteArray(4096, 'x'));
            }
        };
        const ConnectionSettings settings = sqliteSettings(path, kind, password);
        prepare();
        const Outcome expected = readWithQueryCursor(settings, sql);
        prepare();
        const Outcome read = readWithTextCursor(settings, sql);
        QCOMPARE(read.error, expected.error);
        QCOMPARE(read.rows, expected.rows);
        // Pins where the failure happens, not just that both cursors agree.
        QCOMPARE(read.rows.size(), rowsBefore);
        if (kind == QLatin1String("sybase"))
            QVERIFY(!read.error.isEmpty());
        // Passes when the password is absent from the error. The default "pw" is let through
        // because such short text could occur in a message by chance.
        QVERIFY(!read.error.contains(password) || password == QLatin1String("pw"));
    }
};

QTEST_GUILESS_MAIN(TestTextCursor)
#include "tst_TextCursor.moc"
