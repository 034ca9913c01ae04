#include "Tavro/ui/window_fit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tavro::ui {

QRect fittedRect(const QRect& wanted, const QRect& available) {
    if (available.isEmpty()) return wanted;
    const QSize size = wanted.size().boundedTo(available.size());
    const int x = std::clamp(wanted.x(), available.left(), available.right() + 1 - size.width());
    const int y = std::clamp(wanted.y(), available.top(), available.bottom() + 1 - size.height());
    return {QPoint(x, y), size};
}

QRect availableArea(const QWidget* window) {
    QScreen* screen = window ? window->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

void fitWindow(QWidget* window, const QRect& available, bool centred) {
    if (!window || available.isEmpty()) return;
    // The frame around the content, known once the window manager has framed it.
    const QRect inner = window->geometry();
    const QRect outer = window->frameGeometry();
    const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    const QRect room = available.marginsRemoved(frame);
    if (room.isEmpty()) return;

    window->setMinimumSize(window->minimumSize().boundedTo(room.size()));
    const QSize size = window->size().boundedTo(room.size());
    if (size != window->size()) window->resize(size);

    QRect wanted(outer.topLeft(), size.grownBy(frame));
    if (centred) wanted.moveCenter(available.center());
    const QRect placed = fittedRect(wanted, available);
    if (centred || placed.topLeft() != outer.topLeft()) window->move(placed.topLeft());
}

}  // namespace tavro::ui
