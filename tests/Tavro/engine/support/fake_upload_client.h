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
    std::mutex mutex;
    std::vector<std::vector<storage::HECRecord>> requests;
    std::vector<std::optional<storage::HECError>> script;  // per request, in order
    storage::ConnectionResult connection;
    std::atomic<int> tests{0};

    storage::BatchResult sendBatch(std::vector<storage::HECRecord> records) override {
        std::lock_guard lock(mutex);
        size_t n = requests.size();
        requests.push_back(records);
        if (n < script.size() && script[n]) return {0, script[n]};
        return {static_cast<std::int64_t>(records.size()), std::nullopt};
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
