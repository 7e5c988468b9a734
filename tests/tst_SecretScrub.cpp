/*
 * Data-driven Qt test of ScrubSecrets: scrub_data builds rows of a text, a password, a login and
 * the text expected back, and scrub passes each row to ScrubSecrets and compares. The rows cover
 * the password as plain text, base64 blobs of the login and password joined by NUL bytes (with or
 * without padding, or shifted inside a longer word), the ODBC braced form, and a non-ASCII
 * password. Rows that hold only the login, or no secret at all, expect the text back unchanged.
 */
#include "support/SecretScrub.h"

#include <QtTest>

namespace
{

// Base64 of raw bytes, so each row can build the encoded forms from the same password and login
// bytes.
QString B64(const QByteArray &bytes)
{
    return QString::fromLatin1(bytes.toBase64());
}

} // namespace

class tst_SecretScrub : public QObject
{
    Q_OBJECT

private slots:
    void scrub_data();
    void scrub();
};

void tst_SecretScrub::scrub_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("login");
    QTest::addColumn<QString>("expected");

    const QString pass = QStringLiteral("Pa55-w0rd!");
    const QString user = QStringLiteral("circulation");
    // The rows encode UTF-8 bytes, so the Chinese password row is matched in the byte form it is
    // encoded from.
    const QByteArray p = pass.toUtf8();
    const QByteArray u = user.toUtf8();
    const QString failed = QStringLiteral("535 5.7.8 Authentication failed: ");

    QTest::newRow("raw") << QStringLiteral("login %1 refused").arg(pass) << pass << user
                         << QStringLiteral("login *** refused");
    QTest::newRow("raw, twice") << pass + u' ' + pass << pass << user << QStringLiteral("*** ***");
    QTest::newRow("AUTH PLAIN blob") << failed + B64('\0' + u + '\0' + p) << pass << user
                                     << failed + QStringLiteral("***");
    QTest::newRow("AUTH PLAIN blob, no padding")
        << failed + QString::fromLatin1(('\0' + u + '\0' + p).toBase64(QByteArray::OmitTrailingEquals)) +
               QStringLiteral(" end")
        << pass << user << failed + QStringLiteral("*** end");
    QTest::newRow("AUTH PLAIN with the login as authorisation id")
        << failed + B64(u + '\0' + u + '\0' + p) << pass << user << failed + QStringLiteral("***");
    QTest::newRow("AUTH PLAIN with another authorisation id")
        << failed + B64(QByteArray("admin\0", 6) + u + '\0' + p) + u'.' << pass << user
        << failed + QStringLiteral("***.");
    QTest::newRow("AUTH LOGIN answers") << failed + B64(u) + u' ' + B64(p) << pass << user
                                        << failed + QStringLiteral("*** ***");
    // Base64 works on 3-byte groups, so one or two leading bytes shift the password to another
    // alignment; the whole encoded word is expected to become ***.
    QTest::newRow("password inside a longer base64 word, offset 1")
        << B64("x" + p + "tail") << pass << QString() << QStringLiteral("***");
    QTest::newRow("password inside a longer base64 word, offset 2")
        << u'[' + B64("xy" + p) + u']' << pass << QString() << QStringLiteral("[***]");
    // Inside braces "}}" stands for one "}", so pa;ss}}x holds the password pa;ss}x, and the
    // braced value is replaced braces and all.
    QTest::newRow("ODBC braced, closing brace doubled")
        << QStringLiteral("[FreeTDS] PWD={pa;ss}}x}; rejected") << QStringLiteral("pa;ss}x") << QString()
        << QStringLiteral("[FreeTDS] PWD=***; rejected");
    QTest::newRow("ODBC inner part only")
        << QStringLiteral("near 'pa;ss}}x'") << QStringLiteral("pa;ss}x") << QString() << QStringLiteral("near '***'");
    QTest::newRow("Chinese password, raw and base64")
        << QStringLiteral("密码口令 / ") + B64(QStringLiteral("密码口令").toUtf8()) << QStringLiteral("密码口令")
        << QString() << QStringLiteral("*** / ***");
    // The login alone is not treated as a secret.
    QTest::newRow("login alone stays") << QStringLiteral("AUTH as circulation refused") << pass << user
                                       << QStringLiteral("AUTH as circulation refused");
    QTest::newRow("no secret in the text")
        << failed + QStringLiteral("bad credentials") << pass << user << failed + QStringLiteral("bad credentials");
    // An empty password leaves the text as it was, double space included.
    QTest::newRow("empty password changes nothing")
        << QStringLiteral("a  b") << QString() << user << QStringLiteral("a  b");
}

void tst_SecretScrub::scrub()
{
    QFETCH(QString, text);
    QFETCH(QString, password);
    QFETCH(QString, login);
    QFETCH(QString, expected);
    QCOMPARE(ScrubSecrets(text, password, login), expected);
}

QTEST_GUILESS_MAIN(tst_SecretScrub)
#include "tst_SecretScrub.moc"
