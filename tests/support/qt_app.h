// One QCoreApplication for a test process, made on first use (Qt's network,
// D-Bus and thread machinery expect one to exist), and waiting with its event
// loop running.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <functional>
#include <thread>

namespace tavro::test {

inline QCoreApplication& qtApp() {
    if (auto* app = QCoreApplication::instance()) return *app;
    static int argc = 1;
    static char name[] = "tavro-test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done` holds or `ms` have passed; the last answer
// of `done`. Objects queued for deletion stay queued.
inline bool processEventsUntil(const std::function<bool()>& done, qint64 ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The same, then deletes the objects queued for deletion.
inline bool spinUntil(const std::function<bool()>& done, int ms = 3000) {
    processEventsUntil(done, ms);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return done();
}
inline void spinFor(int ms) { spinUntil([] { return false; }, ms); }

}  // namespace tavro::test
