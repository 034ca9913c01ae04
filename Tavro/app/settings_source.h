// Where the application gets its settings window from. The installed
// application loads it from the settings module beside its executable the
// first time the window opens (settings_loader); tests and tools link it in
// (settings_linked). Whoever links tavro_app_core links one of the two.
#pragma once

#include "Tavro/settings/settings_entry.h"

#include <string>

namespace tavro::app {

using SettingsWindowShow = decltype(&tavro_settings_show_window);

// Called once at the start of an application run, before any window: holds on
// to the settings module of this very installation.
void prepareSettingsSource();

// Main thread only. Null, with `error` set, when the window cannot be had.
SettingsWindowShow settingsWindowShow(std::string& error);

}  // namespace tavro::app
