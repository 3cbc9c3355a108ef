// The same suppression as lsan_qt.supp, built into the window test binaries
// (LeakSanitizer asks for it by this name): fontconfig's caches only.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
