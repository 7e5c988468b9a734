#pragma once

#include <QStringList>

class QTextStream;

// The headless face of the program, for cron, systemd and scripts: `duelark [--config-dir DIR] COMMAND ...`.
// Exit status: 0 done, 1 the job ended with an error, 2 a usage error (nothing written).
namespace Headless
{

inline constexpr int ExitOk = 0;
inline constexpr int ExitFailed = 1;
inline constexpr int ExitUsage = 2;

// True when the arguments (without the program name) name a command rather than asking for the window:
// `duelark`, `duelark --config-dir DIR` and Qt's own options (-style ...) open the window.
bool WantsHeadless(const QStringList &args);

// Runs one command. in is read only by `config set ... -`.
int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err);

QString UsageText();

} // namespace Headless
