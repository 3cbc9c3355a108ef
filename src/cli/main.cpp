// The executable uses nothing but the C library, so that it starts as fast as
// a C program: it answers `version` itself and runs every other command in
// the module kestrune-core.so (cli/core_entry.cpp), which holds the command
// line, the agent and the installer. The core opens the window
// (kestrune-window.so) and the network transport (kestrune-net.so) in turn
// only when a command needs them.
#ifdef _WIN32
// Windows: the core is linked in.
extern "C" int kestrune_core_main(int argc, char** argv);
int main(int argc, char** argv) { return kestrune_core_main(argc, argv); }
#else
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "build_info.h"
#include "cli/claim_arg.h"
#include "os/module_dirs.h"

namespace {

using CoreMain = int (*)(int, char**);

int coreMissing(const char* why) {
  fprintf(stderr,
          "kestrune: 找不到程序的核心模块 kestrune-core.so（%s）。\n"
          "请重新安装 kestrune。\n",
          why);
  return 2;
}

// Keeps a private copy of the arguments and overwrites the claim code of
// `install` in the argument memory, before any library loads: another user
// reading /proc/<pid>/cmdline during the long sudo prompt would spend it first.
// The copy lives as long as the process (held here, so it is never a leak).
char** gArgs = nullptr;

char** hideClaimCode(int argc, char** argv) {
  int code = kestrune::claimCodeArgIndex(argc, argv);
  if (code < 0) return argv;
  char** copy = static_cast<char**>(calloc(static_cast<size_t>(argc) + 1, sizeof(char*)));
  if (!copy) return argv;
  for (int i = 0; i < argc; ++i) {
    copy[i] = strdup(argv[i]);
    if (!copy[i]) return argv;
  }
  memset(argv[code], '*', strlen(argv[code]));
  gArgs = copy;
  return copy;
}

}  // namespace

int main(int argc, char** argv) {
  argv = hideClaimCode(argc, argv);
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    printf("%s client %s (%s/%s)\n", kestrune::kProduct, kestrune::kVersion, kestrune::kBuildOS,
           kestrune::kBuildArch);
    return 0;
  }
  char dirs[KESTRUNE_MODULE_DIRS_MAX][KESTRUNE_MODULE_DIR_LEN];
  int n = kestrune_module_dirs(dirs);
  char path[KESTRUNE_MODULE_DIR_LEN + 32];
  for (int i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%.4000s/kestrune-core.so", dirs[i]);
    if (access(path, F_OK) != 0) continue;
    // Lazy: a command binds only the functions it calls (a stale core is
    // caught by its version below, not by binding everything up front).
    void* core = dlopen(path, RTLD_LAZY | RTLD_LOCAL);
    if (!core) return coreMissing(dlerror());
    using VersionFn = const char* (*)();
    auto version = reinterpret_cast<VersionFn>(dlsym(core, "kestrune_module_version"));
    if (!version || strcmp(version(), kestrune::kVersion) != 0)
      return coreMissing("它属于另一个版本");
    auto run = reinterpret_cast<CoreMain>(dlsym(core, "kestrune_core_main"));
    if (!run) return coreMissing(dlerror());
    fflush(stdout);
    return run(argc, argv);
  }
  snprintf(path, sizeof path, "不在 %.4000s 等处", n > 0 ? dirs[0] : "?");
  return coreMissing(path);
}
#endif
