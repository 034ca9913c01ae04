// What the tray menu and the popover ask of the rest of the application:
// the windows of the window host, the metrics folder and quitting; and what
// both do alike.
#pragma once

#include <functional>

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
}

namespace tavro::app {

struct ShellActions {
    std::function<void()> openDashboard;
    std::function<void()> openSettings;
    std::function<void()> showMetricsFolder;
    std::function<void()> quit;
};

// Start or stop from the tray menu or the popover: a stop when collecting;
// otherwise a start with the settings as they stand in the preferences now.
void toggleMonitoring(engine::PerformanceMonitor& monitor, model::ConfigurationManager& config);

}  // namespace tavro::app
