/*
 * Hands out the linked-in dashboard's entry point, so there is nothing to prepare.
 */
#include "Tavro/app/dashboard_source.h"
#include "Tavro/dashboard/views/dashboard_entry.h"

namespace tavro::app {

void prepareDashboardSource() {}

DashboardViewMaker dashboardViewMaker(std::string&) { return &tavro_dashboard_create_view; }

}  // namespace tavro::app
