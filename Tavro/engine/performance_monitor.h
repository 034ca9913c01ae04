// PerformanceMonitor: the collection engine the application drives. It owns
// the timers, the collection road (collect, store, check alerts), uploads,
// pinned and watched processes and the published status.
//
// Threads: every public method is called on the Qt main thread, and every
// published field changes there (each change emits its signal). Timer
// handlers run on the monitor's serial timer queue; collections run on the
// shared worker pool and overlap; their results return to the main thread.
//
// Upload delivery is at least once: a batch whose reply is lost after the
// collector accepted it is sent again by the next run.
#pragma once

#include "Tavro/engine/helper_state_tracker.h"
#include "Tavro/engine/monitor_services.h"
#include "Tavro/engine/upload_run.h"
#include "Tavro/model/metrics.h"
#include "Tavro/model/monitor_config.h"
#include "Tavro/storage/metrics_storage.h"
#include "platform/dispatch.h"
#include "platform/failure_state.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavro::engine {

struct WakeWait;

// The result of the collector endpoint test.
struct ConnectionStatus {
    enum class State { unknown, testing, connected, failed };
    State state = State::unknown;
    std::string message;  // failed only

    static ConnectionStatus failed(std::string text) { return {State::failed, std::move(text)}; }
    bool operator==(const ConnectionStatus&) const = default;
};

class PerformanceMonitor : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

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
    void clearStorage();
    void startPopupRefresh();
    void stopPopupRefresh();
    void updateStorageStatus();
    void uploadNow();
    void testConnection();
    void resetCounters();
    void handleHelperBannerAction();

    bool pinProcess(const std::string& name);
    void unpinProcess(const std::string& name);
    void clearPinnedProcesses();
    bool isPinned(const std::string& name) const;
    void searchProcesses(const std::string& query);

    // --- published state (read on the main thread) ----------------------
    bool isRunning() const { return isRunning_; }
    std::optional<TimePoint> lastCollection() const { return lastCollection_; }
    const std::optional<model::SystemMetrics>& lastMetrics() const { return lastMetrics_; }
    std::int64_t successCount() const { return successCount_; }
    std::int64_t errorCount() const { return errorCount_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    // Why no collector client exists while upload is on ("HEC endpoint must
    // use HTTPS", "HEC token missing", ...); nothing when upload is off or
    // configured.
    const std::optional<std::string>& uploadConfigProblem() const { return uploadConfigProblem_; }
    const ConnectionStatus& connectionStatus() const { return connectionStatus_; }
    std::int64_t storedRecordsCount() const { return storedRecordsCount_; }
    double storageSizeMB() const { return storageSizeMB_; }
    const std::optional<storage::StorageHealth>& storageHealth() const { return storageHealth_; }
    std::int64_t pendingUploadCount() const { return pendingUploadCount_; }
    // The queue in bytes: above 0 while anything waits, also less than one estimated record.
    std::int64_t pendingUploadBytes() const { return pendingUploadBytes_; }
    // Events the collector refused while it took others, kept beside the queue.
    const storage::SetAsideSummary& setAside() const { return setAside_; }
    // Why samples cannot be stored, while they cannot ("No space left on device ...").
    std::optional<std::string> storageProblem() const {
        return sampleSaveFailure_.failing() ? std::optional<std::string>(sampleSaveFailure_.reason()) : std::nullopt;
    }
    std::optional<TimePoint> lastUploadDate() const { return lastUploadDate_; }
    std::int64_t lastUploadCount() const { return lastUploadCount_; }
    std::int64_t totalUploadedCount() const { return totalUploadedCount_; }
    bool isUploading() const { return isUploading_; }
    HelperBannerState helperBannerState() const { return helperBannerState_; }
    std::optional<TimePoint> captureStartTime() const { return captureStartTime_; }
    std::optional<TimePoint> captureEndTime() const { return captureEndTime_; }
    bool stoppedByDurationLimit() const { return stoppedByDurationLimit_; }
    std::int64_t activeDurationMinutes() const;
    std::vector<std::string> pinnedProcesses() const;
    const std::vector<core::WatchedProcessMetrics>& watchedMetrics() const { return watchedMetrics_; }
    const std::string& processSearchQuery() const { return processSearchQuery_; }
    const std::vector<core::ProcessSearchResult>& processSearchResults() const { return processSearchResults_; }

    // The settings copy the engine runs with.
    model::MonitorConfig config() const;
    storage::MetricsStorage& storage() { return *storage_; }

    // Test support: which timers are armed.
    struct TimerState {
        bool collection, upload, duration, background, ui;
    };
    TimerState timerState() const;

signals:
    void runningChanged(bool running);
    void lastMetricsChanged();
    void countersChanged();
    void lastErrorChanged();
    void connectionStatusChanged();
    void storageStatusChanged();
    void uploadStatusChanged();
    void helperBannerStateChanged(tavro::engine::HelperBannerState state);
    void captureChanged();
    void pinnedProcessesChanged();
    void watchedMetricsChanged();
    void processSearchChanged();

private:
    struct Life;
    struct Shared;

    void registerHelperDaemon();
    void preWarmMetrics();
    void configureHECClient();
    void configureDurationLimit();
    void logMonitorStart();
    void startUITimer();
    void startCollectionTimer();
    void startUploadTimer();
    void startDurationTimer();
    void updateBackgroundAlertTimer();
    void startBackgroundAlertTimer();
    void stopBackgroundAlertTimer();
    void collectForAlertOnly();
    void checkDurationLimit();
    void refreshUI();
    void collectAndStore();
    // A stored collection back on the main thread.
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
    void saveMetricsToStorage(const model::SystemMetrics& metrics);
    void saveWatchedProcessEvents(const std::vector<core::WatchedProcessMetrics>& watched,
                                  const model::SystemMetrics& metrics);
    void saveAlertEvents(const std::vector<storage::AlertEvent>& events, const char* failureText);
    void performUpload();
    void finalizeUpload(const UploadRunResult& result);
    void handleSystemWake();
    void waitForNetworkAndUpload();
    void verifyEndpointAndUpload();
    void refreshWatchedMetrics();
    void savePinnedProcesses();
    void loadPinnedProcesses();
    static std::vector<core::WatchedProcessMetrics> watchedTotals(SampleSource& source,
                                                                  const model::MonitorConfig& config,
                                                                  const std::vector<std::string>& pinned);
    std::vector<std::string> pinnedCopy() const;
    TimePoint now() const;

    void setConfig(const model::MonitorConfig& config);
    void setLastError(std::optional<std::string> error);
    void setBannerState(HelperBannerState state);
    void audit(const std::string& action, const storage::AuditDetails& details = {});
    void stopTimersAndAudit();
    void noteEventSave(const std::optional<std::string>& failure, const std::string& failureText);
    std::string hecNotConfiguredText() const;

    MonitorServices services_;
    std::shared_ptr<Life> life_;

    // Settings copy and pinned list: the only monitor state that the timer
    // queue and the worker pool read; each lock is held only for a copy.
    std::shared_ptr<Shared> shared_;

    std::shared_ptr<SampleSource> source_;
    std::shared_ptr<storage::MetricsStorage> storage_;
    std::shared_ptr<AlertEvaluator> alerts_;
    std::shared_ptr<HelperStateTracker> helperState_;
    std::shared_ptr<UploadClient> hecClient_;

    // Published state.
    bool isRunning_ = false;
    std::optional<TimePoint> lastCollection_;
    std::optional<model::SystemMetrics> lastMetrics_;
    std::optional<TimePoint> lastMetricsTimestamp_;
    std::int64_t successCount_ = 0;
    std::int64_t errorCount_ = 0;
    std::optional<std::string> lastError_;
    std::optional<std::string> uploadConfigProblem_;
    ConnectionStatus connectionStatus_;
    std::int64_t storedRecordsCount_ = 0;
    double storageSizeMB_ = 0;
    std::optional<storage::StorageHealth> storageHealth_;
    std::int64_t pendingUploadCount_ = 0;
    std::int64_t pendingUploadBytes_ = 0;
    storage::SetAsideSummary setAside_;
    std::optional<TimePoint> lastUploadDate_;
    std::int64_t lastUploadCount_ = 0;
    std::int64_t totalUploadedCount_ = 0;
    bool isUploading_ = false;
    HelperBannerState helperBannerState_ = HelperBannerState::ok;
    std::optional<TimePoint> captureStartTime_;
    std::optional<TimePoint> captureEndTime_;
    bool stoppedByDurationLimit_ = false;
    std::vector<core::WatchedProcessMetrics> watchedMetrics_;
    std::string processSearchQuery_;
    std::vector<core::ProcessSearchResult> processSearchResults_;
    bool isPopupOpen_ = false;
    // Ordering of overlapping collections (main thread).
    std::uint64_t lastShown_ = 0;
    std::uint64_t nextStoredCollection_ = 1;
    std::map<std::uint64_t, StoredCollection> finishedCollections_;

    // Failed saves are logged when they start or change and when they end.
    platform::FailureState sampleSaveFailure_;
    platform::FailureState eventSaveFailure_;
    bool shuttingDown_ = false;
    // Network waits of wakes in progress (main thread only).
    std::vector<std::shared_ptr<WakeWait>> wakeWaits_;

    // Queues last among the members that their tasks use, timers after them:
    // destruction cancels the timers first, then drains the queues.
    platform::SerialQueue collectionQueue_;
    platform::SerialQueue timerQueue_;
    std::unique_ptr<platform::RepeatingTimer> collectionTimer_;
    std::unique_ptr<platform::RepeatingTimer> uiTimer_;
    std::unique_ptr<platform::RepeatingTimer> uploadTimer_;
    std::unique_ptr<platform::RepeatingTimer> durationTimer_;
    std::unique_ptr<platform::RepeatingTimer> backgroundAlertTimer_;
};

}  // namespace tavro::engine
