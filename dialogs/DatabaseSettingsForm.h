#pragma once

#include "dialogs/DatabaseDriverChoice.h"

#include <QObject>
#include <QString>

#include <optional>

class ConnectionTestRunner;
class QGridLayout;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QWidget;
class Settings;

// A database section as stored: the four scrambled values, them in plain, and the plain key Driver.
struct StoredConnection {
    QString encDataSource, encUserID, encPassword, encDatabase;
    QString dataSource, userID, password, database;
    QString driver;
};

// The part the library and history connection windows share: the driver choice and the four scrambled values of one
// database section, with the connection test. The section is read once when the window shows and written in one
// write on "保存"; each window keeps its own caption, extra rows, buttons and what it says about a failed save.
class DatabaseSettingsForm : public QObject
{
    Q_OBJECT

public:
    // The fields, in `owner`. dataSourceCaption is the data-source row's caption for a server ("&" marks its key);
    // the same without "&" names the field when its value cannot be scrambled.
    DatabaseSettingsForm(QWidget *owner, const QString &section, const QString &configDir,
                         const QString &dataSourceCaption);

    QLineEdit *edDataSource;
    QLineEdit *edDatabase;
    QLineEdit *edUserID;
    QLineEdit *edPassword;
    DatabaseDriverChoice *driver;
    QPushButton *btnTest;
    QProgressBar *pbTest;
    ConnectionTestRunner *connectionTest;

    // The rows from "数据库类型" to the password, from `row` of the grid on.
    void addRows(QGridLayout *grid, int &row);

    // The section as `settings` holds it, shown in the fields; nothing when a value does not unscramble (the
    // operator is told, the fields keep what they held).
    std::optional<StoredConnection> load(const Settings &settings);
    // The typed values and their scrambled forms, unless one of them cannot be scrambled (the operator is told and
    // the focus goes to it): then nothing is to be written.
    std::optional<StoredConnection> typed();
    // Writes the scrambled values, with Driver when it is set or present already, in one write. Throws IniError.
    void save(const StoredConnection &values);
    // The typed values, unsaved, on the runner's worker thread.
    void test();

private:
    QWidget *m_owner;
    QString m_section;
    QString m_configDir;
    QString m_dataSourceCaption;
};

// Reads the keys in the order DataSource, UserID, Password, Database. Throws DuelarkError naming the file, the
// section and the key of a value that is missing or does not unscramble.
StoredConnection ReadStoredConnection(const Settings &settings, const QString &section);
