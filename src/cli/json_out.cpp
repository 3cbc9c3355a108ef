/*
 * Turns the program's version and the center's answers into compact JSON objects for other tools
 * to read. The builder functions only shape data; the two command functions gather it, hand the
 * object to printLine and return the exit status. For the status, a stored session supplies the
 * token and the account is asked for first; the public figures or an error object stand in when
 * that fails.
 */
#include "cli/json_out.h"

#include "center/api.h"
#include "center/state.h"
#include "os/base/error.h"

namespace kestrune {
namespace {

using nlohmann::json;

// Invalid UTF-8 from the center is replaced, never a reason to print nothing.
void printLine(std::ostream& out, const json& j) {
  // An indent of -1 keeps the object on one line, and line breaks inside strings are escaped, so
  // one output line is one object.
  out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

// Gives null for a missing key or an account that is not an object, so the caller's keys stay in
// the output.
json accountField(const json& account, const char* key) {
  if (!account.is_object()) return nullptr;
  auto it = account.find(key);
  return it == account.end() ? json(nullptr) : *it;
}

}  // namespace

json versionJson() {
  return {{"product", kProduct}, {"version", kVersion}, {"os", buildOS()}, {"arch", buildArch()}};
}

json statusSignedInJson(const State& me) {
  // Starts as an array so that an account without devices prints [] and not null.
  json devices = json::array();
  for (const auto& n : me.Nodes) {
    devices.push_back({{"node_id", n.NodeID},
                       {"name", n.Name},
                       {"state", n.State},
                       {"gpu", n.GPU},
                       {"gpu_mem_mib", n.GPUMemMiB},
                       {"quant", n.Quant},
                       {"os", n.OS},
                       {"arch", n.Arch},
                       {"last_heartbeat", n.LastHeartbeat}});
  }
  return {{"signed_in", true},
          {"account",
           {{"name", accountField(me.Account, "name")},
            {"username", accountField(me.Account, "username")}}},
          {"devices", std::move(devices)}};
}

json statusPublicJson(const PublicInfo& pub) {
  return {{"signed_in", false},
          {"public",
           {{"online_nodes", pub.OnlineNodes},
            {"total_nodes", pub.TotalNodes},
            {"tokens_served", pub.TokensServed},
            {"requests", pub.Requests}}}};
}

json statusErrorJson(const std::string& message) {
  return {{"signed_in", false}, {"error", message}};
}

int cmdVersionJson(std::ostream& out) {
  printLine(out, versionJson());
  return 0;
}

// The same two questions, in the same order, as the text form.
int cmdStatusJson(Os& os, const Options& opts, std::ostream& out, const std::string& localNode) {
  auto print = [&](json j) {
    if (!localNode.empty()) j["local_node"] = localNode;
    printLine(out, j);
  };
  auto sess = loadSession(os);
  Client c = NewClient(CenterBase(opts.center), os);
  if (sess && !sess->Token.empty()) c.Token = sess->Token;
  auto me = c.Me();
  if (me) {
    print(statusSignedInJson(*me));
    return 0;
  }
  // No account in the center's answer is a failure, not "signed out".
  if (me.error().kind != ErrorKind::BadReply)
    if (auto pub = c.Public()) {
      print(statusPublicJson(*pub));
      return 0;
    }
  // The message is the account request's, even when the public request failed after it.
  print(statusErrorJson(me.error().msg));
  return 1;
}

}  // namespace kestrune
