// Every log line of the process while alive, taken from the unified-log sink.
#pragma once

#include "platform/unified_log.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::test {

class LogCapture {
public:
    LogCapture() {
        platform::setLogSink([this](const platform::LogRecord& r) {
            std::lock_guard lock(mutex_);
            records_.push_back(r);
        });
    }
    ~LogCapture() { platform::setLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<platform::LogRecord> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_) out.push_back(r.message);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }
    // Lines of `category` whose message holds the text.
    std::size_t count(const std::string& category, const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& r : records_) n += r.category == category && r.message.find(text) != std::string::npos;
        return n;
    }
    // Lines whose message holds the text.
    int count(const std::string& text) const {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& r : records_) n += r.message.find(text) != std::string::npos;
        return n;
    }
    // The first message that holds the text; empty when none does.
    std::string find(const std::string& text) const {
        std::lock_guard lock(mutex_);
        for (const auto& r : records_)
            if (r.message.find(text) != std::string::npos) return r.message;
        return {};
    }

private:
    mutable std::mutex mutex_;
    std::vector<platform::LogRecord> records_;
};

}  // namespace tavro::test
