#pragma once

#include <QList>
#include <QString>

// What the program accepts in a key: the readers' own rules, so that `config set` refuses what a run would not.
enum class ValueRule {
    Any,
    QueryType,      // "1" or "2", as the query parameters window writes
    DayCount,       // a whole number of days, optionally signed: it is spliced into the query
    SaveHistory,    // exactly "True" or "False": anything else turns history saving off
    Port,           // 1-65535, or empty for 25
    Security,       // none, starttls, ssl, or empty for STARTTLS when offered
    ConnectTimeout, // whole seconds 1-3600, or empty for the default
    MailTimeout,    // whole seconds 1-86400, or empty for the default
    DeferralBudget, // whole seconds 0-86400, or empty for the default
    QueryTimeout,   // whole seconds 1-86400, or empty for the default
    Switch,         // true or false in any case, or empty for the default
    Driver,         // empty or sqlite
    HeloName,       // a domain name or an address literal, or empty for the machine's own
};

// Every key of config.ini in one table: where it lives and whether it is stored scrambled.
struct ConfigKey {
    QString section;
    QString key;
    bool scrambled;
    bool secret; // never shown without being asked for explicitly
    QString description;
    QString defaultValue; // what a starter config.ini holds: the readers' default, empty for a connection value
    ValueRule rule;
    bool operatorSets; // no default can be right: the operator must set it before the first run
};

const QList<ConfigKey> &ConfigKeys();
// The entry for section/key, matched without regard to case; nullptr when unknown.
const ConfigKey *FindConfigKey(const QString &section, const QString &key);
// "Main: QueryType, PreDates, ..." one line per section, for usage errors.
QString DescribeConfigKeys();

// Why the program would not accept `value` for the key as stored by `config set` (empty: it would). Covers the
// key's rule and the stored form's length: config.ini values are read back cut at 2047 characters, a scrambled
// value's stored form is two hex digits per character plus two, and a plain value loses surrounding blanks and
// quotes.
QString ConfigValueProblem(const ConfigKey &entry, const QString &value);
