// The published status of the collection engine: whether it runs, the last
// sample, the counters, the last error, the store's figures, the helper
// banner state and the capture's times. The popover, the settings window, the
// command channel and the dashboard read it (as const); the monitor's rooms
// write it. Main thread only; every change emits its signal.
#pragma once

#include "Tavro/engine/helper_state_tracker.h"
#include "Tavro/model/metrics.h"
#include "Tavro/storage/metrics_storage_health.h"
#include "Tavro/storage/upload_queue.h"

#include <QObject>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tavro::storage {
class MetricsStorage;
}

namespace tavro::engine {

class MonitorStatus : public QObject {
    Q_OBJECT
public:
    using TimePoint = std::chrono::system_clock::time_point;

    using QObject::QObject;

    bool isRunning() const { return isRunning_; }
    std::optional<TimePoint> lastCollection() const { return lastCollection_; }
    const std::optional<model::SystemMetrics>& lastMetrics() const { return lastMetrics_; }
    std::int64_t successCount() const { return successCount_; }
    std::int64_t errorCount() const { return errorCount_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    std::int64_t storedRecordsCount() const { return storedRecordsCount_; }
    double storageSizeMB() const { return storageSizeMB_; }
    const std::optional<storage::StorageHealth>& storageHealth() const { return storageHealth_; }
    std::int64_t pendingUploadCount() const { return pendingUploadCount_; }
    // The queue in bytes: above 0 while anything waits, also less than one estimated record.
    std::int64_t pendingUploadBytes() const { return pendingUploadBytes_; }
    // Events the collector refused while it took others, kept beside the queue.
    const storage::SetAsideSummary& setAside() const { return setAside_; }
    // Why samples cannot be stored, while they cannot ("No space left on device ...").
    const std::optional<std::string>& storageProblem() const { return storageProblem_; }
    HelperBannerState helperBannerState() const { return helperBannerState_; }
    std::optional<TimePoint> captureStartTime() const { return captureStartTime_; }
    std::optional<TimePoint> captureEndTime() const { return captureEndTime_; }
    bool stoppedByDurationLimit() const { return stoppedByDurationLimit_; }
    // The planned length of the capture in minutes (0 without an end).
    std::int64_t activeDurationMinutes() const;

    // --- written by the monitor's rooms ------------------------------------
    void setRunning(bool running);
    void setLastMetrics(model::SystemMetrics sample);
    void setLastCollection(TimePoint when) { lastCollection_ = when; }
    void countSaved();
    void countFailed();
    void resetCounters();
    void setLastError(std::optional<std::string> error);
    void setStorageProblem(std::optional<std::string> problem) { storageProblem_ = std::move(problem); }
    // The store's health summary and the queue's figures, read afresh.
    void refreshStorage(storage::MetricsStorage& store);
    void setBannerState(HelperBannerState state);
    void setCapture(std::optional<TimePoint> start, std::optional<TimePoint> end, bool stoppedByLimit);

signals:
    void runningChanged(bool running);
    void lastMetricsChanged();
    void countersChanged();
    void lastErrorChanged();
    void storageStatusChanged();
    void helperBannerStateChanged(tavro::engine::HelperBannerState state);
    void captureChanged();

private:
    bool isRunning_ = false;
    std::optional<TimePoint> lastCollection_;
    std::optional<model::SystemMetrics> lastMetrics_;
    std::int64_t successCount_ = 0;
    std::int64_t errorCount_ = 0;
    std::optional<std::string> lastError_;
    std::int64_t storedRecordsCount_ = 0;
    double storageSizeMB_ = 0;
    std::optional<storage::StorageHealth> storageHealth_;
    std::int64_t pendingUploadCount_ = 0;
    std::int64_t pendingUploadBytes_ = 0;
    storage::SetAsideSummary setAside_;
    std::optional<std::string> storageProblem_;
    HelperBannerState helperBannerState_ = HelperBannerState::ok;
    std::optional<TimePoint> captureStartTime_;
    std::optional<TimePoint> captureEndTime_;
    bool stoppedByDurationLimit_ = false;
};

}  // namespace tavro::engine
