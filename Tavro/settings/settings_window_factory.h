// One call for the window host: the settings window over the running engine,
// the alert manager and the shell's login item. Header only, because the
// login item lives in the shell, which links this library.
#pragma once

#include "Tavro/settings/login_item_adapter.h"
#include "Tavro/settings/settings_window.h"

namespace tavro::settings {

// The window owns the two adapters it is given here.
class OwningSettingsWindow : public SettingsWindow {
public:
    OwningSettingsWindow(model::ConfigurationManager& config, std::unique_ptr<SettingsEngine> engine,
                         storage::AlertManager& alerts, std::unique_ptr<LoginItemControl> loginItem,
                         QWidget* parent)
        : SettingsWindow(config, *engine, alerts, *loginItem, parent),
          engine_(std::move(engine)),
          loginItem_(std::move(loginItem)) {}

private:
    // Destroyed after the window's own members; the tabs (children) no longer call them then.
    std::unique_ptr<SettingsEngine> engine_;
    std::unique_ptr<LoginItemControl> loginItem_;
};

inline SettingsWindow* createSettingsWindow(model::ConfigurationManager& config, engine::PerformanceMonitor& monitor,
                                            storage::AlertManager& alerts, app::LoginItemManager& loginItem,
                                            QWidget* parent = nullptr) {
    return new OwningSettingsWindow(config, std::make_unique<MonitorSettingsEngine>(monitor), alerts,
                                    std::make_unique<LoginItemAdapter>(loginItem), parent);
}

}  // namespace tavro::settings
