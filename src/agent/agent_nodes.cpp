// The node endpoints: the local node's state and container, and actions on
// the account's nodes at the center.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/agent_handlers.h"
#include "install/child_status.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {

struct RenameBody {
  std::string name;
  template <class V>
  void visit(V& v) {
    v("name", name);
  }
};

// Percent-escapes a node ID for one path segment, so an ID can only ever name
// a node and never another center path ("..", "?", "#", spaces).
std::string pathSegment(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Runs argv with standard output and error captured together and returns
// what it printed, or the failure with it.
struct Captured {
  bool ok = false;
  std::string text;
};
Captured runCaptured(Os& os, const std::vector<std::string>& argv) {
  SpawnSpec job;
  job.argv = argv;
  job.out = Stream::capture();
  job.err = Stream::toOut();
  job.ownGroup = false;
  job.waitForOutputEnd = false;
  SpawnResult r = os.spawn(job);
  Captured c;
  ChildStatus st = childStatusOf(r, {});
  c.ok = st.has_value();
  c.text = r.out.empty() && !c.ok ? st.error().msg : r.out;
  return c;
}

}  // namespace

void hNodeState(agentState&, const httplib::Request&, httplib::Response& res) {
  writeJSON(res, Json{{"ok", true}, {"state", ""}});
}

void hNodeStart(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  std::vector<std::string> argv;
  if (!st.os().findProgram("wsl.exe"))
    argv = {"docker", "start", "kestrune-node"};
  else
    argv = {"wsl.exe", "-d",     "KestruneEngine", "-u",           "root",
            "--",      "docker", "start",          "kestrune-node"};
  Captured c = runCaptured(st.os(), argv);
  if (!c.ok) return writeError(res, "docker start 失败: " + trimSpace(c.text));
  writeJSON(res, Json{{"ok", true}, {"state", ""}});
}

void hNodes(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  auto c = st.requireClient(res);
  if (!c) return;
  std::string_view rest = req.path;
  rest.remove_prefix(std::string_view("/api/nodes/").size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return writeError(res, "路径错误");
  std::string_view id = rest.substr(0, slash), action = rest.substr(slash + 1);
  if (id == "." || id == "..") return writeError(res, "路径错误");
  const std::string nodeID = pathSegment(id);
  if (action == "retry" || action == "start" || action == "stop") {
    if (auto s = c->NodeAction(nodeID, std::string(action)); !s)
      return st.fail(res, s.error(), c->Token);
    return writeJSON(res, Json{{"ok", true}});
  }
  if (action == "rename") {
    RenameBody b;
    if (!readJSON(req, b) || trimSpace(b.name).empty()) return writeError(res, "名字不能为空");
    if (auto s = c->RenameNode(nodeID, trimSpace(b.name)); !s)
      return st.fail(res, s.error(), c->Token);
    return writeJSON(res, Json{{"ok", true}});
  }
  writeError(res, "不支持的操作");
}

}  // namespace kestrune
