#pragma once

#include <QFileDialog>
#include <QFont>
#include <QList>
#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <functional>

class QAbstractItemView;
class QDialog;
class QTableView;
class QLabel;
class QLayout;
class QLineEdit;
class QWidget;

// What the settings windows share: their face, their frame, and the check of values that are stored scrambled.

// The dialogs' face: a CJK sans-serif at the given pixel size (the layout's Tahoma and 宋体 do not exist here).
QFont DialogFont(int pixelSize = 12);

// Caption, face and title-bar buttons; a fixed client size unless resizable (then it is the starting size).
enum class TitleButtons { CloseOnly, MinimiseClose, MaximiseClose };
void PrepareWindow(QWidget *window, const QString &caption, QSize clientSize, TitleButtons buttons, bool resizable);

// Centred on the screen that holds the parent (or the primary screen).
void CenterOnScreen(QWidget *window);

// The frame of a window with a connection test: its fields on top, then one row with the test button and its
// busy bar on the left and the window's own buttons on the right.
void LayOutTestedWindow(QWidget *window, QLayout *fields, const QMargins &margins, QWidget *btnTest, QWidget *pbTest,
                        QWidget *btnSave, QWidget *btnCancel);

// A label in red, bold when asked.
void MakeRed(QLabel *label, bool bold);

// An edit whose value is stored scrambled, with the name the operator knows it by.
struct ScrambledField {
    QString name;
    QLineEdit *edit;
};

// When a field holds a character the scrambling cannot carry, says which one in a "温馨提示" box, puts the focus
// in that field and returns true: the caller then saves nothing.
bool RefuseUnscramblable(QWidget *parent, const QList<ScrambledField> &fields);

// A password edit that shows every character as "*".
void MaskPassword(QLineEdit *edit);

// Sets the text and shows its start: a long address is read from its beginning, not its end.
void ShowFromStart(QLineEdit *edit, const QString &text);

// Qt's own texts (the buttons of message boxes, the file choosers) and the default locale (calendars, dates in the
// file choosers) in Chinese, whatever the system's locale: the program is Chinese. False when the translation files are
// not installed (qt6-translations-l10n).
bool InstallChineseTranslations();

// A grid that does not trap the keyboard: Tab, Shift+Tab, Ctrl+Tab, Ctrl+Shift+Tab, F6 and Shift+F6 move the focus
// out of it instead of from cell to cell, and Enter or Return on a row calls open (what a double click does).
void ReleaseGridKeyboard(QAbstractItemView *grid, std::function<void()> open);

// Gives the keyboard back when a modal window or box has closed: the window that was active is activated again (the
// window manager is asked to, not left to guess after two windows closed at once), with the focus on the control
// that had it, which is the one that opened the modal window. Taken before the modal window opens.
class FocusReturn
{
public:
    FocusReturn();
    ~FocusReturn();
    FocusReturn(const FocusReturn &) = delete;
    FocusReturn &operator=(const FocusReturn &) = delete;

private:
    QPointer<QWidget> m_window;
    QPointer<QWidget> m_focus;
};

// dialog->exec() under a FocusReturn.
int ExecModal(QDialog *dialog);

// The column of a grid that holds loan lines (HTML) shows them as a clerk reads them: the cleaned lines of the
// detail box on one line, the whole text in the cell's tooltip. The model's data stays the HTML.
void ShowLoanLinesReadable(QAbstractItemView *grid, int column);

// Gives the width a grid has beyond its columns to one column (the loan lines): as wide as the grid leaves it, never
// below `minimum`. Follows the grid's size; call fit() when columns are shown or hidden.
class SpareWidth : public QObject
{
public:
    SpareWidth(QTableView *grid, int column, int minimum);
    void fit();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QTableView *m_grid;
    QWidget *m_viewport; // compared only: the grid may be going away when its viewport's last events come
    int m_column;
    int m_minimum;
};

// Ctrl+Home and Ctrl+End go to the first and the last row of a grid, select it and show it.
void FirstAndLastRowKeys(QAbstractItemView *grid);

// Names a label's buddy for assistive technology after the label's text ("端    口 :" gives "端口"): needed where the
// field sits in a row of its own widgets, where the label is not found beside it. Call again when the text changes.
void NameAfterLabel(QLabel *label);

// A file chooser in Chinese throughout: Qt's own dialog with its translated texts, and the kinds of entries (the
// 类型 column) named in Chinese, which Qt's translations leave in English ("Folder"). Empty when cancelled.
QString ChooseFile(QWidget *parent, const QString &caption, const QString &start, const QString &filter, bool save,
                   QFileDialog::Options options = {});
