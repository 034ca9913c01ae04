/*
 * Hands out the linked-in settings window function, so nothing is loaded and `error` stays
 * untouched.
 */
#include "Tavro/app/settings_source.h"
#include "Tavro/settings/settings_entry.h"

namespace tavro::app {

void prepareSettingsSource() {}

SettingsWindowShow settingsWindowShow(std::string&) { return &tavro_settings_show_window; }

}  // namespace tavro::app
