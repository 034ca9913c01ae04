/*
 * Switches collection on or off by the monitor's present state.
 */
#include "Tavro/app/shell_actions.h"

#include "Tavro/engine/performance_monitor.h"
#include "Tavro/engine/monitor_status.h"
#include "Tavro/model/configuration_manager.h"

namespace tavro::app {

void toggleMonitoring(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config) {
    if (monitor.status().isRunning()) {
        monitor.stop();
        return;
    }
    config.load();
    // Comes before start(), so the run does not begin with an earlier configuration.
    monitor.configure(config.config());
    monitor.start();
}

}  // namespace tavro::app
