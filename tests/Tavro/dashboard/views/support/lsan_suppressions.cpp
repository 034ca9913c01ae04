// Leaks that are not ours, reported at exit: fontconfig's caches (the
// widgets' fonts). Only these libraries are named, so a leak of our own still
// fails the tests.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
