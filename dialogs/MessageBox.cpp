#include "dialogs/MessageBox.h"

#include <QCoreApplication>

namespace MessageBox
{

namespace
{

Hook &hook()
{
    static Hook h;
    return h;
}

QString &title()
{
    static QString t;
    return t;
}

bool show(QWidget *parent, Kind kind, const QString &text, bool question = false)
{
    const QString caption = kind == Kind::Notice ? QStringLiteral("温馨提示") : applicationTitle();
    if (hook())
        return hook()(Shown{kind, caption, text, question});
    QMessageBox box(kind == Kind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, text,
                    question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    return box.exec() == QMessageBox::Yes;
}

} // namespace

QString applicationTitle()
{
    return title().isEmpty() ? QCoreApplication::applicationName() : title();
}

void setApplicationTitle(const QString &text)
{
    title() = text;
}

void showPlain(QWidget *parent, const QString &text)
{
    show(parent, Kind::Plain, text);
}

void showNotice(QWidget *parent, const QString &text)
{
    show(parent, Kind::Notice, text);
}

void showError(QWidget *parent, const QString &text)
{
    show(parent, Kind::Error, text);
}

bool ask(QWidget *parent, const QString &text)
{
    return show(parent, Kind::Plain, text, true);
}

void setHook(Hook h)
{
    hook() = std::move(h);
}

} // namespace MessageBox
