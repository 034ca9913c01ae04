#include "Tavro/app/engine_monitor.h"

namespace tavro::app {

namespace {

engine::MonitorServices servicesWith(std::function<void()> relaunch) {
    engine::MonitorServices services = engine::standardMonitorServices();
    if (relaunch) services.terminateApplication = std::move(relaunch);
    return services;
}

}  // namespace

EngineMonitor::EngineMonitor(std::function<void()> relaunch)
    : monitor_(std::make_unique<engine::PerformanceMonitor>(servicesWith(std::move(relaunch)))) {}

EngineMonitor::EngineMonitor(std::unique_ptr<engine::PerformanceMonitor> monitor) : monitor_(std::move(monitor)) {}

}  // namespace tavro::app
