#pragma once

#include <QDialog>
#include <QString>

class ConnectionTestRunner;
class QCheckBox;
class QComboBox;
class QFrame;
class QLineEdit;
class QProgressBar;
class QPushButton;

// The outgoing-mail settings: section MailServer of config.ini, the six values scrambled, written on "保存".
// Created once; closing only hides it.
class TFrmMailServer : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmMailServer(const QString &configDir, QWidget *parent = nullptr);

    QLineEdit *edHost;
    QLineEdit *edSenderMail;
    QLineEdit *edUsername;
    QLineEdit *edPassword;
    QCheckBox *cbAuthType;
    QFrame *Bevel1;
    QLineEdit *edAdminEmail;
    QPushButton *btnSave;
    QPushButton *btnCancel;
    // The plain transport keys; empty means the run's default.
    QLineEdit *edPort;
    QComboBox *cbSecurity;
    QLineEdit *edConnectTimeout;
    QLineEdit *edTimeout;
    QPushButton *btnTest;
    QProgressBar *pbTest;
    ConnectionTestRunner *connectionTest;

    // The path of config.ini, and the working copies of the six values as stored and in plain.
    QString Dir;
    QString EncHost, EncSenderMail, EncUsername, EncPassword, EncAuthType, EncAdminEmail;
    QString DecHost, DecSenderMail, DecUsername, DecPassword, DecAuthType, DecAdminEmail;

    void FormShow();
    void btnSaveClick();
    void btnCancelClick();
    void btnTestClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The controls, group by group: the server and its account, then how it is reached and tested.
    void createAccountFields();
    void createTransportFields();
    void layOutFields();
    void setKeyboardOrder();
    void FormCreate();

    QString m_configDir;
};
