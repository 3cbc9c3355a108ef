// LeakSanitizer suppressions of the window tests that run on a real X server
// (LeakSanitizer asks for them by this name): fontconfig's caches, and the
// D-Bus connection Qt's xcb platform keeps for the life of the process. A
// leak in our own code is never suppressed.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}
