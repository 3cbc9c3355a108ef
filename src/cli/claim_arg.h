// Which process argument is `install`'s claim code, found before anything
// else runs, with the C library only (the executable's own main uses it to
// wipe the code out of the argument memory, which other users of the
// machine can read in /proc/<pid>/cmdline). It follows the option rules of
// parseGlobal: options with a value take the next argument, flags take none,
// -h/--help ends the parse.
#pragma once

#include <string.h>

namespace kestrune {

// The index in argv of the claim code of `install`, or -1 when the command is
// not `install`, has no code argument, or reads the code from standard input
// ("-").
inline int claimCodeArgIndex(int argc, char** argv) {
  static const char* const withValue[] = {"--center", "--name", "--model", "--creds", "--context"};
  static const char* const flags[] = {
      "--cpu",         "-Cpu",          "--force-cpu", "--json", "--no-idle-detect",
      "-NoIdleDetect", "--idle-detect", "-IdleDetect"};
  auto in = [](const char* a, const char* const* list, size_t n) {
    for (size_t k = 0; k < n; ++k)
      if (strcmp(a, list[k]) == 0) return true;
    return false;
  };
  int remaining = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (in(a, withValue, sizeof withValue / sizeof *withValue)) {
      ++i;
      continue;
    }
    if (in(a, flags, sizeof flags / sizeof *flags)) continue;
    if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) return -1;
    if (remaining == 0 && strcmp(a, "install") != 0) return -1;
    if (remaining == 1) return strcmp(a, "-") == 0 ? -1 : i;
    ++remaining;
  }
  return -1;
}

}  // namespace kestrune
