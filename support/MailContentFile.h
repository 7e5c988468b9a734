#pragma once

#include <QString>

// MailContent.xml: the declaration, then the root with the subject and the second part of the reminder body.
// The run reads by position, the mail content dialog reads and writes by name. Every failure throws
// MailContentError; the file is never created here.

struct MailContentTexts {
    QString subject;
    QString content; // HTML fragment that closes every reminder
};

// Every function takes the file's path (app/Settings says where it is).
// By position: node 1 of the document (after the declaration), its children 0 and 1.
MailContentTexts ReadMailContentForRun(const QString &path);
// By name: MailContent, then Subject and Content under it.
MailContentTexts ReadMailContentForDialog(const QString &path);
// Replaces the texts of Subject and Content and saves the whole document in the encoding it was read in: the one
// its byte-order mark shows (the mark written back), else the one its declaration names. Atomic (a rename), and
// under the file's lock, so two editors never lose each other's change.
void WriteMailContent(const QString &path, const MailContentTexts &texts);

enum class MailContentPart { Subject, Content };
// As WriteMailContent, for one of the two texts: the other stays as the file holds it under the lock.
void WriteMailContentPart(const QString &path, MailContentPart part, const QString &text);
