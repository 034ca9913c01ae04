#include "Tavro/app/popover_window.h"

#include "Tavro/app/menu_bar_view.h"
#include "Tavro/engine/performance_monitor.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace tavro::app {

QRect popoverGeometry(const QRect& icon, QSize size, const QRect& available, const QPoint& pointer) {
    constexpr int gap = 4;
    const QRect anchor = icon.isEmpty() ? QRect(pointer, QSize(1, 1)) : icon;
    const int w = std::min(size.width(), available.width());
    const int h = std::min(size.height(), available.height());

    const int roomBelow = available.bottom() - anchor.bottom() - gap;
    const int roomAbove = anchor.top() - available.top() - gap;
    int y;
    if (roomBelow >= h) y = anchor.bottom() + 1 + gap;
    else if (roomAbove >= h) y = anchor.top() - gap - h;
    else y = roomBelow >= roomAbove ? anchor.bottom() + 1 + gap : anchor.top() - gap - h;
    int x = anchor.center().x() - w / 2;

    x = std::clamp(x, available.left(), available.right() + 1 - w);
    y = std::clamp(y, available.top(), available.bottom() + 1 - h);
    return {x, y, w, h};
}

PopoverWindow::PopoverWindow(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config,
                             ShellActions actions, QWidget* parent)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint),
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
    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidgetResizable(true);
    scroll_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    layout->addWidget(scroll_);
}

PopoverWindow::~PopoverWindow() = default;

void PopoverWindow::open(const QRect& geometry) {
    auto* holder = new QWidget();
    auto* v = new QVBoxLayout(holder);
    v->setContentsMargins(0, 0, 0, 0);
    view_ = new MenuBarView(monitor_, config_, actions_, localeTimeText(), holder);
    v->addWidget(view_, 0, Qt::AlignHCenter);
    v->addStretch();
    connect(view_, &MenuBarView::closeRequested, this, [this] { close(); });
    scroll_->setWidget(holder);  // drops the previous holder
    setGeometry(geometry);
    show();
    raise();
    activateWindow();
    // Fresh figures every second while collection is stopped.
    monitor_.startPopupRefresh();
}

void PopoverWindow::keyPressEvent(QKeyEvent* e) {
    if (e->key() == Qt::Key_Escape) {
        close();
        return;
    }
    QFrame::keyPressEvent(e);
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
    // Nothing renders while closed: the content goes with the window.
    if (QWidget* holder = scroll_->takeWidget()) holder->deleteLater();
    view_ = nullptr;
    monitor_.stopPopupRefresh();
    emit closed();
}

}  // namespace tavro::app
