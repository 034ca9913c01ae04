// Where the application gets the dashboard from. The installed application
// loads it from the dashboard module beside its executable the first time the
// window opens (dashboard_loader); tests and tools link it in
// (dashboard_linked). Whoever links tavro_app_core links one of the two.
#pragma once

#include <string>

class QWidget;

namespace tavro::app {

using DashboardViewMaker = QWidget* (*)(QWidget* banner);

// Called once at the start of an application run, before any window: holds on
// to the dashboard of this very installation, so that an upgrade which
// replaces the files while the run goes on cannot hand it a newer dashboard.
void prepareDashboardSource();

// Main thread only. Null, with `error` set, when the dashboard cannot be had.
DashboardViewMaker dashboardViewMaker(std::string& error);

}  // namespace tavro::app
