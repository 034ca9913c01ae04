/*
 * Finds the dashboard module beside an executable and fetches its entry point.
 */
#include "Tavro/app/dashboard_loader/dashboard_loader.h"

#include "platform/on_demand_module.h"

namespace tavro::app {

std::string dashboardModulePath(const std::string& executable) {
    return platform::moduleBeside(executable, kDashboardModuleName);
}

// The cast is unchecked: the module's entry must keep exactly the DashboardViewMaker signature.
DashboardViewMaker loadDashboardModule(const std::string& path, std::string& error) {
    return reinterpret_cast<DashboardViewMaker>(
        platform::loadModuleEntry(path, kDashboardEntryName, "dashboard", error));
}

}  // namespace tavro::app
