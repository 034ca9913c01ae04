// What the shell uses of the collection engine: its operations and the
// published figures that the command channel reports.
#pragma once

#include "Tavro/model/formatters.h"
#include "Tavro/model/monitor_config.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavro::app {

class Monitor {
public:
    using Time = model::Time;
    virtual ~Monitor() = default;

    virtual void configure(const model::MonitorConfig& config) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // stop() at termination: nothing is started afterwards.
    virtual void shutdown() { stop(); }
    virtual void uploadNow() = 0;
    virtual void clearStorage() = 0;
    virtual void clearPinnedProcesses() = 0;
    virtual void configureDurationLimitFromCLI(std::int64_t minutes) = 0;

    virtual bool isRunning() const = 0;
    virtual bool stoppedByDurationLimit() const = 0;
    virtual std::int64_t activeDurationMinutes() const = 0;
    virtual std::optional<Time> captureStartTime() const = 0;
    virtual std::optional<Time> captureEndTime() const = 0;
    virtual std::optional<Time> lastCollection() const = 0;
    virtual std::optional<Time> lastUploadDate() const = 0;
    virtual std::int64_t successCount() const = 0;
    virtual std::int64_t errorCount() const = 0;
    virtual std::int64_t storedRecordsCount() const = 0;
    virtual std::int64_t pendingUploadCount() const = 0;
    virtual std::int64_t totalUploadedCount() const = 0;
    virtual std::int64_t lastUploadCount() const = 0;
    virtual double storageSizeMB() const = 0;
    // Why upload is on but cannot run ("HEC endpoint must use HTTPS", ...).
    virtual std::optional<std::string> uploadProblem() const { return std::nullopt; }
    // Why samples cannot be stored, while they cannot.
    virtual std::optional<std::string> storageProblem() const { return std::nullopt; }
    // Events the collector refused while it took others, and the folder that keeps them.
    virtual std::int64_t setAsideEvents() const { return 0; }
    virtual std::string setAsideFolder() const { return {}; }
    // Called (on the main thread) when the helper daemon no longer serves
    // this program because a newer one was installed in its place.
    virtual void setOnReplacedByUpdate(std::function<void()> handler) { (void)handler; }
};

}  // namespace tavro::app
