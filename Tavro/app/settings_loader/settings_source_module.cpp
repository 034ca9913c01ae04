// The installed application's settings window: the module beside its
// executable, loaded when the window first opens.
#include "Tavro/app/settings_source.h"

#include "platform/on_demand_module.h"

namespace tavro::app {
namespace {

#ifdef TAVRO_SETTINGS_MODULE_NAME
constexpr const char* kSettingsModuleName = TAVRO_SETTINGS_MODULE_NAME;
#else
constexpr const char* kSettingsModuleName = "libtavro-settings.so";
#endif

platform::OnDemandModule& settingsModule() {
    static platform::OnDemandModule module(kSettingsModuleName, "settings");
    return module;
}

}  // namespace

void prepareSettingsSource() { settingsModule().prepare(); }

SettingsWindowShow settingsWindowShow(std::string& error) {
    return reinterpret_cast<SettingsWindowShow>(settingsModule().entry("tavro_settings_show_window", error));
}

}  // namespace tavro::app
