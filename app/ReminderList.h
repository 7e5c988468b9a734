#pragma once

#include "app/ReminderGrid.h"

#include <QLatin1String>
#include <QString>
#include <QStringView>

#include <functional>

// The reminder list's texts and the per-reader merge: pure functions over the grid and its cells.

// Inline styles of the mails and the loan lines.
inline constexpr QLatin1String HighlightStyle("color:red;font-weight:bold;");
inline constexpr QLatin1String MutedStyle("color:#999;");

// "<span style=\"S\">" and the whole styled span with content C, nothing added.
QString OpeningSpan(QLatin1String style);
QString StyledSpan(QLatin1String style, const QString &content);

// "&", "<" and ">" as entities, so a title or name from the library database stays text in the HTML.
QString EscapeHtmlText(const QString &text);
// The reverse of EscapeHtmlText, for texts shown to the operator.
QString UnescapeHtmlText(const QString &text);

// One loan's HTML line, ending in CR LF. The title is escaped here; the dates are "yyyy-MM-dd".
QString BuildLoanLine(QStringView title, QStringView loanDate, QStringView dueDate);
// The same line appended to `lines` (a reader's loans as the merge builds them).
void AppendLoanLine(QString &lines, QStringView title, QStringView loanDate, QStringView dueDate);

// Whether a card number names a reader: it holds a character other than blanks and Unicode format or control
// characters (U+200B, U+FEFF, NUL, ...).
bool HasCardNumber(const QString &cardNo);

// The merge's rule: whether a loan with card number `cardNo` belongs to the reader whose run of rows began with
// `readerCardNo` (equal, case-sensitive, and HasCardNumber). Loans arriving in card order can be merged as they
// come with it, to the same result.
bool ContinuesReader(const QString &readerCardNo, const QString &cardNo);

// How every loan line ends, and so how many loans a reader's cell holds.
QString LoanLineEnd();
int LoanCount(const QString &loanLines);

// The loan lines without their markup, entities turned back into characters, one loan per line.
QString StripLoanLines(const QString &loanLines);

// Database text (a name, an address, a title) set inside a line of ours: a text that holds right-to-left
// characters or bidi controls is isolated (U+2068 … U+2069), so that an override in a reader's name cannot reorder
// the words around it; other text comes back unchanged. Isolates opened inside are closed, stray closers dropped.
QString IsolateBidi(const QString &text);

// The loan lines as the detail box and the grids show them: StripLoanLines, each title isolated (IsolateBidi).
QString DetailLoanLines(const QString &loanLines);

// The loan detail of a grid row (sgDblClick's message). Separators are single carriage returns.
QString LoanDetailText(const ReminderGrid &grid, int row);
QString LoanDetailText(const QString &name, const QString &cardNo, const QString &email, const QString &loans,
                       const QString &sendStatus, const QString &saveStatus);

// The detail of one history record (the history window's double-click message).
QString HistoryDetailText(const QString &sendDate, const QString &name, const QString &cardNo, const QString &email,
                          const QString &loans);
