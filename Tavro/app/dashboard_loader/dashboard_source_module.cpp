// The installed application's dashboard source: the module beside its executable.
#include "Tavro/app/dashboard_loader/dashboard_loader.h"

#include <limits.h>
#include <unistd.h>

namespace tavro::app {

DashboardViewMaker dashboardViewMaker(std::string& error) {
    static DashboardViewMaker maker = nullptr;
    if (maker) return maker;
    // The module lies beside the executable's real file: found from the
    // kernel's link to it, never from the environment or the working folder.
    char executable[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n <= 0) {
        error = "cannot find the application's own executable";
        return nullptr;
    }
    executable[n] = '\0';
    maker = loadDashboardModule(dashboardModulePath(executable), error);
    return maker;
}

}  // namespace tavro::app
