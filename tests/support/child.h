// A program started beside a test (a display server, the real window) and
// stopped at its end.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestrune::testing {

// Forks and runs argv[0] (a path) with `setEnv` ("NAME=value") added to and
// `unsetEnv` taken from this process's environment; its standard output and
// error go to the end of `outPath`.
pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& setEnv,
                 const std::vector<std::string>& unsetEnv = {},
                 const std::string& outPath = "/dev/null");

// SIGTERM, up to 5 s for it to end, then SIGKILL; reaps it either way.
void stopChild(pid_t pid);

}  // namespace kestrune::testing
