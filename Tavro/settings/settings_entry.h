// The settings window's one entry point for the application: the application
// links it directly or reaches it in the settings module (see
// Tavro/settings/module).
#pragma once

#include <functional>

class QWidget;

namespace tavro::engine {
class PerformanceMonitor;
}
namespace tavro::model {
class ConfigurationManager;
class LoginItemControl;
}  // namespace tavro::model
namespace tavro::storage {
class AlertManager;
}

// Shows `window`, a settings window this made before, or, when it is null, a
// new one over the running engine, the configuration, the alert manager and the
// login item, whose "Open Dashboard" calls `openDashboard`. Brings it to the
// front and returns it; the caller decides how long it lives. Main thread only.
extern "C" QWidget* tavro_settings_show_window(QWidget* window, tavro::model::ConfigurationManager& config,
                                               tavro::engine::PerformanceMonitor& monitor,
                                               tavro::storage::AlertManager& alerts,
                                               tavro::model::LoginItemControl& loginItem,
                                               const std::function<void()>& openDashboard);
