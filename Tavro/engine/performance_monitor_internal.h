// Pieces of the performance monitor shared by its source files.
#pragma once

#include "Tavro/engine/performance_monitor.h"

#include <QMetaObject>

#include <atomic>
#include <cstdint>
#include <QThread>
#include <QTimer>

namespace tavro::engine {

// Lets work on other threads reach the monitor while it exists. The monitor
// clears `self` first thing in its destructor; a call posted before that is
// dropped by Qt together with the monitor.
struct PerformanceMonitor::Life {
    std::mutex mutex;
    PerformanceMonitor* self;

    explicit Life(PerformanceMonitor* m) : self(m) {}

    void post(std::function<void(PerformanceMonitor&)> fn) {
        std::lock_guard lock(mutex);
        if (!self) return;
        PerformanceMonitor* m = self;
        QMetaObject::invokeMethod(m, [m, fn = std::move(fn)] { fn(*m); }, Qt::QueuedConnection);
    }

    // Directly when already on the monitor's thread (where the monitor cannot
    // go away meanwhile), else posted.
    void run(std::function<void(PerformanceMonitor&)> fn) {
        PerformanceMonitor* here = nullptr;
        {
            std::lock_guard lock(mutex);
            if (!self) return;
            if (QThread::currentThread() == self->thread()) here = self;
        }
        if (here) fn(*here);
        else post(std::move(fn));
    }
};

struct PerformanceMonitor::Shared {
    mutable std::mutex configLock;
    model::MonitorConfig config;
    mutable std::mutex pinnedLock;
    std::vector<std::string> pinned;
    // Collections numbered as they start (timer queue or main thread).
    std::atomic<std::uint64_t> shownSequence{0};   // every collection that may reach the screen
    std::atomic<std::uint64_t> storedSequence{0};  // stored collections

    model::MonitorConfig configCopy() const {
        std::lock_guard lock(configLock);
        return config;
    }
};

// One wake's wait for the network.
struct WakeWait {
    std::unique_ptr<NetworkPathWaiter> waiter;
    QTimer* timeout = nullptr;
    bool done = false;
};

}  // namespace tavro::engine
