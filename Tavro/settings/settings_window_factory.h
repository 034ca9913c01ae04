// One call for the window host: the settings window over the running engine,
// the alert manager and the login item the application hands in.
#pragma once

#include "Tavro/model/login_item_control.h"
#include "Tavro/settings/settings_window.h"

namespace tavro::settings {

// The window owns the engine adapter it is given here.
class OwningSettingsWindow : public SettingsWindow {
public:
    OwningSettingsWindow(model::ConfigurationManager& config, std::unique_ptr<SettingsEngine> engine,
                         storage::AlertManager& alerts, LoginItemControl& loginItem, QWidget* parent)
        : SettingsWindow(config, *engine, alerts, loginItem, parent), engine_(std::move(engine)) {}

private:
    // Destroyed after the window's own members; the tabs (children) no longer call it then.
    std::unique_ptr<SettingsEngine> engine_;
};

inline SettingsWindow* createSettingsWindow(model::ConfigurationManager& config, engine::PerformanceMonitor& monitor,
                                            storage::AlertManager& alerts, LoginItemControl& loginItem,
                                            QWidget* parent = nullptr) {
    return new OwningSettingsWindow(config, std::make_unique<MonitorSettingsEngine>(monitor), alerts, loginItem,
                                    parent);
}

}  // namespace tavro::settings
