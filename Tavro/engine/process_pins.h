// Pinned and watched processes and the process search: the pinned name
// prefixes (kept in the preferences, at most five), the totals of every
// pinned and watched name that each collection brings, and the popover's
// search over a fresh process list. Pins and searches are asked for on the
// main thread, where the lists are published (each change emits its
// signal); the pinned list is also copied by the timer queue.
#pragma once

#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/monitor_shared.h"
#include "helper-core/process_records.h"

#include <QObject>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavro::platform {
class SerialQueue;
}

namespace tavro::engine {

class ProcessPins : public QObject {
    Q_OBJECT
public:
    struct Parts {
        std::shared_ptr<SampleSource> source;
        std::shared_ptr<const SettingsCopy> settings;
        platform::SerialQueue* queue;  // searches and refreshes of the totals
        std::function<std::optional<std::vector<std::string>>()> loadPinned;
        std::function<void(const std::vector<std::string>&)> savePinned;
    };
    explicit ProcessPins(Parts parts, QObject* parent = nullptr);
    ~ProcessPins() override;

    // False for a name that is blank, already pinned (ignoring case) or one too many.
    bool pinProcess(const std::string& name);
    void unpinProcess(const std::string& name);
    void clearPinnedProcesses();
    bool isPinned(const std::string& name) const;
    void searchProcesses(const std::string& query);

    // A copy of the pinned list; any thread.
    std::vector<std::string> pinnedProcesses() const;
    const std::vector<core::WatchedProcessMetrics>& watchedMetrics() const { return watchedMetrics_; }
    const std::string& processSearchQuery() const { return processSearchQuery_; }
    const std::vector<core::ProcessSearchResult>& processSearchResults() const { return processSearchResults_; }

    // The totals a collection brought.
    void showWatched(std::vector<core::WatchedProcessMetrics> totals);
    // Totals of every pinned prefix and every watched exact name, from one pass.
    static std::vector<core::WatchedProcessMetrics> totals(SampleSource& source, const model::MonitorConfig& config,
                                                           const std::vector<std::string>& pinned);

signals:
    void pinnedProcessesChanged();
    void watchedMetricsChanged();
    void processSearchChanged();

private:
    void save();
    void refreshWatchedMetrics();

    Parts parts_;
    std::shared_ptr<MainThreadHandle<ProcessPins>> handle_;
    mutable std::mutex lock_;  // pinned_
    std::vector<std::string> pinned_;
    std::vector<core::WatchedProcessMetrics> watchedMetrics_;
    std::string processSearchQuery_;
    std::vector<core::ProcessSearchResult> processSearchResults_;
};

}  // namespace tavro::engine
