#pragma once

#include <QDialog>
#include <QString>

class ConnectionTestRunner;
class DatabaseDriverChoice;
class DatabaseSettingsForm;
struct StoredConnection;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The connection to the SULCMIS library database: section sybase of config.ini, the four values scrambled,
// written on "保存". Created once; closing only hides it.
class TFrmSULServer : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmSULServer(const QString &configDir, QWidget *parent = nullptr);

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

    // The path of config.ini, and the working copies of the four values as stored and in plain.
    QString Dir;
    QString EncDataSource, EncDatabase, EncUserID, EncPassword;
    QString DecDataSource, DecDatabase, DecUserID, DecPassword;

    void FormShow();
    void btnSaveClick();
    void btnCencelClick();
    void btnTestClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void keep(const StoredConnection &values);

    QString m_configDir;
    DatabaseSettingsForm *m_form;
};
