/*
 * Edits the reminder mail's subject and the editable second part of its body, kept in the file
 * that MailContentFilePath gives for the config directory. The constructor builds, lays out and
 * orders the controls, connects the buttons and then records that path. Each show the program asks
 * for re-centres the window and reloads both texts from the file, so a successful read replaces
 * whatever was left unsaved. Saving writes the subject and the second part together and closes
 * with accept only after the write succeeds. The first part is a read-only sample and is never
 * written.
 */
#include "dialogs/MailContentFrm.h"

#include "app/Settings.h"
#include "dialogs/DialogSupport.h"
#include "dialogs/MessageBox.h"
#include "support/Errors.h"
#include "support/MailContentFile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QTextEdit>
#include <QVBoxLayout>

namespace
{

// Second part shown until a read succeeds; if the first FormShow fails, this text stays in the
// editor and is what a later save writes.
QString initialContent()
{
    return QStringLiteral(
        "<span style=\"color:red;\">温馨提示 ：</span></br> \n"
        "1、此通知仅在邮件能够送达您的信箱时提醒您办理还书手续 。 "
        "由于您或图书馆双方的网络及邮件服务提供商原因，邮件可能会丢失或延迟 。 "
        "无论您是否收到或何时收到此通知 ，  还书期限均以图书馆规定为准 。</br>\n"
        "2、图书馆已提供了还书日期盖章提醒、 读者借阅情况查询 、 超期催还查询 、 邮件自动催还等多项服务 。"
        "邮件自动催还仅作为流通附加服务 ， 受网络等非人为因素影响极大 。 "
        "读者不能以没有收到催还邮件为由而推卸超期责任到图书馆 。</br>\n"
        "3、本邮件由系统自动生成 ， 请勿回复 。");
}

// Sample only: it is shown in the read-only box and nothing reads it back or saves it.
QString sampleFirstPart()
{
    return QStringLiteral("   XXX（123456）读者，您借阅的图书即将到期，请及时办理还书或者续借手续。所借图书信息如下：\n"
                          "《数据结构与算法分析》，借书时间2024-03-01，最迟还书时间2024-04-01");
}

// Every caption above a field gets this same red styling.
QLabel *redLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    MakeRed(label, false);
    return label;
}

} // namespace

TFrmMailContent::TFrmMailContent(const QString &configDir, QWidget *parent) : QDialog(parent), m_configDir(configDir)
{
    // Opens at 632×446; only the second part grows when the window is maximised or resized,
    // through its stretch of 1 in layOutControls.
    PrepareWindow(this, QStringLiteral("设置催还邮件主题和内容"), QSize(632, 446), TitleButtons::MaximiseClose, true);
    createControls();
    layOutControls();
    setKeyboardOrder();

    // Connected only after createControls, which must create both buttons first.
    connect(btnSave, &QPushButton::clicked, this, &TFrmMailContent::btnSaveClick);
    connect(btnCancel, &QPushButton::clicked, this, &TFrmMailContent::btnCancelClick);
    // Only records FileName; the file is read on the first show, not here.
    FormCreate();
}

void TFrmMailContent::createControls()
{
    edSubject = new QLineEdit(QStringLiteral("xxx大学图书馆图书催还通知"), this);
    redContent1 = new QTextEdit(this);
    redContent1->setReadOnly(true);
    redContent1->setPlainText(sampleFirstPart());
    redContent1->setLineWrapMode(QTextEdit::NoWrap);
    // A white base makes the read-only sample sit on the same background as the editable fields.
    QPalette white = redContent1->palette();
    white.setColor(QPalette::Base, Qt::white);
    redContent1->setPalette(white);
    // Height for two lines plus the horizontal scrollbar that NoWrap needs: with a line spacing of
    // 17 and a 17-pixel scrollbar, 17*2 + 16 + 17 = 67 pixels.
    redContent1->setFixedHeight(redContent1->fontMetrics().lineSpacing() * 2 + 16 +
                                redContent1->horizontalScrollBar()->sizeHint().height());
    redContent2 = new QPlainTextEdit(this);
    redContent2->setLineWrapMode(QPlainTextEdit::NoWrap);
    // With NoWrap, long HTML lines scroll sideways instead of wrapping, so the bars are kept
    // visible.
    redContent2->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    redContent2->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    redContent2->setPlainText(initialContent());
    btnSave = new QPushButton(QStringLiteral("保存"), this);
    // Enter in the subject line saves; in the body, Enter still inserts a line break.
    btnSave->setDefault(true);
    btnCancel = new QPushButton(QStringLiteral("取消"), this);
}

void TFrmMailContent::layOutControls()
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 8, 10, 10);
    layout->setSpacing(4);
    layout->addWidget(redLabel(QStringLiteral("邮件标题(可以修改) :"), this));
    layout->addWidget(edSubject);
    layout->addSpacing(6);
    layout->addWidget(redLabel(QStringLiteral("邮件正文第一部分(不可修改) :"), this));
    layout->addWidget(redContent1);
    layout->addSpacing(6);
    layout->addWidget(redLabel(QStringLiteral("邮件正文第二部分(可以修改,支持css代码) :"), this));
    layout->addWidget(redContent2, 1);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);
    layout->addSpacing(4);
    layout->addLayout(buttons);
}

void TFrmMailContent::setKeyboardOrder()
{
    // The read-only sample comes last, after the buttons, so Tab goes straight from the subject to
    // the editable body.
    setTabOrder(edSubject, redContent2);
    setTabOrder(redContent2, btnSave);
    setTabOrder(btnSave, btnCancel);
    setTabOrder(btnCancel, redContent1);
    // Tab moves on from the body rather than typing a tab into it.
    redContent2->setTabChangesFocus(true);
    // Without this, Tab would stay inside the sample box instead of moving on.
    redContent1->setTabChangesFocus(true);
}

void TFrmMailContent::FormCreate()
{
    // FormShow and btnSaveClick recompute the same path from m_configDir rather than reading this
    // member.
    FileName = MailContentFilePath(m_configDir);
}

void TFrmMailContent::showEvent(QShowEvent *event)
{
    // Spontaneous shows come from the window system, such as restoring from minimised; skipping
    // them keeps unsaved edits and the user's position.
    if (!event->spontaneous()) {
        CenterOnScreen(this);
        FormShow();
    }
    QDialog::showEvent(event);
}

void TFrmMailContent::FormShow()
{
    MailContentTexts texts;
    try {
        texts = ReadMailContentForDialog(MailContentFilePath(m_configDir));
    } catch (const DuelarkError &) {
        MessageBox::showNotice(this, QStringLiteral("读取xml文件失败！"));
        // After a failed read, both fields keep what they showed before: the last text loaded, or
        // the text typed into them.
        return;
    }
    edSubject->setText(texts.subject);
    // One block, line breaks included; a CR LF is one line break in the editor.
    QString content = texts.content;
    // "a\r\nb" becomes "a\nb"; a lone CR is left as it is.
    content.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    redContent2->setPlainText(content);
}

void TFrmMailContent::btnSaveClick()
{
    try {
        WriteMailContent(MailContentFilePath(m_configDir),
                         MailContentTexts{edSubject->text(), redContent2->toPlainText()});
    } catch (const DuelarkError &) {
        MessageBox::showNotice(this, QStringLiteral("保存失败"));
        return;
    }
    MessageBox::showNotice(this, QStringLiteral("保存成功"));
    // Reached only after a successful write; on a failure the window stays open with the edits
    // intact.
    accept();
}

void TFrmMailContent::btnCancelClick()
{
    // Closing only hides the window, and the next show reloads from the file, so edits that were
    // not saved are dropped.
    reject();
}
