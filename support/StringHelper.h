#pragma once

#include <QString>

// The part of text that begins after its first `skip` characters and ends before the first occurrence of
// `delimiter`. Empty when the delimiter does not occur, or occurs within the first skip + 1 characters.
QString TakeBefore(const QString &text, int skip, const QString &delimiter);
