// The `agent` command as the core runs it: the service itself is in
// kestrune-agent.so (agent/agent_module.cpp), opened only for this command.
#include <ostream>

#include "agent/agent_main.h"
#include "os/modules.h"

namespace kestrune {

int agentMain(Os& os, std::ostream& out, std::ostream& err, const Options& opts) {
  using AgentEntry = int (*)(Os*, std::ostream*, std::ostream*, const Options*);
  auto sym = moduleSymbol("kestrune-agent.so", "kestrune_agent_main");
  if (!sym) {
    err << "kestrune: 找不到本地服务模块 kestrune-agent.so（" << sym.error()
        << "）。\n请重新安装 kestrune。\n";
    return 1;
  }
  return reinterpret_cast<AgentEntry>(*sym)(&os, &out, &err, &opts);
}

}  // namespace kestrune
