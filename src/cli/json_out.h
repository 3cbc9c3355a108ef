// Machine-readable output for `--json`: one JSON object per command, on one
// line, with the keys listed in the README. The human texts stay in cli.cpp.
#pragma once

#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "center/options.h"
#include "center/records.h"
#include "os/os.h"

namespace kestrune {

// {"product", "version", "os", "arch"}
nlohmann::json versionJson();

// Signed in: {"signed_in": true, "account": {"name", "username"}, "devices": [...]}.
nlohmann::json statusSignedInJson(const State& me);
// Signed out: {"signed_in": false, "public": {"online_nodes", "total_nodes",
// "tokens_served", "requests"}}.
nlohmann::json statusPublicJson(const PublicInfo& pub);
// Neither answered: {"signed_in": false, "error": "<message>"}.
nlohmann::json statusErrorJson(const std::string& message);

// `version --json` and `status --json`; the same exit statuses as the texts.
// `localNode`: the state word of this machine's own node container
// (localNodeState), added to every status object as "local_node" when not
// empty, so that a roll-out tool can tell a running node without an account.
int cmdVersionJson(std::ostream& out);
int cmdStatusJson(Os& os, const Options& opts, std::ostream& out,
                  const std::string& localNode = "");

}  // namespace kestrune
