#pragma once

#include "app/DueLoanQuery.h"
#include "app/ReminderGrid.h"
#include "app/Settings.h"

#include <functional>

// The first, simple forms of the search and the merge, kept as references that the program's
// own forms are measured against (tests and bench_query); the program does not run them.

// The due-loan query with one grid row per loan: name, card number, address and the loan's HTML line in columns 0 to
// 3, six columns while it works and four shown at the end. Hooks, errors and the stop request as
// SearchAndCombineBooks (stopped: captions alone). Returns the number of loans.
int SearchBooks(const Settings &settings, ReminderGrid &grid, const SearchBooksHooks &hooks = {});

// Folds neighbouring data rows with identical card numbers (column 1, case-sensitive; a card number without
// HasCardNumber never merges) into the first row of each run: loan lines (column 3) concatenated in row order, the
// other shown columns of the first row. The result is that of repeatedly merging the first equal neighbour pair with
// StringGridDel, in one pass: columns the grid hides stay where they are, as that row deletion leaves them. Returns the
// number of data rows left. onStep, when given, is called once per comparison.
int CombineBooks(ReminderGrid &grid, const std::function<void()> &onStep = {});

// Deletes data row `row`: the shown columns of the rows below move up one, the last row goes; a grid with one
// data row keeps it, emptied. A row outside 1..dataRowCount() does nothing.
void StringGridDel(ReminderGrid &grid, int row);
