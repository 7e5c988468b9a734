#pragma once

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <optional>

// Address rules: which recipients texts a mail may go to, decided before anything is connected.

// True when the text holds a character outside the Basic Multilingual Plane (a UTF-16 high surrogate).
bool HasLeadByte(const QString &text);

// Shape check: an "@" that is not first, then a "." after it that is neither directly after the "@" nor the last
// character. The whole text is judged as one, so a list passes or fails by its first address. A text holding a
// control character (line break, tab, any C0/C1 code, U+2028/U+2029) is never valid: a header injected through a
// line break would add recipients.
bool IsValidEmail(const QString &text);

// The most recipients one mail takes: the least RFC 5321 (4.5.3.1.8) asks every server to accept.
inline constexpr int MaxRecipients = 100;

// The envelope recipients a cell plainly lists, in order: entries separated by commas (",", or the full-width "，"
// that the library database's values carry instead) or semicolons, empty ones skipped, each either a bare address
// or a display name (plain words or one quoted string) followed by one address in angle brackets.
// nullopt when any entry is anything else (a comment, a group, a route, a second address, a quoted local part, a
// control character), when no address or more than MaxRecipients are listed: nothing hidden in the text ever
// becomes a recipient.
std::optional<QStringList> ListedRecipients(const QString &text);

// The sender's own rules for a recipients text, applied before any connection: why it cannot be mailed at all
// (for people, naming the text), or nullopt when a mail to it would be tried. A mail that fails for a text with
// no problem here was refused or lost on the way, which is a delivery failure.
std::optional<QString> RecipientsProblem(const QString &recipients);

// Whether a mail to this text would be tried: RecipientsProblem finds nothing. The one answer for everything that
// asks "can this reader be mailed" (the test addresses, the run's counts, the check of the settings).
bool IsMailableAddress(const QString &recipients);

// RecipientsProblem in its steps, for a sender that reads the To header once for the message as well.
// The checks on the text alone; *listed gets the addresses it lists.
std::optional<QString> RecipientsTextProblem(const QString &recipients, QStringList *listed);
// The To header's text: the entries with commas, whichever separator the cell used.
QString RecipientsHeaderText(const QString &recipients);
// The To header, as the message reads it (envelope: bare addresses; written: as the text wrote them), must name
// exactly the listed addresses.
std::optional<QString> HeaderRecipientsProblem(const QString &recipients, const QStringList &listed,
                                               const QByteArrayList &envelope, const QStringList &written);
