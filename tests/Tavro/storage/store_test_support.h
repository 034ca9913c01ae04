// Temporary store folders, a movable clock and log capture for the store tests.
#pragma once

#include "Tavro/storage/metrics_storage.h"
#include "support/faulty_files.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

// Tests set the few settings they need with designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tavro::storage::testing {

namespace fs = std::filesystem;

// A local wall-clock time, whatever the machine's time zone.
inline SystemTime localTime(int y, int mo, int d, int h, int mi = 0, int s = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

inline std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
}

// The store's log lines (category "storage") while alive.
struct CapturedLog : tavro::test::LogCapture {
    // Messages of the storage category, in order.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (r.category == "storage") out.push_back(r.message);
        return out;
    }
    std::vector<std::string> withPrefix(std::string_view prefix) {
        std::vector<std::string> out;
        for (auto& m : messages())
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }
    std::vector<std::string> audits() { return withPrefix("["); }
    std::vector<std::string> warnings() { return withPrefix("⚠️ "); }
    std::vector<std::string> errors() { return withPrefix("❌ "); }
};

// A store over a fresh temporary folder with a clock the test moves, on a
// file system the test can make fail (`disk`).
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tavro-store-test.XXXXXX";
        root = ::mkdtemp(tmpl);
        clockTime = std::make_shared<SystemTime>(localTime(2026, 12, 14, 10, 15));
    }
    void TearDown() override {
        store.reset();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    MetricsStorage& open(MonitorConfig settings = {}) {
        store.reset();
        auto t = clockTime;
        store = std::make_unique<MetricsStorage>(
            settings, StorageLocation{(root / "Tavro Endpoint").string(), (root / "logs/Tavro Endpoint").string()},
            [t] { return *t; }, disk);
        return *store;
    }

    void setClock(SystemTime t) { *clockTime = t; }
    void advance(std::chrono::seconds d) { *clockTime += d; }

    fs::path metricsDir() const { return root / "Tavro Endpoint/metrics"; }
    fs::path uploadDir() const { return root / "Tavro Endpoint/upload"; }
    fs::path dayFile(const std::string& period) const { return metricsDir() / ("metrics-" + period + ".jsonl"); }

    fs::path root;
    std::shared_ptr<SystemTime> clockTime;
    std::shared_ptr<tavro::test::FaultyFiles> disk = std::make_shared<tavro::test::FaultyFiles>();
    std::unique_ptr<MetricsStorage> store;
};

}  // namespace tavro::storage::testing
