#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

// Real SQLite files and config.ini database sections for the database tests.
namespace DatabaseFixture
{

// Writes the kind's section: the four scrambled keys (a key given as a null QString is left out) and Driver.
void writeDbSection(const QString &configDir, const QString &kind, const QString &driver, const QString &dataSource,
                    const QString &database, const QString &userId, const QString &password);

struct Loan {
    QString name;
    QString cardNo;
    QVariant email; // null: no address
    QString title;
    QVariant dateLoan; // text as stored, or null
    QVariant dateDue;
    QVariant dateRetu;
};

// "yyyy-MM-dd hh:mm:ss" of today at the given time, shifted by days.
QString day(int offset, const QString &time = QStringLiteral("10:00:00"));

// Creates a SULCMIS library file (C_Loan, C_Patron, B_Brief) holding the loans; readers are shared by card number
// and name, titles by title. A null card number is stored as NULL.
void writeLibrary(const QString &path, const QList<Loan> &loans);

// Runs statements on a SQLite file directly (setting up, reading back).
void execSqlite(const QString &path, const QStringList &statements);
QList<QVariantList> selectSqlite(const QString &path, const QString &sql);

} // namespace DatabaseFixture
