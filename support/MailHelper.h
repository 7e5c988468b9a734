#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// One HTML mail over SMTP per call, and the two address checks applied before any connection.

// How the connection is made. Defaults keep port 25 and add what a plain SMTP client lacks: time limits, and
// STARTTLS whenever the server offers it so that a login never crosses the wire in clear if it need not.
enum class MailSecurity {
    Opportunistic, // plain, upgraded by STARTTLS when offered; the certificate is not checked
    None,          // plain, never upgraded
    StartTls,      // STARTTLS required, certificate checked
    Ssl,           // TLS from the first byte (smtps), certificate checked
};

struct MailTransport {
    int port = 25;
    MailSecurity security = MailSecurity::Opportunistic;
    int connectTimeout = 30; // seconds until the server has greeted and answered EHLO
    int timeout = 120;       // seconds for the whole exchange of one mail
};

// "none", "starttls", "ssl" (any case); false for anything else.
bool ParseMailSecurity(const QString &text, MailSecurity *security);

// True when the text holds a character outside the Basic Multilingual Plane (a UTF-16 high surrogate).
bool HasLeadByte(const QString &text);

// Shape check: an "@" that is not first, then a "." after it that is neither directly after the "@" nor the last
// character. The whole text is judged as one, so a list passes or fails by its first address. A text holding a
// control character (line break, tab, any C0/C1 code, U+2028/U+2029) is never valid: a header injected through a
// line break would add recipients.
bool IsValidEmail(const QString &text);

// The envelope recipients a cell plainly lists, in order: comma-separated entries (empty ones skipped), each either
// a bare address or a display name (plain words or one quoted string) followed by one address in angle brackets.
// nullopt when any entry is anything else (a comment, a group, a route, a second address, a quoted local part, a
// control character) or no address is listed: nothing hidden in the text ever becomes a recipient.
std::optional<QStringList> ListedRecipients(const QString &text);

// Sends one mail, text/html labelled gb2312 (GBK bytes; characters GBK lacks become HTML numeric character
// references), with the highest priority. authType is matched after lowering ASCII letters only:
// "atnone"/"satnone" no login, "atdefault"/"satdefault" login when the server offers it, "atsasl"/"satsasl  "
// SASL without mechanisms (always fails); anything else is the default login. recipients is an RFC 5322
// address list; sender a bare address or "Name <address>". The body lines are joined with CRLF.
// True only when the server accepted the message. On false, *reason (when given) says which check failed, or
// the step with the server's reply or the transport error; it never contains the password.
bool SendHtmlMail(const QString &authType, const QString &host, const QString &sender, const QString &userName,
                  const QString &password, const QString &recipients, const QString &subject, const QStringList &body,
                  const MailTransport &transport = {}, QString *reason = nullptr);
