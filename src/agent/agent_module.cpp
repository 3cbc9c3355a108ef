// The entry point of kestrune-agent.so: the `agent` command. The agent's
// HTTP server, the pack's zip writer and their TLS and compression libraries
// live in this module, so that every other command starts without mapping
// them; the core opens it when `agent` runs (cli/agent_call.cpp).
#include "agent/agent_main.h"
#include "build_info.h"
#include "os/modules.h"

KESTRUNE_MODULE_VERSION_DEFINITION

KESTRUNE_MODULE_EXPORT int kestrune_agent_main(kestrune::Os* os, std::ostream* out,
                                               std::ostream* err, const kestrune::Options* opts) {
  return kestrune::agentMain(*os, *out, *err, *opts);
}
