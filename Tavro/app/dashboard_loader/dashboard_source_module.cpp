// The installed application's dashboard source: the module beside its executable.
#include "Tavro/app/dashboard_loader/dashboard_loader.h"

#include "platform/on_demand_module.h"

namespace tavro::app {
namespace {

platform::OnDemandModule& dashboardModule() {
    static platform::OnDemandModule module(kDashboardModuleName, "dashboard");
    return module;
}

}  // namespace

void prepareDashboardSource() { dashboardModule().prepare(); }

DashboardViewMaker dashboardViewMaker(std::string& error) {
    return reinterpret_cast<DashboardViewMaker>(dashboardModule().entry(kDashboardEntryName, error));
}

}  // namespace tavro::app
