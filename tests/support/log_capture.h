// Every log line of the process while alive, taken from the unified-log sink.
#pragma once

#include "platform/unified_log.h"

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

    // Lines whose message holds the text.
    int count(const std::string& text) {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto& r : records_) n += r.message.find(text) != std::string::npos;
        return n;
    }
    // The first message that holds the text; empty when none does.
    std::string find(const std::string& text) {
        std::lock_guard lock(mutex_);
        for (const auto& r : records_)
            if (r.message.find(text) != std::string::npos) return r.message;
        return {};
    }

private:
    std::mutex mutex_;
    std::vector<platform::LogRecord> records_;
};

}  // namespace tavro::test
