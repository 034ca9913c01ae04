// PerformanceMonitor: the collection engine the application drives. It owns
// the timers and the settings copy, starts and stops collection with its
// capture limit, and holds the engine's rooms, each with a header of its own:
//   - status():   the published status (monitor_status.h);
//   - pins():     pinned and watched processes, the process search (process_pins.h);
//   - uploads():  upload runs, the connection test, the wake path (upload_bookkeeping.h);
//   - the collection road (collection_road.h), driven by the timers only.
//
// Threads: every public method is called on the Qt main thread, and every
// published field changes there (each change emits its signal). Timer
// handlers run on the monitor's serial timer queue, the collection timer's on
// its own thread; collections run on the shared worker pool and overlap;
// their results return to the main thread.
//
// Upload delivery is at least once: a batch whose reply is lost after the
// collector accepted it is sent again by the next run.
#pragma once

#include "Tavro/model/monitor_config.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace tavro::storage {
class MetricsStorage;
}

namespace tavro::platform {
class RepeatingTimer;
class SerialQueue;
}

namespace tavro::engine {

struct MonitorServices;
class CollectionRoad;
class MonitorStatus;
class ProcessPins;
class SettingsCopy;
class UploadBookkeeping;
template <class Room>
class MainThreadHandle;

class PerformanceMonitor : public QObject {
    Q_OBJECT
public:
    // The real engine: aggregator with its collectors and helper client, the
    // store in the standard folders, the shared alert manager, systemd
    // registration, logind wake and the machine's own network path.
    PerformanceMonitor();
    explicit PerformanceMonitor(MonitorServices services, QObject* parent = nullptr);
    ~PerformanceMonitor() override;

    // --- driving ---------------------------------------------------------
    void configure(const model::MonitorConfig& config);
    void start();
    void stop();
    // stop() at the end of the process: the same audit line, but nothing is
    // started afterwards (no background alert check, no popover refresh).
    void shutdown();
    void configureDurationLimitFromCLI(std::int64_t minutes);
    // Empties the store and resets the counters.
    void clearStorage();
    void startPopupRefresh();
    void stopPopupRefresh();
    // The store's figures read afresh into status().
    void updateStorageStatus();
    void handleHelperBannerAction();

    // --- the rooms ---------------------------------------------------------
    const MonitorStatus& status() const { return *status_; }
    ProcessPins& pins() { return *pins_; }
    const ProcessPins& pins() const { return *pins_; }
    UploadBookkeeping& uploads() { return *uploads_; }
    const UploadBookkeeping& uploads() const { return *uploads_; }

    // The settings copy the engine runs with.
    model::MonitorConfig config() const;
    storage::MetricsStorage& storage() { return *storage_; }

    // Test support: which timers are armed; the collections started and
    // ended so far (a collection has ended once the main thread took its
    // result); a wait until no timer handler runs any more (after a stop,
    // none starts again).
    struct TimerState {
        bool collection, upload, duration, background, ui;
    };
    TimerState timerState() const;
    std::uint64_t collectionsStarted() const;
    std::uint64_t collectionsEnded() const;
    void waitForTimerHandlers();

private:
    void registerHelperDaemon();
    void configureDurationLimit();
    void startUITimer();
    void startCollectionTimer();
    void startUploadTimer();
    void startDurationTimer();
    void updateBackgroundAlertTimer();
    void startBackgroundAlertTimer();
    void stopBackgroundAlertTimer();
    void checkDurationLimit();
    void handleSystemWake();
    void stopTimersAndAudit();

    std::unique_ptr<MonitorServices> services_;
    std::shared_ptr<MainThreadHandle<PerformanceMonitor>> handle_;
    std::shared_ptr<SettingsCopy> settings_;
    std::shared_ptr<storage::MetricsStorage> storage_;
    bool isPopupOpen_ = false;
    bool shuttingDown_ = false;

    // The queues before the rooms that use them, the timers last: destruction
    // cancels the timers first, then drains the queues.
    std::unique_ptr<platform::SerialQueue> collectionQueue_;
    std::unique_ptr<platform::SerialQueue> timerQueue_;
    std::unique_ptr<MonitorStatus> status_;
    std::unique_ptr<ProcessPins> pins_;
    std::unique_ptr<UploadBookkeeping> uploads_;
    std::unique_ptr<CollectionRoad> road_;
    std::unique_ptr<platform::RepeatingTimer> collectionTimer_;
    std::unique_ptr<platform::RepeatingTimer> uiTimer_;
    std::unique_ptr<platform::RepeatingTimer> uploadTimer_;
    std::unique_ptr<platform::RepeatingTimer> durationTimer_;
    std::unique_ptr<platform::RepeatingTimer> backgroundAlertTimer_;
};

}  // namespace tavro::engine
