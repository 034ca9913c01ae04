// Presses of the pointer's buttons outside one window, seen without taking
// them from where they were aimed: while watching, the buttons are grabbed
// passively on the X root window (as window managers do for click-to-focus),
// each press is looked at and then replayed, so the window, panel or tray
// icon under the pointer gets it as if nothing had looked. A popup that
// closes on such a press thus lets a right click on a tray icon still reach
// the tray host's own menu. X11 only; elsewhere (and where another client
// holds the same grab) start() says no and the caller grabs the pointer.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

namespace tavro::platform {

class OutsideClicks : public QObject, public QAbstractNativeEventFilter {
    Q_OBJECT
public:
    explicit OutsideClicks(QObject* parent = nullptr);
    ~OutsideClicks() override;

    // Watches presses outside `window` until stop(). False when presses
    // cannot be watched on this display.
    bool start(QWidget* window);
    void stop();
    bool watching() const { return watching_; }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

signals:
    // A press outside the window, at its place on the screen (it goes on to
    // what it was aimed at).
    void pressedOutside(const QPoint& global, Qt::MouseButton button);

private:
    QPointer<QWidget> window_;
    unsigned root_ = 0;
    bool watching_ = false;
};

}  // namespace tavro::platform
