// OpenSSL keeps per-thread and per-connection state that Qt's TLS backend frees
// lazily on its own threads; at exit some of it can still be pending. Only
// allocations made inside OpenSSL are ignored, never our own.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n"
           "leak:libssl.so\n";
}
