// A helper client of scripted outcomes: each call takes the next outcome
// (a reply or a thrown error) from the queue, else the default one. It records
// the limits it was called with. Thread-safe.
#pragma once

#include "Tavro/engine/helper_client.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tavro::test {

class ScriptedHelperClient : public engine::TavroHelperClientProtocol {
public:
    using Outcome = std::function<core::ProcessMetrics()>;  // returns the reply or throws

    static Outcome reply(core::ProcessMetrics m) {
        return [m] { return m; };
    }
    template <class E>
    static Outcome fail(E error) {
        return [error]() -> core::ProcessMetrics { throw error; };
    }

    explicit ScriptedHelperClient(Outcome byDefault = fail(engine::TavroHelperClientError::timeout()))
        : default_(std::move(byDefault)) {}

    void push(Outcome outcome) {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(outcome));
    }
    void setDefault(Outcome outcome) {
        std::lock_guard lock(mutex_);
        default_ = std::move(outcome);
    }
    int calls() const { return calls_; }
    std::vector<std::int64_t> limits() const {
        std::lock_guard lock(mutex_);
        return limits_;
    }

    core::ProcessMetrics collectProcesses(std::int64_t limit) override {
        Outcome next;
        {
            std::lock_guard lock(mutex_);
            ++calls_;
            limits_.push_back(limit);
            if (!queue_.empty()) {
                next = std::move(queue_.front());
                queue_.pop_front();
            } else {
                next = default_;
            }
        }
        return next();
    }
    // The next `n` replies come as the first of a connection: CPU shares without a baseline.
    void replyUnmeasured(int n) { unmeasured_ = n; }
    // From now on the replies name these processes' figures unmeasured.
    void replyUnmeasuredPids(helper::UnmeasuredPids pids) {
        std::lock_guard lock(mutex_);
        unmeasuredPids_ = std::move(pids);
    }
    // From now on the replies say the daemon cannot see the host's sockets.
    void replyNetworkUnmeasured(bool unmeasured) { networkUnmeasured_ = unmeasured; }
    MeasuredProcesses collectMeasuredProcesses(std::int64_t limit, bool activity) override {
        auto metrics = collectProcesses(limit);
        const bool measured = unmeasured_.fetch_sub(1) <= 0;
        MeasuredProcesses out{std::move(metrics), measured, activity && measured};
        {
            std::lock_guard lock(mutex_);
            out.unmeasured = unmeasuredPids_;
        }
        if (networkUnmeasured_) out.networkMeasured = false;
        return out;
    }
    std::map<std::int32_t, std::uint64_t> memoryFootprint(const std::vector<std::int32_t>&) override { return {}; }

private:
    std::atomic<int> unmeasured_{0};
    std::atomic<bool> networkUnmeasured_{false};
    helper::UnmeasuredPids unmeasuredPids_;  // guarded by mutex_
    mutable std::mutex mutex_;
    std::deque<Outcome> queue_;
    Outcome default_;
    std::atomic<int> calls_{0};
    std::vector<std::int64_t> limits_;
};

}  // namespace tavro::test
