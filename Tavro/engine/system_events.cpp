/*
 * Turns two system events into callbacks: logind's resume signal, and a default route whose
 * interface is up and running. The wake handler can be replaced while signals arrive, so a mutex
 * guards it. The path waiter polls on a thread of its own and shares the cancelled flag with its
 * callers; setting that flag ends the loop, and the destructor does so through cancel().
 */
#include "Tavro/engine/system_events.h"

#include <QDBusConnection>

namespace tavro::engine {

LogindWakeSource::LogindWakeSource() {
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) return;
    bus.connect("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void LogindWakeSource::setHandler(std::function<void()> onWake) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(onWake);
}

void LogindWakeSource::prepareForSleep(bool goingToSleep) {
    if (goingToSleep) return;
    // Calling a copy after the lock is released lets the handler call setHandler() without
    // deadlocking on mutex_.
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        handler = handler_;
    }
    if (handler) handler();
}

PollingNetworkPathWaiter::PollingNetworkPathWaiter(std::shared_ptr<platform::NetworkSource> source,
                                                   std::chrono::milliseconds period)
    : source_(source ? std::move(source) : std::make_shared<platform::LinuxNetworkSource>()), period_(period) {}

PollingNetworkPathWaiter::~PollingNetworkPathWaiter() { cancel(); }

bool PollingNetworkPathWaiter::pathSatisfied(platform::NetworkSource& source) {
    auto name = source.defaultRouteInterface();
    if (!name) return false;
    for (const auto& i : source.interfaces())
        if (i.name == *name) return i.up && i.running;
    return false;
}

// Meant for one call per object: assigning over a joinable thread_ would terminate the program,
// and cancelled_ is never reset.
void PollingNetworkPathWaiter::start(std::function<void()> ready) {
    thread_ = std::thread([this, ready = std::move(ready)] {
        std::unique_lock lock(mutex_);
        while (!cancelled_) {
            // Querying without the lock lets cancel() set its flag meanwhile; the second check
            // then suppresses ready().
            lock.unlock();
            const bool up = pathSatisfied(*source_);
            lock.lock();
            if (cancelled_) return;
            if (up) {
                lock.unlock();
                ready();
                return;
            }
            cv_.wait_for(lock, period_, [this] { return cancelled_; });
        }
    });
}

void PollingNetworkPathWaiter::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    cv_.notify_all();
    // A thread cannot join itself, so a cancel() from inside ready() leaves the join to a later
    // call from another thread.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tavro::engine
