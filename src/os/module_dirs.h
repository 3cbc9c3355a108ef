// The folders a module is looked for in, in order, for both the executable's
// own start (cli/main.cpp, which uses nothing but the C library) and the
// modules' loader (os/modules.h). POSIX only.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { KESTRUNE_MODULE_DIRS_MAX = 3, KESTRUNE_MODULE_DIR_LEN = 4096 };

// KESTRUNE_MODULE_DIR alone when it is set; otherwise the executable's
// folder, its ../lib/kestrune (the installed layout) and the build tree's
// module folder. Returns how many folders were written.
int kestrune_module_dirs(char dirs[KESTRUNE_MODULE_DIRS_MAX][KESTRUNE_MODULE_DIR_LEN]);

#ifdef __cplusplus
}
#endif
