/*
 * Builds the engine for the shell and connects the shell's relaunch function and update handler to
 * it.
 */
#include "Tavro/app/engine_monitor.h"

#include "platform/detached_launch.h"

namespace tavro::app {

namespace {

// An empty function keeps the standard termination service.
engine::MonitorServices servicesWith(std::function<void()> relaunch) {
    engine::MonitorServices services = engine::standardMonitorServices();
    if (relaunch) services.terminateApplication = std::move(relaunch);
    return services;
}

}  // namespace

EngineMonitor::EngineMonitor(std::function<void()> relaunch)
    : monitor_(std::make_unique<engine::PerformanceMonitor>(servicesWith(std::move(relaunch)))) {}

EngineMonitor::EngineMonitor(std::unique_ptr<engine::PerformanceMonitor> monitor) : monitor_(std::move(monitor)) {}

void EngineMonitor::setOnReplacedByUpdate(std::function<void()> handler) {
    // The monitor is sender and context at once, so the connection ends with it. Each call adds a
    // connection; earlier handlers stay connected.
    QObject::connect(monitor_.get(), &engine::PerformanceMonitor::helperBannerStateChanged, monitor_.get(),
                     [handler = std::move(handler)](engine::HelperBannerState state) {
                         // A daemon of another protocol alone does not call for a new start of the same file.
                         if (state == engine::HelperBannerState::versionMismatch && platform::ownExecutableReplaced())
                             handler();
                     });
}

}  // namespace tavro::app
