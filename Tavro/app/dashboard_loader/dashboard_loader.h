// The installed application's dashboard: the module beside the executable,
// loaded when the window first opens, so that a run which never shows the
// window maps neither the dashboard's code nor Qt Charts.
#pragma once

#include "Tavro/app/dashboard_source.h"

#include <string>

namespace tavro::app {

#ifdef TAVRO_DASHBOARD_MODULE_NAME
inline constexpr const char* kDashboardModuleName = TAVRO_DASHBOARD_MODULE_NAME;
#else
inline constexpr const char* kDashboardModuleName = "libtavro-dashboard.so";
#endif
inline constexpr const char* kDashboardEntryName = "tavro_dashboard_create_view";

// The module's path beside `executable` (an absolute path); empty when it is not absolute.
std::string dashboardModulePath(const std::string& executable);

// Loads the module at `path` (absolute) and returns its entry point, or null with `error` set.
DashboardViewMaker loadDashboardModule(const std::string& path, std::string& error);

}  // namespace tavro::app
