/*
 * Returns the text between the first `skip` characters and the delimiter's first occurrence.
 */
#include "support/StringHelper.h"

QString TakeBefore(const QString &text, int skip, const QString &delimiter)
{
    const qsizetype at = text.indexOf(delimiter);
    if (at < 0 || skip < 0 || at <= skip)
        return {};
    return text.mid(skip, at - skip);
}
