// The agent's endpoint handlers (internal to the agent library). Each answers
// in the reply envelope of agent.h and tests its method itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"

namespace kestrune {

#define KESTRUNE_AGENT_HANDLER(name) \
  void name(agentState& st, const httplib::Request& req, httplib::Response& res)

// Account and dashboard.
KESTRUNE_AGENT_HANDLER(hPing);
KESTRUNE_AGENT_HANDLER(hSession);
KESTRUNE_AGENT_HANDLER(hLoginPassword);
KESTRUNE_AGENT_HANDLER(hLoginSmsSend);
KESTRUNE_AGENT_HANDLER(hLoginSms);
KESTRUNE_AGENT_HANDLER(hLogout);
KESTRUNE_AGENT_HANDLER(hMe);
KESTRUNE_AGENT_HANDLER(hEarnings);
KESTRUNE_AGENT_HANDLER(hUsage);
KESTRUNE_AGENT_HANDLER(hPassword);
KESTRUNE_AGENT_HANDLER(hClientLatest);
KESTRUNE_AGENT_HANDLER(hKeys);
KESTRUNE_AGENT_HANDLER(hKeyRevoke);
KESTRUNE_AGENT_HANDLER(hClaim);

// Install, node and checkup.
KESTRUNE_AGENT_HANDLER(hInstallStart);
KESTRUNE_AGENT_HANDLER(hInstallStatus);
KESTRUNE_AGENT_HANDLER(hUninstall);
KESTRUNE_AGENT_HANDLER(hNodeState);
KESTRUNE_AGENT_HANDLER(hNodeStart);
KESTRUNE_AGENT_HANDLER(hNodes);
KESTRUNE_AGENT_HANDLER(hCheckupStart);
KESTRUNE_AGENT_HANDLER(hCheckupStatus);
KESTRUNE_AGENT_HANDLER(hPackExport);

#undef KESTRUNE_AGENT_HANDLER

// At the agent's start: stale credentials files and expired kept redeem
// results go, and a live run of another process is adopted.
void agentInstallStart(agentState& st);

// The first value of a query parameter, or none when absent.
std::optional<std::string> queryValue(const httplib::Request& req, const std::string& key);

// A decimal integer read from the start of the text (sign, digits, anything
// after ignored); 0 when nothing can be read.
int64_t leadingInt(std::string_view s);

}  // namespace kestrune
