// The performance monitor's collection, alerts, storage, pins, search and
// helper banner, driven against a real store in a temporary folder.
#include "Tavro/engine/support/monitor_fixture.h"

using namespace tavro;
using namespace tavro::engine;
using namespace tavro::engine::monitor_test;

namespace {


TEST_F(MonitorTest, ConstructionPreWarmsWithoutStoringAndPublishesInitialState) {
    auto m = make();
    // The source counts a collection as it starts; its sample reaches this thread after.
    EXPECT_TRUE(waitFor([&] { return source->full >= 1 && m->status().lastMetrics().has_value(); }));
    EXPECT_EQ(source->fast, 1);
    EXPECT_EQ(source->stored, 0);
    EXPECT_TRUE(m->status().lastMetrics().has_value());
    EXPECT_EQ(m->uploads().connectionStatus().state, ConnectionStatus::State::unknown);
    EXPECT_EQ(m->status().helperBannerState(), HelperBannerState::ok);
    EXPECT_EQ(m->status().successCount(), 0);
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
    EXPECT_TRUE(m->status().isRunning());
    ASSERT_TRUE(waitFor([&] { return m->status().successCount() >= 4; }));
    m->stop();
    const auto started = waitUntilCollectionsEnd(*m);
    EXPECT_EQ(log.count("[monitor_start] interval_seconds=1, duration_minutes=0"), 1);
    EXPECT_EQ(log.count("[monitor_stop] stopped_by_limit=false"), 1);
    EXPECT_FALSE(m->timerState().collection);
    const auto stored = metricsLines().size();
    EXPECT_GE(stored, 4u);
    EXPECT_EQ(static_cast<std::int64_t>(stored), m->status().successCount());  // in-flight ticks still saved
    EXPECT_EQ(static_cast<std::int64_t>(stored), source->stored.load());      // every stored collection, once
    EXPECT_EQ(m->collectionsStarted(), started);                              // none after the stop
}

TEST_F(MonitorTest, DurationLimitStopsTheCaptureOnceItsEndHasPassed) {
    LogCapture log;
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    c.captureDurationMinutes = 30;
    m->configure(c);
    m->start();
    EXPECT_EQ(m->status().activeDurationMinutes(), 30);
    settle(100ms);
    EXPECT_TRUE(m->status().isRunning());  // end not reached
    clockOffset = std::chrono::minutes(31);
    ASSERT_TRUE(waitFor([&] { return !m->status().isRunning(); }));
    EXPECT_TRUE(m->status().stoppedByDurationLimit());
    EXPECT_EQ(log.count("Duration limit reached - stopping capture"), 1);
    EXPECT_EQ(log.count("[monitor_stop] stopped_by_limit=true"), 1);
    m->start();
    EXPECT_FALSE(m->status().stoppedByDurationLimit());
    m->stop();
}

TEST_F(MonitorTest, DurationZeroWhileRunningKeepsTheEndAndCliDurationCountsFromNow) {
    auto m = make();
    model::MonitorConfig c;
    c.intervalSeconds = 10;
    c.captureDurationMinutes = 30;
    m->configure(c);
    m->start();
    auto end = m->status().captureEndTime();
    c.captureDurationMinutes = 0;
    m->configure(c);
    EXPECT_EQ(m->status().captureEndTime(), end);
    EXPECT_TRUE(m->timerState().duration);
    m->configureDurationLimitFromCLI(5);
    ASSERT_TRUE(m->status().captureEndTime());
    EXPECT_LE(*m->status().captureEndTime() - std::chrono::system_clock::now(), 5min + 1s);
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
    EXPECT_FALSE(m->status().captureEndTime()) << "no stop is scheduled";
    EXPECT_EQ(m->status().activeDurationMinutes(), 0);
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
        ASSERT_TRUE(waitFor([&] { return m.status().successCount() >= 1; }));
        m.stop();
        waitUntilCollectionsEnd(m);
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
    EXPECT_EQ(m->status().successCount(), 0);  // nothing stored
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
    QObject::connect(&m->status(), &MonitorStatus::lastMetricsChanged, [&] {
        if (m->status().lastMetrics()) shown.push_back(m->status().lastMetrics()->timestamp);
    });
    m->start();
    ASSERT_TRUE(waitFor([&] { return metricsLines().size() >= 3; }));
    m->stop();
    waitUntilCollectionsEnd(*m);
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
    ASSERT_TRUE(waitFor([&] { return m->status().errorCount() >= 1; }));
    m->stop();
    ASSERT_TRUE(m->status().lastError());
    EXPECT_EQ(m->status().lastError()->rfind("Storage error: ", 0), 0u);
    ASSERT_TRUE(m->status().storageProblem());  // what --status names while it lasts
    EXPECT_NE(m->status().lastError()->find(*m->status().storageProblem()), std::string::npos);

    // Space again: the samples held meanwhile are stored first, and the end
    // is said where the failure was (a warning, so in the file log too).
    LogCapture log;
    fs::remove(dir / "data/metrics");
    const auto failed = m->status().errorCount();
    m->start();
    ASSERT_TRUE(waitFor([&] { return !m->status().storageProblem(); }));
    m->stop();
    waitUntilCollectionsEnd(*m);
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
    ASSERT_TRUE(waitFor([&] { return m->status().errorCount() >= 4; }));
    fs::remove(day);
    ASSERT_TRUE(waitFor([&] { return m->status().successCount() >= 2; }));
    m->stop();
    waitUntilCollectionsEnd(*m);
    EXPECT_EQ(log.count("Storage failed: "), 1);
    EXPECT_EQ(log.count("Storage working again after "), 1);
    std::ifstream pending(uploadDir() + "/pending.jsonl");
    std::int64_t queued = 0;
    for (std::string l; std::getline(pending, l);) ++queued;
    EXPECT_EQ(queued, m->status().errorCount() + m->status().successCount());  // nothing lost that had a place to go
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
    waitUntilCollectionsEnd(*m);
    EXPECT_EQ(m->status().successCount(), 0);
    EXPECT_EQ(m->status().errorCount(), 0);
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
    ASSERT_TRUE(waitFor([&] { return m->status().successCount() >= 1; }));
    m->shutdown();
    const auto t = m->timerState();
    EXPECT_FALSE(t.collection || t.upload || t.duration || t.background || t.ui);
    EXPECT_EQ(log.count("[monitor_stop] stopped_by_limit=false"), 1);
    // The collections already in flight end; none starts after them.
    const auto started = waitUntilCollectionsEnd(*m);
    EXPECT_EQ(static_cast<std::uint64_t>(source->full + source->fast), started);
    EXPECT_EQ(m->collectionsStarted(), started);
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
    auto m = startUpload(gated);
    ASSERT_EQ(gated->entered.get_future().wait_for(5s), std::future_status::ready);
    auto changed = uploadConfig();
    changed.hecEndpoint = "https://other.test:8088/services/collector/event";
    m->configure(changed);
    gated->release.set_value();
    ASSERT_TRUE(waitFor([&] { return m->uploads().lastUploadDate().has_value(); }));
    EXPECT_EQ(log.count("endpoint=https://collector.test:8088/services/collector/event"), 1);
    EXPECT_EQ(log.count("endpoint=https://other.test"), 0);
}

// The monitor's end closes the collector client: a run waiting on a request
// ends at once (the application's end need not wait for the collector), and its
// file stays queued for the next start.
TEST_F(MonitorTest, EndingTheMonitorMidUploadClosesTheClientAndKeepsTheFile) {
    struct StalledClient : UploadClient {
        std::promise<void> entered, closed;
        std::shared_future<void> ended = closed.get_future().share();
        storage::BatchResult sendBatch(const storage::HECEvents&) override {
            entered.set_value();
            ended.wait();  // a collector that never answers, until the client is closed
            return {0, HECError::transportError(HECError::Transport::other, "The request was cancelled")};
        }
        storage::ConnectionResult testConnection() override { return std::nullopt; }
        void close() override { closed.set_value(); }
    };
    auto stalled = std::make_shared<StalledClient>();
    auto m = startUpload(stalled);
    ASSERT_EQ(stalled->entered.get_future().wait_for(5s), std::future_status::ready);
    m.reset();
    EXPECT_EQ(stalled->ended.wait_for(0s), std::future_status::ready);
    // The run lets go of the client once it has ended.
    EXPECT_TRUE(waitFor([&] { return stalled.use_count() == 1; }));
    EXPECT_EQ(queueFiles().size(), 1u);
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
    ASSERT_TRUE(m->status().captureEndTime());
    const auto ahead = *m->status().captureEndTime() - std::chrono::system_clock::now();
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
    ASSERT_TRUE(m->pins().pinProcess("none"));
    m->start();
    ASSERT_TRUE(waitFor([&] { return m->status().successCount() >= 1; }));
    m->stop();
    waitUntilCollectionsEnd(*m);
    ASSERT_EQ(m->pins().watchedMetrics().size(), 2u);
    auto watched = m->storage().reader().loadAllWatchedProcessEvents();
    ASSERT_EQ(watched.size(), 1u);  // "none" matched nothing
    EXPECT_EQ(watched[0].watched.pattern, "sshd");
}

TEST_F(MonitorTest, PinRules) {
    LogCapture log;
    storedPins = std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g"};
    auto m = make();
    EXPECT_EQ(m->pins().pinnedProcesses().size(), 7u);  // loaded as stored
    EXPECT_FALSE(m->pins().pinProcess("h"));
    m->pins().unpinProcess("A");
    m->pins().unpinProcess("B");
    m->pins().unpinProcess("C");
    EXPECT_EQ(m->pins().pinnedProcesses().size(), 4u);
    EXPECT_TRUE(m->pins().pinProcess(" \tFirefox\t "));
    EXPECT_EQ(log.count("[process_pinned] pattern=Firefox"), 1);
    EXPECT_FALSE(m->pins().pinProcess("firefox"));
    EXPECT_FALSE(m->pins().pinProcess("   "));
    EXPECT_FALSE(m->pins().pinProcess("sixth"));
    EXPECT_TRUE(m->pins().isPinned("FIREFOX"));
    EXPECT_EQ(storedPins->back(), "Firefox");
    m->pins().unpinProcess("not-pinned");
    EXPECT_EQ(log.count("[process_unpinned] pattern=not-pinned"), 1);
    m->pins().clearPinnedProcesses();
    EXPECT_TRUE(m->pins().pinnedProcesses().empty());
    EXPECT_TRUE(storedPins->empty());
    EXPECT_EQ(log.count("[pinned_processes_cleared]"), 1);
}

TEST_F(MonitorTest, ClearPinsKeepsOnlyConfiguredWatchedNames) {
    auto m = make();
    model::MonitorConfig c;
    c.watchedProcesses = {"sshd"};
    m->configure(c);
    ASSERT_TRUE(m->pins().pinProcess("fire"));
    ASSERT_TRUE(waitFor([&] { return m->pins().watchedMetrics().size() == 2; }));
    m->pins().clearPinnedProcesses();
    ASSERT_EQ(m->pins().watchedMetrics().size(), 1u);
    EXPECT_EQ(m->pins().watchedMetrics()[0].pattern, "sshd");
}

TEST_F(MonitorTest, SearchPublishesAtMostTwentyAndEmptyQueryClears) {
    auto m = make();
    m->pins().searchProcesses("x");
    ASSERT_TRUE(waitFor([&] { return m->pins().processSearchResults().size() == 20; }));
    m->pins().searchProcesses("");
    EXPECT_TRUE(m->pins().processSearchResults().empty());
    EXPECT_EQ(source->searches, 1);
}

TEST_F(MonitorTest, HelperBannerFollowsTheTrackerAndItsAction) {
    registration->outcome = HelperRegistration::Outcome::requiresApproval;
    auto m = make();
    // Registration needing approval shows at once.
    EXPECT_EQ(m->status().helperBannerState(), HelperBannerState::requiresApproval);
    registration->outcome = HelperRegistration::Outcome::enabled;
    m->handleHelperBannerAction();
    EXPECT_EQ(registration->registrations, 2);
    EXPECT_EQ(m->status().helperBannerState(), HelperBannerState::ok);
    EXPECT_FALSE(terminated);
}

}  // namespace
