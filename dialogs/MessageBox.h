#pragma once

#include <QMessageBox>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

// Every message box of the program goes through here, so a test can answer and record them instead of blocking
// on a modal box.
namespace MessageBox
{

enum class Kind {
    Plain,  // OK only, no icon, the application title as caption
    Notice, // the settings windows' boxes: OK only, no icon, caption "温馨提示"
    Error,  // the default error report: error icon, the error's own text, OK, the application title as caption
};

struct Shown {
    Kind kind;
    QString caption;
    QString text;
    bool question = false; // a yes/no box (ask)
};

// The application title: the caption of plain and error boxes. Set once at start-up (and by the detail views).
QString applicationTitle();
void setApplicationTitle(const QString &title);

void showPlain(QWidget *parent, const QString &text);
void showNotice(QWidget *parent, const QString &text);
void showError(QWidget *parent, const QString &text);
// A plain box for a text of any length (the loan details): it keeps within the screen's free area, and the text
// scrolls inside it. Recorded by the hook as a plain box.
void showDetail(QWidget *parent, const QString &text);
// A yes/no question; true for yes. The caption is the application title.
bool ask(QWidget *parent, const QString &text);

// The box as the functions above would show it, not yet shown (a picture of it can be taken). The caller owns it.
QMessageBox *createBox(QWidget *parent, Kind kind, const QString &text, bool question = false);
QDialog *createDetailBox(QWidget *parent, const QString &text);

// Test hook: when set, boxes are not shown; the hook receives each one and its return value answers a question
// (ignored for the OK-only boxes). Pass an empty function to show boxes again.
using Hook = std::function<bool(const Shown &)>;
void setHook(Hook hook);

} // namespace MessageBox
