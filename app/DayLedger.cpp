#include "app/DayLedger.h"

#include "app/ReminderList.h"
#include "support/Errors.h"
#include "support/FileHelper.h"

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
    switch (mark) {
    case DayLedger::Mark::Sent:
        return QStringLiteral("sent");
    case DayLedger::Mark::Unconfirmed:
        return QStringLiteral("unconfirmed");
    case DayLedger::Mark::InFlight:
        return QStringLiteral("inflight");
    case DayLedger::Mark::NotSent:
        break;
    }
    return QStringLiteral("notsent");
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

// A ledger file opened without following a link: anything but a regular file of this user with one name is refused
// (a link or a second name would let another file receive readers' addresses); group or other access is taken away.
// -1 with *why when refused, or with *why empty when the file does not exist and flags has no O_CREAT.
int openLedgerFile(const QString &path, int flags, QString *why)
{
    why->clear();
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            *why = QStringLiteral("是符号链接（只使用运行用户自己的普通文件）");
        else if (errno != ENOENT || (flags & O_CREAT))
            *why = systemError();
        return -1;
    }
    struct stat st {
    };
    if (::fstat(fd, &st) != 0)
        *why = systemError();
    else if (!S_ISREG(st.st_mode))
        *why = QStringLiteral("不是普通文件");
    else if (st.st_uid != ::geteuid())
        *why =
            QStringLiteral("属于另一个用户（uid %1），不是运行本程序的用户（uid %2）").arg(st.st_uid).arg(::geteuid());
    else if (st.st_nlink != 1)
        *why = QStringLiteral("有 %1 个硬链接（只使用只有一个名字的文件）").arg(st.st_nlink);
    else if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
        *why = systemError();
    if (!why->isEmpty()) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

bool readAll(int fd, QByteArray *content)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, content->size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content->append(buffer, n);
    }
}

// Ledgers more than a week old by their date and by their modification time, measured against `now` as the kernel
// stamps files (a clock set ahead in this process alone does not age them); never `day`'s.
void removeOldLedgers(const QString &stateDir, const QDate &day, const timespec &now)
{
    static const QRegularExpression name(QStringLiteral("^day-ledger-(\\d{4}-\\d{2}-\\d{2})-[0-9a-f]+\\.tsv$"));
    const QDate oldest = day.addDays(-KeepDays);
    const QDir dir(stateDir);
    for (const QString &file : dir.entryList({QStringLiteral("day-ledger-*.tsv")}, QDir::Files | QDir::System)) {
        const QRegularExpressionMatch match = name.match(file);
        if (!match.hasMatch())
            continue;
        const QDate date = QDate::fromString(match.captured(1), DatePattern);
        if (!date.isValid() || date >= oldest || date == day)
            continue;
        struct stat st {
        };
        const QByteArray path = QFile::encodeName(dir.filePath(file));
        if (::lstat(path.constData(), &st) == 0 && st.st_mtim.tv_sec < now.tv_sec - KeepDays * 86400LL)
            ::unlink(path.constData());
    }
}

DayLedger::Mark markOf(QStringView text, bool *ok)
{
    *ok = true;
    if (text == u"sent")
        return DayLedger::Mark::Sent;
    if (text == u"unconfirmed")
        return DayLedger::Mark::Unconfirmed;
    if (text == u"inflight")
        return DayLedger::Mark::InFlight;
    if (text == u"notsent")
        return DayLedger::Mark::NotSent;
    *ok = false;
    return DayLedger::Mark::Sent;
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
    : m_path(DayLedgerPath(configDir, day, stateDir)), m_day(day)
{
    const auto fail = [&](const QString &path, const QString &why) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        throw DuelarkError(QStringLiteral("今日发送记录 %1 无法使用，未发送任何邮件: %2").arg(path, why));
    };
    QString error;
    if (!makePath(stateDir, &error))
        fail(m_path, error);

    // The day before: a run that went past midnight noted there, and the 12 hours before now may reach into it.
    const QString previousPath = DayLedgerPath(configDir, day.addDays(-1), stateDir);
    QByteArray previous;
    if (const int fd = openLedgerFile(previousPath, O_RDONLY, &error); fd >= 0) {
        const bool read = readAll(fd, &previous);
        const QString why = systemError();
        ::close(fd);
        if (!read)
            fail(previousPath, why);
    } else if (!error.isEmpty()) {
        fail(previousPath, error);
    }

    const QByteArray path = QFile::encodeName(m_path);
    struct stat before {
    };
    const bool existed = ::lstat(path.constData(), &before) == 0;
    m_fd = openLedgerFile(m_path, O_RDWR | O_APPEND | O_CREAT, &error);
    if (m_fd < 0)
        fail(m_path, error);

    QByteArray content;
    if (!readAll(m_fd, &content))
        fail(m_path, systemError());
    QByteArray start;
    if (content.isEmpty())
        start = "# duelark day ledger " + day.toString(DatePattern).toUtf8() + ' ' +
                QFileInfo(configDir).absoluteFilePath().toUtf8() + '\n';
    else if (!content.endsWith('\n'))
        start = "\n"; // a note cut short by a crash stays apart from the next one
    if (!start.isEmpty() && (!WriteAll(m_fd, start) || ::fsync(m_fd) != 0))
        fail(m_path, systemError());
    if (!existed) {
        // The new name must survive a crash as well as the notes in it.
        const int dirFd = ::open(QFile::encodeName(stateDir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    // The kernel's time, stamped on the ledger in use: what the age of the other ledgers is measured against.
    struct stat stamped {
    };
    if (::futimens(m_fd, nullptr) == 0 && ::fstat(m_fd, &stamped) == 0)
        removeOldLedgers(stateDir, day, stamped.st_mtim);

    const auto read = [&](const QByteArray &text, const QDate &fileDay) {
        for (const QByteArray &line : text.split('\n')) {
            if (line.isEmpty() || line.startsWith('#'))
                continue;
            const QString lineText = QString::fromUtf8(line);
            const QList<QStringView> fields = QStringView(lineText).split(QLatin1Char('\t'));
            if (fields.size() != 5)
                continue; // a note cut short: its mail never went out before the note, or it is noted again
            bool known = false;
            const Mark mark = markOf(fields.at(1), &known);
            // "yyyy-MM-ddThh:mm:ss"; notes of earlier versions carry the time alone, on the file's day.
            QDateTime at = QDateTime::fromString(fields.at(0).toString(), Qt::ISODate);
            if (!at.isValid())
                at = QDateTime(fileDay, QTime::fromString(fields.at(0).toString(), QStringLiteral("hh:mm:ss")));
            if (!known || !at.isValid())
                continue;
            apply(keyOf(KeyParts{value(fields.at(2)), value(fields.at(3)), value(fields.at(4))}), mark, at);
        }
    };
    read(previous, day.addDays(-1));
    read(content, day);
}

DayLedger::~DayLedger()
{
    if (m_fd >= 0) {
        if (m_unsynced)
            ::fdatasync(m_fd);
        ::close(m_fd);
    }
}

void DayLedger::apply(const QString &key, Mark mark, const QDateTime &at)
{
    Noted &noted = m_entries[key];
    const Entry entry{mark, at.time().toString(QStringLiteral("hh:mm:ss")), at, false};
    switch (mark) {
    case Mark::InFlight:
        noted.inFlight = at;
        return;
    case Mark::Sent:
        noted.entry = entry;
        break;
    case Mark::Unconfirmed:
        // A reader noted twice (unconfirmed, then sent by a manual run) keeps the surer mark.
        if (!noted.entry || noted.entry->mark != Mark::Sent)
            noted.entry = entry;
        break;
    case Mark::NotSent:
        break;
    }
    noted.inFlight.reset();
    if (!noted.entry)
        m_entries.remove(key);
}

std::optional<DayLedger::Entry> DayLedger::settled(const Noted &noted) const
{
    if (noted.inFlight && (!noted.entry || noted.entry->mark != Mark::Sent)) {
        // Sent to its end, perhaps, by a run that never learnt the outcome: the server may have the mail.
        return Entry{Mark::Unconfirmed, noted.inFlight->time().toString(QStringLiteral("hh:mm:ss")), *noted.inFlight,
                     true};
    }
    return noted.entry;
}

std::optional<DayLedger::Entry> DayLedger::noted(const ReminderGrid::Row &row, const QDateTime &now) const
{
    const auto it = m_entries.constFind(ReaderKey(row));
    if (it == m_entries.constEnd())
        return std::nullopt;
    const std::optional<Entry> entry = settled(*it);
    // Once a day, and never twice in 12 hours whatever the dates say (a run across midnight, a repeat after it).
    constexpr qint64 RecentSeconds = 12 * 3600;
    if (entry && (entry->at.date() == m_day || entry->at.secsTo(now) < RecentSeconds))
        return entry;
    return std::nullopt;
}

bool DayLedger::note(const ReminderGrid::Row &row, Mark mark, QString *error)
{
    const KeyParts parts = partsOf(row);
    const QDateTime at = QDateTime::currentDateTime();
    const QByteArray line = QStringList{at.toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")), markText(mark),
                                        TsvField(parts.cardNo), TsvField(parts.email), TsvField(parts.loans)}
                                .join(QLatin1Char('\t'))
                                .toUtf8() +
                            '\n';
    // An in-flight note is on the disk before the message ends; the others once a second (a lost outcome note reads
    // as unconfirmed, never as not mailed).
    const bool sync = mark == Mark::InFlight || !m_sinceSync.isValid() || m_sinceSync.hasExpired(LedgerSyncIntervalMs);
    if (!WriteAll(m_fd, line) || (sync && ::fdatasync(m_fd) != 0)) {
        *error = QStringLiteral("今日发送记录 %1 无法写入: %2").arg(m_path, systemError());
        return false;
    }
    if (sync)
        m_sinceSync.start();
    m_unsynced = !sync;
    apply(keyOf(parts), mark, at);
    return true;
}
