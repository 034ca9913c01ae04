// OpenSSL, which Qt's network stack speaks TLS through, frees the state of
// every thread that used it from an exit handler. A thread that ends at that
// moment (Qt's own network thread, stopped just before) frees its own state
// too, and the process aborts on the double free as it exits.
#pragma once

namespace tavro::platform {

// Asks OpenSSL to leave its state to the end of the process instead; each
// thread still frees its own as it ends. Takes effect when called before the
// process's first TLS work; later calls change nothing.
void keepTlsStateToProcessEnd();

// A symbol of OpenSSL's libcrypto (loaded on first use, not linked), or null.
void* tlsLibrarySymbol(const char* name);

}  // namespace tavro::platform
