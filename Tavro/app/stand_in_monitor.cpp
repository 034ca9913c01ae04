/*
 * Keeps a running flag and two optional capture times for the shell to report, and writes log
 * lines where samples would be taken. start() derives the times from the configuration last given
 * to configure(), and a limit from the command line replaces the end time.
 */
#include "Tavro/app/stand_in_monitor.h"

#include "Tavro/model/logger.h"
#include "platform/preferences.h"

#include <chrono>

namespace tavro::app {

using model::Logger;

void StandInMonitor::start() {
    // A second start must not move the capture start of the run in progress.
    if (running_) return;
    running_ = true;
    captureStart_ = model::Clock::now();
    captureEnd_.reset();
    if (config_.captureDurationMinutes >= 1)
        captureEnd_ = *captureStart_ + std::chrono::minutes(config_.captureDurationMinutes);
    Logger::info("Monitoring started (interval: " + std::to_string(config_.intervalSeconds) + "s)",
                 Logger::Category::collection);
    Logger::warning("The collection engine is not part of this build: no samples are taken",
                    Logger::Category::collection);
}

// captureStart_ is kept, but without an end activeDurationMinutes() gives 0.
void StandInMonitor::stop() {
    running_ = false;
    captureEnd_.reset();
    Logger::info("[monitor_stop] stopped_by_limit=false", Logger::Category::storage);
}

void StandInMonitor::clearPinnedProcesses() {
    platform::Preferences::standard().remove("pinnedProcesses");
    Logger::info("[pinned_processes_cleared]", Logger::Category::storage);
}

void StandInMonitor::configureDurationLimitFromCLI(std::int64_t minutes) {
    // Kept in config_ as well, so a later start() works out its end from the same limit.
    config_.captureDurationMinutes = minutes;
    if (minutes >= 1)
        captureEnd_ = model::Clock::now() + std::chrono::minutes(minutes);
    else
        captureEnd_.reset();
    Logger::info("Capture duration set from the command line: " + std::to_string(minutes) + " minutes",
                 Logger::Category::collection);
}

std::int64_t StandInMonitor::activeDurationMinutes() const {
    if (!captureStart_ || !captureEnd_) return 0;
    // The cast drops the remainder: 90 seconds count as 1 minute.
    auto m = std::chrono::duration_cast<std::chrono::minutes>(*captureEnd_ - *captureStart_).count();
    return m < 0 ? 0 : m;
}

}  // namespace tavro::app
