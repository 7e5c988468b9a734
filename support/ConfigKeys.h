#pragma once

#include <QList>
#include <QString>

// Every key of config.ini in one table: where it lives and whether it is stored scrambled.
struct ConfigKey {
    QString section;
    QString key;
    bool scrambled;
    bool secret; // never shown without being asked for explicitly
    QString description;
};

const QList<ConfigKey> &ConfigKeys();
// The entry for section/key, matched without regard to case; nullptr when unknown.
const ConfigKey *FindConfigKey(const QString &section, const QString &key);
// "Main: QueryType, PreDates, ..." one line per section, for usage errors.
QString DescribeConfigKeys();
