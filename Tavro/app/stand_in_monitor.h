// Used while the collection engine is not part of the build: keeps the
// running state, capture times and duration limit the shell reports, and says
// in the log that nothing is sampled. Replaced by the engine's monitor.
#pragma once

#include "Tavro/app/monitor_port.h"

namespace tavro::app {

class StandInMonitor : public MonitorPort {
public:
    void configure(const model::MonitorConfig& config) override { config_ = config; }
    void start() override;
    void stop() override;
    void uploadNow() override {}
    void clearStorage() override {}
    void clearPinnedProcesses() override;
    void configureDurationLimitFromCLI(std::int64_t minutes) override;

    bool isRunning() const override { return running_; }
    bool stoppedByDurationLimit() const override { return false; }
    std::int64_t activeDurationMinutes() const override;
    std::optional<Time> captureStartTime() const override { return captureStart_; }
    std::optional<Time> captureEndTime() const override { return captureEnd_; }
    std::optional<Time> lastCollection() const override { return std::nullopt; }
    std::optional<Time> lastUploadDate() const override { return std::nullopt; }
    std::int64_t successCount() const override { return 0; }
    std::int64_t errorCount() const override { return 0; }
    std::int64_t storedRecordsCount() const override { return 0; }
    std::int64_t pendingUploadCount() const override { return 0; }
    std::int64_t totalUploadedCount() const override { return 0; }
    std::int64_t lastUploadCount() const override { return 0; }
    double storageSizeMB() const override { return 0; }

private:
    model::MonitorConfig config_;
    bool running_ = false;
    std::optional<Time> captureStart_;
    std::optional<Time> captureEnd_;
};

}  // namespace tavro::app
