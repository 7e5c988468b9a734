#pragma once

#include "support/ADOHelper.h"

#include <QObject>
#include <QString>

class ConnectionTestRunner;
struct ConnectionTestResult;
class QComboBox;
class QLabel;
class QLineEdit;
class QToolButton;
class QWidget;

// The connection test of the database windows, on a worker thread: the typed settings within the login time limit,
// creating and changing nothing. For the library ("sybase") it reads the three tables of the due-loan query; for a
// history SQLite file that does not exist yet it passes when the file can be created (as check and the run do).
ConnectionTestResult TestTypedConnection(const ConnectionSettings &settings, int loginTimeoutSeconds);

// The plain key Driver of a database section: the database server (empty) or a SQLite file ("sqlite"), whose path
// then goes in the data-source field, with a file chooser beside it.
class DatabaseDriverChoice : public QObject
{
    Q_OBJECT

public:
    DatabaseDriverChoice(QWidget *owner, QLineEdit *dataSource, const QString &kind, const QString &configDir);

    QComboBox *cbDriver;
    QToolButton *btnBrowse;

    // The data-source edit with the file chooser beside it, as one field of the window's grid.
    QWidget *dataSourceField() const;

    // The data-source label reads serverCaption for a server and "数据库文件" for a SQLite file; the widgets that only
    // a server uses (database, user and password with their labels) are disabled for a SQLite file.
    void setServerFields(QLabel *dataSourceLabel, const QString &serverCaption, const QList<QWidget *> &serverOnly);

    // Shows a stored value; one this program does not know is kept as it is, so a save does not lose it.
    void setStored(const QString &driver);
    // What to store: "", "sqlite" or a kept unknown value.
    QString value() const;
    bool isSqlite() const;
    // Written only when set or already present, so a window that leaves the choice alone writes what it always did.
    static bool shouldWrite(const QString &value, bool present) { return !value.isEmpty() || present; }

    // The typed values as a connection, SQLite paths resolved against the configuration directory.
    ConnectionSettings typed(const QString &database, const QString &userId, const QString &password) const;

    // The connection test of the database windows: the typed values, unsaved, on the runner's worker thread.
    void startTest(ConnectionTestRunner *runner, const QString &database, const QString &userId,
                   const QString &password) const;

    // Picks a file for the data-source field (the chooser's own modal dialog).
    void btnBrowseClick();

private:
    void update();

    QWidget *m_owner;
    QLineEdit *m_dataSource;
    QLabel *m_dataSourceLabel = nullptr;
    QString m_serverCaption;
    QList<QWidget *> m_serverOnly;
    QString m_kind;
    QString m_configDir;
};
