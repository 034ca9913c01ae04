/*
 * Pins a shared library by descriptor first and loads it through that descriptor later. prepare()
 * leaves either fd_ or the reason for its absence in problem_; entry() turns fd_ into a
 * /proc/self/fd path, which loadModuleEntry() accepts because it is absolute. Both hold mutex_,
 * and prepare() has to come first, since entry() does not open the file itself.
 */
#include "platform/on_demand_module.h"

#include "platform/fs_util.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

namespace tavro::platform {

std::string moduleBeside(const std::string& executable, const std::string& name) {
    const auto slash = executable.rfind('/');
    if (executable.empty() || executable[0] != '/' || slash == std::string::npos) return {};
    // The slash is kept: "/opt/app/run" and "ui.so" give "/opt/app/ui.so".
    return executable.substr(0, slash + 1) + name;
}

void* loadModuleEntry(const std::string& path, const char* entry, const char* what, std::string& error) {
    if (path.empty() || path[0] != '/') {
        error = std::string("the ") + what + " module has no absolute path";
        return nullptr;
    }
    // Kept loaded for the rest of the run: what it made and its code live on.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror() clears its message as it returns it, so it is called once and the result kept.
        const char* why = ::dlerror();
        error = why ? why : "cannot load " + path;
        return nullptr;
    }
    void* symbol = ::dlsym(handle, entry);
    if (!symbol) {
        error = path + " has no " + what + " entry point";
        ::dlclose(handle);
        return nullptr;
    }
    return symbol;
}

// problem_ is built from the member what_, as the parameter has been moved from; what_ must stay
// declared before it.
OnDemandModule::OnDemandModule(std::string fileName, std::string what)
    : fileName_(std::move(fileName)), what_(std::move(what)), problem_("the " + what_ + " module was not looked for") {}

void OnDemandModule::prepare() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) return;
    char executable[PATH_MAX];
    // readlink() adds no terminator, hence the byte held back here.
    const ssize_t n = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
    if (n <= 0) {
        problem_ = "cannot find the application's own executable";
        return;
    }
    executable[n] = '\0';
    const std::string path = moduleBeside(executable, fileName_);
    std::string problem;
    fd_ = openRegularFileForReading(path, &problem);
    if (fd_ < 0) problem_ = path + ": " + problem;
}

void* OnDemandModule::entry(const char* symbol, std::string& error) {
    std::lock_guard lock(mutex_);
    // Once set, entry_ is returned whatever `symbol` a later call passes, so one object serves one
    // entry point. A failed load leaves it null and the next call tries again.
    if (entry_) return entry_;
    if (fd_ < 0) {
        error = problem_;
        return nullptr;
    }
    // The file opened at the start, even if it has since been replaced.
    entry_ = loadModuleEntry("/proc/self/fd/" + std::to_string(fd_), symbol, what_.c_str(), error);
    return entry_;
}

}  // namespace tavro::platform
