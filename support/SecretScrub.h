#pragma once

#include <QString>

// Removes a password from a text meant for people (an error reason, a driver's message): each occurrence becomes
// "***". Covered forms: the raw text; the ODBC attribute form ("{pa;ss}" with "}" doubled, and its inner part);
// the base64 of the SMTP login exchanges built from login and password (AUTH PLAIN "\0login\0password" and
// "login\0login\0password", AUTH LOGIN's separate base64(login) and base64(password)); and any base64 word that
// holds the password's bytes at one of the three byte alignments, so a blob of another form goes as a whole.
// An empty password leaves the text as it is; the login as plain text is not a secret and stays readable.
QString ScrubSecrets(QString text, const QString &password, const QString &login = {});
