#include "app/DayLedger.h"

#include "app/ReminderList.h"
#include "support/Errors.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTime>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

const QString DatePattern = QStringLiteral("yyyy-MM-dd");
constexpr int KeepDays = 7;
constexpr qint64 LedgerSyncIntervalMs = 1000;

QString systemError()
{
    return QString::fromLocal8Bit(strerror(errno));
}

QString value(QStringView field)
{
    QString out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        const QChar c = field.at(i);
        if (c != QLatin1Char('\\') || i + 1 == field.size()) {
            out += c;
            continue;
        }
        const QChar next = field.at(++i);
        out += next == QLatin1Char('t')   ? QChar(u'\t')
               : next == QLatin1Char('n') ? QChar(u'\n')
               : next == QLatin1Char('r') ? QChar(u'\r')
                                          : next;
    }
    return out;
}

// The key's parts as the file stores them: card number, address, and for a reader without a card number the
// digest of the loan lines (they identify the loan; the file need not repeat them).
struct KeyParts {
    QString cardNo;
    QString email;
    QString loans;
};

KeyParts partsOf(const ReminderGrid::Row &row)
{
    KeyParts parts;
    parts.email = row[ReminderGrid::ColEmail].trimmed();
    if (HasCardNumber(row[ReminderGrid::ColCardNo])) { // the merge's rule
        parts.cardNo = row[ReminderGrid::ColCardNo].trimmed();
    } else {
        parts.loans = QString::fromLatin1(
            QCryptographicHash::hash(row[ReminderGrid::ColLoans].toUtf8(), QCryptographicHash::Sha256).toHex());
    }
    return parts;
}

QString keyOf(const KeyParts &parts)
{
    return parts.cardNo + QChar(0x1f) + parts.email + QChar(0x1f) + parts.loans;
}

QString markText(DayLedger::Mark mark)
{
    return mark == DayLedger::Mark::Sent ? QStringLiteral("sent") : QStringLiteral("unconfirmed");
}

// Creates the missing directories of `path` owner-only (the state directory holds readers' addresses).
bool makePath(const QString &path, QString *error)
{
    const QString absolute = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(absolute).isDir())
        return true;
    const QString parent = QFileInfo(absolute).path();
    if (parent != absolute && !makePath(parent, error))
        return false;
    if (::mkdir(QFile::encodeName(absolute).constData(), 0700) != 0 && errno != EEXIST) {
        *error = QStringLiteral("无法创建目录 %1: %2").arg(absolute, systemError());
        return false;
    }
    return true;
}

void removeOldLedgers(const QString &stateDir, const QDate &day)
{
    static const QRegularExpression name(QStringLiteral("^day-ledger-(\\d{4}-\\d{2}-\\d{2})-[0-9a-f]+\\.tsv$"));
    const QDate oldest = day.addDays(-KeepDays);
    const QDir dir(stateDir);
    for (const QString &file : dir.entryList({QStringLiteral("day-ledger-*.tsv")}, QDir::Files)) {
        const QRegularExpressionMatch match = name.match(file);
        if (!match.hasMatch())
            continue;
        const QDate date = QDate::fromString(match.captured(1), DatePattern);
        if (date.isValid() && date < oldest)
            QFile::remove(dir.filePath(file));
    }
}

} // namespace

QString DayLedgerPath(const QString &configDir, const QDate &day, const QString &stateDir)
{
    const QFileInfo info(configDir);
    const QString canonical = info.canonicalFilePath();
    const QString identity = canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
    const QByteArray digest = QCryptographicHash::hash(identity.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QDir(stateDir).filePath(
        QStringLiteral("day-ledger-%1-%2.tsv").arg(day.toString(DatePattern), QString::fromLatin1(digest.left(12))));
}

QString DayLedger::ReaderKey(const ReminderGrid::Row &row)
{
    return keyOf(partsOf(row));
}

DayLedger::DayLedger(const QString &configDir, const QDate &day, const QString &stateDir)
    : m_path(DayLedgerPath(configDir, day, stateDir))
{
    const auto fail = [&](const QString &why) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        throw DuelarkError(QStringLiteral("今日发送记录 %1 无法使用，未发送任何邮件: %2").arg(m_path, why));
    };
    QString error;
    if (!makePath(stateDir, &error))
        fail(error);
    removeOldLedgers(stateDir, day);

    const QByteArray path = QFile::encodeName(m_path);
    const bool existed = QFileInfo::exists(m_path);
    m_fd = ::open(path.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        fail(systemError());

    QByteArray content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(m_fd, buffer, sizeof buffer, content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(systemError());
        if (n == 0)
            break;
        content.append(buffer, n);
    }
    QByteArray start;
    if (content.isEmpty())
        start = "# duelark day ledger " + day.toString(DatePattern).toUtf8() + ' ' +
                QFileInfo(configDir).absoluteFilePath().toUtf8() + '\n';
    else if (!content.endsWith('\n'))
        start = "\n"; // a note cut short by a crash stays apart from the next one
    if (!start.isEmpty() &&
        (::write(m_fd, start.constData(), size_t(start.size())) != start.size() || ::fsync(m_fd) != 0))
        fail(systemError());
    if (!existed) {
        // The new name must survive a crash as well as the notes in it.
        const int dirFd = ::open(QFile::encodeName(stateDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }

    for (const QByteArray &line : content.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const QString text = QString::fromUtf8(line);
        const QList<QStringView> fields = QStringView(text).split(QLatin1Char('\t'));
        if (fields.size() != 5)
            continue; // a note cut short: its mail was never accepted before the note, or it is noted again
        Entry entry;
        entry.time = fields.at(0).toString();
        if (fields.at(1) == u"sent")
            entry.mark = Mark::Sent;
        else if (fields.at(1) == u"unconfirmed")
            entry.mark = Mark::Unconfirmed;
        else
            continue;
        const KeyParts parts{value(fields.at(2)), value(fields.at(3)), value(fields.at(4))};
        // A reader noted twice (unconfirmed, then sent by a manual run) keeps the surer mark.
        Entry &kept = m_entries[keyOf(parts)];
        if (kept.time.isEmpty() || entry.mark == Mark::Sent)
            kept = entry;
    }
}

DayLedger::~DayLedger()
{
    if (m_fd >= 0) {
        if (m_unsynced)
            ::fdatasync(m_fd);
        ::close(m_fd);
    }
}

std::optional<DayLedger::Entry> DayLedger::noted(const ReminderGrid::Row &row) const
{
    const auto it = m_entries.constFind(ReaderKey(row));
    if (it == m_entries.constEnd())
        return std::nullopt;
    return *it;
}

bool DayLedger::note(const ReminderGrid::Row &row, Mark mark, QString *error)
{
    const KeyParts parts = partsOf(row);
    const QString time = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
    const QByteArray line =
        QStringList{time, markText(mark), TsvField(parts.cardNo), TsvField(parts.email), TsvField(parts.loans)}
            .join(QLatin1Char('\t'))
            .toUtf8() +
        '\n';
    ssize_t written;
    do {
        written = ::write(m_fd, line.constData(), size_t(line.size()));
    } while (written < 0 && errno == EINTR);
    // A killed process loses nothing the kernel holds; the disk gets the notes once a second.
    const bool sync = !m_sinceSync.isValid() || m_sinceSync.hasExpired(LedgerSyncIntervalMs);
    if (written != line.size() || (sync && ::fdatasync(m_fd) != 0)) {
        *error = QStringLiteral("今日发送记录 %1 无法写入: %2").arg(m_path, systemError());
        return false;
    }
    if (sync)
        m_sinceSync.start();
    m_unsynced = !sync;
    Entry &kept = m_entries[keyOf(parts)];
    if (kept.time.isEmpty() || mark == Mark::Sent)
        kept = Entry{mark, time};
    return true;
}
