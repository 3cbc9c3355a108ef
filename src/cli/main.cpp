#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto os = kestrune::platformOs();
  int rc = kestrune::runMain(*os, args, std::cout);
  std::cout.flush();
  return rc;
}
