#include "dialogs/DialogSupport.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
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

void MaskPassword(QLineEdit *edit)
{
    edit->setEchoMode(QLineEdit::Password);
    edit->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
}

void ShowFromStart(QLineEdit *edit, const QString &text)
{
    edit->setText(text);
    edit->setCursorPosition(0);
}

bool InstallChineseTranslations()
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return false;
    const QString dir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    // The calendars of the date pickers and the dates in the file choosers follow too.
    QLocale::setDefault(chinese);
    bool loaded = false;
    // qtbase: message boxes, file choosers, date pickers; the rest of Qt's own texts that the windows show.
    for (const QString &name : {QStringLiteral("qtbase"), QStringLiteral("qt")}) {
        auto *translator = new QTranslator(app);
        if (translator->load(chinese, name, QStringLiteral("_"), dir) &&
            QCoreApplication::installTranslator(translator)) {
            loaded = true;
            break; // "qt" is the meta catalogue that includes qtbase
        }
        delete translator;
    }
    return loaded;
}

namespace
{

class GridKeys : public QObject
{
public:
    GridKeys(QAbstractItemView *grid, std::function<void()> open) : QObject(grid), m_grid(grid), m_open(std::move(open))
    {
        grid->setTabKeyNavigation(false);
        grid->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_grid || event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool shift = mods & Qt::ShiftModifier;
        const bool ctrl = mods & Qt::ControlModifier;
        const bool alt = mods & Qt::AltModifier;
        const int k = key->key();
        const bool tab = (k == Qt::Key_Tab || k == Qt::Key_Backtab) && !alt;
        const bool f6 = k == Qt::Key_F6 && !ctrl && !alt;
        // Enter opens the row, rather than going on to a dialog's default button.
        const bool enter = (k == Qt::Key_Return || k == Qt::Key_Enter) && mods == Qt::NoModifier;
        if (enter) {
            if (m_open)
                m_open();
            return true;
        }
        if (tab || f6) {
            const bool forward = !shift && k != Qt::Key_Backtab;
            // A plain Tab or Shift+Tab, which the widget hands to the window's focus chain.
            QKeyEvent move(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                           forward ? Qt::NoModifier : Qt::ShiftModifier);
            m_grid->removeEventFilter(this);
            QCoreApplication::sendEvent(m_grid, &move);
            m_grid->installEventFilter(this);
            return true;
        }
        return false;
    }

private:
    QAbstractItemView *m_grid;
    std::function<void()> m_open;
};

} // namespace

void ReleaseGridKeyboard(QAbstractItemView *grid, std::function<void()> open)
{
    new GridKeys(grid, std::move(open));
}
