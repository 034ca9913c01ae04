/*
 * Holds the write side of the status: the setters store new values and then emit the matching
 * signal, so a directly connected slot already reads the new state. Running and banner state stay
 * silent when the value is unchanged, while the other setters here emit on each call. The storage
 * figures are pulled from the store in one pass and announced together.
 */
#include "Tavro/engine/monitor_status.h"

#include "Tavro/storage/metrics_storage.h"
#include "Tavro/storage/record_estimate.h"

#include <algorithm>

namespace tavro::engine {

// Both steps round toward zero, so 150 seconds give 2 minutes and 59 seconds give 0. An end before
// the start gives 0 as well.
std::int64_t MonitorStatus::activeDurationMinutes() const {
    if (!captureStartTime_ || !captureEndTime_) return 0;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*captureEndTime_ - *captureStartTime_).count();
    return std::max<std::int64_t>(0, secs / 60);
}

void MonitorStatus::setRunning(bool running) {
    if (isRunning_ == running) return;
    isRunning_ = running;
    emit runningChanged(running);
}

void MonitorStatus::setLastMetrics(model::SystemMetrics sample) {
    lastMetrics_ = std::move(sample);
    emit lastMetricsChanged();
}

void MonitorStatus::countSaved() {
    ++successCount_;
    emit countersChanged();
}

void MonitorStatus::countFailed() {
    ++errorCount_;
    emit countersChanged();
}

void MonitorStatus::resetCounters() {
    successCount_ = 0;
    errorCount_ = 0;
    emit countersChanged();
    // Runs after countersChanged, so a directly connected slot of that signal still sees the old
    // error.
    setLastError(std::nullopt);
}

void MonitorStatus::setLastError(std::optional<std::string> error) {
    lastError_ = std::move(error);
    emit lastErrorChanged();
}

void MonitorStatus::refreshStorage(storage::MetricsStorage& store) {
    storage::StorageHealth health = store.upkeep().health();
    storedRecordsCount_ = health.pendingRecords;
    storageSizeMB_ = health.pendingSizeMB;
    // Moved only after the two figures above are copied out of it.
    storageHealth_ = std::move(health);
    pendingUploadBytes_ = store.uploadQueue().pendingBytes();
    pendingUploadCount_ = storage::estimatedRecords(pendingUploadBytes_);
    setAside_ = store.uploadQueue().setAsideSummary();
    emit storageStatusChanged();
}

void MonitorStatus::setBannerState(HelperBannerState state) {
    if (helperBannerState_ == state) return;
    helperBannerState_ = state;
    emit helperBannerStateChanged(state);
}

void MonitorStatus::setCapture(std::optional<TimePoint> start, std::optional<TimePoint> end, bool stoppedByLimit) {
    captureStartTime_ = start;
    captureEndTime_ = end;
    stoppedByDurationLimit_ = stoppedByLimit;
    emit captureChanged();
}

}  // namespace tavro::engine
