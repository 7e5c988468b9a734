/*
 * Implements the MessageBox functions. Each show first offers the box to a process-wide hook, and
 * only when no hook is set does it build a QMessageBox or a scrolling detail dialog and run it
 * modally. The hook and the application title live in function-local statics, created on their
 * first use. A FocusReturn is held for as long as a box runs, and a yes/no answer comes either
 * from the box's Yes button or from the hook's return value.
 */
#include "dialogs/MessageBox.h"

#include "dialogs/DialogSupport.h"

#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>

#include <memory>

namespace MessageBox
{

namespace
{

// The static is created on first call, so setHook can be called at any point during start-up.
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
    // With a hook set, no box is built, and the hook's result is the answer.
    if (hook())
        return hook()(Shown{kind, captionOf(kind), text, question});
    const FocusReturn back;
    // createBox leaves ownership with the caller, so the box is deleted here once exec returns.
    const std::unique_ptr<QMessageBox> box(createBox(parent, kind, text, question));
    // Only Yes gives true; OK-only boxes and No both give false.
    return box->exec() == QMessageBox::Yes;
}

} // namespace

QMessageBox *createBox(QWidget *parent, Kind kind, const QString &text, bool question)
{
    auto *box = new QMessageBox(kind == Kind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, captionOf(kind),
                                text, question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, parent);
    // A short text ("保存成功！") would give a box too narrow for its caption beside the title bar's buttons.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout())) {
        // For a caption 64 pixels wide, 64 + 160 = 224, which is raised to the 240 minimum.
        const int width = box->fontMetrics().horizontalAdvance(captionOf(kind)) + 160;
        // A zero-height spacer in a new bottom row, spanning every column, sets the box's minimum
        // width.
        grid->addItem(new QSpacerItem(qMax(240, width), 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(),
                      0, 1, grid->columnCount());
    }
    return box;
}

QDialog *createDetailBox(QWidget *parent, const QString &text)
{
    auto *box = new QDialog(parent);
    box->setWindowTitle(applicationTitle());
    box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    QString shown = text;
    // CR LF is replaced before lone CRs, so "a\r\nb\rc" becomes "a\nb\nc"; in the other order,
    // each CR LF would become two breaks.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n")).replace(QLatin1Char('\r'), QLatin1Char('\n'));
    auto *label = new QLabel(shown);
    label->setObjectName(QStringLiteral("lblDetail"));
    // Plain text, so any markup in the details is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(4, 4, 4, 4);
    auto *area = new QScrollArea;
    area->setObjectName(QStringLiteral("saDetail"));
    area->setWidget(label);
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    buttons->setCenterButtons(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, box, &QDialog::accept);
    auto *layout = new QVBoxLayout(box);
    layout->addWidget(area, 1);
    layout->addWidget(buttons);

    // As wide as a message box; as tall as the text, but within the screen's free area (title bar included).
    const QScreen *screen = parent ? parent->screen() : QGuiApplication::primaryScreen();
    // With no screen at all, an 800×600 area is assumed.
    const QRect free = screen ? screen->availableGeometry() : QRect(0, 0, 800, 600);
    const int titleBar = box->style()->pixelMetric(QStyle::PM_TitleBarHeight) + 16;
    const int width = qMin(500, free.width() - 16);
    const QMargins margins = layout->contentsMargins();
    // Room is kept for the vertical scrollbar, so the label measured at this width does not need
    // rewrapping once the bar appears.
    const int textWidth = width - margins.left() - margins.right() - area->verticalScrollBar()->sizeHint().width();
    const int wanted = label->heightForWidth(textWidth) + layout->spacing() + buttons->sizeHint().height() +
                       margins.top() + margins.bottom() + 2;
    // On a free height of 1040 with a 46-pixel title allowance, the box is at most 994 pixels
    // tall; anything longer scrolls.
    box->resize(width, qMin(wanted, free.height() - titleBar));
    box->setMaximumHeight(free.height() - titleBar);
    return box;
}

QString applicationTitle()
{
    // Until a title is set, the application name is used.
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

void showDetail(QWidget *parent, const QString &text)
{
    if (hook()) {
        // The hook records the box as plain, and its return value is ignored.
        hook()(Shown{Kind::Plain, captionOf(Kind::Plain), text, false});
        return;
    }
    const FocusReturn back;
    const std::unique_ptr<QDialog> box(createDetailBox(parent, text));
    box->exec();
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
