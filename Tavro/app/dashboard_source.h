// Where the application gets the dashboard from. The installed application
// loads it from the dashboard module beside its executable the first time the
// window opens (dashboard_loader); tests and tools link it in
// (dashboard_linked). Whoever links tavro_app_core links one of the two.
#pragma once

#include <string>

class QWidget;

namespace tavro::app {

using DashboardViewMaker = QWidget* (*)(QWidget* banner);

// Main thread only. Null, with `error` set, when the dashboard cannot be had.
DashboardViewMaker dashboardViewMaker(std::string& error);

}  // namespace tavro::app
