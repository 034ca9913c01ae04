/*
 * Opens libsystemd with dlopen once per process, remembering even a failure, and looks up symbols
 * in that handle.
 */
#include "platform/systemd_library.h"

#include <dlfcn.h>

namespace tavro::platform {

void* systemdLibrary() {
    static void* const handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    return handle;
}

void* systemdSymbol(const char* name) {
    void* lib = systemdLibrary();
    return lib ? ::dlsym(lib, name) : nullptr;
}

}  // namespace tavro::platform
