#pragma once

#include <QFont>
#include <QList>
#include <QMargins>
#include <QSize>
#include <QString>

#include <functional>

class QAbstractItemView;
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
