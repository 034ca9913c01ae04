#include "Tavro/app/popover_window.h"

#include "Tavro/app/menu_bar_view.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/ui/window_activation.h"
#include "Tavro/ui/window_fit.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

namespace tavro::app {

QRect popoverGeometry(const QRect& icon, QSize size, const QRect& available, const QPoint& pointer) {
    constexpr int gap = 4;
    QRect anchor = icon.isEmpty() ? QRect(pointer, QSize(1, 1)) : icon;
    // A pointer on a panel (outside the available area): the panel's edge is the anchor.
    if (icon.isEmpty()) {
        if (pointer.y() < available.top()) anchor.moveBottom(available.top() - 1 - gap);
        else if (pointer.y() > available.bottom()) anchor.moveTop(available.bottom() + 1 + gap);
    }
    const int w = std::min(size.width(), available.width());
    const int h = std::min(size.height(), available.height());

    const int roomBelow = available.bottom() - anchor.bottom() - gap;
    const int roomAbove = anchor.top() - available.top() - gap;
    int y;
    if (roomBelow >= h) y = anchor.bottom() + 1 + gap;
    else if (roomAbove >= h) y = anchor.top() - gap - h;
    else y = roomBelow >= roomAbove ? anchor.bottom() + 1 + gap : anchor.top() - gap - h;
    int x = anchor.center().x() - w / 2;

    return ui::fittedRect({x, y, w, h}, available);
}

QPoint panelAnchor(const QPoint& pointer, const QRect& screen, const QRect& available) {
    if (!available.contains(pointer)) return pointer;
    const bool panelTop = available.top() > screen.top();
    const bool panelBottom = available.bottom() < screen.bottom();
    const bool nearerTop = pointer.y() - available.top() <= available.bottom() - pointer.y();
    const bool top = panelTop != panelBottom ? panelTop : nearerTop;
    return {pointer.x(), top ? available.top() - 1 : available.bottom() + 1};
}

bool onPanel(const QPoint& point, const QRect& screen, const QRect& available) {
    return screen.contains(point) && !available.contains(point);
}

QPoint trayCorner(const QRect& screen, const QRect& available) {
    // A panel kept at the top wins; a screen that keeps none has its tray at the top too.
    const bool bottom = available.bottom() < screen.bottom() && available.top() <= screen.top();
    return panelAnchor({available.right() - 12, bottom ? available.bottom() : available.top()}, screen, available);
}

QRect PopoverPlace::geometry(int height) const {
    return popoverGeometry(icon, QSize(kPopoverSize.width(), height), available, anchor);
}

PopoverWindow::PopoverWindow(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                             ShellActions actions, QWidget* parent)
    // A tool window, not a Qt::Popup: the accessibility bridge leaves popups out.
    : QFrame(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::X11BypassWindowManagerHint),
      monitor_(monitor),
      config_(config),
      actions_(std::move(actions)) {
    setWindowTitle("Tavro Endpoint");
    setAccessibleName("Tavro Endpoint");
    setObjectName("TavroPopover");
    setFrameShape(QFrame::Box);
    setLineWidth(1);
    setAttribute(Qt::WA_DeleteOnClose, false);
    resize(kPopoverSize);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    // The window's size is ours to set (fitToContent): the layout does not stretch it past the panel.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    connect(&outside_, &platform::OutsideClicks::pressedOutside, this, [this](const QPoint& at, Qt::MouseButton button) {
        close();
        emit pressedOutside(at, button, false);
    });
}

PopoverWindow::~PopoverWindow() = default;

void PopoverWindow::buildView() {
    delete view_.data();
    view_ = new MenuBarView(monitor_, config_, actions_, localeTimeText(), this);
    static_cast<QVBoxLayout*>(layout())->addWidget(view_, 0, Qt::AlignHCenter);
    connect(view_, &MenuBarView::closeRequested, this, [this] { close(); });
    connect(view_, &MenuBarView::laidOut, this, &PopoverWindow::fitToContent);
}

void PopoverWindow::open(const PopoverPlace& place) {
    place_ = place;
    buildView();
    setGeometry(place_.geometry(wantedHeight()));
    activated_ = false;
    ui::raiseWindow(this);
    // No control shows focus until Tab is pressed: the view holds it.
    view_->setFocus(Qt::OtherFocusReason);
    grabInput(20);
    // Fresh figures every second while collection is stopped.
    monitor_.startPopupRefresh();
}

int PopoverWindow::wantedHeight() const {
    const int whole = kPopoverSize.height();
    if (!view_ || view_->fillsPopover()) return whole;
    // The content with the window's frame around it.
    return std::min(whole, sizeHint().height());
}

void PopoverWindow::fitToContent() {
    if (!isVisible()) return;
    const QRect wanted = place_.geometry(wantedHeight());
    if (wanted != geometry()) setGeometry(wanted);
}

bool PopoverWindow::event(QEvent* e) {
    // The content was laid out anew (a banner, a wrapped line): the height may be another.
    if (e->type() == QEvent::LayoutRequest) {
        const bool handled = QFrame::event(e);
        fitToContent();
        return handled;
    }
    // Other colours for the desktop: the content is drawn anew in them.
    if (e->type() == QEvent::ApplicationPaletteChange && view_ && isVisible()) {
        QWidget* focus = focusWidget();
        const bool keyboard = focus && focus != view_;
        buildView();
        view_->show();
        view_->setFocus(Qt::OtherFocusReason);
        // A keyboard user was in the popover: the keyboard is on its first control again.
        if (keyboard) QTimer::singleShot(0, this, [this] { focusNextPrevChild(true); });
    }
    return QFrame::event(e);
}

void PopoverWindow::grabInput(int attempts) {
    // Only X11 lets a window hold the keyboard; elsewhere the popover closes when it loses the focus.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    QWindow* window = windowHandle();
    if (!window || !isVisible()) return;
    if (!outside_.watching() && !holdsPointer_) {
        // Presses around the popover are seen and still go where they were aimed; where another
        // client keeps the buttons, the popover holds the pointer (a press outside then only closes it).
        outside_.start(this);
    }
    if (!outside_.watching()) holdsPointer_ = window->setMouseGrabEnabled(true);
    const bool keyboard = window->setKeyboardGrabEnabled(true);
    if ((keyboard && (outside_.watching() || holdsPointer_)) || attempts <= 1) return;
    QTimer::singleShot(10, this, [this, attempts] { grabInput(attempts - 1); });
}

void PopoverWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Return and Enter press the focused button, as Space does.
    if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
        if (auto* button = qobject_cast<QAbstractButton*>(focusWidget()); button && button->isEnabled()) {
            button->animateClick();
            return;
        }
    }
    QFrame::keyPressEvent(e);
}

void PopoverWindow::changeEvent(QEvent* e) {
    QFrame::changeEvent(e);
    if (e->type() != QEvent::ActivationChange || !isVisible()) return;
    // Another window took the focus (where the pointer could not be held): the popover goes, as a popup does.
    if (isActiveWindow()) activated_ = true;
    else if (activated_) close();
}

void PopoverWindow::mousePressEvent(QMouseEvent* e) {
    if (rect().contains(e->position().toPoint())) {
        QFrame::mousePressEvent(e);
        return;
    }
    const QPoint global = e->globalPosition().toPoint();
    const Qt::MouseButton button = e->button();
    close();
    emit pressedOutside(global, button, true);
}

void PopoverWindow::hideEvent(QHideEvent* e) {
    QFrame::hideEvent(e);
    closedAt_ = std::chrono::steady_clock::now();
    outside_.stop();
    if (QWindow* window = windowHandle(); window && QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (holdsPointer_) window->setMouseGrabEnabled(false);
        window->setKeyboardGrabEnabled(false);
    }
    holdsPointer_ = false;
    // Nothing renders while closed: the content goes with the window.
    if (view_) view_->deleteLater();
    view_ = nullptr;
    monitor_.stopPopupRefresh();
    emit closed();
}

}  // namespace tavro::app
