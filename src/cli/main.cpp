#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "os/os.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto os = kestrune::platformOs();
  // Left by a writer that was killed: they may hold a session token.
  if (std::string home = os->homeDir(); !home.empty())
    kestrune::removeStaleTempFiles(home + "/.kestrune");
  int rc = kestrune::runMain(*os, args, std::cout);
  std::cout.flush();
  return rc;
}
