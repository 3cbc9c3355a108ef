// What the two real implementations of the seam (os_posix.cpp and its
// Windows twin) share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "os/os.h"

namespace kestrune {

// The real clocks and sleeping.
class RealClockOs : public Os {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::now();
  }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

// The program `launch` runs: its argv[0] through findProgram. None: nullopt,
// and why in `r.startError`, naming the search path as the platform writes it
// (`pathVar`: "$PATH", "%PATH%").
std::optional<std::string> programToSpawn(Os& os, const SpawnSpec& launch, SpawnResult& r,
                                          const char* pathVar);

}  // namespace kestrune
