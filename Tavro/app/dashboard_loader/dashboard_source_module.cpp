// The installed application's dashboard source: the module beside its executable.
#include "Tavro/app/dashboard_loader/dashboard_loader.h"

#include "platform/fs_util.h"

#include <limits.h>
#include <unistd.h>

namespace tavro::app {
namespace {

// The module opened at the start of the run, and why it could not be.
int moduleFd = -1;
std::string moduleProblem = "the dashboard module was not looked for";

}  // namespace

void prepareDashboardSource() {
    if (moduleFd >= 0) return;
    // Beside the executable's real file: found from the kernel's link to it,
    // never from the environment or the working folder.
    char executable[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n <= 0) {
        moduleProblem = "cannot find the application's own executable";
        return;
    }
    executable[n] = '\0';
    const std::string path = dashboardModulePath(executable);
    std::string problem;
    moduleFd = platform::openRegularFileForReading(path, &problem);
    if (moduleFd < 0) moduleProblem = path + ": " + problem;
}

DashboardViewMaker dashboardViewMaker(std::string& error) {
    static DashboardViewMaker maker = nullptr;
    if (maker) return maker;
    if (moduleFd < 0) {
        error = moduleProblem;
        return nullptr;
    }
    // The file opened at the start, even if it has since been replaced.
    maker = loadDashboardModule("/proc/self/fd/" + std::to_string(moduleFd), error);
    return maker;
}

}  // namespace tavro::app
