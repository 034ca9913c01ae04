#include "platform/qt/tls_state.h"

#include <dlfcn.h>

#include <cstdint>

namespace tavro::platform {

// Loaded here, not linked: a process that speaks no TLS never maps the library.
// The handle stays open; Qt's TLS back end loads the same library.
void* tlsLibrarySymbol(const char* name) {
    static void* const crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    return crypto ? ::dlsym(crypto, name) : nullptr;
}

void keepTlsStateToProcessEnd() {
    static const bool asked = [] {
        constexpr std::uint64_t kNoAtExit = 0x00080000L;  // OPENSSL_INIT_NO_ATEXIT
        using Init = int (*)(std::uint64_t, const void*);
        auto init = reinterpret_cast<Init>(tlsLibrarySymbol("OPENSSL_init_crypto"));
        return init && init(kNoAtExit, nullptr) == 1;
    }();
    (void)asked;
}

}  // namespace tavro::platform
