#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <QStringList>

// Building a mail: a whole HTML document around the body lines, text/html in GB2312 (characters GB2312 lacks become
// HTML numeric character references), with the highest priority, marked as sent automatically (RFC 3834); header
// texts in RFC 2047 encoded words folded within 76 characters; CRLF lines throughout. Address lists are read as
// RFC 5322 lists (GMime's parser); envelope addresses are bare, with domains in A-labels.

struct ComposedMail {
    QByteArray message;        // CRLF lines, ready for DATA (not dot-stuffed)
    QByteArray envelopeSender; // bare address
    QByteArrayList envelopeRecipients;
    QStringList headerRecipients; // the To header's addresses as its text wrote them
};

// sender is a bare address or "Name <address>"; recipients the To header's address list. The body lines are joined
// with CRLF.
ComposedMail ComposeMail(const QString &sender, const QString &recipients, const QString &subject,
                         const QStringList &body);

// The bare address a mail from sender carries in its envelope (the text itself when it lists none).
QByteArray EnvelopeSender(const QString &sender);

// The bare addresses of an address list, groups opened; *written (when given) gets them as the text wrote them.
QByteArrayList EnvelopeAddresses(const QString &list, QStringList *written = nullptr);
