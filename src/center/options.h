// The command line's global options, parsed once by the entry point and
// handed down to the window, the agent and the commands (never kept in
// process-wide state).
#pragma once

#include <cstdint>
#include <string>

namespace kestrune {

struct Options {
  std::string center;   // the center address (resolveCenter: --center, KESTRUNE_CENTER, default)
  std::string wrenly;   // the account center's address (WrenlyBase of KESTRUNE_WRENLY_BASE)
  std::string name;     // --name, else KESTRUNE_NAME: the device name for install ("" host name)
  std::string model;    // --model: overrides the redeemed tier
  int64_t context = 0;  // --context: overrides the redeemed context (0 keep)
  std::string creds;    // --creds: install from already redeemed credentials
  bool noIdleDetect = false;  // --no-idle-detect / -NoIdleDetect
  bool cpu = false;           // --cpu / -Cpu / --force-cpu
  bool tray = false;          // --tray: the window starts hidden in the tray (start at login)
};

}  // namespace kestrune
