#include "Tavro/engine/performance_monitor.h"

namespace tavro::engine {

PerformanceMonitor::PerformanceMonitor() : PerformanceMonitor(MonitorServices{}) {}

}  // namespace tavro::engine
