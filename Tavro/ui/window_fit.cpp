/*
 * Keeps a window, frame included, inside the usable part of its screen. fitWhenFramed attaches a
 * watch that checks on show, move, resize and state changes and, while there is no frame, on a
 * timer. The first check that finds a frame calls fitWindow, which shrinks and moves the window as
 * needed. A later check fits again when the frame has changed.
 */
#include "Tavro/ui/window_fit.h"

#include <QGuiApplication>
#include <QEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace tavro::ui {

QRect fittedRect(const QRect& wanted, const QRect& available) {
    if (available.isEmpty()) return wanted;
    // The size is cut first, so the clamps' upper bound cannot fall below the lower one. QRect's
    // right is left + width - 1, hence the + 1: on a 1920-wide area from 0, a 300-wide rectangle
    // at 1800 moves to 1620.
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
    // Room for the content: a 30-pixel title bar on a 1050-high area leaves 1020.
    const QRect room = available.marginsRemoved(frame);
    if (room.isEmpty()) return;

    // A minimum larger than the room would stop the resize below.
    window->setMinimumSize(window->minimumSize().boundedTo(room.size()));
    const QSize size = window->size().boundedTo(room.size());
    if (size != window->size()) window->resize(size);

    QRect wanted(outer.topLeft(), size.grownBy(frame));
    if (centred) wanted.moveCenter(available.center());
    const QRect placed = fittedRect(wanted, available);
    if (centred || placed.topLeft() != outer.topLeft()) window->move(placed.topLeft());
}

namespace {

QMargins frameMargins(const QWidget* w) {
    const QRect inner = w->geometry(), outer = w->frameGeometry();
    return {inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
            outer.bottom() - inner.bottom()};
}

// Watches one window for its frame (see fitWhenFramed).
class FrameWatch : public QObject {
public:
    FrameWatch(QWidget* window, int pollMs) : QObject(window), window_(window), pollMs_(std::max(1, pollMs)) {
        timer_.setSingleShot(true);
        connect(&timer_, &QTimer::timeout, this, [this] { check(); });
        window->installEventFilter(this);
        check();
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Show:
            wait_ = pollMs_;
            [[fallthrough]];
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange:
            // After Qt has taken the event in: the frame is read then.
            QTimer::singleShot(0, this, [this] { check(); });
            break;
        default: break;
        }
        return false;
    }

private:
    void check() {
        if (!window_->isVisible()) {
            // Hidden windows are not polled; Show starts the checks again.
            timer_.stop();
            return;
        }
        const QMargins frame = frameMargins(window_);
        if (frame.isNull()) {
            // Not framed (yet): looked for again, less often as time goes by.
            if (!timer_.isActive()) timer_.start(wait_);
            // With pollMs 50 and no events between, the waits are 50, 100, 200 and so on up to
            // 1000 ms.
            wait_ = std::min(wait_ * 2, 1000);
            return;
        }
        timer_.stop();
        // The move and resize made by fitWindow come back here as events; the unchanged frame ends
        // that round.
        if (fitted_ && frame == fittedFrame_) return;  // the user's own moves stay
        fitted_ = true;
        fittedFrame_ = frame;
        fitWindow(window_, availableArea(window_));
    }

    QWidget* window_;
    int pollMs_;
    // Takes its value from pollMs_, which must therefore be declared before it.
    int wait_ = pollMs_;
    QTimer timer_;
    bool fitted_ = false;
    QMargins fittedFrame_;
};

}  // namespace

void fitWhenFramed(QWidget* window, int pollMs) {
    static constexpr const char* kWatched = "tavroFrameWatched";
    if (!window || window->property(kWatched).toBool()) return;
    window->setProperty(kWatched, true);
    // The window is the watch's parent and deletes it; the property above keeps a second call from
    // adding another.
    new FrameWatch(window, pollMs);
}

}  // namespace tavro::ui
