// The agent service core: envelope, guard, route matching, server, start-up,
// taking over from a stale agent, and the parent watchdog.
#include "agent/agent.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <httplib.h>

#include "center/http.h"
#include "center/session_policy.h"
#include "center/state.h"
#include "center/textfmt.h"
#include "machine/probes.h"

namespace kestrune {

// --- envelope and session helpers ------------------------------------------

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

}  // namespace

std::string envelopeText(const Json& v) {
  if (!v.is_object()) return kestrune::writeJSON(v, true) + "\n";
  // Top-level keys in alphabetical order; nested records keep their order.
  std::vector<Json::const_iterator> items;
  items.reserve(v.size());
  for (auto it = v.begin(); it != v.end(); ++it) items.push_back(it);
  std::sort(items.begin(), items.end(),
            [](const auto& a, const auto& b) { return a.key() < b.key(); });
  std::string out = "{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += kestrune::writeJSON(Json(items[i].key()), true);
    out += ':';
    out += kestrune::writeJSON(*items[i], true);
  }
  out += "}\n";
  return out;
}

void writeEnvelope(httplib::Response& res, std::string body) {
  res.status = 200;
  res.body = std::move(body);
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", kJsonType);
}

void writeJSON(httplib::Response& res, const Json& v) { writeEnvelope(res, envelopeText(v)); }

void writeError(httplib::Response& res, const std::string& msg) {
  writeJSON(res, Json{{"error", msg}, {"ok", false}});
}

std::string_view requestBody(const httplib::Request& req) { return req.body; }

std::optional<Client> agentState::requireClient(httplib::Response& res) {
  {
    std::lock_guard lk(mu);
    if (cl && !cl->Token.empty()) return *cl;
  }
  writeError(res, "未登录");
  return std::nullopt;
}

void agentState::fail(httplib::Response& res, const Error& e, const std::string& rejectedToken) {
  if (e.isAuth()) {
    dropDeadSession(rejectedToken);
    writeJSON(res, Json{{"code", 401}, {"error", "登录已失效，请重新登录"}, {"ok", false}});
    return;
  }
  writeError(res, e.msg);
}

void agentState::dropDeadSession(const std::string& rejectedToken) {
  forgetRejectedSessionFile(rejectedToken);
  std::lock_guard lk(mu);
  if (!heldSessionRejected(cl ? std::optional(cl->Token) : std::nullopt, rejectedToken)) return;
  sess.reset();
  cl.reset();
}

void agentState::holdSession(const Session& s) {
  Client c = NewClient(s.Center);
  c.Token = s.Token;
  std::lock_guard lk(mu);
  sess = s;
  cl = std::move(c);
}

void loadAgentSession(agentState& st) {
  auto s = loadSession();
  if (!s || s->Token.empty()) return;
  st.holdSession(*s);
  if (s->Account.ID != 0) return;
  Client c = NewClient(s->Center);
  c.Token = s->Token;
  auto me = c.Me();
  if (!me) {
    if (me.error().isAuth()) st.dropDeadSession(s->Token);
    return;
  }
  const Json& acc = me->Account;
  if (!acc.is_object()) return;
  auto id = acc.find("id");
  if (id == acc.end() || !id->is_number()) return;
  // The account map is loosely typed: a whole number may arrive as 7 or 7.0.
  // A float beyond the integer range has no account ID in it (and casting it
  // would be undefined).
  if (id->is_number_float() && !(std::fabs(id->get<double>()) < 9.2e18)) return;
  int64_t n = id->is_number_float() ? static_cast<int64_t>(id->get<double>()) : id->get<int64_t>();
  if (n == 0) return;
  s->Account.ID = n;
  s->Account.Name = strOf(acc, "name");
  s->Account.Username = strOf(acc, "username");
  (void)saveSession(*s);
  st.holdSession(*s);
}

// --- request guard ----------------------------------------------------------

namespace {

// The host of an http(s) origin ("http://host[:port]"), or none for any
// other kind of origin ("null", file:, extension schemes).
std::optional<std::string> httpOriginHost(std::string_view origin) {
  std::string_view rest;
  if (origin.starts_with("http://"))
    rest = origin.substr(7);
  else if (origin.starts_with("https://"))
    rest = origin.substr(8);
  else
    return std::nullopt;
  rest = rest.substr(0, rest.find('/'));
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  return std::string(rest.substr(0, rest.find(':')));
}

}  // namespace

bool requestAllowed(const httplib::Request& req, int port) {
  const std::string suffix = ":" + std::to_string(port);
  const std::string host = req.get_header_value("Host");
  if (host != "127.0.0.1" + suffix && host != "localhost" + suffix && host != "[::1]" + suffix)
    return false;
  if (req.has_header("Origin")) {
    auto oh = httpOriginHost(req.get_header_value("Origin"));
    if (oh && *oh != "127.0.0.1" && *oh != "localhost" && *oh != "[::1]") return false;
  }
  if (req.has_header("Sec-Fetch-Mode")) {
    const std::string mode = req.get_header_value("Sec-Fetch-Mode");
    if (mode == "no-cors" || mode == "navigate") return false;
  }
  if (req.has_header("Sec-Fetch-Dest") && req.get_header_value("Sec-Fetch-Dest") != "empty")
    return false;
  return true;
}

// --- routing ----------------------------------------------------------------

const AgentHandler* matchRoute(const std::vector<AgentRoute>& routes, std::string_view path) {
  const AgentRoute* best = nullptr;
  for (const auto& r : routes) {
    if (r.path == path) return &r.handler;
    if (!r.path.empty() && r.path.back() == '/' && path.starts_with(r.path) &&
        (!best || r.path.size() > best->path.size()))
      best = &r;
  }
  return best ? &best->handler : nullptr;
}

// --- server -----------------------------------------------------------------

namespace {

// Every connection on a thread of its own, so a slow center call in one
// handler never holds up another request (a fixed pool would also let idle
// keep-alive connections starve new ones). At most `cap` at once: the accept
// loop waits for a free place beyond that.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(size_t cap) : cap_(cap) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return active_ < cap_; });
      ++active_;
    }
    // Held apart from the thread's closure: when no thread can be made, the
    // closure is gone with the failed constructor, and the task with it.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] {
        (*task)();
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection here instead of dropping it.
      (*task)();
      finished();
    }
  }

  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  size_t cap_;
};

constexpr size_t kMaxConnections = 512;

// A connection's bytes in memory: reads take from `in`, writes collect.
class MemoryStream : public httplib::Stream {
 public:
  MemoryStream(std::string_view in, int localPort) : in_(in), localPort_(localPort) {}
  bool is_readable() const override { return pos_ < in_.size(); }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, in_.size() - pos_);
    std::memcpy(ptr, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = localPort_;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  bool ended() const { return pos_ >= in_.size(); }

  std::string out;

 private:
  std::string_view in_;
  size_t pos_ = 0;
  int localPort_;
};

// The library listens with a backlog of 5; a front end opening a handful of
// connections at once would see some of them wait a second for a SYN retry.
class LoopbackServer : public httplib::Server {
 public:
  void widenBacklog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }

  std::string serveBytes(std::string_view in, int port) {
    MemoryStream strm(in, port);
    // As the library's own connection loop, bounded.
    for (int i = 0; i < 64 && !strm.ended(); ++i) {
      bool closed = false;
      if (!process_request(strm, false, closed, nullptr) || closed) break;
    }
    return std::move(strm.out);
  }
};

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace

AgentServer::AgentServer(agentState& st)
    : st_(st), srv_(std::make_unique<LoopbackServer>()), routes_(agentRoutes()) {
  srv_->new_task_queue = [] { return new ThreadPerConnection(kMaxConnections); };
  // A front end keeps its connection; the library's default of 5 requests per
  // connection would make it reconnect all the time.
  srv_->set_keep_alive_max_count(1u << 20);
  // Headers and body leave in separate writes; without this the body waits
  // for the peer's delayed acknowledgement.
  srv_->set_tcp_nodelay(true);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The library routes by method; the table routes by path alone.
  srv_->Get(".*", h);
  srv_->Post(".*", h);
  srv_->Put(".*", h);
  srv_->Patch(".*", h);
  srv_->Delete(".*", h);
  srv_->Options(".*", h);
  srv_->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 std::exception_ptr) { writeError(res, "内部错误"); });
}

AgentServer::~AgentServer() { stop(); }

Result<int> AgentServer::listen() {
  int p = srv_->bind_to_any_port("127.0.0.1");
  if (p <= 0) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", std::strerror(errno)));
  static_cast<LoopbackServer*>(srv_.get())->widenBacklog();
  port_ = p;
  return p;
}

Status AgentServer::serve() {
  if (!srv_->listen_after_bind()) return fail("accept: 服务意外停止");
  return {};
}

void AgentServer::stop() {
  if (srv_) srv_->stop();
}

std::string AgentServer::serveBytes(std::string_view in) {
  return static_cast<LoopbackServer*>(srv_.get())->serveBytes(in, port_);
}

void AgentServer::handle(const httplib::Request& req, httplib::Response& res) {
  if (!requestAllowed(req, port_)) {
    writeJSON(res, Json{{"error", "forbidden"}, {"ok", false}});
    res.status = 403;
    return;
  }
  const AgentHandler* h = matchRoute(routes_, req.path);
  if (!h) {
    notFound(res);
    return;
  }
  (*h)(st_, req, res);
}

// --- taking over, port files ------------------------------------------------

namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct PingReply {
  bool ok = false;
  std::string version;
  template <class V>
  void visit(V& v) {
    v("ok", ok);
    v("version", version);
  }
};

struct AgentInfo {
  int64_t port = 0, pid = 0;
  std::string version;
  template <class V>
  void visit(V& v) {
    v("port", port);
    v("pid", pid);
    v("version", version);
  }
};

}  // namespace

std::string agentInfoText(int port, int pid) {
  return fmt::format("{{\"port\":{},\"pid\":{},\"version\":{}}}", port, pid,
                     writeJSON(Json(kVersion), false));
}

Takeover takeOverStaleAgent(const std::string& portFile, int selfPid,
                            const std::function<void(int)>& kill) {
  auto text = readSmallFile(portFile);
  if (!text) return Takeover::None;
  std::string t = trimSpace(*text);
  int64_t port = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), port);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || port <= 0 || port > 65535)
    return Takeover::None;

  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/ping", port);
  req.timeoutMs = 1500;
  req.maxBytes = 1u << 16;
  auto rep = httpDo(req);
  if (!rep) return Takeover::None;
  // Any JSON object decodes (absent keys read as zero), so a server that
  // took over the dead agent's port and answers, say, a 404 in JSON would
  // count as an older agent and get the recorded pid killed, which may by now
  // belong to anything. Only an agent's own ping answer counts.
  PingReply ping;
  if (rep->status != 200 || !decodeJson(rep->body, ping) || !ping.ok || ping.version.empty())
    return Takeover::None;
  if (ping.version == kVersion) return Takeover::SameVersion;

  if (auto info = readSmallFile(dirOf(portFile) + "/agent.json")) {
    AgentInfo ai;
    // agent.json must describe the agent that answered: one left by an even
    // older agent (its own write failed) names a pid that may be reused.
    if (decodeJson(*info, ai) && ai.port == port && ai.pid > 0 && ai.pid != selfPid) {
      kill(static_cast<int>(ai.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  }
  return Takeover::Replaced;
}

// --- the command ------------------------------------------------------------

namespace {

// A thread of its own for the life of the process (it ends only by ending
// the process), so it belongs to no task group.
void startWatchdog(Os& os, long ppid) {
  std::thread([&os, ppid] {
    for (;;) {
      os.sleep(std::chrono::seconds(1));
      if (!os.processAlive(ppid)) {
        std::fputs("父进程已退出，agent 自行退出\n", stderr);
        std::fflush(stderr);
        std::fflush(stdout);
        // Straight out: the serving threads are still running, so no static
        // destructors may run under them.
        _exit(0);
      }
    }
  }).detach();
}

}  // namespace

int agentMain(Os& os, std::ostream& out, std::ostream& err) {
  // Read before anything else, so a parent that dies during start-up is noticed.
  const long ppid = os.parentPid();

  auto st = std::make_unique<agentState>(os);
  if (auto h = os.hostName()) st->hostname = *h;
  loadAgentSession(*st);

  AgentServer server(*st);
  auto port = server.listen();
  if (!port) {
    fmt::print(err, "agent 监听失败: {}\n", port.error().msg);
    err.flush();
    return 1;
  }

  const std::string stateDir = dir();
  const std::string portFile = stateDir + "/agent.port";
  const int self = static_cast<int>(os.currentPid());
  if (takeOverStaleAgent(portFile, self, [&os](int pid) { os.killProcess(pid); }) ==
      Takeover::SameVersion) {
    fmt::print(out, "已有同版本 agent 在跑，退出\n");
    out.flush();
    return 0;
  }

  if (auto w = writeFileAtomic(portFile, std::to_string(*port), 0600); !w) {
    fmt::print(err, "写端口文件失败: {}\n", w.error().msg);
    err.flush();
    return 1;
  }
  (void)writeFileAtomic(stateDir + "/agent.json", agentInfoText(*port, self), 0600);

  fmt::print(out, "kestrune agent 已启动: http://127.0.0.1:{}\n", *port);
  out.flush();

  if (ppid > 1) startWatchdog(os, ppid);

  if (auto s = server.serve(); !s) {
    fmt::print(err, "agent 退出: {}\n", s.error().msg);
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace kestrune
