// Whether one kind of operation is failing, so that a failure is reported once
// when it starts (or its reason changes) and once when it ends, with the number
// of failures in between, instead of once per attempt. Not thread-safe: the
// owner guards it with its own lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavro::platform {

class FailureState {
public:
    // Counts one failure; true when it should be reported: the first of a run,
    // or one whose reason differs from the last reported one.
    bool fail(std::string_view reason) {
        ++failures_;
        if (failing_ && reason == reason_) return false;
        failing_ = true;
        reason_ = reason;
        return true;
    }
    // Ends a run of failures; returns how many there were (0 when none: nothing to report).
    std::uint64_t succeed() {
        const std::uint64_t n = failures_;
        failing_ = false;
        failures_ = 0;
        reason_.clear();
        return n;
    }
    bool failing() const { return failing_; }
    std::uint64_t failures() const { return failures_; }
    const std::string& reason() const { return reason_; }

private:
    bool failing_ = false;
    std::uint64_t failures_ = 0;  // in the current run
    std::string reason_;
};

}  // namespace tavro::platform
