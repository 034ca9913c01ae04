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

}  // namespace tavro::platform
