#pragma once

#include "app/ReminderRun.h"

#include <QString>

// The connection attempts of `duelark check`: each reaches its server as a run would and sends nothing.
// *detail says what was reached, or why it failed; it never holds a password.

// Greets the mail server, secures the connection as Security asks and logs in when AuthType asks for a login,
// then quits: no MAIL command is sent.
bool TryMailServer(const MailSettings &settings, QString *detail);

// Connects to the database of a kind ("sybase", "mssql") and runs a trivial query. A SQLite file is never
// created: an absent history file passes when its directory can be written (the first record creates it).
bool TryDatabase(const QString &configDir, const QString &kind, QString *detail);
