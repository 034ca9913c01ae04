/*
 * Runs tasks on background threads: in order on one thread, repeatedly by time, or side by side in
 * a pool. Each class guards its state with a mutex and wakes its threads through a condition
 * variable. Tasks run with that mutex released, so they may queue more work or cancel their timer.
 * The queue and the timer share their state with their thread, which can therefore outlive the
 * object when it is destroyed from its own task.
 */
#include "dispatch.h"

#include <algorithm>

namespace tavro::platform {

namespace {
// Set once by each queue thread in run; it is null on other threads, so isCurrent is false there.
thread_local const SerialQueue* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label)
    : label_(std::move(label)), state_(std::make_shared<State>()), thread_([state = state_, this] { run(state, this); }) {}

// Work already queued is still run, because run returns only once the list is empty. Called from
// another thread, this blocks until that is done.
SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->cv.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // destroyed from its own task: the thread finishes the queue's work alone
    } else {
        thread_.join();
    }
}

void SerialQueue::async(Task task) {
    {
        std::lock_guard lock(state_->mutex);
        state_->tasks.push_back(std::move(task));
    }
    state_->cv.notify_one();
}

void SerialQueue::sync(const Task& task) {
    // Waiting here for the queue's own thread would never end, so the task runs at once, ahead of
    // those already queued.
    if (isCurrent()) {
        task();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    async([&] {
        task();
        std::lock_guard lock(doneMutex);
        done = true;
        // Notifying under the lock matters: the mutex and condition variable live on the waiter's
        // stack, and sync could return and destroy them if the lock were released first.
        doneCv.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrent() const { return currentQueue == this; }

void SerialQueue::run(const std::shared_ptr<State>& state, const SerialQueue* self) {
    currentQueue = self;
    for (;;) {
        Task task;
        {
            std::unique_lock lock(state->mutex);
            state->cv.wait(lock, [&] { return state->stopping || !state->tasks.empty(); });
            if (state->tasks.empty()) return;  // stopping and drained
            task = std::move(state->tasks.front());
            state->tasks.pop_front();
        }
        task();
    }
}

struct RepeatingTimer::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Clock::duration firstDelay, Clock::duration period, Task handler)
    : RepeatingTimer(&queue, firstDelay, period, std::move(handler)) {}

RepeatingTimer::RepeatingTimer(Clock::duration firstDelay, Clock::duration period, Task handler)
    : RepeatingTimer(nullptr, firstDelay, period, std::move(handler)) {}

RepeatingTimer::RepeatingTimer(SerialQueue* queue, Clock::duration firstDelay, Clock::duration period, Task handler)
    : state_(std::make_shared<State>()) {
    // The handler is shared because an event still waiting in the queue may outlast the ticker
    // thread.
    auto handlerPtr = std::make_shared<Task>(std::move(handler));
    ticker_ = std::thread([state = state_, queue, firstDelay, period, handlerPtr] {
        auto deadline = Clock::now() + firstDelay;
        std::unique_lock lock(state->mutex);
        for (;;) {
            // The wait gives true only for a cancelled timer; reaching the deadline gives false
            // and the event fires.
            if (state->cv.wait_until(lock, deadline, [&] { return state->cancelled; })) return;
            if (!queue) {
                // Unlocked, so the handler may cancel its own timer.
                lock.unlock();
                (*handlerPtr)();
                lock.lock();
            } else {
                // The queue is held by plain pointer, so it must outlive the ticker.
                queue->async([state, handlerPtr] {
                    {
                        std::lock_guard check(state->mutex);
                        // An event queued before cancel is dropped here. The lock is released
                        // before the handler starts, so cancel does not wait for a handler already
                        // running on the queue.
                        if (state->cancelled) return;
                    }
                    (*handlerPtr)();
                });
            }
            deadline += std::max(period, Clock::duration(std::chrono::milliseconds(1)));
            // A late ticker does not fire a burst of catch-up events.
            auto now = Clock::now();
            // With a period of 100 ms and a direct handler that runs from 0 to 350, the deadline
            // of 100 moves to 350: one event follows at once, the next at 450.
            if (deadline < now) deadline = now;
        }
    });
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
    {
        std::lock_guard lock(state_->mutex);
        state_->cancelled = true;
    }
    state_->cv.notify_all();
    if (ticker_.joinable()) {
        // A handler run directly on the ticker cannot join its own thread. Once detached, the loop
        // sees the cancelled flag at its next wait and returns.
        if (ticker_.get_id() == std::this_thread::get_id()) ticker_.detach();
        else ticker_.join();
    }
}

WorkerPool& WorkerPool::shared() {
    // The pool is deliberately left undestroyed, so exit does not join its threads.
    // hardware_concurrency may return 0, which the minimum of 2 covers.
    static auto* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

WorkerPool::WorkerPool(unsigned threads) : maxThreads_(std::max(1u, threads)) {}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

void WorkerPool::async(Task task) {
    {
        std::lock_guard lock(mutex_);
        // The new task is counted before the comparison with idle_. With two idle threads, a third
        // task queued before either wakes makes 3 > 2 and starts another thread, up to
        // maxThreads_.
        tasks_.push_back(std::move(task));
        // A thread is started only when every one there is busy, so a process
        // that never runs work side by side keeps a thread or two, not one per core.
        if (tasks_.size() > idle_ && threads_.size() < maxThreads_) threads_.emplace_back([this] { run(); });
    }
    cv_.notify_one();
}

size_t WorkerPool::threadCount() {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

bool WorkerPool::waitForIdle(size_t threads, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Only started threads that are waiting for work count, so asking for more than exist runs
    // into the timeout and gives false.
    return idleChanged_.wait_for(lock, timeout, [&] { return idle_ >= threads; });
}

void WorkerPool::run() {
    for (;;) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // When a task is already waiting, the count rises and falls under one hold of the
            // lock, so waitForIdle does not see that thread as idle.
            ++idle_;
            idleChanged_.notify_all();
            cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            --idle_;
            // An empty list after the wait means the pool is stopping; tasks still queued are run
            // first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace tavro::platform
