#pragma once

#include <QString>

// Where config.ini and MailContent.xml live. Only the entry point asks; everything else gets the directory.
struct ConfigLocationInputs {
    QString explicitDir;          // --config-dir, empty when not given
    QString executableDir;        // the directory of the running executable
    QString userConfigDir;        // e.g. ~/.config/duelark
    QString installedMailContent; // the MailContent.xml shipped with an installed copy, empty if none
};

// --config-dir when given; else the executable's directory (a portable copy keeps its files beside it); but
// when that directory holds no config.ini and is an installed location or cannot be written, the user's
// configuration directory, created as needed, into which the installed MailContent.xml is copied on first use.
// Returns an empty text and sets *error when the chosen directory cannot be used.
QString ResolveConfigDir(const ConfigLocationInputs &inputs, QString *error);

// The inputs for this process: executable directory, XDG configuration directory, installed MailContent.xml.
ConfigLocationInputs DefaultConfigLocationInputs(const QString &explicitDir);
