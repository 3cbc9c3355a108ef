// The node endpoints: the local node's state and container, and actions on
// the account's nodes at the center.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/agent_handlers.h"
#include "center/textfmt.h"
#include "install/childproc.h"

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

// Runs argv with standard output and error going to one place and returns
// what it printed, or the failure with it.
struct Captured {
  bool ok = false;
  std::string text;
};
Captured runCaptured(const std::vector<std::string>& argv) {
  Captured c;
  // One unnamed file takes both streams: no pipe to drain while the child runs.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrune-cmd-XXXXXX";
  int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    c.text = fmt::format("无法创建临时文件: {}", std::strerror(errno));
    return c;
  }
  unlink(pattern.c_str());
  ChildSpec job;
  job.argv = argv;
  job.inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  job.outFd = fd;
  job.errFd = fd;
  ChildRun r = runChild(job);
  if (job.inFd >= 0) close(job.inFd);
  std::string text;
  if (lseek(fd, 0, SEEK_SET) == 0) {
    char chunk[4096];
    ssize_t n;
    while ((n = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  c.ok = r.status.has_value();
  c.text = text.empty() && !c.ok ? r.status.error().msg : text;
  return c;
}

}  // namespace

void hNodeState(agentState&, const httplib::Request&, httplib::Response& res) {
  writeJSON(res, Json{{"ok", true}, {"state", ""}});
}

void hNodeStart(agentState&, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  std::vector<std::string> argv;
  if (findOnPath("wsl.exe").empty())
    argv = {"docker", "start", "kestrune-node"};
  else
    argv = {"wsl.exe", "-d",     "KestruneEngine", "-u",           "root",
            "--",      "docker", "start",          "kestrune-node"};
  Captured c = runCaptured(argv);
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
