// Samples, metrics folders, a hand-run executor, log capture and an event
// loop for the dashboard data tests.
#pragma once

#include "Tavro/model/line_codec.h"

#include "Tavro/dashboard/data/dashboard_view_model.h"
#include "Tavro/dashboard/data/timestamps.h"
#include "Tavro/model/formatters.h"
#include "Tavro/model/metrics.h"
#include "Tavro/model/metrics_watched.h"
#include "Tavro/storage/alert_event.h"
#include "Tavro/storage/metrics_storage.h"
#include "support/log_capture.h"
#include "support/qt_app.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocale>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::dashboard::dashtest {

namespace fs = std::filesystem;
using model::SystemMetrics;
namespace core = tavro::core;
namespace model = tavro::model;
namespace storage = tavro::storage;
namespace platform = tavro::platform;

// A sample with the figures most tests need; change fields as needed.
inline SystemMetrics sample(const std::string& timestamp, const std::string& host = "host-a", double user = 10,
                            double system = 5) {
    // Idle is what the other two leave, 100 - 10 - 5 = 85 by default; user and system above 100
    // together would make it negative. Processes, system record, thermal state and pressure text
    // are not set here, so a test that needs them must add them.
    SystemMetrics s;
    s.timestamp = timestamp;
    s.hostname = host;
    model::CPUMetrics cpu;
    cpu.cpuCount = 8;
    cpu.userPercent = user;
    cpu.systemPercent = system;
    cpu.idlePercent = 100 - user - system;
    s.cpu = cpu;
    model::MemoryMetrics memory;
    memory.activeMB = 2048;
    memory.wiredMB = 1024;
    memory.compressedMB = 512;
    memory.freeMB = 4096;
    memory.totalMB = 16384;
    s.memory = memory;
    return s;
}

// An absent figure stays absent instead of becoming 0, which lets tests tell the two apart.
inline core::ProcessMetricInfo proc(std::int64_t pid, const std::string& name, std::optional<double> cpu,
                                    std::optional<double> memory = std::nullopt) {
    core::ProcessMetricInfo p;
    p.pid = pid;
    p.name = name;
    p.cpuPercent = cpu;
    p.memoryMB = memory;
    return p;
}

// writeFile adds the line feeds, so tests can also place this text last in a file without one.
inline std::string line(const SystemMetrics& s) { return model::lines::encode(s); }

// Only time, pattern, CPU and host vary; the other figures are fixed so that tests can rely on
// them.
inline std::string watchedLine(const std::string& timestamp, const std::string& pattern, double cpu,
                               const std::string& host = "host-a") {
    model::WatchedProcessEvent e;
    e.timestamp = timestamp;
    e.hostname = host;
    e.watched.pattern = pattern;
    e.watched.processCount = 1;
    e.watched.cpuPercent = cpu;
    e.watched.memoryMB = 100;
    e.watched.networkBytesIn = 2048;
    e.watched.networkBytesOut = 1024;
    e.watched.diskReadBytesPerSec = 1024;
    e.watched.diskWriteBytesPerSec = 512;
    return model::lines::encode(e);
}

// `isoUtc` must be a date parseAlertDate accepts, as its result is dereferenced unchecked.
inline std::string alertLine(const std::string& isoUtc, const std::string& type) {
    storage::AlertEvent e;
    e.timestamp = *storage::parseAlertDate(isoUtc);
    e.hostname = "host-a";
    e.alert.type = type;
    e.alert.message = "m";
    e.alert.value = "95.0%";
    e.alert.threshold = "90%";
    return storage::encodeAlertEvent(e);
}

// Replaces an existing file and creates missing parent folders. Binary mode writes the bytes as
// given, including invalid UTF-8 and NULs.
inline void writeFile(const fs::path& path, const std::vector<std::string>& lines, bool finalNewline = true) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        out << lines[i];
        // With three lines and finalNewline false, feeds follow the first and second but not the
        // third, which leaves a file like one cut off in mid-write.
        if (i + 1 < lines.size() || finalNewline) out << '\n';
    }
}

// Adds the samples in the order given; the finished store is read-only to its holders.
inline std::shared_ptr<const SampleStore> storeOf(const std::vector<SystemMetrics>& samples) {
    SampleStoreBuilder b;
    for (const auto& s : samples) b.add(s);
    return b.finish();
}

inline SampleView viewOf(const std::vector<SystemMetrics>& samples) { return SampleView::all(storeOf(samples)); }

// Runs background work only when the test says so, on the test's thread.
struct ManualExecutor {
    // Shared with the functions executor() hands out, so the queue lives as long as any of them
    // does. It has no lock: queue and run on one thread.
    std::shared_ptr<std::deque<std::function<void()>>> tasks = std::make_shared<std::deque<std::function<void()>>>();
    // Captures the queue and not `this`, so the returned function stays valid after the
    // ManualExecutor is gone.
    Executor executor() {
        auto t = tasks;
        return [t](std::function<void()> work) { t->push_back(std::move(work)); };
    }
    std::size_t pending() const { return tasks->size(); }
    // Needs a non-empty queue. The task is taken out before it runs, because it may queue more
    // work itself.
    void runFirst() {
        auto task = std::move(tasks->front());
        tasks->pop_front();
        task();
    }
    // Lets a test finish newer work before older work. Removing the task after running it would
    // drop whatever it had just queued instead.
    void runLast() {
        auto task = std::move(tasks->back());
        tasks->pop_back();
        task();
    }
    // Looks at the queue again after each task, so work queued by a task runs too.
    void runAll() {
        while (!tasks->empty()) runFirst();
    }
};

// One pass over what is pending; it doesn't wait for events still to come.
inline void processEvents() { QCoreApplication::processEvents(QEventLoop::AllEvents); }

// The result tells whether `done` came true in time, so callers have to check it.
inline bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
    return tavro::test::processEventsUntil(done, timeoutMs);
}

// A metrics folder, preferences of its own and a view model over them.
class DashboardTest : public ::testing::Test {
protected:
    // The Qt application comes first, before any Qt object that needs one. The fixed locale keeps
    // number and date texts the same on every machine.
    void SetUp() override {
        test::qtApp();
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        // mkdtemp writes the folder's unique name over the X's, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/tavro-dashboard-test.XXXXXX";
        root = ::mkdtemp(tmpl);
        prefs = std::make_unique<platform::Preferences>((root / "prefs.json").string(), "");
    }
    // The order matters: the view model holds a raw pointer to the preferences and may still have
    // events queued, so it goes first, then the events, then the folder. The error_code form keeps
    // a failed removal from throwing.
    void TearDown() override {
        vm.reset();
        processEvents();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path base() const { return root / "Tavro Endpoint"; }
    fs::path metricsDir() const { return base() / "metrics"; }
    // "2026-12-14" names a day file and "2026-12-14-09" the file of one hour.
    fs::path dayFile(const std::string& period) const { return metricsDir() / ("metrics-" + period + ".jsonl"); }

    // The environment borrows `prefs`, which must outlive every view model made from it. The
    // factory copies both paths instead of capturing the fixture.
    DashboardEnvironment environment() {
        DashboardEnvironment env;
        env.preferences = prefs.get();
        auto b = base();
        auto logs = root / "logs";
        env.makeStorage = [b, logs](const model::MonitorConfig& config) {
            return std::make_shared<storage::MetricsStorage>(config, storage::StorageLocation{b.string(), logs.string()});
        };
        env.deviceTimeZone = QTimeZone("Europe/Berlin");
        // Shares the time point itself, so a test that changes *clockNow moves the clock of view
        // models already made.
        auto now = clockNow;
        env.clock = [now] { return *now; };
        return env;
    }

    // Replaces the current view model, which ends references returned earlier. The new one is
    // constructed before the old one is destroyed.
    DashboardViewModel& makeViewModel(DashboardEnvironment env) {
        vm = std::make_unique<DashboardViewModel>(std::move(env));
        return *vm;
    }
    DashboardViewModel& makeViewModel() { return makeViewModel(environment()); }

    // Loads and waits for the load's end.
    void loadAndWait(DashboardViewModel& model) {
        // Full progress alone isn't the end: the chart rebuilds must be over too. A timeout fails
        // the test but returns only from this helper, so the caller goes on.
        model.loadMetrics();
        ASSERT_TRUE(waitUntil([&] { return model.loadProgress() == 1 && !model.isRebuilding() && !model.isZoomRebuilding(); }));
    }

    fs::path root;
    std::unique_ptr<platform::Preferences> prefs;
    std::shared_ptr<std::chrono::steady_clock::time_point> clockNow =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point() + std::chrono::hours(1));
    // Declared last and so destroyed first, ahead of the preferences it points to.
    std::unique_ptr<DashboardViewModel> vm;
};

}  // namespace tavro::dashboard::dashtest
