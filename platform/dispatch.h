// Serial queues, repeating timers and a shared worker pool: the small
// concurrency toolkit every layer uses. Plain C++, no Qt.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavro::platform {

using Task = std::function<void()>;

// Runs tasks one at a time, in the order they were queued, on its own thread.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue();  // finishes queued work, then joins
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    void async(Task task);
    // Runs the task on the queue and waits for it. Safe to call from the queue itself.
    void sync(const Task& task);
    bool isCurrent() const;

private:
    // Shared with the queue's thread, so a queue destroyed by one of its own
    // tasks leaves its thread working on state that still exists.
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<Task> tasks;
        bool stopping = false;
    };
    static void run(const std::shared_ptr<State>& state, const SerialQueue* self);
    std::string label_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// A timer whose handler runs on a serial queue: first fire after `firstDelay`,
// then every `period`. After cancel() returns the handler never starts again.
class RepeatingTimer {
public:
    using Clock = std::chrono::steady_clock;

    RepeatingTimer(SerialQueue& queue, Clock::duration firstDelay, Clock::duration period, Task handler);
    // The same with the handler run on the timer's own thread: for a short
    // handler that only hands work on, one thread wake-up less per fire.
    // cancel() waits for a handler under way.
    RepeatingTimer(Clock::duration firstDelay, Clock::duration period, Task handler);
    ~RepeatingTimer();  // cancels
    RepeatingTimer(const RepeatingTimer&) = delete;
    RepeatingTimer& operator=(const RepeatingTimer&) = delete;

    void cancel();

private:
    RepeatingTimer(SerialQueue* queue, Clock::duration firstDelay, Clock::duration period, Task handler);
    struct State;
    std::shared_ptr<State> state_;
    std::thread ticker_;
};

// A process-wide pool for work that may overlap (collections, searches).
class WorkerPool {
public:
    static WorkerPool& shared();
    // At most `threads` threads, each started when work finds every other one busy.
    explicit WorkerPool(unsigned threads);
    ~WorkerPool();
    void async(Task task);
    size_t threadCount();
    // Waits until at least `threads` threads wait for work, at most `timeout`;
    // whether they do. Lets a test queue work only once a thread is back to waiting.
    bool waitForIdle(size_t threads, std::chrono::milliseconds timeout);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::condition_variable idleChanged_;
    std::deque<Task> tasks_;
    bool stopping_ = false;
    const size_t maxThreads_;
    size_t idle_ = 0;  // threads waiting for work
    std::vector<std::thread> threads_;
};

// Wraps work so it holds its owner weakly: when the owner is gone the work does nothing.
template <class Owner, class Fn>
Task weakly(const std::shared_ptr<Owner>& owner, Fn fn) {
    return [weak = std::weak_ptr<Owner>(owner), fn = std::move(fn)]() mutable {
        if (auto strong = weak.lock()) fn(*strong);
    };
}

}  // namespace tavro::platform
