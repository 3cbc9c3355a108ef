// The Windows build carries the command line only: `agent` explains that.
#include <fmt/ostream.h>

#include "agent/agent_main.h"

namespace kestrune {

int agentMain(Os&, std::ostream& out, std::ostream&, const Options&) {
  fmt::print(out,
             "这个 Windows 版本只带命令行（kestrune-agent.exe）：没有 agent 模式。"
             "请用 install / uninstall / status / version。\n");
  return 2;
}

}  // namespace kestrune
