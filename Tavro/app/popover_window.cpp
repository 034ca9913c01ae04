#include "Tavro/app/popover_window.h"

#include "Tavro/app/menu_bar_view.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/ui/window_fit.h"

#include <QAbstractButton>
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
}

PopoverWindow::~PopoverWindow() = default;

void PopoverWindow::open(const QRect& geometry) {
    delete view_.data();
    view_ = new MenuBarView(monitor_, config_, actions_, localeTimeText(), this);
    static_cast<QVBoxLayout*>(layout())->addWidget(view_, 0, Qt::AlignHCenter);
    connect(view_, &MenuBarView::closeRequested, this, [this] { close(); });
    setGeometry(geometry);
    activated_ = false;
    show();
    raise();
    activateWindow();
    // No control shows focus until Tab is pressed: the view holds it.
    view_->setFocus(Qt::OtherFocusReason);
    grabInput(20);
    // Fresh figures every second while collection is stopped.
    monitor_.startPopupRefresh();
}

void PopoverWindow::grabInput(int attempts) {
    // Only X11 lets a window hold the pointer; elsewhere the popover closes when it loses the focus.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    QWindow* window = windowHandle();
    if (!window || !isVisible()) return;
    const bool pointer = window->setMouseGrabEnabled(true);
    const bool keyboard = window->setKeyboardGrabEnabled(true);
    if ((pointer && keyboard) || attempts <= 1) return;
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
    emit pressedOutside(global, button);
}

void PopoverWindow::hideEvent(QHideEvent* e) {
    QFrame::hideEvent(e);
    closedAt_ = std::chrono::steady_clock::now();
    if (QWindow* window = windowHandle(); window && QGuiApplication::platformName() == QLatin1String("xcb")) {
        window->setMouseGrabEnabled(false);
        window->setKeyboardGrabEnabled(false);
    }
    // Nothing renders while closed: the content goes with the window.
    if (view_) view_->deleteLater();
    view_ = nullptr;
    monitor_.stopPopupRefresh();
    emit closed();
}

}  // namespace tavro::app
