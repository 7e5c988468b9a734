#pragma once

#include "support/ADOHelper.h"

#include <QObject>
#include <QString>

class QComboBox;
class QLineEdit;
class QToolButton;
class QWidget;

// The plain key Driver of a database section: the database server (empty) or a SQLite file ("sqlite"), whose path
// then goes in the data-source field, with a file chooser beside it.
class DatabaseDriverChoice : public QObject
{
    Q_OBJECT

public:
    DatabaseDriverChoice(QWidget *owner, QLineEdit *dataSource, const QString &kind, const QString &configDir);

    QComboBox *cbDriver;
    QToolButton *btnBrowse;

    // Shows a stored value; one this program does not know is kept as it is, so a save does not lose it.
    void setStored(const QString &driver);
    // What to store: "", "sqlite" or a kept unknown value.
    QString value() const;
    bool isSqlite() const;
    // Written only when set or already present, so a window that leaves the choice alone writes what it always did.
    static bool shouldWrite(const QString &value, bool present) { return !value.isEmpty() || present; }

    // The typed values as a connection, SQLite paths resolved against the configuration directory.
    ConnectionSettings typed(const QString &database, const QString &userId, const QString &password) const;

    // Picks a file for the data-source field (the chooser's own modal dialog).
    void btnBrowseClick();

private:
    void update();

    QWidget *m_owner;
    QLineEdit *m_dataSource;
    QString m_kind;
    QString m_configDir;
};
