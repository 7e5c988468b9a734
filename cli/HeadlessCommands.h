#pragma once

#include <QStringList>

class QProcessEnvironment;
class QTextStream;
class QTime;

// The headless face of the program, for cron, systemd and scripts: `duelark [--config-dir DIR] COMMAND ...`.
// Data goes to stdout, everything else to stderr.
namespace Headless
{

inline constexpr int ExitOk = 0;          // done; for `run`: every reader with a valid address was mailed
inline constexpr int ExitFailed = 1;      // an error stopped the command (settings, database, lock, history)
inline constexpr int ExitUsage = 2;       // the command line is wrong; nothing was done
inline constexpr int ExitUndelivered = 3; // `run` completed, but mails to valid addresses or the summary failed
// `run` stopped because the mail server deferred, refused the session or could not be reached (not a refused
// login): a repeat later may mail the rest (EX_TEMPFAIL; the service unit repeats on it). From 23:55 on it is
// ExitFailed, so that no repeat five minutes later starts on the next day.
inline constexpr int ExitTryLater = 75;

// The status of a `run` the mail server stopped, at local time `now`: ExitTryLater, or ExitFailed for a refused
// login (a repeat cannot mend it) and from 23:55 on.
int ServerStoppedStatus(bool loginRefused, const QTime &now);

// True when the arguments (without the program name) are for the command line rather than the window: a command
// word anywhere, or an option that is neither --config-dir nor Qt's own (-style ...). `duelark`,
// `duelark --config-dir DIR` and Qt's options open the window.
bool WantsHeadless(const QStringList &args);

// Why no window could be shown, empty when one can: the X11 or Wayland server that Qt would use (QT_QPA_PLATFORM,
// -platform, -display, DISPLAY, WAYLAND_DISPLAY) is connected to; a platform that needs no server (offscreen)
// always can. Decided before any application object exists, which would abort without a display.
QString DisplayProblem(const QStringList &args, const QProcessEnvironment &env);
bool HasDisplay(const QStringList &args, const QProcessEnvironment &env);

// Whether stderr is systemd's journal (JOURNAL_STREAM names this very stream): lines then carry their priority.
bool StderrIsJournal();

// Runs one command; without a command, prints the usage on err and returns ExitUsage. in is read only by
// `config set ... -` and `content set ... -`. Lines on err carry syslog priority prefixes when journal is set
// (the first form asks StderrIsJournal()).
int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err);
int Run(const QStringList &args, QTextStream &in, QTextStream &out, QTextStream &err, bool journal);

QString UsageText();

} // namespace Headless
