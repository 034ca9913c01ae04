// The performance monitor driven against a real store in a temporary folder
// and scripted stand-ins for the sample source, alerts, collector client,
// helper registration, wake source and network path.
#include "Tavro/engine/performance_monitor.h"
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

using namespace tavro;
using namespace tavro::engine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return test::processEventsUntil(pred, limit.count());
}

void settle(std::chrono::milliseconds d = 100ms) {
    waitFor([] { return false; }, d);
}

model::SystemMetrics sample(double cpu = 10) {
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
    void setMemoryUpdateInterval(std::int64_t) override {}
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
        settle(50ms);  // pre-warm
        return m;
    }

    model::MonitorConfig uploadConfig() {
        model::MonitorConfig c;
        c.uploadEnabled = true;
        c.hecEndpoint = "https://collector.test:8088/services/collector/event";
        c.hecToken = "secret-token";
        return c;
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

TEST_F(MonitorTest, ConstructionPreWarmsWithoutStoringAndPublishesInitialState) {
    auto m = make();
    EXPECT_TRUE(waitFor([&] { return source->full >= 1; }));
    EXPECT_EQ(source->fast, 1);
    EXPECT_EQ(source->stored, 0);
    EXPECT_TRUE(m->lastMetrics().has_value());
    EXPECT_EQ(m->connectionStatus().state, ConnectionStatus::State::unknown);
    EXPECT_EQ(m->helperBannerState(), HelperBannerState::ok);
    EXPECT_EQ(m->successCount(), 0);
    EXPECT_TRUE(metricsLines().empty());
}

TEST_F(MonitorTest, StartCollectsAtOnceThenEveryIntervalAndStopAudits) {
    LogCapture log;
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 1;  // 20 ms in this test's time
    m->configure(c);
    m->start();
    m->start();  // ignored
    EXPECT_TRUE(m->isRunning());
    ASSERT_TRUE(waitFor([&] { return m->successCount() >= 4; }));
    m->stop();
    settle();
    EXPECT_EQ(log.count("[monitor_start] interval_seconds=1, duration_minutes=0"), 1);
    EXPECT_EQ(log.count("[monitor_stop] stopped_by_limit=false"), 1);
    EXPECT_FALSE(m->timerState().collection);
    const auto stored = metricsLines().size();
    EXPECT_GE(stored, 4u);
    EXPECT_EQ(static_cast<std::int64_t>(stored), m->successCount());  // in-flight ticks still saved
    settle(100ms);
    EXPECT_EQ(metricsLines().size(), stored);  // nothing after the stop settled
}

TEST_F(MonitorTest, DurationLimitStopsTheCaptureOnceItsEndHasPassed) {
    LogCapture log;
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    c.captureDurationMinutes = 30;
    m->configure(c);
    m->start();
    EXPECT_EQ(m->activeDurationMinutes(), 30);
    settle(100ms);
    EXPECT_TRUE(m->isRunning());  // end not reached
    clockOffset = std::chrono::minutes(31);
    ASSERT_TRUE(waitFor([&] { return !m->isRunning(); }));
    EXPECT_TRUE(m->stoppedByDurationLimit());
    EXPECT_EQ(log.count("Duration limit reached - stopping capture"), 1);
    EXPECT_EQ(log.count("[monitor_stop] stopped_by_limit=true"), 1);
    m->start();
    EXPECT_FALSE(m->stoppedByDurationLimit());
    m->stop();
}

TEST_F(MonitorTest, DurationZeroWhileRunningKeepsTheEndAndCliDurationCountsFromNow) {
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    c.captureDurationMinutes = 30;
    m->configure(c);
    m->start();
    auto end = m->captureEndTime();
    c.captureDurationMinutes = 0;
    m->configure(c);
    EXPECT_EQ(m->captureEndTime(), end);
    EXPECT_TRUE(m->timerState().duration);
    m->configureDurationLimitFromCLI(5);
    ASSERT_TRUE(m->captureEndTime());
    EXPECT_LE(*m->captureEndTime() - std::chrono::system_clock::now(), 5min + 1s);
    m->stop();
}

TEST_F(MonitorTest, ANewCaptureWithoutLimitKeepsNoEndFromACaptureStoppedEarly) {
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    c.captureDurationMinutes = 30;
    m->configure(c);
    m->start();
    m->stop();
    c.captureDurationMinutes = 0;
    m->configure(c);
    m->start();
    EXPECT_FALSE(m->captureEndTime()) << "no stop is scheduled";
    EXPECT_EQ(m->activeDurationMinutes(), 0);
    m->stop();
}

TEST_F(MonitorTest, AlertsAreEvaluatedAndStoredOnlyAsTheSettingsSay) {
    struct Case {
        bool enabled, logEvents;
        int expectedCalls, expectedLines;
    };
    for (const Case k : {Case{false, true, 0, 0}, Case{true, false, 1, 0}, Case{true, true, 1, 1}}) {
        test::TempDir local;
        auto s = std::make_shared<FakeSource>();
        s->cpu = 99;
        auto a = std::make_shared<FakeAlerts>();
        MonitorServices services;
        services.sampleSource = s;
        services.alerts = a;
        services.storage = std::make_shared<storage::MetricsStorage>(
            model::MonitorConfig{}, storage::StorageLocation{local / "data", local / "logs"});
        services.timing = {40ms, 40ms, 60'000ms, 1'000ms};
        PerformanceMonitor m(services);
        model::MonitorConfig c;
        c.intervalSeconds = 10;
        c.alertsEnabled = k.enabled;
        c.alertLogEvents = k.logEvents;
        c.alertCPUThreshold = 90;
        m.configure(c);
        m.start();
        ASSERT_TRUE(waitFor([&] { return m.successCount() >= 1; }));
        settle(50ms);
        m.stop();
        EXPECT_EQ(a->calls, k.expectedCalls) << k.enabled << k.logEvents;
        EXPECT_EQ(services.storage->reader().loadAllAlertEvents().size(), static_cast<size_t>(k.expectedLines));
    }
}

TEST_F(MonitorTest, BackgroundAlertsRunWhileStoppedWithOneCheckAtOnce) {
    LogCapture log;
    auto m = make();
    model::MonitorConfig c;
    c.alertsEnabled = true;
    c.alertInBackground = true;
    m->configure(c);
    EXPECT_TRUE(m->timerState().background);
    ASSERT_TRUE(waitFor([&] { return alerts->calls >= 3; }));
    EXPECT_EQ(m->successCount(), 0);  // nothing stored
    m->start();
    EXPECT_FALSE(m->timerState().background);
    m->stop();
    EXPECT_TRUE(m->timerState().background);
    c.alertInBackground = false;
    m->configure(c);
    EXPECT_FALSE(m->timerState().background);
    EXPECT_EQ(log.count("Background alerts stopped"), 2);
}

// Collections overlap: the first stored one finishes after the second. The
// day file still gets them in the order they started, and the screen shows
// the newest sample, never an older one after it.
TEST_F(MonitorTest, OverlappingCollectionsAreStoredInTheOrderTheyStarted) {
    struct SlowFirst : FakeSource {
        std::mutex mutex;
        std::condition_variable cv;
        int started = 0, returned = 0;
        model::SystemMetrics collectAll(const model::MonitorConfig& c, bool forStorage) override {
            FakeSource::collectAll(c, forStorage);
            if (!forStorage) return sample();
            std::unique_lock lock(mutex);
            const int n = ++started;
            auto m = sample();
            m.timestamp = "2026-12-14T10:00:0" + std::to_string(std::min(n, 9)) + ".000Z";
            // The first waits until the second has returned (at most 5 s).
            if (n == 1) cv.wait_for(lock, 5s, [this] { return returned >= 1; });
            ++returned;
            cv.notify_all();
            return m;
        }
    };
    auto slow = std::make_shared<SlowFirst>();
    source = slow;
    auto m = make();
    std::vector<std::string> shown;
    QObject::connect(m.get(), &PerformanceMonitor::lastMetricsChanged, [&] {
        if (m->lastMetrics()) shown.push_back(m->lastMetrics()->timestamp);
    });
    m->start();
    ASSERT_TRUE(waitFor([&] { return metricsLines().size() >= 3; }));
    m->stop();
    settle(100ms);
    const auto lines = metricsLines();
    std::vector<std::string> stamps;
    for (const auto& l : lines) stamps.push_back(json::parse(l)["timestamp"].get<std::string>());
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << testing::PrintToString(stamps);
    EXPECT_EQ(stamps.front(), "2026-12-14T10:00:01.000Z");
    // The first sample came back after the second: it never replaced it on screen.
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << testing::PrintToString(shown);
}

TEST_F(MonitorTest, StorageFailureCountsAndReports) {
    auto m = make();
    m->storage().close();
    fs::remove_all(dir / "data/metrics");
    std::ofstream(dir / "data/metrics") << "not a folder";
    m->start();
    ASSERT_TRUE(waitFor([&] { return m->errorCount() >= 1; }));
    m->stop();
    ASSERT_TRUE(m->lastError());
    EXPECT_EQ(m->lastError()->rfind("Storage error: ", 0), 0u);
    ASSERT_TRUE(m->storageProblem());  // what --status names while it lasts
    EXPECT_NE(m->lastError()->find(*m->storageProblem()), std::string::npos);

    // Space again: the samples held meanwhile are stored first, and the end
    // is said where the failure was (a warning, so in the file log too).
    LogCapture log;
    fs::remove(dir / "data/metrics");
    const auto failed = m->errorCount();
    m->start();
    ASSERT_TRUE(waitFor([&] { return !m->storageProblem(); }));
    m->stop();
    settle(100ms);
    EXPECT_GE(static_cast<std::int64_t>(metricsLines().size()), failed + 1);
    const auto records = log.records();
    const auto said = std::find_if(records.begin(), records.end(), [](const platform::LogRecord& r) {
        return r.message.find("Storage working again after ") != std::string::npos;
    });
    ASSERT_NE(said, records.end());
    EXPECT_EQ(said->type, platform::LogType::Warning);
}

// A day file that cannot be written: every sample still reaches the queue,
// the failure is counted per sample but logged once, and its end once.
TEST_F(MonitorTest, ADayFileFailureStillQueuesAndIsLoggedOncePerChangeOfState) {
    LogCapture log;
    auto m = make();
    auto c = uploadConfig();
    c.intervalSeconds = 1;
    m->configure(c);
    const auto day = dir / ("data/metrics/metrics-" +
                            model::Formatters::dailyRotation().string(std::chrono::system_clock::now()) + ".jsonl");
    fs::create_directories(day);  // the day file's name is taken: stops root too
    m->start();
    ASSERT_TRUE(waitFor([&] { return m->errorCount() >= 4; }));
    fs::remove(day);
    ASSERT_TRUE(waitFor([&] { return m->successCount() >= 2; }));
    m->stop();
    settle();
    EXPECT_EQ(log.count("Storage failed: "), 1);
    EXPECT_EQ(log.count("Storage working again after "), 1);
    std::ifstream pending(uploadDir() + "/pending.jsonl");
    std::int64_t queued = 0;
    for (std::string l; std::getline(pending, l);) ++queued;
    EXPECT_EQ(queued, m->errorCount() + m->successCount());  // nothing lost that had a place to go
}

// With storage off nothing is saved, so nothing counts as a success.
TEST_F(MonitorTest, NothingSavedCountsNoSuccess) {
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 1;
    c.storageEnabled = false;
    m->configure(c);
    m->start();
    ASSERT_TRUE(waitFor([&] { return source->stored >= 3; }));
    m->stop();
    settle();
    EXPECT_EQ(m->successCount(), 0);
    EXPECT_EQ(m->errorCount(), 0);
}

// At termination nothing new starts: stop() would start the background alert
// check (a collection with a daemon round trip) after shutdown began.
TEST_F(MonitorTest, ShutdownStartsNothingAfterTheStop) {
    LogCapture log;
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 1;
    c.alertsEnabled = true;
    c.alertInBackground = true;
    m->configure(c);
    m->start();
    m->startPopupRefresh();
    ASSERT_TRUE(waitFor([&] { return m->successCount() >= 1; }));
    m->shutdown();
    const auto t = m->timerState();
    EXPECT_FALSE(t.collection || t.upload || t.duration || t.background || t.ui);
    EXPECT_EQ(log.count("[monitor_stop] stopped_by_limit=false"), 1);
    settle(100ms);  // collections already in flight end
    const int collections = source->full;
    settle(300ms);
    EXPECT_EQ(source->full, collections);
}

// The audit line names the endpoint the run was started with.
TEST_F(MonitorTest, TheUploadAuditNamesTheEndpointTheRunUsed) {
    struct GatedClient : UploadClient {
        std::promise<void> entered, release;
        std::shared_future<void> go = release.get_future().share();
        std::atomic<bool> first{true};
        storage::BatchResult sendBatch(const storage::HECEvents& records) override {
            if (first.exchange(false)) {
                entered.set_value();
                go.wait();
            }
            return {static_cast<std::int64_t>(records.size()), std::nullopt};
        }
        storage::ConnectionResult testConnection() override { return std::nullopt; }
    };
    auto gated = std::make_shared<GatedClient>();
    LogCapture log;
    auto m = make([&](MonitorServices& s) {
        s.makeUploadClient = [gated](const model::MonitorConfig&)
            -> std::variant<std::shared_ptr<UploadClient>, HECError> { return gated; };
    });
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1)});
    m->uploadNow();
    ASSERT_EQ(gated->entered.get_future().wait_for(5s), std::future_status::ready);
    auto changed = uploadConfig();
    changed.hecEndpoint = "https://other.test:8088/services/collector/event";
    m->configure(changed);
    gated->release.set_value();
    ASSERT_TRUE(waitFor([&] { return m->lastUploadDate().has_value(); }));
    EXPECT_EQ(log.count("endpoint=https://collector.test:8088/services/collector/event"), 1);
    EXPECT_EQ(log.count("endpoint=https://other.test"), 0);
}

// Minutes from the command line are bounded as the settings loader bounds
// them, so the end time never overflows.
TEST_F(MonitorTest, CommandLineDurationIsBoundedAsTheLoaderBoundsIt) {
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    m->configure(c);
    m->start();
    m->configureDurationLimitFromCLI(std::numeric_limits<std::int64_t>::max());
    ASSERT_TRUE(m->captureEndTime());
    const auto ahead = *m->captureEndTime() - std::chrono::system_clock::now();
    EXPECT_GT(ahead, std::chrono::minutes(model::ConfigurationManager::kMaxMinutes) - 1min);
    EXPECT_LE(ahead, std::chrono::minutes(model::ConfigurationManager::kMaxMinutes));
    EXPECT_EQ(m->config().captureDurationMinutes, model::ConfigurationManager::kMaxMinutes);
    m->stop();
}

TEST_F(MonitorTest, WatchedLinesOnlyForEntriesThatMatchedAProcess) {
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    c.watchedProcesses = {"sshd"};
    m->configure(c);
    ASSERT_TRUE(m->pinProcess("none"));
    m->start();
    ASSERT_TRUE(waitFor([&] { return m->successCount() >= 1; }));
    settle(50ms);
    m->stop();
    ASSERT_EQ(m->watchedMetrics().size(), 2u);
    auto watched = m->storage().reader().loadAllWatchedProcessEvents();
    ASSERT_EQ(watched.size(), 1u);  // "none" matched nothing
    EXPECT_EQ(watched[0].watched.pattern, "sshd");
}

TEST_F(MonitorTest, PinRules) {
    LogCapture log;
    storedPins = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"};
    auto m = make();
    EXPECT_EQ(m->pinnedProcesses().size(), 7u);  // loaded as stored
    EXPECT_FALSE(m->pinProcess("h"));
    m->unpinProcess("A");
    m->unpinProcess("B");
    m->unpinProcess("C");
    EXPECT_EQ(m->pinnedProcesses().size(), 4u);
    EXPECT_TRUE(m->pinProcess(" \tFirefox\t "));
    EXPECT_EQ(log.count("[process_pinned] pattern=Firefox"), 1);
    EXPECT_FALSE(m->pinProcess("firefox"));
    EXPECT_FALSE(m->pinProcess("   "));
    EXPECT_FALSE(m->pinProcess("sixth"));
    EXPECT_TRUE(m->isPinned("FIREFOX"));
    EXPECT_EQ(storedPins->back(), "Firefox");
    m->unpinProcess("not-pinned");
    EXPECT_EQ(log.count("[process_unpinned] pattern=not-pinned"), 1);
    m->clearPinnedProcesses();
    EXPECT_TRUE(m->pinnedProcesses().empty());
    EXPECT_TRUE(storedPins->empty());
    EXPECT_EQ(log.count("[pinned_processes_cleared]"), 1);
}

TEST_F(MonitorTest, ClearPinsKeepsOnlyConfiguredWatchedNames) {
    auto m = make();
    model::MonitorConfig c;
    c.watchedProcesses = {"sshd"};
    m->configure(c);
    ASSERT_TRUE(m->pinProcess("fire"));
    ASSERT_TRUE(waitFor([&] { return m->watchedMetrics().size() == 2; }));
    m->clearPinnedProcesses();
    ASSERT_EQ(m->watchedMetrics().size(), 1u);
    EXPECT_EQ(m->watchedMetrics()[0].pattern, "sshd");
}

TEST_F(MonitorTest, SearchPublishesAtMostTwentyAndEmptyQueryClears) {
    auto m = make();
    m->searchProcesses("x");
    ASSERT_TRUE(waitFor([&] { return m->processSearchResults().size() == 20; }));
    m->searchProcesses("");
    EXPECT_TRUE(m->processSearchResults().empty());
    EXPECT_EQ(source->searches, 1);
}

// --- uploads ------------------------------------------------------------------------

TEST_F(MonitorTest, UploadNowWithoutUploadOrClientReportsWhy) {
    LogCapture log;
    auto m = make();
    m->uploadNow();
    EXPECT_EQ(m->lastError(), std::optional<std::string>("Upload not enabled"));
    EXPECT_EQ(log.count("Upload skipped: Upload not enabled"), 1);
    auto c = uploadConfig();
    c.hecToken.clear();
    m->configure(c);
    m->uploadNow();
    EXPECT_EQ(m->lastError(), std::optional<std::string>("HEC not configured: HEC token missing"));
    EXPECT_EQ(log.count("[upload_failed] reason=hec_not_configured, problem=HEC token missing"), 1);
    c = uploadConfig();
    c.hecEndpoint = "http://collector.test/services/collector";
    m->configure(c);
    EXPECT_EQ(m->lastError(), std::optional<std::string>("HEC endpoint must use HTTPS"));
}

// Each configuration fault is named, in the log, the error text, the
// connection test and the status (not all as "HEC not configured").
TEST_F(MonitorTest, UploadConfigurationFaultsSayWhich) {
    struct Case {
        const char* name;
        std::function<void(model::MonitorConfig&)> change;
        std::optional<std::string> problem;
    } cases[] = {
        {"plain http", [](model::MonitorConfig& c) { c.hecEndpoint = "http://collector.test/services/collector"; },
         "HEC endpoint must use HTTPS"},
        {"no token", [](model::MonitorConfig& c) { c.hecToken.clear(); }, "HEC token missing"},
        {"a token of blanks", [](model::MonitorConfig& c) { c.hecToken = "  \n"; }, "HEC token missing"},
        {"no endpoint", [](model::MonitorConfig& c) { c.hecEndpoint.clear(); }, "HEC endpoint missing"},
        {"configured", [](model::MonitorConfig&) {}, std::nullopt},
        {"upload off", [](model::MonitorConfig& c) { c.uploadEnabled = false; }, std::nullopt},
    };
    auto m = make();
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        LogCapture log;
        auto c = uploadConfig();
        k.change(c);
        m->configure(c);
        EXPECT_EQ(m->uploadConfigProblem(), k.problem);
        if (!k.problem) continue;
        m->uploadNow();
        EXPECT_EQ(m->lastError(), "HEC not configured: " + *k.problem);
        EXPECT_EQ(log.count("Upload failed: HEC not configured: " + *k.problem), 1);
        m->testConnection();
        EXPECT_EQ(m->connectionStatus(), ConnectionStatus::failed("HEC not configured: " + *k.problem));
    }
}

TEST_F(MonitorTest, ARunStopsAtTheFirstFailingFileAndKeepsItAndTheRest) {
    LogCapture log;
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), sampleLine(2)});
    writeQueueFile("uploading-200.jsonl", {sampleLine(3), sampleLine(4), sampleLine(5)});
    writeQueueFile("uploading-300.jsonl", {sampleLine(6)});
    client->script = {std::nullopt, HECError::httpError(503, "busy")};
    m->uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->lastUploadDate().has_value(); }));
    EXPECT_FALSE(m->isUploading());
    EXPECT_EQ(queueFiles(), (std::vector<std::string>{"uploading-200.jsonl", "uploading-300.jsonl"}));
    EXPECT_EQ(m->lastUploadCount(), 2);
    EXPECT_EQ(m->lastError(), std::optional<std::string>("Failed to upload 3 records"));
    EXPECT_EQ(log.count("records_uploaded=2, records_failed=3, files_deleted=1, files_attempted=3, aborted=true"), 1);
    EXPECT_EQ(log.count("endpoint=https://collector.test:8088/services/collector/event"), 1);
    EXPECT_EQ(log.count("Upload complete: 2 records from 1 files, 3 failed"), 1);
    // The next run offers the kept files first and clears the error.
    client->script.clear();
    m->uploadNow();
    ASSERT_TRUE(waitFor([&] { return queueFiles().empty() && !m->isUploading(); }));
    EXPECT_EQ(m->totalUploadedCount(), 6);
    EXPECT_FALSE(m->lastError());
}

TEST_F(MonitorTest, AlertLinesAreSentAndUndecodableFilesDoNotStayForever) {
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), alertLine()});
    writeQueueFile("uploading-200.jsonl", {alertLine()});
    writeQueueFile("uploading-300.jsonl", {"not json", "{\"also\":\"not a record\"}"});
    LogCapture log;
    m->uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->lastUploadDate().has_value(); }));
    // Out of the queue, but kept for a person to look at, and counted.
    EXPECT_EQ(queueFiles(), (std::vector<std::string>{"undecodable-uploading-300.jsonl", "undecodable-uploading-300.jsonl.reason"}));
    EXPECT_EQ(log.count("records_skipped=2, files_set_aside=1"), 1);
    ASSERT_EQ(client->requestCount(), 2u);  // the undecodable file makes no request
    EXPECT_EQ(client->requests[0].size(), 2u);
    EXPECT_EQ(client->requests[0][1].event["eventType"], "alert");
    EXPECT_EQ(client->requests[0][1].timestamp, "2026-12-14T10:00:00Z");
    EXPECT_EQ(m->pendingUploadCount(), 0);
}

// One event the collector refuses holds nothing up: the run sets it aside,
// sends the rest of its batch and the later batches, and reports no failure.
TEST_F(MonitorTest, AnEventTheCollectorRefusesIsSetAsideAndTheRestFlows) {
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1), sampleLine(2), sampleLine(3)});
    writeQueueFile("uploading-200.jsonl", {sampleLine(4)});
    LogCapture log;
    client->script = {HECError::hecRejected(6, "Invalid data format", 1)};
    m->uploadNow();
    ASSERT_TRUE(waitFor([&] { return m->lastUploadDate().has_value(); }));
    EXPECT_EQ(queueFiles(), (std::vector<std::string>{"rejected-uploading-100.jsonl", "rejected-uploading-100.jsonl.reason"}));
    EXPECT_EQ(m->lastUploadCount(), 3);  // before the refused one, after it, and the next file
    EXPECT_EQ(m->setAside().events, 1);  // published for the status, the popover and the Upload page
    EXPECT_EQ(m->setAside().folder, uploadDir());
    EXPECT_FALSE(m->lastError());
    ASSERT_EQ(client->requestCount(), 3u);
    EXPECT_EQ(client->requests[1].size(), 1u);  // only the event after the refused one again
    EXPECT_EQ(log.count("records_uploaded=3, records_failed=0, files_deleted=2"), 1);
    EXPECT_EQ(log.count("records_rejected=1"), 1);
}

TEST_F(MonitorTest, ConnectionTestTexts) {
    struct Case {
        std::optional<HECError> error;
        ConnectionStatus expected;
    };
    using T = HECError::Transport;
    const Case cases[] = {
        {std::nullopt, {ConnectionStatus::State::connected, {}}},
        {HECError::transportError(T::certificateUntrusted, "x"),
         ConnectionStatus::failed("SSL certificate not trusted — try disabling Verify SSL")},
        {HECError::transportError(T::timedOut, "x"), ConnectionStatus::failed("Connection timed out")},
        {HECError::transportError(T::unreachable, "x"), ConnectionStatus::failed("Endpoint unreachable")},
        {HECError::transportError(T::other, "Connection closed"), ConnectionStatus::failed("Connection closed")},
        {HECError::httpError(403, "Forbidden"), ConnectionStatus::failed("HTTP 403: Forbidden")},
    };
    auto m = make();
    m->testConnection();
    EXPECT_EQ(m->connectionStatus(), ConnectionStatus::failed("Upload not enabled"));
    m->configure(uploadConfig());
    for (const auto& c : cases) {
        client->connection = c.error;
        m->testConnection();
        EXPECT_EQ(m->connectionStatus().state, ConnectionStatus::State::testing);
        ASSERT_TRUE(waitFor([&] { return m->connectionStatus().state != ConnectionStatus::State::testing; }));
        EXPECT_EQ(m->connectionStatus(), c.expected);
    }
}

TEST_F(MonitorTest, WakeCollectsThenTestsTheEndpointAndUploads) {
    FakePath::up = true;
    auto m = make();
    m->configure(uploadConfig());
    writeQueueFile("uploading-100.jsonl", {sampleLine(1)});
    wake->handler();  // stopped: nothing
    settle(50ms);
    EXPECT_EQ(source->stored, 0);
    m->start();
    ASSERT_TRUE(waitFor([&] { return m->successCount() >= 1; }));
    wake->handler();
    // The wake's own collection may queue a new line after the run began, so
    // look at what the run took: the waiting batch is gone.
    ASSERT_TRUE(waitFor([&] { return m->lastUploadDate().has_value(); }));
    const auto left = queueFiles();
    EXPECT_EQ(std::count(left.begin(), left.end(), "uploading-100.jsonl"), 0);
    EXPECT_GE(m->lastUploadCount(), 1);
    EXPECT_EQ(client->tests, 1);
    EXPECT_GE(source->stored, 2);
    m->stop();
}

TEST_F(MonitorTest, WakeWithoutNetworkSkipsTheUploadAfterTheWait) {
    LogCapture log;
    FakePath::up = false;
    auto m = make();
    m->configure(uploadConfig());
    m->start();
    wake->handler();
    ASSERT_TRUE(waitFor([&] { return log.count("[upload_skipped] reason=network_timeout_after_wake") == 1; }));
    EXPECT_EQ(log.count("Network unavailable after wake (timeout: 0s)"), 1);
    EXPECT_EQ(client->tests, 0);
    m->stop();
    FakePath::up = true;
}

TEST_F(MonitorTest, HelperBannerFollowsTheTrackerAndItsAction) {
    registration->outcome = HelperRegistration::Outcome::requiresApproval;
    auto m = make();
    // Registration needing approval shows at once.
    EXPECT_EQ(m->helperBannerState(), HelperBannerState::requiresApproval);
    registration->outcome = HelperRegistration::Outcome::enabled;
    m->handleHelperBannerAction();
    EXPECT_EQ(registration->registrations, 2);
    EXPECT_EQ(m->helperBannerState(), HelperBannerState::ok);
    EXPECT_FALSE(terminated);
}

}  // namespace
