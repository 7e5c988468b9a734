#pragma once

#include "app/ReminderRun.h"

#include <QString>

// The connection attempts of `duelark check`: each reaches its server as a run would and sends nothing.
// *detail says what was reached, or why it failed; it never holds a password.

// The settings' connection check of the mail helper, with the run's own settings: greeting, the TLS that Security
// asks for, the login AuthType asks for, and the envelope of a mail from SenderMail to AdminEmail (then RSET): no
// mail is sent.
bool TryMailServer(const MailSettings &settings, QString *detail);

// The database helper's connection test on the saved settings of a kind ("sybase", "mssql"). A SQLite file is never
// created: an absent history file passes when its directory can be written (the first record creates it).
bool TryDatabase(const Settings &settings, const QString &kind, QString *detail);
