// Pieces of the view model shared by its source files.
#pragma once

#include "Tavro/dashboard/data/dashboard_view_model.h"

#include <QMetaObject>

#include <condition_variable>
#include <mutex>

namespace tavro::dashboard {

// Lets background work reach the view model while it exists. The view model
// detaches first thing in its destructor and waits for work already running
// (which it has cancelled); a result posted before that is dropped by Qt
// together with the object, one posted after is never posted.
struct DashboardViewModel::Life {
    explicit Life(DashboardViewModel* vm) : self(vm) {}

    void post(std::function<void(DashboardViewModel&)> fn) {
        std::lock_guard lock(mutex);
        if (!self) return;
        DashboardViewModel* vm = self;
        QMetaObject::invokeMethod(vm, [vm, fn = std::move(fn)] { fn(*vm); }, Qt::QueuedConnection);
    }
    bool enter() {
        std::lock_guard lock(mutex);
        if (!self) return false;
        ++running;
        return true;
    }
    void leave() {
        {
            std::lock_guard lock(mutex);
            --running;
        }
        idle.notify_all();
    }
    void detach() {
        std::unique_lock lock(mutex);
        self = nullptr;
        idle.wait(lock, [this] { return running == 0; });
    }

    std::mutex mutex;
    std::condition_variable idle;
    DashboardViewModel* self;
    int running = 0;
};

// What a load prepares off the main thread: the samples grouped by host, the
// ones to chart, their zone and their build.
struct DashboardViewModel::Prepared {
    std::shared_ptr<const SampleStore> store;
    std::vector<std::pair<std::string, SampleView>> groups;  // two or more hosts
    std::vector<std::string> hostnames;                       // two or more hosts, ascending
    std::optional<std::string> host;                          // the chosen one of them
    std::optional<std::string> onlyHost;                      // the host when there is one
    SampleView view;
    std::optional<QTimeZone> zone;
    std::shared_ptr<const CachedChartData> full, drawn;
    std::size_t outsideDay = 0;  // samples of a day's files dated on another day, left out
    std::size_t strayDates = 0;  // samples of picked files dated far from the rest, left out
    std::size_t undated = 0;     // samples whose time cannot be read, left out
    std::size_t figuresLeftOut = 0;  // shown samples (every host's) that lost figures

    bool hasSamples() const { return store && store->size() > outsideDay + strayDates + undated; }
};

struct DashboardViewModel::LoadOutcome {
    LoadKind kind = LoadKind::stored;
    bool hadData = false;
    bool raisedRebuilding = false;  // this load counts in isRebuilding until it is applied
    bool cancelled = false;
    std::optional<std::string> day;
    std::optional<std::vector<std::string>> days;  // stored loads
    std::vector<model::WatchedProcessEvent> watched;
    std::vector<storage::AlertEvent> alerts;
    Prepared prepared;
    std::int64_t unreadableLines = 0;
    std::optional<DashboardError> error;
};

}  // namespace tavro::dashboard
