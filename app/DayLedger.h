#pragma once

#include "app/ReminderGrid.h"
#include "app/SendHistory.h"

#include <QDate>
#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <optional>

// The day ledger: which readers the runs of one configuration directory have mailed today, so that the automatic
// runs (the scheduler's, its repeats after a failure, `duelark run` by a timer or by hand) mail each reader once a
// day. One owner-only file per configuration directory and date in the state directory; every note is written
// before the run mails anyone else, so a run killed at any moment leaves no mailed reader unnoted (the kernel holds
// the note). The file is synced at most once a second and when the ledger closes: a power cut can cost the notes
// since the last sync, whose readers may then get a second reminder that day, where a sync per note would cost
// every mail a disk flush. A ledger belongs to one run at a time: the run lock keeps two runs of one directory
// apart.
class DayLedger
{
public:
    enum class Mark {
        Sent,        // the server accepted the mail
        Unconfirmed, // the mail was sent to its end, but the server's reply never came: it may have been delivered
    };
    struct Entry {
        Mark mark = Mark::Sent;
        QString time; // "hh:mm:ss" when it was noted
    };

    // Opens the ledger of configDir for `day` in stateDir (created owner-only as needed), reads what it holds and
    // removes the ledger files of every configuration that are more than a week older than `day`. Throws
    // DuelarkError, naming the file, when the ledger cannot be created or read: a run must not mail readers it
    // cannot note.
    explicit DayLedger(const QString &configDir, const QDate &day = QDate::currentDate(),
                       const QString &stateDir = StateDirectory());
    ~DayLedger();
    DayLedger(const DayLedger &) = delete;
    DayLedger &operator=(const DayLedger &) = delete;

    // How the reader of this grid row was noted today; nullopt when not.
    std::optional<Entry> noted(const ReminderGrid::Row &row) const;
    // Notes the row's reader; written (and synced when the last sync is a second old) when it returns true. False
    // with *error saying why.
    bool note(const ReminderGrid::Row &row, Mark mark, QString *error);

    const QString &path() const { return m_path; }
    int size() const { return int(m_entries.size()); }

    // The reader a row stands for: its card number and address; for a row without a card number (blank, or only
    // format and control characters), its address and loan lines.
    static QString ReaderKey(const ReminderGrid::Row &row);

private:
    QString m_path;
    int m_fd = -1;
    QElapsedTimer m_sinceSync; // since the last sync; invalid before the first note
    bool m_unsynced = false;   // notes written since the last sync
    QHash<QString, Entry> m_entries;
};

// "day-ledger-yyyy-MM-dd-<12 hex digits naming the configuration directory>.tsv" in stateDir.
QString DayLedgerPath(const QString &configDir, const QDate &day, const QString &stateDir = StateDirectory());
