#pragma once

#include <QDialog>
#include <QString>

class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;

// The query window: QueryType, PreDates and SufDates of section Main, each written the moment its control
// changes. No save button. Created once; closing only hides it.
class TfrmSetting : public QDialog
{
    Q_OBJECT

public:
    explicit TfrmSetting(const QString &configDir, QWidget *parent = nullptr);

    QGroupBox *grp;
    QRadioButton *rbFanwei;
    QRadioButton *rbYongyuan;
    QLabel *lbl2;
    QLineEdit *edtPreDates;
    QLabel *lbl3;
    QLineEdit *edtSufDates;

    void FormShow();
    void rbFanweiClick();
    void edtPreDatesChange();
    void edtSufDatesChange();

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The group box caption says whether the write took; a failure is also told in a box.
    void recorded(bool written);

    QString m_configDir;
};
