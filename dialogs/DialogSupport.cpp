/*
 * Helpers shared by the windows. They cover window setup (font, title-bar flags, size, centring),
 * small field helpers (masking, red labels, accessible names, refusing values that cannot be
 * scrambled) and the button row of tested windows. Keyboard behaviour for item views comes as
 * event-filter objects parented to the view, so they live and die with it. FocusReturn gives the
 * focus back after a modal dialog, for ExecModal and ChooseFile. There is also a column that takes
 * a table's spare width, a delegate that shows loan lines as readable text, a file chooser with
 * Chinese type names, and installing Qt's Chinese translations.
 */
#include "dialogs/DialogSupport.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/ReminderList.h"
#include "dialogs/MessageBox.h"
#include "support/EncryptHelper.h"

#include <QAbstractItemView>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QHelpEvent>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QToolTip>
#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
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
    // CustomizeWindowHint drops the default title-bar buttons, so only the hinted ones appear:
    // close always, plus minimise or maximise when asked.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint;
    if (buttons == TitleButtons::MinimiseClose)
        flags |= Qt::WindowMinimizeButtonHint;
    else if (buttons == TitleButtons::MaximiseClose)
        flags |= Qt::WindowMaximizeButtonHint;
    window->setWindowFlags(flags);
    // A resizable window only gets its starting size; any other window is locked to it.
    if (resizable) {
        window->resize(clientSize);
    } else {
        window->setFixedSize(clientSize);
    }
}

void CenterOnScreen(QWidget *window)
{
    // Uses the parent's screen when there is a parent, else the primary screen; with no screen the
    // window stays where it is.
    QScreen *screen = window->parentWidget() ? window->parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // frameGeometry includes the title bar, so the whole window is centred, not just its client
    // area.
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
        // A negative index means every character of the value can be scrambled.
        const qsizetype at = FirstUnscramblableIndex(value);
        if (at < 0)
            continue;
        MessageBox::showNotice(parent,
                               QStringLiteral("“%1”中的字符 %2 无法加密保存（只能保存英文字母、数字和西文符号），"
                                              "设置未保存。")
                                   .arg(field.name, DescribeCharacterAt(value, at)));
        field.edit->setFocus();
        // The cursor lands on the offending character so the operator sees which one it is.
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

    // The fields sit above a stretch, so extra height goes between them and the button row, which
    // stays at the bottom.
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
        // The keypad modifier is masked out, so keypad Enter counts as unmodified.
        const Qt::KeyboardModifiers mods = key->modifiers() & ~Qt::KeypadModifier;
        const bool shift = mods & Qt::ShiftModifier;
        const bool ctrl = mods & Qt::ControlModifier;
        const bool alt = mods & Qt::AltModifier;
        const int k = key->key();
        // Tab or Backtab without Alt, and F6 without Ctrl or Alt, move the focus out of the grid
        // instead of between its cells.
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
            // Shift, or Backtab itself, makes the move go backwards; Shift+F6 therefore acts as
            // Shift+Tab.
            const bool forward = !shift && k != Qt::Key_Backtab;
            // A plain Tab or Shift+Tab, which the widget hands to the window's focus chain.
            QKeyEvent move(QEvent::KeyPress, forward ? Qt::Key_Tab : Qt::Key_Backtab,
                           forward ? Qt::NoModifier : Qt::ShiftModifier);
            // The filter is removed while the plain Tab is sent, so it does not catch its own
            // event again and loop; it is then installed again.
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
    // The filter object is parented to the grid, which owns and deletes it.
    new GridKeys(grid, std::move(open));
}

// If no window is active, the focus widget's window is the one to return to.
FocusReturn::FocusReturn() : m_window(QApplication::activeWindow()), m_focus(QApplication::focusWidget())
{
    if (!m_window && m_focus)
        m_window = m_focus->window();
}

FocusReturn::~FocusReturn()
{
    QWidget *window = m_window;
    if (!window || !window->isVisible())
        return;
    window->activateWindow();
    // The focus is given back only to a widget still in that window, visible and enabled;
    // otherwise only the window is activated.
    if (m_focus && m_focus->window() == window && m_focus->isVisible() && m_focus->isEnabled())
        m_focus->setFocus(Qt::ActiveWindowFocusReason);
}

int ExecModal(QDialog *dialog)
{
    // Its destructor runs after exec returns, giving the focus back to where it was before the
    // dialog.
    const FocusReturn back;
    return dialog->exec();
}

namespace
{

class LoanLinesDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static QString readable(const QString &html) { return DetailLoanLines(html).trimmed(); }

    QString displayText(const QVariant &value, const QLocale &) const override
    {
        QString line = readable(value.toString());
        // Line breaks become spaces, so a cell shows a single line while the tooltip keeps the
        // breaks.
        line.replace(QStringLiteral("\r\n"), QStringLiteral(" ")).replace(QLatin1Char('\n'), QLatin1Char(' '));
        return line;
    }

    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override
    {
        if (event->type() != QEvent::ToolTip || !index.isValid())
            return QStyledItemDelegate::helpEvent(event, view, option, index);
        const QString text = readable(index.data().toString()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        // An empty text hides any tooltip still showing and reports the event as not handled.
        if (text.isEmpty()) {
            QToolTip::hideText();
            event->ignore();
            return false;
        }
        // As plain text, whatever a title holds.
        QToolTip::showText(event->globalPos(),
                           QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped()), view,
                           view->visualRect(index));
        return true;
    }
};

} // namespace

void ShowLoanLinesReadable(QAbstractItemView *grid, int column)
{
    grid->setItemDelegateForColumn(column, new LoanLinesDelegate(grid));
}

SpareWidth::SpareWidth(QTableView *grid, int column, int minimum)
    : QObject(grid), m_grid(grid), m_viewport(grid->viewport()), m_column(column), m_minimum(minimum)
{
    m_viewport->installEventFilter(this);
}

void SpareWidth::fit()
{
    // With no model there are no columns, so nothing is resized.
    const int columns = m_grid->model() ? m_grid->model()->columnCount() : 0;
    if (m_column >= columns || m_grid->isColumnHidden(m_column))
        return;
    int others = 0;
    for (int c = 0; c < columns; ++c) {
        if (c != m_column && !m_grid->isColumnHidden(c))
            others += m_grid->columnWidth(c);
    }
    // Example: viewport 600 and other visible columns 200 and 150 give 250. With a viewport of 300
    // the result would be negative, so the minimum is used.
    m_grid->setColumnWidth(m_column, qMax(m_minimum, m_grid->viewport()->width() - others));
}

bool SpareWidth::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_viewport && event->type() == QEvent::Resize)
        fit();
    // Returning false lets the viewport handle its own resize as usual.
    return false;
}

namespace
{

class FirstLastKeys : public QObject
{
public:
    explicit FirstLastKeys(QAbstractItemView *grid) : QObject(grid), m_grid(grid) { grid->installEventFilter(this); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_grid || event->type() != QEvent::KeyPress)
            return false;
        auto *key = static_cast<QKeyEvent *>(event);
        const bool home = key->key() == Qt::Key_Home;
        // Only Ctrl+Home or Ctrl+End with no other modifier is taken; every other key passes
        // through.
        if ((!home && key->key() != Qt::Key_End) || (key->modifiers() & ~Qt::KeypadModifier) != Qt::ControlModifier)
            return false;
        const QAbstractItemModel *model = m_grid->model();
        // On an empty model the key is still consumed, so the view does nothing with it.
        if (!model || model->rowCount() == 0)
            return true;
        const int row = home ? 0 : model->rowCount() - 1;
        // The current column is kept; with no current index the column is -1, and qMax makes it 0.
        const int column = qMax(0, m_grid->currentIndex().column());
        const QModelIndex target = model->index(row, column);
        m_grid->setCurrentIndex(target);
        // The whole row is selected, replacing the previous selection.
        m_grid->selectionModel()->select(target, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        m_grid->scrollTo(target);
        return true;
    }

private:
    QAbstractItemView *m_grid;
};

} // namespace

void FirstAndLastRowKeys(QAbstractItemView *grid)
{
    new FirstLastKeys(grid);
}

void NameAfterLabel(QLabel *label)
{
    QWidget *buddy = label->buddy();
    if (!buddy)
        return;
    QString name = label->text();
    // Example: "用户名(&User ID) :" loses "&" and spaces, then the trailing colons, giving
    // "用户名(UserID)".
    name.remove(QLatin1Char('&')).remove(QLatin1Char(' '));
    while (name.endsWith(QLatin1Char(':')) || name.endsWith(QChar(0xFF1A)))
        name.chop(1);
    buddy->setAccessibleName(name);
}

namespace
{

class ChineseFileTypes : public QFileIconProvider
{
public:
    QString type(const QFileInfo &info) const override
    {
        // Roots are checked before directories because a drive root is also a directory.
        if (info.isRoot())
            return QStringLiteral("驱动器");
        if (info.isDir())
            return QStringLiteral("文件夹");
        const QString suffix = info.suffix();
        return suffix.isEmpty() ? QStringLiteral("文件") : QStringLiteral("%1 文件").arg(suffix);
    }
};

} // namespace

QString ChooseFile(QWidget *parent, const QString &caption, const QString &start, const QString &filter, bool save,
                   QFileDialog::Options options)
{
    const FocusReturn back;
    ChineseFileTypes types; // outlives the dialog
    QFileDialog dialog(parent, caption, start, filter);
    // Qt's own dialog is always used, and the type names come from the icon provider set on it.
    dialog.setOptions(options | QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&types);
    dialog.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    // Save mode accepts a name not yet on disk; open mode needs an existing file.
    dialog.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (dialog.exec() != QDialog::Accepted)
        return {};
    // Cancelling gives an empty string, as does an accepted dialog with no selected file.
    return dialog.selectedFiles().value(0);
}
