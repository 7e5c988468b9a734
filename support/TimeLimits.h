#pragma once

// The program's time limits, in seconds, where every reader and writer of them takes them from.

// Databases: the login to the library server (a large library's server may be slow to answer), and to the history
// server, which the connection tests and `check` also use for both.
inline constexpr int LibraryLoginTimeoutSeconds = 60;
inline constexpr int HistoryLoginTimeoutSeconds = 15;
inline constexpr int TestLoginTimeoutSeconds = 15;
// Each statement on a server, reading its rows included (QueryTimeout), and its upper bound.
inline constexpr int DefaultQueryTimeoutSeconds = 300;
inline constexpr int MaxQueryTimeoutSeconds = 86400;

// Mail: connecting until EHLO is answered (ConnectTimeout), each exchange (Timeout), and the reply to the final "."
// (DataTimeout; RFC 5321 allows 10 minutes), with their upper bounds.
inline constexpr int DefaultMailConnectTimeoutSeconds = 30;
inline constexpr int MaxMailConnectTimeoutSeconds = 3600;
inline constexpr int DefaultMailTimeoutSeconds = 120;
inline constexpr int DefaultMailDataTimeoutSeconds = 600;
inline constexpr int MaxMailTimeoutSeconds = 86400;
// The summary's one brief try when a run was stopped or is being stopped (the operator may be waiting), as a whole.
inline constexpr int SummaryTryLimitSeconds = 10;
// After a deferral the session waits before its next connection: first this long, doubling up to the most (a rate
// limit counts per minute), while the run's deferral budget (DeferralBudget) lasts.
inline constexpr int FirstDeferralWaitSeconds = 1;
inline constexpr int MostDeferralWaitSeconds = 60;
inline constexpr int DefaultDeferralBudgetSeconds = 1800;
inline constexpr int MaxDeferralBudgetSeconds = 86400;
