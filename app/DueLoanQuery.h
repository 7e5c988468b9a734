#pragma once

#include "app/ReminderGrid.h"
#include "app/Settings.h"

#include <QDateTime>
#include <QString>

#include <atomic>
#include <functional>

// The search without the window: the due-loan query against the library database ("sybase" kind) and the
// grid it fills, one row per loan with its HTML loan line in column 3.

enum class SqlDialect { Tds, Sqlite };

// PreDates/SufDates as a whole number of days (optional sign, digits). Throws DuelarkError naming the setting and
// the value otherwise: the text is spliced into SQL.
int ParseDayCount(const QString &setting, const QString &value);

// The seven-line query, each line ending in CR LF. QueryType 1 selects loans due between sufDays days ago and
// preDays days ahead; any other value every unreturned loan due within preDays days. `now` goes in as
// "yyyy-MM-dd hh:mm:ss"; the database counts calendar days only. The SQLite form also selects loans whose due date
// SQLite cannot read as a date, so they are counted with the other dates that do not read.
QString BuildDueLoanSql(int queryType, int preDays, int sufDays, const QDateTime &now,
                        SqlDialect dialect = SqlDialect::Tds);

// A database value as cell text: apostrophes become '"', commas full-width, null the empty text.
QString DueLoanCellText(const QVariant &value);

// "yyyy-MM-dd" of a date or date-time text ("yyyy-MM-dd", optionally with " hh:mm[:ss[.fff]]", or with a 'T'
// and then also an ISO 8601 zone designator: "Z", "+08", "+0800", "+08:00"); an empty string when it is not one.
QString LoanDateText(const QString &text);

struct SearchBooksHooks {
    // Once the number of loans is known, before the loan lines are formatted (lblTotalBooks).
    std::function<void(int total)> onTotal;
    // After each record is read: progress for whoever shows it (the window's reports, the command line).
    std::function<void(int rowsRead)> onRowRead;
    // After the rows are in the grid, when loans had a loan or due date that does not read as a date: how many,
    // and the first one's card number. Their lines show the dates as stored.
    std::function<void(int count, const QString &firstCardNo)> onUnreadableDates;
    // After the rows are in the grid, when loans held text with bytes the library's character set does not define
    // (each such sequence shows as U+FFFD): how many loans, and the first one's card number.
    std::function<void(int count, const QString &firstCardNo)> onUndecodableText;
    // Checked after each record: when set, the query stops, cancelled (grid: captions alone, onTotal not called).
    const std::atomic_bool *stop = nullptr;
};

// What a search read: the loans, the readers they were merged into, and whether hooks.stop ended it early.
struct SearchResult {
    int loans = 0;
    int readers = 0;
    bool cancelled = false;
};

// Reads QueryType, PreDates and SufDates of `settings`, runs the query against the library database and fills the
// grid with one row per reader, merging as the rows arrive (they come in card order; ContinuesReader), so one
// loan row per reader is never kept: six columns while it works, four shown at the end whatever happens. Throws
// DuelarkError for a bad PreDates/SufDates (grid: captions alone), DatabaseError/ConvertError from the database
// layer (same), and nothing for a loan or due date that is not a date (see onUnreadableDates).
SearchResult SearchAndCombineBooks(const Settings &settings, ReminderGrid &grid, const SearchBooksHooks &hooks = {});

// A reader as the merge leaves them: the first loan's name, card number and address, and the number of loans the
// merged loan lines hold (LoanCount of the reader's cell).
struct ReaderLoans {
    QString name;
    QString cardNo;
    QString email;
    int loans = 0;
};

// The same search and merge for a face that needs each reader once and not the loan lines: onReader gets every
// reader as soon as the next card begins, and nothing is kept. The grid is left without data rows, its columns as
// SearchAndCombineBooks leaves them; hooks and errors as SearchAndCombineBooks (onTotal comes after the last reader).
SearchResult SearchReaders(const Settings &settings, ReminderGrid &grid,
                           const std::function<void(const ReaderLoans &)> &onReader,
                           const SearchBooksHooks &hooks = {});
