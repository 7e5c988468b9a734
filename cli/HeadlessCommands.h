#pragma once

#include <QStringList>

class QTextStream;

// The headless face of the program, for cron, systemd and scripts: `duelark [--config-dir DIR] COMMAND ...`.
// Data goes to stdout, everything else to stderr.
namespace Headless
{

inline constexpr int ExitOk = 0;          // done; for `run`: every reader with a valid address was mailed
inline constexpr int ExitFailed = 1;      // an error stopped the command (settings, database, lock, history)
inline constexpr int ExitUsage = 2;       // the command line is wrong; nothing was done
inline constexpr int ExitUndelivered = 3; // `run` completed, but mails to valid addresses or the summary failed

// True when the arguments (without the program name) name a command rather than asking for the window:
// `duelark`, `duelark --config-dir DIR` and Qt's own options (-style ...) open the window.
bool WantsHeadless(const QStringList &args);

// Runs one command. in is read only by `config set ... -`.
int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err);

QString UsageText();

} // namespace Headless
