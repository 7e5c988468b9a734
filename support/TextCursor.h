#pragma once

#include "support/ADOHelper.h"

#include <QByteArrayView>
#include <QString>

#include <memory>

// A query result read row by row as cell texts, written over buffers the caller keeps: for results too large to
// pass through a QVariant per cell. The SQLite library file ("sybase" kind) is read with SQLite's own interface
// (opened as DbSession opens it with Qt's QSQLITE driver); anything else through QueryCursor. Either way a cell reads
// as QueryTableModel::valueText shows the value QueryCursor would give, and failures throw the DatabaseError texts that
// QueryCursor throws.
class TextCursor
{
public:
    virtual ~TextCursor() = default;

    virtual int fieldCount() const = 0;
    // False at the end; throws DatabaseError when the driver fails while fetching.
    virtual bool next() = 0;
    // The field of the current row as text, written over `out` (its buffer is reused when no one shares it).
    virtual void readText(int field, QString &out) const = 0;
    // The field's bytes when the driver holds it as UTF-8 text, valid until next(); false for any other value or
    // driver (then only readText tells the text). Lets a caller compare or check a cell without decoding it.
    // Character values of the current row that held bytes their character set does not define (each such sequence
    // reads as U+FFFD).
    virtual int undecodableInRow() const { return 0; }
    virtual bool peekUtf8(int field, QByteArrayView &out) const
    {
        Q_UNUSED(field);
        Q_UNUSED(out);
        return false;
    }
};

// Opens the connection, runs the query and leaves the cursor before the first row. Throws DatabaseError.
std::unique_ptr<TextCursor> OpenTextQuery(const ConnectionSettings &settings, const QString &sql);
