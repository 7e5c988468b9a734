#pragma once

#include <QString>
#include <QStringList>

// Where config.ini and MailContent.xml live. Only the entry point asks; everything else gets the directory.
struct ConfigLocationInputs {
    QString explicitDir;          // --config-dir, empty when not given
    QString executableDir;        // the directory of the running executable
    QString userConfigDir;        // e.g. ~/.config/duelark
    QString installedMailContent; // the MailContent.xml shipped with an installed copy, empty if none
};

// What the caller will do there: a command that only reads must leave the disk as it was.
enum class ConfigDirUse {
    Read,   // nothing is created: a missing directory is an error
    Write,  // the user's directory is created as needed and the shipped MailContent.xml copied into it
    Create, // as Write, and a given directory that does not exist yet is created too (`init`)
};

// --config-dir when given; else the executable's directory (a portable copy keeps its files beside it); but
// when that directory holds no config.ini and is an installed location or cannot be written, the user's
// configuration directory, created as needed, into which the installed MailContent.xml is copied on first use.
// Returns an empty text and sets *error when the chosen directory cannot be used.
QString ResolveConfigDir(const ConfigLocationInputs &inputs, QString *error, ConfigDirUse use = ConfigDirUse::Write);

// The inputs for this process: executable directory, XDG configuration directory, installed MailContent.xml.
// programDir is the directory of the `duelark` the user started (the window runs from libexec); empty: this
// executable's.
ConfigLocationInputs DefaultConfigLocationInputs(const QString &explicitDir, const QString &programDir = {});

// `--config-dir DIR` or `--config-dir=DIR` at args[i]: 0 when args[i] is neither, else how many words it takes (1
// or 2). *dir gets the directory, empty when it is missing or empty, which every caller refuses.
qsizetype ConfigDirOption(const QStringList &args, qsizetype i, QString *dir);

// The MailContent.xml a configuration directory starts from: the installed copy, else the one beside the
// executable (a portable copy or a build). Empty when there is none.
QString ShippedMailContent(const ConfigLocationInputs &inputs);
