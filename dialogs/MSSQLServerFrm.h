#pragma once

#include <QDialog>
#include <QString>

class ConnectionTestRunner;
class DatabaseDriverChoice;
class DatabaseSettingsForm;
struct StoredConnection;
class QCheckBox;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The history database: the switch Main/SaveHistory, written on every change and handed to the main window at
// once, and the connection in section mssql, scrambled, written on "保存". Created once; closing only hides it.
class TFrmMSSQLServer : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmMSSQLServer(const QString &configDir, QWidget *parent = nullptr);

    QCheckBox *chkSaveHistory;
    QLineEdit *edDataSource;
    QLineEdit *edDatabase;
    QLineEdit *edUserID;
    QLineEdit *edPassword;
    QPushButton *btnSave;
    QPushButton *btnCencel;
    DatabaseDriverChoice *driver;
    QPushButton *btnTest;
    QProgressBar *pbTest;
    ConnectionTestRunner *connectionTest;

    // Working copies of the four connection values as stored and in plain.
    QString EncDataSource, EncDatabase, EncUserID, EncPassword;
    QString DecDataSource, DecDatabase, DecUserID, DecPassword;

    void FormShow();
    void chkSaveHistoryClick(bool checked);
    void btnSaveClick();
    void btnCencelClick();
    void btnTestClick();

signals:
    // Every change of the switch, by the operator or by the loading: the main window's isSaveHistory follows it.
    void saveHistoryChanged(bool on);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void keep(const StoredConnection &values);

    QString m_configDir;
    DatabaseSettingsForm *m_form;
};
