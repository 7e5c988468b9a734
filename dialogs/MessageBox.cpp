#include "dialogs/MessageBox.h"

#include <QCoreApplication>

#include <memory>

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

QString captionOf(Kind kind)
{
    return kind == Kind::Notice ? QStringLiteral("温馨提示") : applicationTitle();
}

bool show(QWidget *parent, Kind kind, const QString &text, bool question = false)
{
    if (hook())
        return hook()(Shown{kind, captionOf(kind), text, question});
    const std::unique_ptr<QMessageBox> box(createBox(parent, kind, text, question));
    return box->exec() == QMessageBox::Yes;
}

} // namespace

QMessageBox *createBox(QWidget *parent, Kind kind, const QString &text, bool question)
{
    return new QMessageBox(kind == Kind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, captionOf(kind), text,
                           question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
}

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
