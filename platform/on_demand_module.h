// A module of this installation: a shared library beside the executable that
// holds code a run may never need (a window, a network client). The file is
// opened at the start of the run and loaded the first time its entry point is
// asked for, so a run that never needs it maps neither its code nor the
// libraries it brings.
#pragma once

#include <mutex>
#include <string>

namespace tavro::platform {

// The file `name` beside `executable` (an absolute path); empty when that is not absolute.
std::string moduleBeside(const std::string& executable, const std::string& name);

// Loads the library at `path` (absolute) for the rest of the run and returns
// its symbol `entry`, or null with `error` set; `what` names the module in
// the errors ("the dashboard module has no absolute path").
void* loadModuleEntry(const std::string& path, const char* entry, const char* what, std::string& error);

class OnDemandModule {
public:
    // `fileName` beside the executable; `what` names it in errors.
    OnDemandModule(std::string fileName, std::string what);

    // Opens the module of this very installation (found from the kernel's link
    // to the executable, never from the environment or the working folder), so
    // that an upgrade which replaces the files while the run goes on cannot
    // hand it a newer module. Called once, early in the run.
    void prepare();

    // The module's `symbol`, loaded from the file opened by prepare() on the
    // first call; null with `error` set when it cannot be had. Any thread.
    void* entry(const char* symbol, std::string& error);

private:
    std::string fileName_;
    std::string what_;
    std::mutex mutex_;
    int fd_ = -1;
    std::string problem_;
    void* entry_ = nullptr;
};

}  // namespace tavro::platform
