/*
 * Builds and reads SQLite files for tests: it writes a database section into the config directory,
 * fills a library file with patrons, titles and loans, and runs or selects arbitrary statements.
 * Every helper opens its own Connection, which registers a QSQLITE connection under the one name
 * "fixture" and removes it when it goes out of scope. Only one Connection may therefore exist at a
 * time, and any query taken from it must end before it does.
 */
#include "app/Settings.h"
#include "tests/DatabaseFixture.h"

#include "support/EncryptHelper.h"
#include "support/IniHelper.h"

#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>

#include <stdexcept>

namespace DatabaseFixture
{

namespace
{

class Connection
{
public:
    // Throws std::runtime_error carrying the driver's text when the file cannot be opened.
    explicit Connection(const QString &path)
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        if (!db.open())
            throw std::runtime_error(db.lastError().text().toStdString());
    }
    ~Connection()
    {
        // database(name, false) looks the connection up without reopening it; it is closed before
        // the name is removed.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // Parameters bind positionally in list order. A failed prepare skips exec, and either failure
    // throws with the SQL text in front.
    QSqlQuery exec(const QString &sql, const QVariantList &params = {})
    {
        QSqlQuery q(QSqlDatabase::database(m_name, false));
        bool ok = q.prepare(sql);
        for (const QVariant &p : params)
            q.addBindValue(p);
        ok = ok && q.exec();
        if (!ok)
            throw std::runtime_error((sql + QStringLiteral(": ") + q.lastError().text()).toStdString());
        return q;
    }
    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name = QStringLiteral("fixture");
};

} // namespace

// Only null values are skipped, so an empty but non-null string is still written. All four values
// go through EncryptPassword, while Driver is written as is.
void writeDbSection(const QString &configDir, const QString &kind, const QString &driver, const QString &dataSource,
                    const QString &database, const QString &userId, const QString &password)
{
    const QStringList keys{QStringLiteral("DataSource"), QStringLiteral("Database"), QStringLiteral("UserID"),
                           QStringLiteral("Password")};
    const QStringList values{dataSource, database, userId, password};
    for (int i = 0; i < keys.size(); ++i) {
        if (!values.at(i).isNull())
            WriteConfigString(configDir, kind, keys.at(i), EncryptPassword(values.at(i), configDir));
    }
    if (!driver.isNull())
        WriteConfigString(configDir, kind, QStringLiteral("Driver"), driver);
}

// For example, day(-3, "10:00:00") gives the date three days before today followed by " 10:00:00".
QString day(int offset, const QString &time)
{
    return QDate::currentDate().addDays(offset).toString(QStringLiteral("yyyy-MM-dd ")) + time;
}

void writeLibrary(const QString &path, const QList<Loan> &loans)
{
    Connection c(path);
    c.exec(QStringLiteral("create table C_Patron (ID integer primary key, PName text, CardNo text, Email text)"));
    c.exec(QStringLiteral("create table B_Brief (CtrlNo integer primary key, F200 text)"));
    c.exec(QStringLiteral("create table C_Loan (LoanNo integer primary key, ID integer, CtrlNo integer, "
                          "DateLoan text, DateDue text, DateRetu text)"));
    // Each map gives a key its 1-based ID in first-seen order, and that ID becomes the inserted
    // primary key.
    QHash<QString, int> readers, titles;
    c.db().transaction();
    for (const Loan &loan : loans) {
        // Readers are told apart by card number and name, so readers without a card number stay distinct.
        const QString reader = loan.cardNo + QChar(0x1f) + loan.name;
        if (!readers.contains(reader)) {
            // The first distinct reader gets ID 1, the second ID 2.
            readers.insert(reader, int(readers.size()) + 1);
            c.exec(QStringLiteral("insert into C_Patron values (?,?,?,?)"),
                   {readers.value(reader), loan.name, loan.cardNo, loan.email});
        }
        if (!titles.contains(loan.title)) {
            titles.insert(loan.title, int(titles.size()) + 1);
            c.exec(QStringLiteral("insert into B_Brief values (?,?)"), {titles.value(loan.title), loan.title});
        }
        // LoanNo is left out, so SQLite assigns it.
        c.exec(QStringLiteral("insert into C_Loan (ID, CtrlNo, DateLoan, DateDue, DateRetu) values (?,?,?,?,?)"),
               {readers.value(reader), titles.value(loan.title), loan.dateLoan, loan.dateDue, loan.dateRetu});
    }
    c.db().commit();
}

void execSqlite(const QString &path, const QStringList &statements)
{
    Connection c(path);
    // Statements run in order, each on its own; the first failure throws and leaves the earlier
    // ones applied.
    for (const QString &s : statements)
        c.exec(s);
}

QList<QVariantList> selectSqlite(const QString &path, const QString &sql)
{
    Connection c(path);
    QSqlQuery q = c.exec(sql);
    QList<QVariantList> rows;
    while (q.next()) {
        QVariantList row;
        // Every row is copied into a QVariantList, so the rows outlive the connection closed on
        // return.
        for (int i = 0; i < q.record().count(); ++i)
            row.append(q.value(i));
        rows.append(row);
    }
    return rows;
}

} // namespace DatabaseFixture
