// What the rooms of the performance monitor share: the settings copy the
// engine runs with, and the handle through which work on other threads
// reaches a room on the main thread.
#pragma once

#include "Tavro/model/monitor_config.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tavro::engine {

using MonitorClock = std::function<std::chrono::system_clock::time_point()>;

// The settings copy: read by the timer queue and the worker pool, replaced on
// the main thread; the lock is held only for a copy.
class SettingsCopy {
public:
    model::MonitorConfig get() const {
        std::lock_guard lock(lock_);
        return config_;
    }
    void set(const model::MonitorConfig& config) {
        std::lock_guard lock(lock_);
        config_ = config;
    }

private:
    mutable std::mutex lock_;
    model::MonitorConfig config_;
};

// Lets work on other threads reach a room (a QObject of the main thread)
// while it exists. The room clears it first thing in its destructor; a call
// posted before that is dropped by Qt together with the room.
template <class Room>
class MainThreadHandle {
public:
    explicit MainThreadHandle(Room* room) : room_(room) {}

    void clear() {
        std::lock_guard lock(mutex_);
        room_ = nullptr;
    }

    void post(std::function<void(Room&)> fn) {
        std::lock_guard lock(mutex_);
        if (!room_) return;
        Room* r = room_;
        QMetaObject::invokeMethod(r, [r, fn = std::move(fn)] { fn(*r); }, Qt::QueuedConnection);
    }

    // Directly when already on the room's thread (where it cannot go away
    // meanwhile), else posted.
    void run(std::function<void(Room&)> fn) {
        Room* here = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (!room_) return;
            if (QThread::currentThread() == room_->thread()) here = room_;
        }
        if (here) fn(*here);
        else post(std::move(fn));
    }

private:
    std::mutex mutex_;
    Room* room_;
};

template <class Room>
std::shared_ptr<MainThreadHandle<Room>> makeHandle(Room* room) {
    return std::make_shared<MainThreadHandle<Room>>(room);
}

}  // namespace tavro::engine
