#pragma once

#include "support/TimeLimits.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

// The SMTP session: HTML mails over one connection for a run's mails (libcurl for the greeting, TLS and login; the
// envelope and message over the connection curl made), and the connection check for the settings. What a mail may
// be addressed to is MailAddress's; how it is built, MailMessage's.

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
    // Seconds until the server has greeted and answered EHLO (Timeout more for the login).
    int connectTimeout = DefaultMailConnectTimeoutSeconds;
    // Seconds for each exchange: a command and its reply, the message's text, the QUIT that ends the session.
    int timeout = DefaultMailTimeoutSeconds;
    // Seconds for the reply to the message's final "." (RFC 5321: 10 minutes).
    int dataTimeout = DefaultMailDataTimeoutSeconds;
    bool reuseConnection = true; // MailSession: the next mail goes over the same SMTP session
    // Seconds the session may spend, over all its mails, waiting out a server that says "not now" (421, a 4xx to
    // MAIL, RCPT or DATA) or that it reached before and cannot reach now. After each such answer it says QUIT and
    // waits FirstDeferralWaitSeconds, doubling up to MostDeferralWaitSeconds, before its next connection; once the
    // budget is spent the mail fails (Deferred, or Unreachable with waitedOut). 0: no waiting at all.
    int deferralBudget = DefaultDeferralBudgetSeconds;
    QString caFile;   // PEM file of the authorities a checked certificate may come from; empty: the system's store
    QString heloName; // what EHLO says; empty: the machine's fully qualified name, else the local end's address literal
    // Set from another thread to abort the mail under way (seen within 100 ms on an open connection, within about
    // a second while connecting); not owned.
    const std::atomic_bool *stop = nullptr;
    // A preview: each mail that passes the address checks is written as NNNN.eml into this existing directory
    // (owner-only, never overwriting) instead of being sent; nothing is connected. The reason of a written mail
    // names its file.
    QString previewDir;
};

// "none", "starttls", "ssl" (any case); false for anything else.
bool ParseMailSecurity(const QString &text, MailSecurity *security);

// What MailServer/HeloName may hold: a domain name (letters, digits, inner hyphens, dot-separated labels) or an
// address literal ("[192.0.2.1]", "[IPv6:2001:db8::1]").
bool IsValidHeloName(const QString &name);

// What a mail's failure was, so a run can tell a server it cannot reach from a refused reader.
enum class MailFailure {
    None,
    Unreachable, // no connection, no greeting, TLS failed, or no answer before the envelope was accepted
    Login,       // login refused, or a login type that cannot succeed
    Sender,      // MAIL FROM refused
    Address,     // the address checks failed (nothing connected) or the server refused a recipient
    Message,     // the message was refused or lost after the envelope was accepted
    Unconfirmed, // the message went to its final ".", but its reply never came: the server may have delivered it
    // The server refused for a reason of its own or the account's, not the reader's: a refused greeting, a policy
    // or protocol status (5.7.x, 5.5.x), 530 (TLS first), 454, 504 (the HELO name).
    Refused,
    Deferred,  // the server kept deferring the mail until transport.deferralBudget was spent
    Cancelled, // MailTransport::stop was set
};

struct MailResult {
    bool sent = false; // the server accepted the message's data for at least one recipient
    MailFailure failure = MailFailure::None;
    // Why not, for people: the step and the server's reply or the transport error; never a secret. When sent, the
    // recipients the server refused (the mail went to the others), or empty.
    QString reason;
    int replyCode = 0; // the server's reply when it refused the mail; 0 when it said nothing about it
    // A recipient refused with a reply that does not name the reader's own mailbox (no X.1.x or X.2.x status, not
    // 551-553): the reply with the addresses taken out. The same text for different readers in a row means the
    // server refuses every mail.
    QString refusalText;
    // Address: the server said "not now" about this reader's own addresses (a 4xx at RCPT naming the mailbox or
    // domain, or any 4xx at RCPT once the server has accepted a recipient): worth one more try later.
    bool tryLater = false;
    // Unreachable: a server reached earlier that stayed unreachable until transport.deferralBudget was spent.
    bool waitedOut = false;
};

// Who logs in where. authType is matched after lowering ASCII letters only: "atnone"/"satnone" no login,
// "atdefault"/"satdefault" login when the server offers it, "atsasl"/"satsasl  " SASL without mechanisms (always
// fails); anything else is the default login. sender is a bare address or "Name <address>".
struct MailAccount {
    QString authType;
    QString host;
    QString sender;
    QString userName;
    QString password;
    MailTransport transport;
};

// One SMTP session for a run's mails. send() mails the body lines as ComposeMail builds them to recipients, an RFC
// 5322 address list that must pass RecipientsProblem first (nothing is connected when it does not). It returns as soon
// as the server has accepted the message's data (or the mail failed), leaving the connection open, so the caller can
// record the mail before anything else can go wrong. With transport.reuseConnection the next send() starts a new
// envelope on the same connection (RSET after a failed one); a server that closed the connection or said 421 in between
// gets a fresh connection, and a mail that failed on a reused connection before its end was sent is tried once more on
// a fresh one. Without reuse, send() first ends the previous connection with QUIT. A refused RSET gets a fresh
// connection too. A deferral (421, or a 4xx to MAIL, RCPT or DATA that is not about the reader's own addresses), or a
// server reached earlier that cannot be reached now, ends the connection with QUIT and waits before the next one (1 s,
// doubling, at most 60 s) while transport.deferralBudget lasts; then the mail fails as Deferred (or Unreachable,
// waitedOut). Recipients put off with 452 (too many) go in a further transaction on the same connection. A refused
// login ends the connection with QUIT; every connection ends with QUIT while the server still answers in clear.
// transport.timeout bounds each exchange of a send() (each command and its reply, the message's text; the connection
// gets connectTimeout plus timeout), transport.dataTimeout the wait for the reply to the final "."; close() sends QUIT
// and waits at most transport.timeout for the reply. Not thread-safe; one session per thread.
class MailSession;
bool CheckMailServer(const MailAccount &account, const QString &recipient, QString *error, MailFailure *failure);

class MailSession
{
public:
    explicit MailSession(const MailAccount &account);
    ~MailSession(); // close()
    MailSession(const MailSession &) = delete;
    MailSession &operator=(const MailSession &) = delete;

    MailResult send(const QString &recipients, const QString &subject, const QStringList &body);
    // The server has accepted a recipient of this run before (a reader mailed earlier today): from now on a refused
    // recipient is that reader's own failure, never the server's verdict on every mail. The session notes it itself
    // for the recipients it gets accepted.
    void noteRecipientAccepted();
    void close();
    // Called with the whole message sent but for its final ".", just before that goes out: from there on the server
    // may deliver the mail whatever the session learns. When it returns false the "." is not sent (the connection is
    // dropped, so the server discards the message) and the mail fails as Message with the hook's *error. Kept for
    // the following mails; empty: none.
    void setBeforeFinalDot(std::function<bool(QString *error)> hook);
    bool isConnected() const;

private:
    friend bool CheckMailServer(const MailAccount &, const QString &, QString *, MailFailure *);
    struct Private;
    std::unique_ptr<Private> d;
};

// The settings' connection check: connect, greet, STARTTLS as configured, log in when configured, then the envelope
// a mail would start with (MAIL FROM the sender, RCPT TO the first address of `recipient`; MAIL FROM alone when it
// lists none), RSET and QUIT: nothing is mailed. A relay that refuses every mail (relaying denied, TLS first, the
// HELO name) fails here. False with the step and the server's own reply (or the transport error) in *error, never
// a secret.
bool CheckMailServer(const MailAccount &account, const QString &recipient, QString *error,
                     MailFailure *failure = nullptr);
