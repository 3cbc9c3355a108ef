// runUI for builds made without the window (KESTRUNE_WITH_WINDOW=OFF).
#include <fmt/ostream.h>

#include "window/window.h"

namespace kestrune {

namespace {
// Only the commands this build has: the Windows build answers `agent` with a
// refusal (agent/agent_absent_windows.cpp), so it is not offered there.
#ifdef KESTRUNE_NO_AGENT
constexpr const char* kCommands = "install / uninstall / status / version";
#else
constexpr const char* kCommands = "install / uninstall / status / version，或 agent";
#endif
}  // namespace

int runUI(Os&, std::ostream& out, const Options&) {
  fmt::print(out, "这个版本编译时没有带窗口界面（KESTRUNE_WITH_WINDOW=OFF）。请用命令行：{}。\n",
             kCommands);
  return 2;
}

}  // namespace kestrune
