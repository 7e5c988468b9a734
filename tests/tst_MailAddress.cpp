/*
 * Checks the mail code's address rules as tables of inputs and expected results. IsValidEmail
 * gives a loose yes or no for one address. HasLeadByte looks for characters outside the Basic
 * Multilingual Plane. ListedRecipients splits a recipients cell into bare addresses, and
 * RecipientsProblem returns a reason text. Each _data slot fills a QTest table, and its partner
 * slot runs once per row. The last test ties RecipientsProblem to SendOneMail: on a port where
 * nothing listens, whatever the first reports must be the exact reason the second gives.
 */
#include "support/MailAddress.h"
#include "tests/SmtpFixture.h"

#include <QtTest>

namespace
{

// A well-formed sender, so that a refusal in recipientsProblem can only come from the recipients
// column.
const QString Sender = QStringLiteral("lib@library.example.org");

// Decodes each literal with QString::fromUtf8, so the Chinese addresses in the expected lists
// compare equal to the QString values that ListedRecipients returns.
QStringList Utf8List(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts)
        list.append(QString::fromUtf8(text));
    return list;
}

} // namespace

class tst_MailAddress : public QObject
{
    Q_OBJECT

private slots:
    void isValidEmail_data();
    void isValidEmail();
    void hasLeadByte_data();
    void hasLeadByte();
    void listedRecipients_data();
    void listedRecipients();
    void recipientsProblem_data();
    void recipientsProblem();
};

void tst_MailAddress::isValidEmail_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("shortest accepted") << QStringLiteral("a@b.c") << true;
    QTest::newRow("at sign first") << QStringLiteral("@b.c") << false;
    QTest::newRow("dot right after at") << QStringLiteral("a@.c") << false;
    QTest::newRow("no dot after at") << QStringLiteral("a.b@c") << false;
    QTest::newRow("only dot after at is last") << QStringLiteral("a@b.") << false;
    QTest::newRow("second dot at the end") << QStringLiteral("a@x.y.") << true;
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("no address mark") << QStringLiteral("空") << false;
    QTest::newRow("no at sign") << QStringLiteral("reader.example.org") << false;
    QTest::newRow("blanks and second at accepted") << QStringLiteral(" a b@c@d.e ") << true;
    QTest::newRow("Chinese accepted") << QStringLiteral("张三@图书馆.中国") << true;
    QTest::newRow("list judged by its first address") << QStringLiteral("a@b.c, bad") << true;
    QTest::newRow("list with a bad first address") << QStringLiteral("bad, a@b.c") << true;
    QTest::newRow("first at has no dot after it") << QStringLiteral("x@y, z") << false;
    QTest::newRow("line break") << QStringLiteral("a@x.org\r\nBcc: y@evil.org") << false;
    QTest::newRow("bare line feed") << QStringLiteral("a@x.org\n y@evil.org") << false;
    QTest::newRow("tab") << QStringLiteral("a@x.org\t") << false;
    QTest::newRow("NUL") << QStringLiteral("a@x.org") + QChar(0) << false;
    QTest::newRow("DEL") << QStringLiteral("a@x.org\x7f") << false;
    QTest::newRow("C1 control") << QStringLiteral("a@x.org\u0085") << false;
    QTest::newRow("line separator") << QStringLiteral("a@x.org\u2028y@evil.org") << false;
}

void tst_MailAddress::isValidEmail()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(IsValidEmail(text), valid);
}

// HasLeadByte is true exactly where a UTF-16 high surrogate occurs: the first half of a character
// beyond the Basic Multilingual Plane. An emoji, an extension ideograph or a lone first half gives
// true. A lone second half gives false, and so do Chinese and full-width punctuation, which lie
// inside the plane.
void tst_MailAddress::hasLeadByte_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("lead");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("ASCII") << QStringLiteral("a@b.c") << false;
    QTest::newRow("Chinese and full-width punctuation") << QStringLiteral("张三，李四：") << false;
    QTest::newRow("emoji") << QStringLiteral("a😀@b.c") << true;
    QTest::newRow("supplementary ideograph") << QStringLiteral("𠮷") << true;
    QTest::newRow("lone first half") << QString(QChar(0xD83D)) << true;
    QTest::newRow("lone second half") << QString(QChar(0xDE00)) << false;
}

void tst_MailAddress::hasLeadByte()
{
    QFETCH(QString, text);
    QFETCH(bool, lead);
    QCOMPARE(HasLeadByte(text), lead);
}

// Entries are split at ",", ";" and the full-width comma, but not inside double quotes. Empty
// entries are dropped, and "<...>" yields the address inside. The whole cell is refused, not just
// the bad entry, for any of these: a parenthesised comment, a line break, a tab, a group, two
// addresses in one entry, an address used as a name, a route, a quoted local part, a second at
// sign, an unclosed bracket, no address at all, or more than 100 addresses.
void tst_MailAddress::listedRecipients_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("recipients"); // empty: the cell is refused

    const QStringList refused;
    QTest::newRow("one address") << "reader@example.org" << Utf8List({"reader@example.org"});
    QTest::newRow("blanks around") << " reader@example.org " << Utf8List({"reader@example.org"});
    QTest::newRow("names, quoted comma, Chinese")
        << "a@x.org, \"Zhang, San\" <z@y.org>, 李四 <l@z.org>" << Utf8List({"a@x.org", "z@y.org", "l@z.org"});
    QTest::newRow("empty entry skipped") << "a@x.org,, b@y.org," << Utf8List({"a@x.org", "b@y.org"});
    QTest::newRow("bare angle brackets") << "<a@x.org>" << Utf8List({"a@x.org"});
    QTest::newRow("Chinese address") << "张三@图书馆.中国" << Utf8List({"张三@图书馆.中国"});
    QTest::newRow("quoted name holding brackets") << "\"x <y@evil.org>\" <a@x.org>" << Utf8List({"a@x.org"});
    QTest::newRow("comment then address") << "a@x.org (c) y@evil.org" << refused;
    QTest::newRow("comment only") << "a@x.org (y@evil.org)" << refused;
    QTest::newRow("name with comment") << "A (y@evil.org) <a@x.org>" << refused;
    QTest::newRow("CRLF and Bcc") << "a@x.org\r\nBcc: y@evil.org" << refused;
    QTest::newRow("folded line") << "a@x.org,\r\n y@evil.org" << refused;
    QTest::newRow("tab") << "a@x.org,\ty@evil.org" << refused;
    QTest::newRow("group") << "readers: a@x.org, y@evil.org;" << refused;
    // Library records often keep a second address after a semicolon, as mail clients write lists.
    QTest::newRow("semicolon list") << "a@x.org; b@y.org" << Utf8List({"a@x.org", "b@y.org"});
    QTest::newRow("two addresses in one entry") << "a@x.org y@evil.org" << refused;
    QTest::newRow("address as name") << "y@evil.org <a@x.org>" << refused;
    QTest::newRow("route") << "<@evil.org:a@x.org>" << refused;
    QTest::newRow("quoted local part") << "\"a b\"@x.org" << refused;
    QTest::newRow("second at sign") << "a@b@x.org" << refused;
    QTest::newRow("unclosed bracket") << "A <a@x.org" << refused;
    // The library database's values carry "，" where the record had ",".
    QTest::newRow("full-width comma list")
        << "a@x.org，b@y.org， 李四 <l@z.org>" << Utf8List({"a@x.org", "b@y.org", "l@z.org"});
    QTest::newRow("full-width comma inside a quoted name")
        << "\"Zhang，San\" <z@y.org>，a@x.org" << Utf8List({"z@y.org", "a@x.org"});
    QStringList hundred;
    for (int i = 0; i < 101; ++i)
        hundred.append(QStringLiteral("r%1@x.org").arg(i));
    QTest::newRow("100 recipients") << hundred.mid(0, 100).join(u',') << hundred.mid(0, 100);
    QTest::newRow("101 recipients") << hundred.join(u',') << refused;
    QTest::newRow("nothing listed") << " , " << refused;
    QTest::newRow("empty") << "" << refused;
}

void tst_MailAddress::listedRecipients()
{
    QFETCH(QString, text);
    QFETCH(QStringList, recipients);
    const std::optional<QStringList> listed = ListedRecipients(text);
    // An empty expected list stands for refusal, so a refused cell is checked for having no value
    // rather than compared. On failure the message shows the addresses that were listed, joined by
    // "|".
    if (recipients.isEmpty())
        QVERIFY2(!listed, qPrintable(listed ? listed->join(u'|') : QString()));
    else
        QCOMPARE(listed.value_or(QStringList{}), recipients);
}

// Each row gives the prefix the reason must start with. The 101-address row joins with the
// full-width comma, so the count is taken after that separator is split. Its reason states both
// the count found and the limit of 100.
void tst_MailAddress::recipientsProblem_data()
{
    QTest::addColumn<QString>("recipients");
    QTest::addColumn<QString>("problem"); // the reason starts with it; empty: a mail would be tried
    QTest::newRow("one address") << QStringLiteral("reader@example.org") << QString();
    QTest::newRow("full-width comma list") << QStringLiteral("a@x.org，b@y.org") << QString();
    QTest::newRow("semicolon list") << QStringLiteral("a@x.org; 李四 <l@z.org>") << QString();
    QTest::newRow("no address mark") << QStringLiteral("空") << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("empty") << QString() << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("emoji") << QStringLiteral("a😀@x.org") << QStringLiteral("收件人: 含有无法处理的字符");
    QTest::newRow("comment") << QStringLiteral("a@x.org (c) y@evil.org")
                             << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("group") << QStringLiteral("readers: a@x.org;") << QStringLiteral("收件人: 不是有效的电子邮箱");
    QTest::newRow("two words") << QStringLiteral("a@x.org b@y.org") << QStringLiteral("收件人: 不是有效的电子邮箱");
    QStringList many;
    for (int i = 0; i < 101; ++i)
        many.append(QStringLiteral("r%1@x.org").arg(i));
    QTest::newRow("101 recipients") << many.join(QStringLiteral("，"))
                                    << QStringLiteral("收件人: 不是有效的电子邮箱（101 个地址，一封邮件最多 100 个）");
}

// The rules a run's exit status goes by are the ones the sender applies: what they refuse never connects.
void tst_MailAddress::recipientsProblem()
{
    QFETCH(QString, recipients);
    QFETCH(QString, problem);
    const std::optional<QString> found = RecipientsProblem(recipients);
    if (problem.isEmpty()) {
        QVERIFY2(!found, qPrintable(found.value_or(QString())));
        return;
    }
    QVERIFY(found);
    QVERIFY2(found->startsWith(problem), qPrintable(*found));
    QString reason;
    // SmtpServer::closedPort() has nothing listening. Had SendOneMail tried to connect, its reason
    // would be a connection failure, so an exact match with RecipientsProblem's text shows the
    // refusal came before any connection.
    QVERIFY(!SendOneMail({QStringLiteral("satNone"),
                          QStringLiteral("127.0.0.1"),
                          Sender,
                          {},
                          {},
                          TestTransport(SmtpServer::closedPort())},
                         recipients, QStringLiteral("s"), {QStringLiteral("b")}, &reason));
    QCOMPARE(reason, *found);
}

QTEST_GUILESS_MAIN(tst_MailAddress)
#include "tst_MailAddress.moc"
