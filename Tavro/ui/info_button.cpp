/*
 * Builds a tool button that opens a popup with its help text and places it on the screen. Each
 * opening makes a new frame that deletes itself on close; popup_ is a guarded pointer, so it turns
 * null then and the next click builds another.
 */
#include "Tavro/ui/info_button.h"

#include "Tavro/ui/svg_icons.h"
#include "Tavro/ui/window_fit.h"

#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>

// Q_INIT_RESOURCE must not be used inside a namespace, so this function stands outside.
static void initUiResources() { Q_INIT_RESOURCE(ui_icons); }

namespace tavro::ui {

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    return l;
}

InfoButton::InfoButton(QString text, QWidget* parent) : QToolButton(parent), text_(std::move(text)) {
    initUiResources();
    drawIcon();
    setIconSize(QSize(14, 14));
    setAutoRaise(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setAccessibleName(QStringLiteral("More information"));
    setAccessibleDescription(text_);
    connect(this, &QToolButton::clicked, this, &InfoButton::togglePopover);
}

void InfoButton::drawIcon() {
    setIcon(tintedIcon(QStringLiteral(":/tavro/ui/icons/info.svg"), secondarySymbolColor(palette())));
}

void InfoButton::changeEvent(QEvent* event) {
    // The icon has its colour drawn in, so a new palette needs a new drawing.
    if (event->type() == QEvent::PaletteChange) drawIcon();
    QToolButton::changeEvent(event);
}

bool InfoButton::isShowingPopover() const { return popup_ && popup_->isVisible(); }

void InfoButton::togglePopover() {
    if (isShowingPopover()) {
        popup_->close();
        return;
    }
    auto* popup = new QFrame(this, Qt::Popup);
    popup->setAttribute(Qt::WA_DeleteOnClose);
    // A click on this button while the popup is open only closes it.
    popup->setAttribute(Qt::WA_NoMouseReplay);
    popup->setFrameShape(QFrame::StyledPanel);
    popup->setAccessibleName(QStringLiteral("Help"));
    auto* layout = new QVBoxLayout(popup);
    layout->setContentsMargins(12, 12, 12, 12);
    auto* label = plainLabel(text_, popup);
    label->setWordWrap(true);
    // A width between 60 and 280: text 20 wide gives 60, 100 gives 104, 500 gives 280 and wraps.
    label->setFixedWidth(std::min(280, std::max(60, label->fontMetrics().horizontalAdvance(text_) + 4)));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(label);
    // The popup needs its size before it can be centred and checked against the screen.
    popup->adjustSize();
    // Beside the button's trailing edge, kept on its screen.
    QPoint at = mapToGlobal(QPoint(width(), (height() - popup->height()) / 2));
    const QRect area = availableArea(this);
    // No room on the right: the popup goes to the button's left side instead.
    if (at.x() + popup->width() > area.right()) at.setX(mapToGlobal(QPoint(0, 0)).x() - popup->width());
    popup->move(fittedRect(QRect(at, popup->size()), area).topLeft());
    popup_ = popup;
    popup->show();
}

}  // namespace tavro::ui
