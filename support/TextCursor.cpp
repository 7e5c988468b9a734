#include "support/TextCursor.h"

#include "support/ADOHelper.h"
#include "support/Errors.h"
#include "support/SecretScrub.h"

#include <QSqlError>

#include <sqlite3.h>

#include <cstring>

namespace
{

// Well-formed UTF-8 to UTF-16, as SQLite's own translation gives it; -1 for anything where that translation might
// differ (malformed or overlong sequences, surrogates, U+FFFE and U+FFFF, which SQLite replaces).
qsizetype decodeUtf8(const unsigned char *in, qsizetype size, char16_t *out)
{
    const unsigned char *const end = in + size;
    char16_t *o = out;
    while (in < end) {
        char32_t c = *in;
        if (c < 0x80) {
            *o++ = char16_t(c);
            ++in;
            continue;
        }
        int length;
        char32_t least;
        if ((c & 0xE0) == 0xC0) {
            length = 2, c &= 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, c &= 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, c &= 0x07, least = 0x10000;
        } else {
            return -1;
        }
        if (end - in < length)
            return -1;
        for (int i = 1; i < length; ++i) {
            if ((in[i] & 0xC0) != 0x80)
                return -1;
            c = (c << 6) | (in[i] & 0x3F);
        }
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF)
            return -1;
        in += length;
        if (c >= 0x10000) {
            c -= 0x10000;
            *o++ = char16_t(0xD800 + (c >> 10));
            *o++ = char16_t(0xDC00 + (c & 0x3FF));
        } else {
            *o++ = char16_t(c);
        }
    }
    return o - out;
}

class ServerTextCursor final : public TextCursor
{
public:
    explicit ServerTextCursor(std::unique_ptr<QueryCursor> cursor) : m_cursor(std::move(cursor)) {}

    int fieldCount() const override { return m_cursor->fieldCount(); }
    bool next() override { return m_cursor->next(); }
    void readText(int field, QString &out) const override { out = QueryTableModel::valueText(m_cursor->value(field)); }
    int undecodableInRow() const override { return m_cursor->undecodableInRow(); }

private:
    std::unique_ptr<QueryCursor> m_cursor;
};

// The library file read as DbSession and QSQLITE read it (read-only, same busy timeout, error texts, the first row
// fetched by the execution), minus a QVariant per cell.
class SqliteTextCursor final : public TextCursor
{
public:
    SqliteTextCursor(const ConnectionSettings &settings, const QString &sql) : m_settings(settings)
    {
        if (m_settings.dataSource.isEmpty())
            throw DatabaseError(QStringLiteral("数据库 [%1] 未设置 SQLite 数据库文件").arg(m_settings.kind));
        // The library database is only read; a missing file is an error rather than a new empty database.
        const int mode = SQLITE_OPEN_READONLY | SQLITE_OPEN_PRIVATECACHE | SQLITE_OPEN_NOMUTEX;
        const int opened = sqlite3_open_v2(m_settings.dataSource.toUtf8().constData(), &m_db, mode, nullptr);
        if (opened != SQLITE_OK) {
            const QSqlError error = makeError("Error opening database", QSqlError::ConnectionError, opened);
            sqlite3_close(m_db);
            m_db = nullptr;
            // SQLite's own text names neither the file nor the reason.
            QString problem;
            if (!SqliteFileUsable(m_settings.dataSource, true, &problem))
                throw DatabaseError(QStringLiteral("无法打开数据库 [%1] 的 SQLite 文件 %2：%3")
                                        .arg(m_settings.kind, m_settings.dataSource, problem));
            fail(QStringLiteral("无法打开数据库 [%1] 的 SQLite 文件 %2").arg(m_settings.kind, m_settings.dataSource),
                 error);
        }
        sqlite3_busy_timeout(m_db, 5000);
        sqlite3_extended_result_codes(m_db, 1);
        // No memory mapping: a library file replaced or truncated by an export while it is read must end the
        // query with an error, not the program with SIGBUS.
        m_utf8 = storesUtf8();

        try {
            execute(sql);
        } catch (...) {
            release();
            throw;
        }
    }

    ~SqliteTextCursor() override { release(); }

    int fieldCount() const override { return m_fieldCount; }

    bool next() override
    {
        if (m_firstPending) {
            m_firstPending = false;
            return true;
        }
        if (m_done)
            return false;
        // A row costs no error value; a failure is described after the fact.
        const int result = sqlite3_step(m_stmt);
        if (result == SQLITE_ROW)
            return true;
        const QSqlError error = finishStep(result);
        if (error.isValid())
            fail(QStringLiteral("数据库 [%1] 读取结果失败").arg(m_settings.kind), error);
        return !m_done;
    }

    void readText(int field, QString &out) const override
    {
        switch (sqlite3_column_type(m_stmt, field)) {
        case SQLITE_TEXT: {
            // A UTF-8 file's text is decoded here: asking SQLite for UTF-16 allocates and converts every value.
            if (m_utf8) {
                const unsigned char *utf8 = sqlite3_column_text(m_stmt, field);
                const qsizetype bytes = sqlite3_column_bytes(m_stmt, field);
                out.resize(bytes);
                const qsizetype size = decodeUtf8(utf8, bytes, reinterpret_cast<char16_t *>(out.data()));
                if (size >= 0) {
                    out.truncate(size);
                    break;
                }
            }
            const auto *text = static_cast<const char16_t *>(sqlite3_column_text16(m_stmt, field));
            const qsizetype size = sqlite3_column_bytes16(m_stmt, field) / qsizetype(sizeof(char16_t));
            out.resize(size);
            if (size > 0)
                std::memcpy(static_cast<void *>(out.data()), text, size_t(size) * sizeof(char16_t));
            break;
        }
        case SQLITE_NULL:
            out.clear();
            break;
        case SQLITE_INTEGER:
            out = QueryTableModel::valueText(QVariant(qlonglong(sqlite3_column_int64(m_stmt, field))));
            break;
        case SQLITE_FLOAT:
            out = QueryTableModel::valueText(QVariant(sqlite3_column_double(m_stmt, field)));
            break;
        default: {
            const auto *blob = static_cast<const char *>(sqlite3_column_blob(m_stmt, field));
            out = QueryTableModel::valueText(QVariant(QByteArray(blob, sqlite3_column_bytes(m_stmt, field))));
            break;
        }
        }
    }

    bool peekUtf8(int field, QByteArrayView &out) const override
    {
        if (!m_utf8 || sqlite3_column_type(m_stmt, field) != SQLITE_TEXT)
            return false;
        const auto *utf8 = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, field));
        out = QByteArrayView(utf8, sqlite3_column_bytes(m_stmt, field));
        return true;
    }

private:
    void execute(const QString &sql)
    {
        const QString failed = QStringLiteral("数据库 [%1] 执行 SQL 失败").arg(m_settings.kind);
        const void *tail = nullptr;
        const int prepared =
            sqlite3_prepare16_v2(m_db, sql.constData(), int((sql.size() + 1) * sizeof(QChar)), &m_stmt, &tail);
        if (prepared != SQLITE_OK)
            fail(failed, makeError("Unable to execute statement", QSqlError::StatementError, prepared));
        if (tail && !QString(static_cast<const QChar *>(tail)).trimmed().isEmpty())
            fail(failed, makeError("Unable to execute multiple statements at a time", QSqlError::StatementError,
                                   SQLITE_MISUSE));
        if (sqlite3_bind_parameter_count(m_stmt) != 0)
            fail(failed, QSqlError(QStringLiteral("Parameter count mismatch"), QString(), QSqlError::StatementError));
        const QSqlError error = step();
        if (error.isValid())
            fail(failed, error);
        m_firstPending = !m_done;
        m_fieldCount = std::max(0, sqlite3_column_count(m_stmt));
    }

    // One step; sets m_done at the end or on failure.
    QSqlError step()
    {
        const int result = sqlite3_step(m_stmt);
        return result == SQLITE_ROW ? QSqlError() : finishStep(result);
    }

    // After a step that gave no row: the end, or the failure of the last step.
    QSqlError finishStep(int result)
    {
        m_done = true;
        if (result == SQLITE_DONE) {
            sqlite3_reset(m_stmt);
            return {};
        }
        // A generic failure names its cause only after the reset; others are read before it.
        if (result == SQLITE_ERROR || result == SQLITE_CONSTRAINT)
            return makeError("Unable to fetch row", QSqlError::ConnectionError, sqlite3_reset(m_stmt));
        QSqlError error = makeError("Unable to fetch row", QSqlError::ConnectionError, result);
        sqlite3_reset(m_stmt);
        return error;
    }

    bool storesUtf8() const
    {
        sqlite3_stmt *pragma = nullptr;
        bool utf8 = false;
        if (sqlite3_prepare_v2(m_db, "PRAGMA encoding", -1, &pragma, nullptr) == SQLITE_OK &&
            sqlite3_step(pragma) == SQLITE_ROW)
            utf8 = qstrcmp(reinterpret_cast<const char *>(sqlite3_column_text(pragma, 0)), "UTF-8") == 0;
        sqlite3_finalize(pragma);
        return utf8;
    }

    QSqlError makeError(const char *what, QSqlError::ErrorType type, int code) const
    {
        return QSqlError(QString::fromLatin1(what), QString(reinterpret_cast<const QChar *>(sqlite3_errmsg16(m_db))),
                         type, QString::number(code));
    }

    // As DbSession::fail: the driver's text with the password scrubbed.
    [[noreturn]] void fail(const QString &what, const QSqlError &error) const
    {
        QString text = error.text().trimmed();
        if (text.isEmpty())
            text = QStringLiteral("未知错误");
        throw DatabaseError(what + QStringLiteral("：") + ScrubSecrets(text, m_settings.password));
    }

    void release()
    {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        sqlite3_close(m_db);
        m_db = nullptr;
    }

    ConnectionSettings m_settings;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    int m_fieldCount = 0;
    bool m_utf8 = false;
    bool m_firstPending = false;
    bool m_done = false;
};

} // namespace

std::unique_ptr<TextCursor> OpenTextQuery(const ConnectionSettings &settings, const QString &sql)
{
    // Other SQLite files (history) keep the session DbSession sets up for them.
    if (settings.driver == DatabaseDriver::Sqlite && settings.kind == QString::fromUtf16(KindSybase))
        return std::make_unique<SqliteTextCursor>(settings, sql);
    return std::make_unique<ServerTextCursor>(OpenQuery(settings, sql));
}
