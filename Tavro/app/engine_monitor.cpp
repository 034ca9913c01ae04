#include "Tavro/app/engine_monitor.h"

namespace tavro::app {

EngineMonitor::EngineMonitor() : monitor_(std::make_unique<engine::PerformanceMonitor>()) {}

EngineMonitor::EngineMonitor(std::unique_ptr<engine::PerformanceMonitor> monitor) : monitor_(std::move(monitor)) {}

}  // namespace tavro::app
