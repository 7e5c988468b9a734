#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTextEdit;

// The reminder's subject and the closing part of its body, in MailContent.xml, written on "保存". The first part
// of the body is the run's own; a fixed sample shows where it goes. Created once; closing only hides it.
class TFrmMailContent : public QDialog
{
    Q_OBJECT

public:
    explicit TFrmMailContent(const QString &configDir, QWidget *parent = nullptr);

    QLineEdit *edSubject;
    QTextEdit *redContent1;
    QPlainTextEdit *redContent2;
    QPushButton *btnSave;
    QPushButton *btnCancel;

    // The full path of MailContent.xml.
    QString FileName;

    void FormShow();
    void btnSaveClick();
    void btnCancelClick();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void createControls();
    void layOutControls();
    void setKeyboardOrder();
    void FormCreate();

    QString m_configDir;
};
