// The collection road: a collection (started by the collection timer, start
// or wake) runs on the shared worker pool; its sample comes back to the main
// thread, is shown, stored with its watched-process lines and checked for
// alerts. Also the popover's refreshes, the first samples at start-up and the
// background alert checks. Collections overlap and finish in any order: each
// is numbered when it starts, the newest sample wins on screen, and the
// stored ones are saved in the order they were started.
//
// The collections are started on the timer queue or the main thread; all
// else happens on the main thread.
#pragma once

#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/monitor_shared.h"
#include "platform/failure_state.h"

#include <QObject>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavro::platform {
class SerialQueue;
}

namespace tavro::engine {

class MonitorStatus;
class ProcessPins;

class CollectionRoad : public QObject {
public:
    using TimePoint = std::chrono::system_clock::time_point;

    struct Parts {
        std::shared_ptr<SampleSource> source;
        std::shared_ptr<storage::MetricsStorage> storage;
        std::shared_ptr<AlertEvaluator> alerts;
        std::shared_ptr<const SettingsCopy> settings;
        ProcessPins* pins;
        MonitorStatus* status;
        platform::SerialQueue* queue;  // the quick first sample at start-up
        MonitorClock now;
    };
    explicit CollectionRoad(Parts parts, QObject* parent = nullptr);
    ~CollectionRoad() override;

    // A stored collection: shown, saved, checked for alerts.
    void collectAndStore();
    // A collection for the popover while collection is stopped: shown only.
    void refreshUI();
    // A collection only for the alert check (collection stopped, alerts in the background).
    void collectForAlertOnly();
    // The first samples at start-up, neither stored: a quick one without
    // processes, then a full one.
    void preWarm();

    // When the sample on screen came from a refresh (none for a stored one).
    std::optional<TimePoint> lastShownAt() const { return lastShownAt_; }

    // Asks of the sample source started so far, and those whose result the
    // main thread has taken (shown, stored, checked or dropped as older).
    std::uint64_t started() const { return started_; }
    std::uint64_t ended() const { return ended_; }

private:
    struct StoredCollection {
        model::MonitorConfig config;
        model::SystemMetrics sample;
        std::vector<core::WatchedProcessMetrics> watched;
        std::uint64_t shown;
    };
    void storedInOrder(std::uint64_t number, StoredCollection collection);
    void finishStoredCollection(const StoredCollection& collection);
    // True (and it becomes the one shown) when `shown` started after the sample on screen.
    bool showNewer(std::uint64_t shown);
    void showRefreshed(model::SystemMetrics sample);
    void saveSample(const model::SystemMetrics& metrics);
    void saveWatchedProcessEvents(const std::vector<core::WatchedProcessMetrics>& watched,
                                  const model::SystemMetrics& metrics);
    void saveAlertEvents(const std::vector<storage::AlertEvent>& events, const char* failureText);
    void noteEventSave(const std::optional<std::string>& failure, const std::string& failureText);

    Parts parts_;
    std::shared_ptr<MainThreadHandle<CollectionRoad>> handle_;
    // Collections numbered as they start (timer queue or main thread).
    std::atomic<std::uint64_t> shownSequence_{0};   // every collection that may reach the screen
    std::atomic<std::uint64_t> storedSequence_{0};  // stored collections
    std::atomic<std::uint64_t> started_{0};
    std::uint64_t ended_ = 0;  // main thread
    // Main thread.
    std::uint64_t lastShown_ = 0;
    std::uint64_t nextStoredCollection_ = 1;
    std::map<std::uint64_t, StoredCollection> finishedCollections_;
    std::optional<TimePoint> lastShownAt_;
    // Failed saves are logged when they start or change and when they end.
    platform::FailureState sampleSaveFailure_;
    platform::FailureState eventSaveFailure_;
};

}  // namespace tavro::engine
