/*
 * Creates the settings window on the first call and brings the same one forward on later calls,
 * when the caller passes it back.
 */
#include "Tavro/settings/settings_entry.h"

#include "Tavro/settings/settings_window_factory.h"

extern "C" QWidget* tavro_settings_show_window(QWidget* window, tavro::model::ConfigurationManager& config,
                                               tavro::engine::PerformanceMonitor& monitor,
                                               tavro::storage::AlertManager& alerts,
                                               tavro::model::LoginItemControl& loginItem,
                                               const std::function<void()>& openDashboard) {
    using tavro::settings::SettingsWindow;
    // The cast is unchecked: window must be null or a pointer this function returned.
    auto* settings = static_cast<SettingsWindow*>(window);
    if (!settings) {
        settings = tavro::settings::createSettingsWindow(config, monitor, alerts, loginItem);
        // Connected once, at creation; the connection keeps its own copy of the callback.
        QObject::connect(settings, &SettingsWindow::openDashboardRequested, settings, openDashboard);
    }
    settings->showAndRaise();
    return settings;
}
