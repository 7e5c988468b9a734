#pragma once

#include "app/ReminderGrid.h"
#include "app/SendHistory.h"

#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QString>

#include <optional>

// The day ledger: which readers the runs of one configuration directory have mailed today or in the last 12 hours,
// so that the automatic runs (the scheduler's, its repeats after a failure, `duelark run` by a timer or by hand) mail
// each reader once a day, also across midnight. One owner-only file per configuration directory and date in the state
// directory (the date the run started on; each note carries its own date and time), and the previous day's file is
// read as well. A reader is noted in flight, synced to disk, before the message's final "." goes out, and noted
// again with the outcome: a run killed or a machine that lost power at any moment leaves no mailed reader unnoted
// (an in-flight note without an outcome reads as unconfirmed). Outcome notes are synced at most once a second and
// when the ledger closes. A ledger belongs to one run at a time: the run lock keeps two runs of one directory apart.
class DayLedger
{
public:
    enum class Mark {
        Sent,        // the server accepted the mail
        Unconfirmed, // the mail was sent to its end, but the server's reply never came: it may have been delivered
        InFlight,    // the final "." is about to go out (written and synced first); an outcome note follows
        NotSent,     // the outcome of an in-flight mail that the server refused or that never ended
    };
    struct Entry {
        Mark mark = Mark::Sent;   // Sent or Unconfirmed
        QString time;             // "hh:mm:ss" when it was noted
        QDateTime at;             // when it was noted
        bool interrupted = false; // Unconfirmed: an in-flight note that no outcome followed (a run killed or cut off)
    };

    // Opens the ledger of configDir for `day` in stateDir (created owner-only as needed), reads what it and the
    // previous day's ledger hold and removes the ledger files of every configuration that are more than a week old
    // by both their date and their modification time (never `day`'s). Throws DuelarkError, naming the file, when
    // the ledger cannot be created or read, or is a link or anything but a regular file of the running user with a
    // single name: a run must not mail readers it cannot note, nor write readers' addresses where a link points.
    explicit DayLedger(const QString &configDir, const QDate &day = QDate::currentDate(),
                       const QString &stateDir = StateDirectory());
    ~DayLedger();
    DayLedger(const DayLedger &) = delete;
    DayLedger &operator=(const DayLedger &) = delete;

    // How the reader of this grid row was noted on the ledger's day or within the 12 hours before `now`; nullopt
    // when not.
    std::optional<Entry> noted(const ReminderGrid::Row &row, const QDateTime &now = QDateTime::currentDateTime()) const;
    // Notes the row's reader; written (and synced when the last sync is a second old, always for InFlight) when it
    // returns true. False with *error saying why.
    bool note(const ReminderGrid::Row &row, Mark mark, QString *error);

    const QString &path() const { return m_path; }
    // Readers noted, in flight or with an outcome.
    int size() const { return int(m_entries.size()); }

    // The reader a row stands for: its card number and address; for a row without a card number (blank, or only
    // format and control characters), its address and loan lines.
    static QString ReaderKey(const ReminderGrid::Row &row);

private:
    QString m_path;
    int m_fd = -1;
    QElapsedTimer m_sinceSync; // since the last sync; invalid before the first note
    bool m_unsynced = false;   // notes written since the last sync
    QDate m_day;
    struct Noted {
        std::optional<Entry> entry;        // Sent or Unconfirmed
        std::optional<QDateTime> inFlight; // an in-flight note no outcome has followed yet
    };
    QHash<QString, Noted> m_entries;
    void apply(const QString &key, Mark mark, const QDateTime &at);
    std::optional<Entry> settled(const Noted &noted) const;
};

// "day-ledger-yyyy-MM-dd-<12 hex digits naming the configuration directory>.tsv" in stateDir.
QString DayLedgerPath(const QString &configDir, const QDate &day, const QString &stateDir = StateDirectory());
