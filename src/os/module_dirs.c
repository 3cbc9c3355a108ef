/*
 * Lists the folders to search for modules, in order. A non-empty KESTRUNE_MODULE_DIR replaces the
 * whole list; otherwise come the executable's folder, the lib/kestrune folder beside it and, if
 * compiled in, the build folder.
 */
#include "os/module_dirs.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

// The running executable's folder, or 0 when unknown.
static int exeDir(char* out, size_t n) {
  char path[KESTRUNE_MODULE_DIR_LEN];
#ifdef __APPLE__
  uint32_t size = sizeof path;
  if (_NSGetExecutablePath(path, &size) != 0) return 0;
#else
  // readlink writes no terminating zero, so one byte is kept for it.
  ssize_t len = readlink("/proc/self/exe", path, sizeof path - 1);
  if (len <= 0) return 0;
  path[len] = '\0';
#endif
  char* slash = strrchr(path, '/');
  if (!slash) return 0;
  *slash = '\0';
  // snprintf returns the full length wanted, so a path that would be cut reports failure.
  return snprintf(out, n, "%s", path) < (int)n;
}

int kestrune_module_dirs(char dirs[KESTRUNE_MODULE_DIRS_MAX][KESTRUNE_MODULE_DIR_LEN]) {
  int count = 0;
  const char* only = getenv("KESTRUNE_MODULE_DIR");
  if (only && *only) {
    snprintf(dirs[count++], KESTRUNE_MODULE_DIR_LEN, "%s", only);
    return count;
  }
  char bin[KESTRUNE_MODULE_DIR_LEN];
  if (exeDir(bin, sizeof bin)) {
    snprintf(dirs[count++], KESTRUNE_MODULE_DIR_LEN, "%s", bin);
    // For /opt/k/bin this is /opt/k/bin/../lib/kestrune. A cut path is not counted, and its slot
    // is free for the next entry.
    if (snprintf(dirs[count], KESTRUNE_MODULE_DIR_LEN, "%s/../lib/kestrune", bin) <
        KESTRUNE_MODULE_DIR_LEN)
      ++count;
  }
#ifdef KESTRUNE_BUILD_MODULE_DIR
  snprintf(dirs[count++], KESTRUNE_MODULE_DIR_LEN, "%s", KESTRUNE_BUILD_MODULE_DIR);
#endif
  return count;
}
