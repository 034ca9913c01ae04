/*
 * Turns raw X button presses into pressedOutside signals. start() takes a passive grab per button
 * on the root window and installs the object as an application-wide native event filter; stop()
 * undoes both. In between, nativeEventFilter() picks out presses reported on that root, releases
 * them to their target and compares their place with the window's frame. watching_ ties these
 * together: it is set once all grabs are granted, and without it stop() and the filter do nothing.
 */
#include "platform/qt/tray/outside_clicks.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

namespace tavro::platform {
namespace {

xcb_connection_t* connection() {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return nullptr;
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

// The buttons a click is made of; the wheel (4, 5) goes on as it is.
constexpr xcb_button_t kButtons[] = {XCB_BUTTON_INDEX_1, XCB_BUTTON_INDEX_2, XCB_BUTTON_INDEX_3};

Qt::MouseButton qtButton(xcb_button_t b) {
    switch (b) {
    case XCB_BUTTON_INDEX_1: return Qt::LeftButton;
    case XCB_BUTTON_INDEX_2: return Qt::MiddleButton;
    case XCB_BUTTON_INDEX_3: return Qt::RightButton;
    default: return Qt::NoButton;
    }
}

// The server ignores an ungrab for a button this client does not hold, so start() can call this
// after a partial success. xcb buffers requests, hence the flush.
void ungrab(xcb_connection_t* c, xcb_window_t root) {
    for (xcb_button_t b : kButtons) xcb_ungrab_button(c, b, root, XCB_MOD_MASK_ANY);
    xcb_flush(c);
}

}  // namespace

OutsideClicks::OutsideClicks(QObject* parent) : QObject(parent) {}

OutsideClicks::~OutsideClicks() { stop(); }

bool OutsideClicks::start(QWidget* window) {
    // A second start() drops the former grabs and filter first, so they never pile up.
    stop();
    xcb_connection_t* c = connection();
    if (!c || !window) return false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    if (!setup) return false;
    root_ = xcb_setup_roots_iterator(setup).data->root;
    // Synchronous for the pointer: the press waits until it is looked at and replayed.
    bool granted = true;
    // With owner_events false, presses are reported relative to the root, which the filter's test
    // of press->event relies on. The checked form waits for the server's verdict on each button.
    for (xcb_button_t b : kButtons) {
        const xcb_void_cookie_t cookie = xcb_grab_button_checked(
            c, false, root_, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE, XCB_GRAB_MODE_SYNC,
            XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, b, XCB_MOD_MASK_ANY);
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            std::free(error);
            granted = false;
        }
    }
    if (!granted) {
        // Another client holds one of these grabs.
        ungrab(c, root_);
        return false;
    }
    window_ = window;
    watching_ = true;
    QCoreApplication::instance()->installNativeEventFilter(this);
    return true;
}

void OutsideClicks::stop() {
    if (!watching_) return;
    watching_ = false;
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    if (xcb_connection_t* c = connection()) ungrab(c, root_);
}

bool OutsideClicks::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!watching_ || eventType != "xcb_generic_event_t") return false;
    // The mask drops the top bit, which marks events sent by another client.
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_BUTTON_PRESS) return false;
    const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event);
    if (press->event != root_) return false;
    xcb_connection_t* c = connection();
    if (!c) return false;
    // On to what it was aimed at: the popup itself, a panel, another window.
    xcb_allow_events(c, XCB_ALLOW_REPLAY_POINTER, press->time);
    xcb_flush(c);
    // X gives device pixels, Qt's geometry is logical: at ratio 2, root_x 800 becomes 400.
    const qreal ratio = window_ ? window_->devicePixelRatioF() : 1.0;
    const QPoint global(qRound(press->root_x / ratio), qRound(press->root_y / ratio));
    // A hidden or destroyed window contains nothing, so the press counts as outside.
    const bool inside = window_ && window_->isVisible() && window_->frameGeometry().contains(global);
    if (!inside) emit pressedOutside(global, qtButton(press->detail));
    return true;
}

}  // namespace tavro::platform
