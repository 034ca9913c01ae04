#include "Tavro/app/dashboard_loader/dashboard_loader.h"

#include <dlfcn.h>

namespace tavro::app {

std::string dashboardModulePath(const std::string& executable) {
    const auto slash = executable.rfind('/');
    if (executable.empty() || executable[0] != '/' || slash == std::string::npos) return {};
    return executable.substr(0, slash + 1) + kDashboardModuleName;
}

DashboardViewMaker loadDashboardModule(const std::string& path, std::string& error) {
    if (path.empty() || path[0] != '/') {
        error = "the dashboard module has no absolute path";
        return nullptr;
    }
    // Kept loaded for the rest of the run: its widgets and their code live on.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        error = why ? why : "cannot load " + path;
        return nullptr;
    }
    void* entry = ::dlsym(handle, "tavro_dashboard_create_view");
    if (!entry) {
        error = path + " has no dashboard entry point";
        ::dlclose(handle);
        return nullptr;
    }
    return reinterpret_cast<DashboardViewMaker>(entry);
}

}  // namespace tavro::app
