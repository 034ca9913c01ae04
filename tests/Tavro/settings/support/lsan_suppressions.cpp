// Allocations that system libraries keep for the life of the process and
// free lazily or never: OpenSSL's per-thread state (Qt's TLS backend, used by
// the collector stand-in) and fontconfig's caches (the widgets' fonts). Only
// allocations made inside those libraries are ignored, never our own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libssl.so\n"
           "leak:libfontconfig.so\n";
}
