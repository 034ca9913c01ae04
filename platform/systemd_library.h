// libsystemd, loaded on first use instead of at start: a one-shot tool that
// never talks to the journal or a bus does not load it and the libraries it
// pulls in (compression, crypto, capabilities).
#pragma once

namespace tavro::platform {

// The library's handle; null when it cannot be loaded.
void* systemdLibrary();

// A symbol of the library, or null.
void* systemdSymbol(const char* name);

template <class Function>
Function systemdFunction(const char* name) {
    return reinterpret_cast<Function>(systemdSymbol(name));
}

// A set of the library's calls, looked up once: `Calls` holds one member per
// call (declared with TAVRO_SYSTEMD_CALL) and says by complete() whether each
// was found. Null when the library or one of the calls is missing.
template <class Calls>
const Calls* systemdCalls() {
    static const Calls calls;
    static const Calls* const loaded = calls.complete() ? &calls : nullptr;
    return loaded;
}

}  // namespace tavro::platform

// A member of such a set: the call `name` of the library, typed as its declaration.
#define TAVRO_SYSTEMD_CALL(name) decltype(&::name) name = ::tavro::platform::systemdFunction<decltype(&::name)>(#name)
