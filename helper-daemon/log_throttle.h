// Log lines that any local user can cause (refusals, dropped connections, limits)
// go through a throttle: at most one line of a kind per interval; the lines held
// back are counted and the count is written with the next line of that kind, or
// on its own once the interval has passed (flush).
#pragma once

#include "platform/unified_log.h"

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace tavro::helperd {

class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    using Now = Clock::time_point (*)();

    // `now` tells the time (tests give their own clock).
    LogThrottle(const platform::UnifiedLog& log, platform::LogType type, std::string kind,
                std::chrono::milliseconds interval = std::chrono::milliseconds(1000), Now now = &Clock::now)
        : log_(log), type_(type), kind_(std::move(kind)), interval_(interval), now_(now) {}

    // Writes the line, or counts it when a line of this kind went out less than an
    // interval ago. With `limited` false (root's own lines) it is always written.
    void log(std::string_view message, bool limited = true);
    // Writes the count of held-back lines once the interval since the last line has passed.
    void flush();
    // Lines held back and not yet reported.
    std::size_t pending() const;

private:
    void reportLocked(Clock::time_point now);

    const platform::UnifiedLog& log_;
    platform::LogType type_;
    std::string kind_;
    std::chrono::milliseconds interval_;
    Now now_;
    mutable std::mutex mutex_;
    Clock::time_point last_{};
    bool any_ = false;
    std::size_t suppressed_ = 0;
};

}  // namespace tavro::helperd
