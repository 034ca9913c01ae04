// The settings module's entry point, tavro_settings_show_window, comes from
// the settings archive; this keeps it (and all it needs) in the module.
#include "Tavro/settings/settings_entry.h"

[[gnu::used]] static auto* const keepEntry = &tavro_settings_show_window;
