// The entry point of kestrune-core.so, called by the executable (main.cpp)
// for every command but `version`.
#include <iostream>
#include <string>
#include <vector>

#include "build_info.h"
#include "cli/cli.h"
#include "os/os.h"
#ifdef _WIN32
extern "C" int kestrune_core_main(int argc, char** argv);
#else
#include "os/modules.h"

KESTRUNE_MODULE_VERSION_DEFINITION
KESTRUNE_MODULE_EXPORT int kestrune_core_main(int argc, char** argv);
#endif

extern "C" int kestrune_core_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto os = kestrune::platformOs();
#ifndef _WIN32
  // Left by a writer that was killed: they may hold a session token.
  if (std::string home = os->homeDir(); !home.empty())
    kestrune::removeStaleTempFiles(*os, home + "/.kestrune");
#endif
  int rc = kestrune::runMain(*os, args, std::cout);
  std::cout.flush();
  return rc;
}
