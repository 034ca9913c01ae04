// A collector client that answers each request from a script (default: accept
// all) and keeps every request it was given.
#pragma once

#include "Tavro/engine/monitor_services.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

namespace tavro::test {

struct FakeUploadClient : engine::UploadClient {
    // One event of a request, its JSON read back into a tree.
    struct Event {
        json::Json event;
        std::string timestamp, host;
    };
    std::mutex mutex;
    std::vector<std::vector<Event>> requests;
    std::vector<std::optional<storage::HECError>> script;  // per request, in order
    storage::ConnectionResult connection;
    std::atomic<int> tests{0};

    storage::BatchResult sendBatch(const storage::HECEvents& events) override {
        std::vector<Event> request;
        for (size_t i = 0; i < events.size(); ++i) {
            const auto e = events[i];
            request.push_back({json::parse(e.json), std::string(e.timestamp), std::string(e.host)});
        }
        std::lock_guard lock(mutex);
        size_t n = requests.size();
        requests.push_back(std::move(request));
        if (n < script.size() && script[n]) return {0, script[n]};
        return {static_cast<std::int64_t>(events.size()), std::nullopt};
    }
    storage::ConnectionResult testConnection() override {
        ++tests;
        return connection;
    }
    size_t requestCount() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
};

}  // namespace tavro::test
