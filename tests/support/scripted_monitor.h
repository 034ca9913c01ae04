// A real PerformanceMonitor over a scripted sample source: samples with every
// figure the popover shows, watched totals for any pattern, process searches
// that can be held back, and a store in a folder of the caller's. Used by the
// popover tests, its benchmark and the screenshot tool.
#pragma once

#include "Tavro/engine/helper_state_tracker.h"
#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/engine/process_pins.h"
#include "Tavro/engine/upload_bookkeeping.h"
#include "Tavro/storage/metrics_storage.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::test {

// Feeds a PerformanceMonitor from values held in memory, so a test decides what each collection
// returns. richSample builds the starting sample, and ScriptedSource hands out copies of it, along
// with watched totals and search results, under one mutex, so a test may swap the sample while the
// monitor collects. ScriptedMonitor passes the source, registration and helper tracker to the
// monitor as services and keeps its own shared pointers to them, which is how later changes reach
// a running monitor.
inline model::SystemMetrics richSample(double cpu = 23.4) {
    model::SystemMetrics s;
    s.timestamp = "2026-12-14T10:00:00.000+00:00";
    s.hostname = "ws-0042";
    model::CPUMetrics c;
    // The two shares add up to the load: the default 23.4 gives 16.38 user and 7.02 system.
    c.userPercent = cpu * 0.7;
    c.systemPercent = cpu * 0.3;
    c.loadPercent = cpu;
    s.cpu = c;
    model::MemoryMetrics m;
    m.pressureString = "normal";
    m.pressureLevel = 1;
    s.memory = m;
    model::PowerMetrics p;
    p.batteryPercent = 87;
    p.onAC = false;
    s.power = p;
    model::SystemInfo sys;
    sys.uptimeHours = 53.6;
    s.system = sys;
    core::ProcessMetrics procs;
    // The lambda's own `cpu` hides richSample's, so the process rows stay the same whatever load
    // is asked for.
    auto info = [](std::int64_t pid, const char* name, double cpu, double mem) {
        core::ProcessMetricInfo i;
        i.pid = pid;
        i.name = name;
        i.cpuPercent = cpu;
        i.memoryMB = mem;
        return i;
    };
    // Listed by falling CPU share. The rows include a very long name and a process with 0 MB.
    procs.topCPU = std::vector<core::ProcessMetricInfo>{
        info(4121, "firefox-esr", 38.2, 1210), info(977, "Xorg", 12.5, 230),
        info(15310, "com.example.VeryLongProcessNameThatDoesNotFit.worker", 6.1, 80), info(2210, "pipewire", 2.0, 18),
        info(31, "kworker/u16:3-events_unbound", 1.2, 0), info(4400, "sshd", 0.4, 7), info(4401, "bash", 0.1, 4)};
    // Listed by falling memory; firefox-esr and Xorg carry the same pid and figures as in the CPU
    // list.
    procs.topMemory = std::vector<core::ProcessMetricInfo>{
        info(4121, "firefox-esr", 38.2, 1210), info(4190, "Web Content", 3.3, 610), info(977, "Xorg", 12.5, 230),
        info(3100, "gnome-shell", 1.5, 198), info(2800, "evolution-data-server & co", 0, 95)};
    s.processes = procs;
    return s;
}

struct ScriptedSource : engine::SampleSource {
    // Guards `sample`, `lastQuery` and `open`; a test that reads `lastQuery` while a search may be
    // running has to take it too.
    std::mutex mutex;
    model::SystemMetrics sample = richSample();
    std::vector<core::ProcessSearchResult> catalogue{
        {"firefox-esr", 38.2, 1210, 6}, {"Web Content", 3.3, 610, 4}, {"fish", 0, 6, 1},
        {"gnome-shell", 1.5, 198, 1},   {"gsd-power", 0, 20, 1},      {"sshd", 0.4, 7, 2}};
    // Atomic and raised before the lock is taken, so a test can see that a search has begun while
    // it is still held back.
    std::atomic<int> searches{0};
    std::string lastQuery;
    // While set, a search waits for release() (it holds the collection queue).
    bool holdSearches = false;
    std::condition_variable released;
    // Stays true after release(), so later searches pass as well until a test sets it back to
    // false.
    bool open = false;

    void setSample(model::SystemMetrics s) {
        std::lock_guard lock(mutex);
        sample = std::move(s);
    }
    // `open` changes under the mutex, so a search between its check and its sleep cannot miss the
    // wake-up. Called before the search, it lets that search straight through.
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        released.notify_all();
    }

    model::SystemMetrics collectAll(const model::MonitorConfig&, bool) override {
        std::lock_guard lock(mutex);
        return sample;
    }
    // Clears the process lists in the copy only; the stored sample keeps them for collectAll.
    model::SystemMetrics collectFastMetrics(const model::MonitorConfig&) override {
        std::lock_guard lock(mutex);
        auto s = sample;
        s.processes.reset();
        return s;
    }
    // Gives one row for each pattern, prefixes first, then exact names. A prefix starting with
    // "fire" totals 6 processes, "sshd" 1, and another prefix gets a row of zeros rather than no
    // row.
    std::vector<core::WatchedProcessMetrics> aggregateWatched(const std::vector<std::string>& prefixes,
                                                              const std::vector<std::string>& exact) override {
        std::vector<core::WatchedProcessMetrics> out;
        for (const auto& p : prefixes) {
            if (p.rfind("fire", 0) == 0)
                out.push_back({p, 6, 41.5, 1820, 5'400'000, 880'000, 120'000, 1'600'000, {4121, 4190, 4191, 4192, 4193, 4194}, {}});
            else if (p == "sshd")
                out.push_back({p, 1, 0.4, 7, 2048, 0, 0, 0, {4400}, {}});
            else
                out.push_back({p, 0, 0, 0, 0, 0, 0, 0, {}, {}});
        }
        // An exact name matches one process, pid 77, whatever it is: "firefox" gives 0.5 here but
        // 41.5 as a prefix.
        for (const auto& e : exact) out.push_back({e, 1, 0.5, 10, 0, 0, 0, 0, {77}, {}});
        return out;
    }
    // Finds the query anywhere in a name, ignoring case, in catalogue order: "SH" with limit 2
    // gives fish and gnome-shell, and stops before sshd. An empty query matches every entry.
    std::vector<core::ProcessSearchResult> searchProcesses(const std::string& query, std::int64_t limit,
                                                           bool) override {
        ++searches;
        std::unique_lock lock(mutex);
        lastQuery = query;
        // The wait lets go of the mutex, so setSample() and release() can run while the search is
        // held.
        if (holdSearches) released.wait(lock, [&] { return open; });
        std::vector<core::ProcessSearchResult> out;
        for (const auto& r : catalogue) {
            // Checked before adding, so a limit of 0 or less gives an empty list.
            if (static_cast<std::int64_t>(out.size()) >= limit) break;
            std::string a = r.name, q = query;
            for (auto* s : {&a, &q})
                for (auto& ch : *s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            // Both strings are lower-case copies by now; the result keeps the catalogue's
            // spelling.
            if (a.find(q) != std::string::npos) out.push_back(r);
        }
        return out;
    }
};

struct ScriptedRegistration : engine::HelperRegistration {
    std::atomic<int> registrations{0};
    std::atomic<Status> state{Status::enabled};
    // Reports success whatever `state` holds; only status() follows `state`.
    Outcome registerIfNeeded() override {
        ++registrations;
        return Outcome::enabled;
    }
    Status status() override { return state; }
};

struct ScriptedMonitor {
    std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();
    std::shared_ptr<ScriptedRegistration> registration = std::make_shared<ScriptedRegistration>();
    std::shared_ptr<engine::HelperStateTracker> helper = std::make_shared<engine::HelperStateTracker>();
    std::vector<std::string> storedPins;
    // The monitor's clock; the real one while empty.
    std::function<model::Time()> clock;
    // Declared last so that it is destroyed first, while the pins and clock its callbacks use
    // still exist.
    std::unique_ptr<engine::PerformanceMonitor> monitor;

    // `folder` holds the store's "metrics" and "upload"; `first`, when given, is the
    // sample from the start (the monitor's own first samples included).
    explicit ScriptedMonitor(const std::string& folder, std::optional<model::SystemMetrics> first = std::nullopt) {
        // Has to come before the monitor is made, or its first collections could see the default
        // sample.
        if (first) source->setSample(std::move(*first));
        engine::MonitorServices s;
        s.sampleSource = source;
        s.helperState = helper;
        s.registration = registration;
        s.storage = std::make_shared<storage::MetricsStorage>(model::MonitorConfig{},
                                                              storage::StorageLocation{folder + "/data", folder + "/logs"});
        // These callbacks hold `this`, so the object must stay where it was built.
        s.loadPinned = [this] { return std::optional(storedPins); };
        s.savePinned = [this](const std::vector<std::string>& p) { storedPins = p; };
        // Looks at `clock` on each call, so a test can set or change it after construction.
        s.now = [this] { return clock ? clock() : model::Clock::now(); };
        monitor = std::make_unique<engine::PerformanceMonitor>(std::move(s));
    }
    engine::PerformanceMonitor& operator*() { return *monitor; }
    engine::PerformanceMonitor* operator->() { return monitor.get(); }

    // Moves the banner to `state` the way failed helper requests do.
    void setHelperState(engine::HelperBannerState state) {
        using engine::HelperFailure;
        // The first three cases leave registration->state as an earlier call set it.
        switch (state) {
        case engine::HelperBannerState::ok: helper->recordSuccess(); break;
        case engine::HelperBannerState::requiresApproval: helper->recordFailure(HelperFailure::requiresApproval); break;
        case engine::HelperBannerState::versionMismatch: helper->recordFailure(HelperFailure::versionMismatch); break;
        case engine::HelperBannerState::unavailable:
        case engine::HelperBannerState::notRegistered:
            // Both banners get the same three failures; the registration status is what tells them
            // apart, so it is set first.
            registration->state = state == engine::HelperBannerState::unavailable
                                      ? engine::HelperRegistration::Status::enabled
                                      : engine::HelperRegistration::Status::notRegistered;
            for (int i = 0; i < 3; ++i) helper->recordFailure(HelperFailure::unavailable);
            break;
        case engine::HelperBannerState::refused:
            registration->state = engine::HelperRegistration::Status::enabled;
            for (int i = 0; i < 3; ++i) helper->recordFailure(HelperFailure::refused);
            break;
        }
    }
};

}  // namespace tavro::test
