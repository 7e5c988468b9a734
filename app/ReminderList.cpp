/*
 * Builds the HTML loan lines that a reminder mail carries, and turns them back into the plain
 * detail texts shown to the operator. Each loan line follows one fixed template: head, escaped
 * title, middle, loan date, due head, due date, then LoanLineEnd. LoanCount, StripLoanLines and
 * DetailLoanLines depend on that template to count and undo lines. HasCardNumber and
 * ContinuesReader decide which loans merge into one reader. IsolateBidi wraps database text so
 * that bidi characters in it cannot reorder the detail text around it.
 */
#include "app/ReminderList.h"

#include <algorithm>

namespace
{

// Returns on the first '&', '<' or '>', so that callers can pass unescaped text through without
// copying it.
bool needsEscape(QStringView text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('&') || c == QLatin1Char('<') || c == QLatin1Char('>'))
            return true;
    }
    return false;
}

void appendEscaped(QString &out, QStringView text)
{
    if (!needsEscape(text)) {
        out += text;
        return;
    }
    // Only reached when at least one character needs an entity, so the per-character loop runs
    // only on text that has one.
    for (const QChar c : text) {
        if (c == QLatin1Char('&'))
            out += QLatin1String("&amp;");
        else if (c == QLatin1Char('<'))
            out += QLatin1String("&lt;");
        else if (c == QLatin1Char('>'))
            out += QLatin1String("&gt;");
        else
            out += c;
    }
}

} // namespace

QString OpeningSpan(QLatin1String style)
{
    return QStringLiteral("<span style=\"") + style + QStringLiteral("\">");
}

QString StyledSpan(QLatin1String style, const QString &content)
{
    return OpeningSpan(style) + content + QStringLiteral("</span>");
}

QString EscapeHtmlText(const QString &text)
{
    if (!needsEscape(text))
        return text;
    QString escaped;
    // The extra 16 only leaves room for a few entities; the string still grows past it when the
    // text holds more.
    escaped.reserve(text.size() + 16);
    appendEscaped(escaped, text);
    return escaped;
}

QString UnescapeHtmlText(const QString &text)
{
    if (!text.contains(QLatin1Char('&')))
        return text;
    QString plain = text;
    plain.replace(QLatin1String("&lt;"), QLatin1String("<"));
    plain.replace(QLatin1String("&gt;"), QLatin1String(">"));
    plain.replace(QLatin1String("&amp;"), QLatin1String("&")); // last: "&amp;lt;" is the text "&lt;"
    return plain;
}

namespace
{

const QString &loanLineHead()
{
    // A function-local static, so this span is built on first use and then shared by every line.
    static const QString head = OpeningSpan(HighlightStyle) + QStringLiteral("《");
    return head;
}
const QString LoanLineMiddle = QStringLiteral("》</span> &nbsp;&nbsp;借书时间");
const QString &loanLineDueHead()
{
    static const QString dueHead = QStringLiteral("，最迟还书时间") + OpeningSpan(HighlightStyle);
    return dueHead;
}

qsizetype loanLineSize(QStringView title, QStringView loanDate, QStringView dueDate)
{
    // Each character that needs escaping grows to at most five ("&amp;"), so four more per
    // character gives an upper bound. Example: title "A&B" reserves 3 + 12 = 15, and its escaped
    // form "A&amp;B" takes 7.
    const auto escaped = [](QStringView text) { return text.size() + (needsEscape(text) ? 4 * text.size() : 0); };
    return loanLineHead().size() + LoanLineMiddle.size() + loanLineDueHead().size() + LoanLineEnd().size() +
           escaped(loanDate) + escaped(dueDate) + escaped(title);
}

void appendLine(QString &line, QStringView title, QStringView loanDate, QStringView dueDate)
{
    // Built once and reused, so LoanLineEnd does not make a new string for every loan.
    static const QString tail = LoanLineEnd();
    line += loanLineHead();
    appendEscaped(line, title);
    line += LoanLineMiddle;
    appendEscaped(line, loanDate); // a date cell that does not read as a date is shown as stored
    line += loanLineDueHead();
    appendEscaped(line, dueDate);
    line += tail;
}

} // namespace

QString BuildLoanLine(QStringView title, QStringView loanDate, QStringView dueDate)
{
    QString line;
    line.reserve(loanLineSize(title, loanDate, dueDate));
    appendLine(line, title, loanDate, dueDate);
    return line;
}

void AppendLoanLine(QString &lines, QStringView title, QStringView loanDate, QStringView dueDate)
{
    // A reader's first line gets its exact size; later ones let the text grow geometrically.
    if (lines.isEmpty())
        lines.reserve(loanLineSize(title, loanDate, dueDate));
    appendLine(lines, title, loanDate, dueDate);
}

bool HasCardNumber(const QString &cardNo)
{
    // Zero-width spaces, byte-order marks and NULs come from copied or mis-converted records, not from a card.
    for (const QChar c : cardNo) {
        const QChar::Category category = c.category();
        if (!c.isSpace() && category != QChar::Other_Format && category != QChar::Other_Control)
            return true;
    }
    return false;
}

bool ContinuesReader(const QString &readerCardNo, const QString &cardNo)
{
    // Loans without a card number belong to nobody in particular: each keeps a mail of its own.
    return cardNo == readerCardNo && HasCardNumber(readerCardNo);
}

QString LoanLineEnd()
{
    return QStringLiteral("</span>；<br />\r\n");
}

int LoanCount(const QString &loanLines)
{
    // Titles are escaped, so the closing tag of a line cannot come from the data.
    return int(loanLines.count(LoanLineEnd()));
}

QString StripLoanLines(const QString &loanLines)
{
    QString text = loanLines;
    // Markup is removed before unescaping, so a title holding "&lt;br /&gt;" stays text and is not
    // cut. The "\r\n" stays, and "》</span> &nbsp;&nbsp;借书时间" becomes "》 借书时间".
    text.remove(QLatin1String("<br />"));
    text.remove(OpeningSpan(HighlightStyle));
    text.remove(QLatin1String("</span>"));
    text.remove(QLatin1String("&nbsp;&nbsp;"));
    return UnescapeHtmlText(text);
}

QString IsolateBidi(const QString &text)
{
    // This first pass only decides whether anything needs isolating; text with no such character
    // is returned without a copy.
    bool needed = false;
    for (const QChar c : text) {
        switch (c.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
        case QChar::DirAN:
        case QChar::DirRLE:
        case QChar::DirRLO:
        case QChar::DirLRE:
        case QChar::DirLRO:
        case QChar::DirPDF:
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
        case QChar::DirPDI:
            needed = true;
            break;
        default:
            break;
        }
    }
    if (!needed)
        return text;
    QString isolated = QStringLiteral("\u2068");
    int open = 0; // isolates the text itself opened
    for (const QChar c : text) {
        const QChar::Direction d = c.direction();
        if (d == QChar::DirPDI) {
            if (open == 0)
                continue; // it would close ours
            --open;
        } else if (d == QChar::DirLRI || d == QChar::DirRLI || d == QChar::DirFSI) {
            ++open;
        }
        isolated += c;
    }
    // Closes every isolate the text left open, and then the outer U+2068.
    isolated += QString(open + 1, QChar(0x2069));
    return isolated;
}

QString DetailLoanLines(const QString &loanLines)
{
    // Each line keeps its trailing "\r". The text after the last "\n" becomes an empty element
    // that the template check leaves as it is.
    QStringList lines = StripLoanLines(loanLines).split(QLatin1Char('\n'));
    const QString afterTitle = QStringLiteral("》 借书时间");
    for (QString &line : lines) {
        // The last occurrence is taken, so a title that itself contains this text is still
        // isolated whole. Lines not starting with "《" stay unchanged.
        const qsizetype end = line.lastIndexOf(afterTitle);
        if (line.startsWith(QStringLiteral("《")) && end > 0)
            line = line.left(1) + IsolateBidi(line.mid(1, end - 1)) + line.mid(end);
    }
    return lines.join(QLatin1Char('\n'));
}

QString LoanDetailText(const ReminderGrid &grid, int row)
{
    return LoanDetailText(grid.cell(ReminderGrid::ColName, row), grid.cell(ReminderGrid::ColCardNo, row),
                          grid.cell(ReminderGrid::ColEmail, row), grid.cell(ReminderGrid::ColLoans, row),
                          grid.cell(ReminderGrid::ColSendStatus, row), grid.cell(ReminderGrid::ColSaveStatus, row));
}

QString LoanDetailText(const QString &name, const QString &cardNo, const QString &email, const QString &loans,
                       const QString &sendStatus, const QString &saveStatus)
{
    // Two carriage returns leave a blank line between fields. The status cells are added as they
    // stand, without IsolateBidi.
    const QString gap = QStringLiteral("\r\r");
    return QStringLiteral("【读者姓名】") + IsolateBidi(name) + gap + QStringLiteral("【图书证号】") +
           IsolateBidi(cardNo) + gap + QStringLiteral("【电子邮箱】") + IsolateBidi(email) + gap +
           QStringLiteral("【借阅详情】\r") + DetailLoanLines(loans) + gap + QStringLiteral("【发送状态】") +
           sendStatus + gap + QStringLiteral("【保存状态】") + saveStatus;
}

QString HistoryDetailText(const QString &sendDate, const QString &name, const QString &cardNo, const QString &email,
                          const QString &loans)
{
    const QString gap = QStringLiteral("\r\r");
    return QStringLiteral("【发送日期】") + sendDate + gap + QStringLiteral("【读者姓名】") + IsolateBidi(name) + gap +
           QStringLiteral("【图书证号】") + IsolateBidi(cardNo) + gap + QStringLiteral("【电子邮箱】") +
           IsolateBidi(email) + gap + QStringLiteral("【借阅详情】\r") + DetailLoanLines(loans);
}
