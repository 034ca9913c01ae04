// Fontconfig keeps its configuration until the process ends; LeakSanitizer
// would count it, so the widget tests leave it out.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
