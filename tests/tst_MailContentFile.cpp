/*
 * Tests reading and writing MailContent.xml, the file that holds a mail's subject and content
 * texts. Each test copies a fixture document into a temporary directory under that name with
 * dirWith. It then calls ReadMailContentForRun, ReadMailContentForDialog or WriteMailContent on
 * the path MailContentFilePath gives. The two readers accept different sets of documents, and a
 * failed read throws MailContentError naming the file. Reads must leave the bytes alone. Writes
 * must keep the file's encoding and, when they throw, leave the file as it was.
 */
#include "app/Settings.h"
#include "support/Errors.h"
#include "support/MailContentFile.h"

#include <QFile>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include "tests/TestSupport.h"

using namespace TestSupport;

namespace
{

const QString Subject = QStringLiteral("图书催还通知");
// Content starts with a line break and carries markup, quotes and "&". A reader that trims the
// text or returns it still escaped would fail the comparison with what each good fixture holds.
const QString Content = QStringLiteral("\n<p style=\"color:red;\">请及时还书 & 续借</p>\n第二行");

// Copies the fixture from mailcontent/ into dir as MailContent.xml and returns dir's path, which
// serves as the configuration directory MailContentFilePath takes.
QString dirWith(QTemporaryDir &dir, const QString &fixture)
{
    copyFixture(QStringLiteral("mailcontent/") + fixture, dir.path(), QStringLiteral("MailContent.xml"));
    return dir.path();
}

} // namespace

class TestMailContentFile : public QObject
{
    Q_OBJECT

private slots:
    // runReads and dialogReads say which reader must succeed, and they differ. A missing
    // declaration or a comment before the root stops only the run's reader. A root of another name
    // stops only the dialog's reader, while the run's reader still returns "b" as content. The
    // GB2312-declared fixture holds 堃 and 喆, which only GBK has, so reading must accept GBK bytes
    // under that declaration.
    void readers_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("runReads");
        QTest::addColumn<bool>("dialogReads");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("content");
        QTest::newRow("indented") << "indented.xml" << true << true << Subject << Content;
        QTest::newRow("one line") << "oneline.xml" << true << true << Subject << Content;
        QTest::newRow("CDATA and CRLF") << "cdata.xml" << true << true << Subject << Content;
        QTest::newRow("GB2312 declared, GBK held")
            << "gb2312_declared.xml" << true << true << QStringLiteral("堃喆") + Subject << Content;
        QTest::newRow("UTF-16LE with mark") << "utf16le.xml" << true << true << Subject << Content;
        QTest::newRow("UTF-16BE with mark") << "utf16be.xml" << true << true << Subject << Content;
        QTest::newRow("empty elements") << "empty_elements.xml" << true << true << QString() << QString();
        QTest::newRow("no declaration") << "no_declaration.xml" << false << true << Subject << Content;
        QTest::newRow("comment before root") << "comment_before_root.xml" << false << true << Subject << Content;
        QTest::newRow("root of another name") << "wrong_root.xml" << true << false << Subject << QStringLiteral("b");
        QTest::newRow("element inside Content") << "element_in_content.xml" << false << false << QString() << QString();
        QTest::newRow("unknown encoding") << "unknown_encoding.xml" << false << false << QString() << QString();
        QTest::newRow("empty file") << "empty.xml" << false << false << QString() << QString();
        QTest::newRow("not well formed") << "not_well_formed.xml" << false << false << QString() << QString();
    }

    void readers()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, runReads);
        QFETCH(bool, dialogReads);
        QFETCH(QString, subject);
        QFETCH(QString, content);
        QTemporaryDir dir;
        const QString configDir = dirWith(dir, fixture);
        const QByteArray original = readFile(MailContentFilePath(configDir));

        // Runs one reader. Either it returns the expected texts, or it throws a MailContentError
        // naming MailContent.xml, whichever reads calls for. A failing verification macro returns
        // only from the lambda, so the second reader is still checked.
        const auto check = [&](bool reads, auto reader) {
            try {
                const MailContentTexts texts = reader(MailContentFilePath(configDir));
                QVERIFY2(reads, "expected a MailContentError");
                QCOMPARE(texts.subject, subject);
                QCOMPARE(texts.content, content);
            } catch (const MailContentError &e) {
                QVERIFY2(!reads, qPrintable(e.text()));
                QVERIFY(e.text().contains(QStringLiteral("MailContent.xml")));
            }
        };
        check(runReads, ReadMailContentForRun);
        check(dialogReads, ReadMailContentForDialog);
        // Reading never rewrites the file: after both readers run, its bytes still equal those
        // copied in.
        QCOMPARE(readFile(MailContentFilePath(configDir)), original);
    }

    // With no file present, both readers and the writer throw, and the writer must not create the
    // file along the way.
    void missingFileFailsAndIsNotCreated()
    {
        QTemporaryDir dir;
        QVERIFY_THROWS_EXCEPTION(MailContentError, ReadMailContentForRun(MailContentFilePath(dir.path())));
        QVERIFY_THROWS_EXCEPTION(MailContentError, ReadMailContentForDialog(MailContentFilePath(dir.path())));
        QVERIFY_THROWS_EXCEPTION(MailContentError,
                                 WriteMailContent(MailContentFilePath(dir.path()), {Subject, Content}));
        QVERIFY(!QFile::exists(MailContentFilePath(dir.path())));
    }

    // Each row gives texts that WriteMailContent stores into a fixture; both readers must then
    // return them unchanged. The cases are blanks around a subject, content with "]]>", CRLF and
    // "&nbsp;" written into a file that held CDATA, empty texts, and characters GB2312 lacks
    // written into a GB2312 file.
    void writeThenRunReads_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("content");
        QTest::newRow("indented, blanks kept") << "indented.xml" << QStringLiteral("  新主题 ") << Content;
        QTest::newRow("CDATA replaced by text") << "cdata.xml" << Subject << QStringLiteral("<b>a]]>b</b>\r\n&nbsp;");
        QTest::newRow("empty texts") << "oneline.xml" << QString() << QString();
        // Outside GB2312: 堃 and "—" are GBK, 𠮷 is beyond GBK. All come back.
        QTest::newRow("GB2312 lossless") << "gb2312_declared.xml" << QStringLiteral("堃—𠮷·通知")
                                         << QStringLiteral("喆 & <i>𠮷</i>");
    }

    void writeThenRunReads()
    {
        QFETCH(QString, fixture);
        QFETCH(QString, subject);
        QFETCH(QString, content);
        QTemporaryDir dir;
        const QString configDir = dirWith(dir, fixture);
        WriteMailContent(MailContentFilePath(configDir), {subject, content});
        const MailContentTexts run = ReadMailContentForRun(MailContentFilePath(configDir));
        QCOMPARE(run.subject, subject);
        QCOMPARE(run.content, content);
        const MailContentTexts dialog = ReadMailContentForDialog(MailContentFilePath(configDir));
        QCOMPARE(dialog.subject, subject);
        QCOMPARE(dialog.content, content);
    }

    void gb2312FileStaysGb2312()
    {
        // After a write, the GB2312 file keeps its declaration and gains no UTF-8 byte order mark
        // anywhere. Characters outside GB2312 become decimal character references, so 𠮷 appears as
        // "&#134071;", while 通知 must appear as its GB2312 bytes.
        QTemporaryDir dir;
        const QString configDir = dirWith(dir, QStringLiteral("gb2312_declared.xml"));
        WriteMailContent(MailContentFilePath(configDir), {QStringLiteral("堃—𠮷通知"), QStringLiteral("正文")});
        const QByteArray bytes = readFile(MailContentFilePath(configDir));
        QVERIFY(bytes.startsWith("<?xml version=\"1.0\" encoding=\"GB2312\"?>"));
        // Characters GB2312 lacks are references; the rest is GB2312.
        QVERIFY(bytes.contains("&#22531;"));  // 堃
        QVERIFY(bytes.contains("&#8212;"));   // —
        QVERIFY(bytes.contains("&#134071;")); // 𠮷
        QVERIFY(bytes.contains(QByteArray(QStringEncoder("GB2312").encode(QStringLiteral("通知")))));
        QVERIFY(!bytes.contains("\xEF\xBB\xBF"));
    }

    // The encoding column holds a QStringConverter::Encoding stored as int and cast back in
    // utf16FileStaysUtf16.
    void utf16FileStaysUtf16_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<QByteArray>("bom");
        QTest::addColumn<int>("encoding");
        QTest::newRow("UTF-16LE") << "utf16le.xml" << QByteArray("\xFF\xFE") << int(QStringConverter::Utf16LE);
        QTest::newRow("UTF-16BE") << "utf16be.xml" << QByteArray("\xFE\xFF") << int(QStringConverter::Utf16BE);
    }

    // A UTF-16 file keeps its byte order mark and byte order and gets a UTF-16 declaration.
    // Characters stay as they are, with no references: the encoded "<Subject>堃—𠮷通知</Subject>" must
    // appear verbatim.
    void utf16FileStaysUtf16()
    {
        QFETCH(QString, fixture);
        QFETCH(QByteArray, bom);
        QFETCH(int, encoding);
        QTemporaryDir dir;
        const QString configDir = dirWith(dir, fixture);
        const MailContentTexts texts{QStringLiteral("堃—𠮷通知"), QStringLiteral("<b>正文</b>")};
        WriteMailContent(MailContentFilePath(configDir), texts);
        const QByteArray bytes = readFile(MailContentFilePath(configDir));
        QStringEncoder encoder{QStringConverter::Encoding(encoding)};
        QVERIFY(bytes.startsWith(
            bom + QByteArray(encoder.encode(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>")))));
        QVERIFY(bytes.contains(QByteArray(encoder.encode(QStringLiteral("<Subject>堃—𠮷通知</Subject>")))));
        QCOMPARE(ReadMailContentForRun(MailContentFilePath(configDir)).subject, texts.subject);
        QCOMPARE(ReadMailContentForDialog(MailContentFilePath(configDir)).content, texts.content);
    }

    // The run's reader refuses this fixture but the dialog's reader accepts it. Writing it must
    // produce a file that starts with a UTF-8 declaration and still holds the hand-written
    // comment, and the dialog reader must read the new subject back.
    void dialogKeepsOtherNodes()
    {
        QTemporaryDir dir;
        const QString configDir = dirWith(dir, QStringLiteral("comment_before_root.xml"));
        WriteMailContent(MailContentFilePath(configDir), {QStringLiteral("主题"), QStringLiteral("正文")});
        const QByteArray bytes = readFile(MailContentFilePath(configDir));
        QVERIFY2(bytes.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), bytes.constData());
        QVERIFY(bytes.contains("<!-- edited by hand -->"));
        QCOMPARE(ReadMailContentForDialog(MailContentFilePath(configDir)).subject, QStringLiteral("主题"));
    }

    // Each row is a write that must throw. Either the file has only owner read permission, or its
    // document is one the dialog reader refuses in readers. In both cases the bytes on disk must
    // stay those copied in.
    void writeFailuresLeaveFile_data()
    {
        QTest::addColumn<QString>("fixture");
        QTest::addColumn<bool>("readOnly");
        QTest::newRow("read-only file") << "oneline.xml" << true;
        QTest::newRow("root of another name") << "wrong_root.xml" << false;
        QTest::newRow("element inside Content") << "element_in_content.xml" << false;
        QTest::newRow("not well formed") << "not_well_formed.xml" << false;
    }

    void writeFailuresLeaveFile()
    {
        QFETCH(QString, fixture);
        QFETCH(bool, readOnly);
        QTemporaryDir dir;
        const QString configDir = dirWith(dir, fixture);
        const QString path = MailContentFilePath(configDir);
        if (readOnly)
            QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner));
        const QByteArray original = readFile(path);
        QVERIFY_THROWS_EXCEPTION(MailContentError,
                                 WriteMailContent(MailContentFilePath(configDir), {Subject, Content}));
        QCOMPARE(readFile(path), original);
    }

    // Reads the MailContent.xml in the source tree named by DUELARK_SOURCE_DIR. Both readers must
    // return the same content.
    void shippedFileReads()
    {
        const MailContentTexts texts = ReadMailContentForRun(MailContentFilePath(QStringLiteral(DUELARK_SOURCE_DIR)));
        QCOMPARE(texts.subject, QStringLiteral("xxx大学图书馆图书催还通知"));
        // "<br/>": text-only mail programs do not break lines at "</br>" and ran the three notes together.
        QVERIFY(texts.content.startsWith(QStringLiteral("<span style=\"color:red;\">温馨提示 ：</span><br/> \n1、")));
        // Exactly three "<br/>" and no "</br>" anywhere in the shipped content.
        QCOMPARE(texts.content.count(QStringLiteral("<br/>")), 3);
        QVERIFY(!texts.content.contains(QStringLiteral("</br>")));
        QVERIFY(texts.content.endsWith(QStringLiteral("3、本邮件由系统自动生成 ， 请勿回复 。")));
        QCOMPARE(ReadMailContentForDialog(MailContentFilePath(QStringLiteral(DUELARK_SOURCE_DIR))).content,
                 texts.content);
    }
};

QTEST_GUILESS_MAIN(TestMailContentFile)
#include "tst_MailContentFile.moc"
