/*
 * Checks that the manual page and the bash completion script in the source tree agree with the
 * program's config key table and its usage text. sourceFile loads each file at test time, so the
 * tests compare against the checked-in text. settingsBlock cuts one settings subsection out of the
 * page, and completionKeys turns the script's case branches into a map from section label to the
 * keys offered. The tests check both directions for keys, and every usage command and option
 * against the synopsis and the command's completion branch.
 */
#include "cli/HeadlessCommands.h"
#include "support/ConfigKeys.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QTest>

// The manual page and the bash completion name the settings by hand: a key added to the table must reach both,
// and neither may offer a key the program does not know.
class TestManualPage : public QObject
{
    Q_OBJECT

    static QString sourceFile(const QString &relative)
    {
        // DUELARK_SOURCE_DIR is a string literal joined at compile time, so the files come from
        // the source tree rather than an installed copy.
        QFile file(QStringLiteral(DUELARK_SOURCE_DIR "/") + relative);
        // An unreadable file aborts the whole test binary instead of failing a single test.
        if (!file.open(QIODevice::ReadOnly))
            qFatal("cannot read %s", qPrintable(file.fileName()));
        return QString::fromUtf8(file.readAll());
    }

    // The ".SS Section" block of the SETTINGS part, up to the next subsection or section.
    static QString settingsBlock(const QString &page, const QString &section)
    {
        // The trailing newline keeps a search for ".SS Mail\n" from landing on ".SS MailServer\n".
        const qsizetype start = page.indexOf(QStringLiteral(".SS ") + section + QLatin1Char('\n'));
        if (start < 0)
            return {};
        static const QRegularExpression next(QStringLiteral("^\\.S[SH] "), QRegularExpression::MultilineOption);
        // Searching from start + 1 skips the block's own heading, which the line-anchored pattern
        // would otherwise match at start itself.
        const QRegularExpressionMatch end = next.match(page, start + 1);
        // When no later heading exists, a length of -1 makes mid() return the rest of the page.
        return page.mid(start, end.hasMatch() ? end.capturedStart() - start : -1);
    }

    // Section (lower case) -> the keys _duelark_keys offers for it.
    static QHash<QString, QStringList> completionKeys()
    {
        const QString script = sourceFile(QStringLiteral("packaging/duelark.bash-completion"));
        // Capture 1 holds the branch labels, such as "mail | smtp", and capture 2 holds the echoed
        // keys. Every label of a shared branch gets the same list, and a later line with the same
        // label replaces an earlier one.
        static const QRegularExpression line(QStringLiteral("^\\s*([a-z |]+)\\)\\s*echo \"([^\"]*)\""),
                                             QRegularExpression::MultilineOption);
        QHash<QString, QStringList> keys;
        for (const QRegularExpressionMatch &m : line.globalMatch(script)) {
            for (const QString &section : m.captured(1).split(QLatin1Char('|'), Qt::SkipEmptyParts))
                keys[section.trimmed()] = m.captured(2).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        }
        return keys;
    }

private slots:
    void manualPage_describesEveryKeyInItsSection()
    {
        const QString page = sourceFile(QStringLiteral("packaging/duelark.1"));
        for (const ConfigKey &entry : ConfigKeys()) {
            const QString block = settingsBlock(page, entry.section);
            QVERIFY2(!block.isEmpty(), qPrintable(QStringLiteral("no .SS %1 in duelark.1").arg(entry.section)));
            // The key must have its own ".TP/.B" entry; a mention in running text does not count.
            QVERIFY2(block.contains(QStringLiteral(".TP\n.B ") + entry.key + QLatin1Char('\n')),
                     qPrintable(QStringLiteral("duelark.1 lacks [%1] %2").arg(entry.section, entry.key)));
        }
    }

    void completion_offersExactlyTheKnownKeys()
    {
        const QHash<QString, QStringList> offered = completionKeys();
        QVERIFY(!offered.isEmpty());
        for (const ConfigKey &entry : ConfigKeys()) {
            // Sections are lowercased because the label pattern only accepts lowercase letters.
            QVERIFY2(offered.value(entry.section.toLower()).contains(entry.key),
                     qPrintable(QStringLiteral("completion lacks [%1] %2").arg(entry.section, entry.key)));
        }
        for (auto it = offered.cbegin(); it != offered.cend(); ++it) {
            for (const QString &key : it.value()) {
                const ConfigKey *entry = FindConfigKey(it.key(), key);
                // A lookup that succeeds but returns a differently spelled key still fails.
                QVERIFY2(entry && entry->key == key,
                         qPrintable(QStringLiteral("completion offers unknown [%1] %2").arg(it.key(), key)));
            }
        }
    }

    // Every command and every option of the usage text is in the manual page's synopsis and offered by the
    // completion after its command.
    void commandsAndOptionsMatchTheUsage()
    {
        const QString page = sourceFile(QStringLiteral("packaging/duelark.1"));
        // This keeps only the text between ".SH SYNOPSIS" and the next ".SH " heading.
        const QString synopsis = page.section(QStringLiteral(".SH SYNOPSIS"), 1).section(QStringLiteral(".SH "), 0, 0);
        const QString script = sourceFile(QStringLiteral("packaging/duelark.bash-completion"));
        static const QRegularExpression usageLine(
            QStringLiteral("^\\s+duelark (?:\\[--config-dir DIR\\] )?([a-z]+)(.*)$"),
            QRegularExpression::MultilineOption);
        static const QRegularExpression option(QStringLiteral("--[a-z][a-z-]*"));
        int commands = 0;
        for (const QRegularExpressionMatch &m : usageLine.globalMatch(Headless::UsageText())) {
            const QString command = m.captured(1);
            ++commands;
            QVERIFY2(synopsis.contains(QStringLiteral(".B ") + command), qPrintable(command));
            QVERIFY2(script.contains(QRegularExpression(QStringLiteral("\\b%1\\b").arg(command))), qPrintable(command));
            // The completion's branch for the command: from "command)" (alone or among "a | b)") to ";;".
            const QRegularExpression branch(
                QStringLiteral("^\\s+(?:[a-z]+ \\| )*%1(?: \\| [a-z]+)*\\)\\n(.*?);;").arg(command),
                QRegularExpression::MultilineOption | QRegularExpression::DotMatchesEverythingOption);
            // A command with no branch yields an empty string, so every one of its option checks
            // fails.
            const QString completion = branch.match(script).captured(1);
            for (const QRegularExpressionMatch &o : option.globalMatch(m.captured(2))) {
                QString escaped = o.captured(0);
                // The page writes hyphens as "\-", so "--quiet" is looked up as "\-\-quiet".
                escaped.replace(QLatin1Char('-'), QStringLiteral("\\-"));
                QVERIFY2(synopsis.contains(escaped), qPrintable(command + u' ' + o.captured(0)));
                QVERIFY2(completion.contains(o.captured(0)), qPrintable(command + u' ' + o.captured(0)));
            }
        }
        // This guards against the usage pattern matching nothing, which would let the loop pass
        // vacuously.
        QVERIFY(commands >= 7);
    }
};

QTEST_GUILESS_MAIN(TestManualPage)
#include "tst_ManualPage.moc"
