#include "dialogs/DialogSupport.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"

#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>

QFont DialogFont(int pixelSize)
{
    QFont font(QStringLiteral("Noto Sans CJK SC"));
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixelSize);
    return font;
}

void PrepareWindow(QWidget *window, const QString &caption, QSize clientSize, TitleButtons buttons, bool resizable)
{
    window->setWindowTitle(caption);
    window->setFont(DialogFont());
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (buttons == TitleButtons::MinimiseClose)
        flags |= Qt::WindowMinimizeButtonHint;
    else if (buttons == TitleButtons::MaximiseClose)
        flags |= Qt::WindowMaximizeButtonHint;
    window->setWindowFlags(flags);
    if (resizable) {
        window->resize(clientSize);
    } else {
        window->setFixedSize(clientSize);
    }
}

void CenterOnScreen(QWidget *window)
{
    QScreen *screen = window->parentWidget() ? window->parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void MakeRed(QLabel *label, bool bold)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(palette);
    if (bold) {
        QFont font = label->font();
        font.setBold(true);
        label->setFont(font);
    }
}

bool RefuseUnscramblable(QWidget *parent, const QList<ScrambledField> &fields)
{
    for (const ScrambledField &field : fields) {
        const QString value = field.edit->text();
        const qsizetype at = FirstUnscramblableIndex(value);
        if (at < 0)
            continue;
        MessageBox::showNotice(parent,
                               QStringLiteral("“%1”中的字符 %2 无法加密保存（只能保存英文字母、数字和西文符号），"
                                              "设置未保存。")
                                   .arg(field.name, DescribeCharacterAt(value, at)));
        field.edit->setFocus();
        field.edit->setCursorPosition(int(at));
        return true;
    }
    return false;
}

void LayOutTestedWindow(QWidget *window, QLayout *fields, const QMargins &margins, QWidget *btnTest, QWidget *pbTest,
                        QWidget *btnSave, QWidget *btnCancel)
{
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(btnTest);
    buttons->addWidget(pbTest);
    buttons->addStretch(1);
    buttons->addWidget(btnSave);
    buttons->addWidget(btnCancel);

    auto *layout = new QVBoxLayout(window);
    layout->setContentsMargins(margins);
    layout->addLayout(fields);
    layout->addStretch(1);
    layout->addLayout(buttons);
}
