// What the tray menu and the popover ask of the rest of the application:
// the windows of the window host, the metrics folder and quitting.
#pragma once

#include <functional>

namespace tavro::app {

struct ShellActions {
    std::function<void()> openDashboard;
    std::function<void()> openSettings;
    std::function<void()> showMetricsFolder;
    std::function<void()> quit;
};

}  // namespace tavro::app
