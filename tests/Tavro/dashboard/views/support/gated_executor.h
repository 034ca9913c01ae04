// An executor for the view model whose work can be held back: while closed,
// work waits in a queue; open() starts it, each piece on a thread of its own.
// Lets a test or a screenshot catch the states a load passes through.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tavro::dashboard::views::fixture {

class GatedExecutor {
public:
    ~GatedExecutor() { join(); }

    Executor executor() {
        return [this](std::function<void()> work) {
            std::lock_guard lock(mutex_);
            if (open_) startLocked(std::move(work));
            else waiting_.push_back(std::move(work));
        };
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        for (auto& w : waiting_) startLocked(std::move(w));
        waiting_.clear();
    }
    // Pieces of work started and not yet ended (what they post back may still be on its way).
    std::size_t running() {
        std::lock_guard lock(mutex_);
        return running_;
    }
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }

private:
    void startLocked(std::function<void()> work) {
        ++running_;
        threads_.emplace_back([this, work = std::move(work)] {
            work();
            std::lock_guard lock(mutex_);
            --running_;
        });
    }

    std::mutex mutex_;
    bool open_ = true;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
};

// A day reader that reports the share `fraction` read and then waits until
// released (or the read is cancelled), before reading the day as usual.
class HeldReader {
public:
    explicit HeldReader(double fraction = 0.5) : fraction_(fraction) {}
    DayReader reader() {
        auto state = state_;
        const double fraction = fraction_;
        return [state, fraction](const storage::MetricsStorage& s, const std::string& day, const ReadControl& control) {
            if (control.progress) control.progress(fraction);
            std::unique_lock lock(state->mutex);
            while (!state->released && !control.cancelled()) state->cv.wait_for(lock, std::chrono::milliseconds(10));
            lock.unlock();
            return readStoredDay(s, day, control);
        };
    }
    void hold() {
        std::lock_guard lock(state_->mutex);
        state_->released = false;
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->cv.notify_all();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        bool released = true;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    double fraction_;
};

}  // namespace tavro::dashboard::views::fixture
