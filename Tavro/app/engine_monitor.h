// The shell's view of the collection engine: the running PerformanceMonitor.
#pragma once

#include "Tavro/app/monitor.h"
#include "Tavro/engine/performance_monitor.h"

#include <functional>
#include <memory>

namespace tavro::app {

// Adapts the engine's PerformanceMonitor to the Monitor interface the shell works with. The
// overrides forward to the one owned engine and cache nothing, so a getter shows what the engine
// reports at that moment, and any rule about call order or threads is the engine's own.
class EngineMonitor : public Monitor {
public:
    // Builds the whole engine with its built-in defaults; the helper banner's
    // "Quit & Relaunch" calls `relaunch` when given (else the application quits).
    explicit EngineMonitor(std::function<void()> relaunch = {});
    // Takes over a ready-made engine. It must not be null, since the forwarding methods
    // dereference it without a check.
    explicit EngineMonitor(std::unique_ptr<engine::PerformanceMonitor> monitor);

    // The engine itself, for callers that need more than the Monitor interface. The reference is
    // valid only while this object lives.
    engine::PerformanceMonitor& monitor() { return *monitor_; }

    void configure(const model::MonitorConfig& config) override { monitor_->configure(config); }
    void start() override { monitor_->start(); }
    void stop() override { monitor_->stop(); }
    void shutdown() override { monitor_->shutdown(); }
    void uploadNow() override { monitor_->uploadNow(); }
    void clearStorage() override { monitor_->clearStorage(); }
    void clearPinnedProcesses() override { monitor_->clearPinnedProcesses(); }
    // The minutes go on as given; no range is checked here.
    void configureDurationLimitFromCLI(std::int64_t minutes) override {
        monitor_->configureDurationLimitFromCLI(minutes);
    }

    bool isRunning() const override { return monitor_->isRunning(); }
    bool stoppedByDurationLimit() const override { return monitor_->stoppedByDurationLimit(); }
    std::int64_t activeDurationMinutes() const override { return monitor_->activeDurationMinutes(); }
    std::optional<Time> captureStartTime() const override { return monitor_->captureStartTime(); }
    std::optional<Time> captureEndTime() const override { return monitor_->captureEndTime(); }
    std::optional<Time> lastCollection() const override { return monitor_->lastCollection(); }
    std::optional<Time> lastUploadDate() const override { return monitor_->lastUploadDate(); }
    std::int64_t successCount() const override { return monitor_->successCount(); }
    std::int64_t errorCount() const override { return monitor_->errorCount(); }
    std::int64_t storedRecordsCount() const override { return monitor_->storedRecordsCount(); }
    std::int64_t pendingUploadCount() const override { return monitor_->pendingUploadCount(); }
    std::int64_t totalUploadedCount() const override { return monitor_->totalUploadedCount(); }
    std::int64_t lastUploadCount() const override { return monitor_->lastUploadCount(); }
    double storageSizeMB() const override { return monitor_->storageSizeMB(); }
    // The engine calls this uploadConfigProblem().
    std::optional<std::string> uploadProblem() const override { return monitor_->uploadConfigProblem(); }
    std::optional<std::string> storageProblem() const override { return monitor_->storageProblem(); }
    // The count and the folder below come from two separate setAside() calls, so together they are
    // not one snapshot.
    std::int64_t setAsideEvents() const override { return monitor_->setAside().events; }
    std::string setAsideFolder() const override { return monitor_->setAside().folder; }
    // The handler runs when the helper banner changes to versionMismatch and this program's file
    // on disk has been replaced. Both must hold, and it can run again on a later change.
    void setOnReplacedByUpdate(std::function<void()> handler) override;

private:
    // Sole owner: the engine is destroyed with this object.
    std::unique_ptr<engine::PerformanceMonitor> monitor_;
};

}  // namespace tavro::app
