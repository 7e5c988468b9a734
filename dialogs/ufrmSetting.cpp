/*
 * Builds the query-settings dialog: two radio buttons choose the reminder mode, and two day-count
 * edits sit inside their label's text. Each non-spontaneous show centres the dialog and loads
 * QueryType, PreDates and SufDates through Settings. Each control change writes its own key to
 * section Main straight away, and recorded reports the result. Loading a value that differs from
 * what is on screen fires the same handlers, so it is written back at once.
 */
#include "dialogs/ufrmSetting.h"

#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "app/Settings.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QShowEvent>

namespace
{

const QString Section = QStringLiteral("Main");
const QString Blanks(20, u' ');

// A label whose run of blanks holds an edit, so the line reads as the words with the number between them.
QLineEdit *editOverBlanks(QLabel *label)
{
    auto *edit = new QLineEdit(label->parentWidget());
    const QFontMetrics metrics(label->font());
    const QString text = label->text();
    // The edit starts where the blanks start: for lbl2 the text before Blanks is "提前" (index 2),
    // so start is the pixel width of those two characters.
    const int start = metrics.horizontalAdvance(text.left(text.indexOf(Blanks)));
    const int width = metrics.horizontalAdvance(Blanks);
    // The edit is 6 px taller than the label and centred on it, so its y is label.y − 3. It is
    // inset 3 px on each side of the blanks.
    const int height = label->height() + 6;
    edit->setGeometry(label->x() + start + 3, label->y() + (label->height() - height) / 2, width - 6, height);
    edit->setAlignment(Qt::AlignCenter);
    return edit;
}

} // namespace

TfrmSetting::TfrmSetting(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    PrepareWindow(this, QStringLiteral("查询参数"), QSize(348, 223), TitleButtons::MinimiseClose, false);

    grp = new QGroupBox(this);
    grp->setGeometry(8, 8, 348 - 16, 223 - 16);
    rbFanwei = new QRadioButton(QStringLiteral("指定前后时间范围"), grp);
    rbFanwei->setGeometry(24, 28, 280, 22);
    rbFanwei->setChecked(true);
    rbYongyuan = new QRadioButton(QStringLiteral("只要还没归还就一直催还"), grp);
    rbYongyuan->setGeometry(24, 60, 280, 22);

    lbl2 = new QLabel(QStringLiteral("提前") + Blanks + QStringLiteral("天催还"), grp);
    lbl2->setGeometry(44, 108, 260, 20);
    edtPreDates = editOverBlanks(lbl2);
    // The defaults are set before the handlers are connected, so building the dialog writes
    // nothing.
    edtPreDates->setText(QStringLiteral("3"));
    lbl3 = new QLabel(QStringLiteral("超期") + Blanks + QStringLiteral("天后不再催还"), grp);
    lbl3->setGeometry(44, 148, 260, 20);
    edtSufDates = editOverBlanks(lbl3);
    edtSufDates->setText(QStringLiteral("3"));

    setTabOrder(rbFanwei, rbYongyuan);
    setTabOrder(rbYongyuan, edtPreDates);
    setTabOrder(edtPreDates, edtSufDates);

    // toggled fires for every change of the selection, whoever made it, and never for a click on the selected one.
    connect(rbFanwei, &QRadioButton::toggled, this, &TfrmSetting::rbFanweiClick);
    connect(edtPreDates, &QLineEdit::textChanged, this, &TfrmSetting::edtPreDatesChange);
    connect(edtSufDates, &QLineEdit::textChanged, this, &TfrmSetting::edtSufDatesChange);
}

void TfrmSetting::showEvent(QShowEvent *event)
{
    // Spontaneous shows come from the window system, such as a restore after minimising; only
    // shows the program asks for reload and recentre.
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TfrmSetting::FormShow()
{
    const QuerySettings query = Settings(m_configDir).query();
    // Any QueryType other than 1 selects the second button.
    if (query.queryType == 1)
        rbFanwei->setChecked(true);
    else
        rbYongyuan->setChecked(true);
    edtPreDates->setText(query.preDates);
    edtSufDates->setText(query.sufDates);
}

void TfrmSetting::rbFanweiClick()
{
    const bool range = rbFanwei->isChecked();
    // SufDates applies only to the range mode, so its edit is disabled otherwise.
    edtSufDates->setEnabled(range);
    recorded(WriteConfigString(m_configDir, Section, QStringLiteral("QueryType"),
                               range ? QStringLiteral("1") : QStringLiteral("2")));
}

void TfrmSetting::edtPreDatesChange()
{
    recorded(WriteConfigString(m_configDir, Section, QStringLiteral("PreDates"), edtPreDates->text()));
}

void TfrmSetting::edtSufDatesChange()
{
    recorded(WriteConfigString(m_configDir, Section, QStringLiteral("SufDates"), edtSufDates->text()));
}

void TfrmSetting::recorded(bool written)
{
    grp->setTitle(written ? QStringLiteral("保存成功！") : QStringLiteral("保存失败"));
    if (!written)
        MessageBox::showNotice(this, QStringLiteral("保存失败"));
}
