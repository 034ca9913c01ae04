// The performance monitor's test fixture: a real store in a temporary folder
// and scripted stand-ins for the sample source, alerts, collector client,
// helper registration, wake source and network path.
#pragma once

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/storage/metrics_storage.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/model/line_codec.h"
#include "Tavro/engine/helper_state_tracker.h"
#include "Tavro/engine/support/fake_upload_client.h"
#include "Tavro/model/configuration_manager.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/metrics_watched.h"
#include "support/log_capture.h"
#include "support/qt_app.h"
#include "support/tavro_temp_dir.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <thread>

namespace tavro::engine::monitor_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return test::processEventsUntil(pred, limit.count());
}

inline void settle(std::chrono::milliseconds d = 100ms) {
    waitFor([] { return false; }, d);
}

// After stop() or shutdown(): no timer handler runs any more, and every
// collection started before has ended (its result taken on the main thread:
// saved, shown or checked). Returns how many had started; a collection
// started later would show as a higher count.
inline std::uint64_t waitUntilCollectionsEnd(PerformanceMonitor& m) {
    m.waitForTimerHandlers();
    const std::uint64_t started = m.collectionsStarted();
    EXPECT_TRUE(waitFor([&] { return m.collectionsEnded() == started; }));
    return started;
}

inline model::SystemMetrics sample(double cpu = 10) {
    model::SystemMetrics m;
    m.timestamp = "2026-12-14T10:00:00.000+00:00";
    m.hostname = "host-a";
    model::CPUMetrics c;
    c.userPercent = cpu;
    m.cpu = c;
    return m;
}

struct FakeSource : SampleSource {
    std::atomic<int> full{0}, fast{0}, stored{0}, watchedPasses{0}, searches{0};
    std::atomic<double> cpu{10};
    model::SystemMetrics collectAll(const model::MonitorConfig&, bool forStorage) override {
        ++full;
        if (forStorage) ++stored;
        return sample(cpu);
    }
    model::SystemMetrics collectFastMetrics(const model::MonitorConfig&) override {
        ++fast;
        return sample(cpu);
    }
    std::vector<core::WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                              const std::vector<std::string>& exact) override {
        ++watchedPasses;
        std::vector<core::WatchedProcessMetrics> out;
        for (const auto& p : prefixes) out.push_back({p, p == "none" ? 0 : 2, 1.5, 30, 0, 0, 0, 0, {}, {}});
        for (const auto& e : exact) out.push_back({e, 1, 0.5, 10, 0, 0, 0, 0, {}, {}});
        return out;
    }
    std::vector<core::ProcessSearchResult> searchProcesses(const std::string& q, std::int64_t limit,
                                                           bool) override {
        ++searches;
        std::vector<core::ProcessSearchResult> out;
        for (int i = 0; i < 30 && static_cast<std::int64_t>(out.size()) < limit; ++i)
            out.push_back({q + std::to_string(i), 1, 1, 1});
        return out;
    }
};

struct FakeAlerts : AlertEvaluator {
    std::atomic<int> calls{0};
    std::vector<storage::AlertEvent> checkAndAlert(const model::SystemMetrics& m, const model::MonitorConfig& c,
                                                   storage::MetricsStorage&) override {
        ++calls;
        if (!m.cpu || m.cpu->userPercent.value_or(0) < static_cast<double>(c.alertCPUThreshold)) return {};
        storage::AlertEvent e;
        e.timestamp = std::chrono::system_clock::now();
        e.hostname = m.hostname;
        e.alert.type = "cpu_high";
        e.alert.message = "CPU usage exceeded threshold";
        e.alert.value = "99.0%";
        return {e};
    }
};

using FakeClient = test::FakeUploadClient;
using storage::HECError;

struct FakeRegistration : HelperRegistration {
    Outcome outcome = Outcome::enabled;
    Status state = Status::enabled;
    int registrations = 0;
    Outcome registerIfNeeded() override {
        ++registrations;
        return outcome;
    }
    Status status() override { return state; }
};

struct FakeWake : WakeSource {
    std::function<void()> handler;
    void setHandler(std::function<void()> h) override { handler = std::move(h); }
};

struct FakePath : NetworkPathWaiter {
    static inline bool up = true;
    std::function<void()> ready;
    void start(std::function<void()> r) override {
        ready = std::move(r);
        if (up) ready();
    }
    void cancel() override {}
};

using test::LogCapture;

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override { test::qtApp(); }

    std::unique_ptr<PerformanceMonitor> make(std::function<void(MonitorServices&)> tweak = {}) {
        MonitorServices s;
        s.sampleSource = source;
        s.storage = std::make_shared<storage::MetricsStorage>(
            model::MonitorConfig{}, storage::StorageLocation{dir / "data", dir / "logs"});
        s.alerts = alerts;
        s.makeUploadClient = [this](const model::MonitorConfig& c) -> std::variant<std::shared_ptr<UploadClient>, HECError> {
            if (c.hecEndpoint.rfind("https://", 0) != 0) return HECError::insecureEndpoint();
            return client;
        };
        s.registration = registration;
        s.wake = wake;
        s.makePathWaiter = [] { return std::make_unique<FakePath>(); };
        s.networkWaitTimeout = [] { return 200ms; };
        s.loadPinned = [this] { return storedPins; };
        s.savePinned = [this](const std::vector<std::string>& p) { storedPins = p; };
        s.terminateApplication = [this] { terminated = true; };
        s.timing = {40ms, 40ms, 60'000ms, 20ms};
        s.now = [this] { return std::chrono::system_clock::now() + clockOffset.load(); };
        if (tweak) tweak(s);
        auto m = std::make_unique<PerformanceMonitor>(std::move(s));
        EXPECT_TRUE(waitFor([&] { return m->collectionsEnded() >= 2; }));  // the pre-warm's two samples
        return m;
    }

    model::MonitorConfig uploadConfig() {
        model::MonitorConfig c;
        c.uploadEnabled = true;
        c.hecEndpoint = "https://collector.test:8088/services/collector/event";
        c.hecToken = "secret-token";
        return c;
    }

    // A monitor uploading through `through`, a run over one queued file started.
    std::unique_ptr<PerformanceMonitor> startUpload(std::shared_ptr<UploadClient> through) {
        auto m = make([&](MonitorServices& s) {
            s.makeUploadClient = [through](const model::MonitorConfig&)
                -> std::variant<std::shared_ptr<UploadClient>, HECError> { return through; };
        });
        m->configure(uploadConfig());
        writeQueueFile("uploading-100.jsonl", {sampleLine(1)});
        m->uploads().uploadNow();
        return m;
    }

    std::string uploadDir() { return dir / "data/upload"; }
    void writeQueueFile(const std::string& name, const std::vector<std::string>& lines) {
        fs::create_directories(uploadDir());
        std::ofstream out(uploadDir() + "/" + name);
        for (const auto& l : lines) out << l << "\n";
    }
    std::vector<std::string> queueFiles() {
        std::vector<std::string> names;
        if (!fs::exists(uploadDir())) return names;
        for (const auto& e : fs::directory_iterator(uploadDir())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> metricsLines() {
        std::vector<std::string> lines;
        if (!fs::exists(dir / "data/metrics")) return lines;
        for (const auto& e : fs::directory_iterator(dir / "data/metrics")) {
            std::ifstream in(e.path());
            for (std::string l; std::getline(in, l);) lines.push_back(l);
        }
        return lines;
    }
    static std::string sampleLine(int i) {
        auto m = sample();
        m.timestamp = "2026-12-14T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z";
        return model::lines::encode(m);
    }
    static std::string alertLine() {
        return R"({"timestamp":"2026-12-14T10:00:00Z","hostname":"host-a","eventType":"alert","alert":{"type":"cpu_high","message":"CPU usage exceeded threshold","value":"99.0%"}})";
    }

    test::TempDir dir;
    std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
    std::shared_ptr<FakeAlerts> alerts = std::make_shared<FakeAlerts>();
    std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
    std::shared_ptr<FakeRegistration> registration = std::make_shared<FakeRegistration>();
    std::shared_ptr<FakeWake> wake = std::make_shared<FakeWake>();
    std::optional<std::vector<std::string>> storedPins;
    std::atomic<std::chrono::system_clock::duration> clockOffset{std::chrono::system_clock::duration::zero()};
    bool terminated = false;
};

}  // namespace tavro::engine::monitor_test
