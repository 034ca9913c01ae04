/*
 * Spaces out the log lines under one mutex: a line that comes too soon is only counted, and the
 * count goes out with the next line written or through a flush.
 */
#include "helper-daemon/log_throttle.h"

namespace tavro::helperd {

void LogThrottle::log(std::string_view message, bool limited) {
    // An unlimited line leaves the count and the last time untouched, so it delays no other line.
    if (!limited) {
        log_.log(type_, message);
        return;
    }
    std::lock_guard lock(mutex_);
    auto now = now_();
    if (any_ && now - last_ < interval_) {
        ++suppressed_;
        return;
    }
    std::string line(message);
    if (suppressed_ > 0) line += " (" + std::to_string(suppressed_) + " similar lines suppressed)";
    log_.log(type_, line);
    suppressed_ = 0;
    last_ = now;
    any_ = true;
}

void LogThrottle::flush() {
    std::lock_guard lock(mutex_);
    auto now = now_();
    if (suppressed_ == 0 || now - last_ < interval_) return;
    reportLocked(now);
}

void LogThrottle::reportLocked(Clock::time_point now) {
    log_.log(type_, std::to_string(suppressed_) + " more \"" + kind_ + "\" lines suppressed");
    suppressed_ = 0;
    // The report counts as a line, so the next limited one waits a full interval.
    last_ = now;
}

std::size_t LogThrottle::pending() const {
    std::lock_guard lock(mutex_);
    return suppressed_;
}

}  // namespace tavro::helperd
