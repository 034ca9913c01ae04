#include "Tavro/ui/window_fit.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <memory>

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

void fitWhenFramed(QWidget* window, int pollMs, int waitMs) {
    if (!window) return;
    auto* timer = new QTimer(window);
    timer->setInterval(pollMs);
    auto left = std::make_shared<int>(std::max(1, waitMs / std::max(1, pollMs)));
    QObject::connect(timer, &QTimer::timeout, window, [timer, left, w = QPointer<QWidget>(window)] {
        if (!w || !w->isVisible() || --*left <= 0) {
            timer->stop();
            timer->deleteLater();
            return;
        }
        if (w->frameGeometry() == w->geometry()) return;  // no frame yet
        timer->stop();
        timer->deleteLater();
        fitWindow(w, availableArea(w));
    });
    timer->start();
}

}  // namespace tavro::ui
