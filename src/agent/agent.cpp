// The agent service core: envelope, guard, route matching, server, start-up,
// taking over from a stale agent, and the parent watchdog.
#include "agent/agent.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <httplib.h>

#include "agent/agent_handlers.h"
#include "center/http.h"
#include "center/session_policy.h"
#include "center/state.h"
#include "install/creds.h"
#include "install/launcher.h"
#include "install/runner_launch.h"
#include "install/sha256.h"
#include "machine/probes.h"
#include "os/base/textfmt.h"

namespace kestrune {

// --- envelope and session helpers ------------------------------------------

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

}  // namespace

void EncodedLines::update(const std::vector<std::string>& before,
                          const std::vector<std::string>& now) {
  // The longest tail of `before` that `now` starts with: the window moved on
  // by `drop` lines.
  size_t keep = 0, drop = 0;
  if (ends.size() == before.size()) {
    for (size_t k = 0; k < before.size(); ++k) {
      size_t n = before.size() - k;
      if (n > now.size()) continue;
      if (std::equal(before.begin() + static_cast<std::ptrdiff_t>(k), before.end(), now.begin())) {
        keep = n;
        drop = k;
        break;
      }
    }
  }
  if (keep == 0) {
    text.clear();
    ends.clear();
  } else if (drop > 0) {
    size_t cut = ends[drop - 1] + 1;  // the dropped elements and the comma after them
    text.erase(0, cut);
    ends.erase(ends.begin(), ends.begin() + static_cast<std::ptrdiff_t>(drop));
    for (size_t& e : ends) e -= cut;
  }
  for (size_t i = keep; i < now.size(); ++i) {
    if (!ends.empty()) text += ',';
    text += kestrune::writeJSON(Json(now[i]), true);
    ends.push_back(text.size());
  }
}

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

agentState::agentState(Os& os, agentSetup setup) : os_(os), setup_(std::move(setup)) {
  if (!setup_.checkup) setup_.checkup = &processCheckup();
}

bool agentRun::busy() const { return workflow && !workflow->finished(); }

CheckupProbes agentState::checkupProbes() const {
  return setup_.checkupProbes ? *setup_.checkupProbes
                              : CheckupProbes::of(os_, CenterBase(setup_.opts.center));
}

std::shared_ptr<Workflow> agentState::newRun(RunOptions o) const {
  auto runner = newRunner(os_, {}, setup_.admin, setup_.installer);
  return std::make_shared<Workflow>(os_, std::move(o), backgroundLaunch(os_, std::move(runner)),
                                    kAgentRedeemTexts);
}

std::optional<Session> agentState::session() const {
  std::lock_guard lk(mu_);
  if (sess_ && !sess_->Token.empty()) return sess_;
  return std::nullopt;
}

std::string agentState::clientToken() const {
  std::lock_guard lk(mu_);
  return cl_ ? cl_->Token : std::string();
}

std::optional<Client> agentState::requireClient(httplib::Response& res) {
  {
    std::lock_guard lk(mu_);
    if (cl_ && !cl_->Token.empty()) return *cl_;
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
  forgetRejectedSessionFile(os_, rejectedToken);
  std::lock_guard lk(mu_);
  if (!heldSessionRejected(cl_ ? std::optional(cl_->Token) : std::nullopt, rejectedToken)) return;
  sess_.reset();
  cl_.reset();
}

void agentState::holdSession(const Session& s) {
  Client c = NewClient(s.Center, os_);
  c.Token = s.Token;
  std::lock_guard lk(mu_);
  sess_ = s;
  cl_ = std::move(c);
}

void loadAgentSession(agentState& st) {
  auto s = loadSession(st.os());
  if (!s || s->Token.empty()) return;
  st.holdSession(*s);
  if (s->Account.ID != 0) return;
  Client c = NewClient(s->Center, st.os());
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
  (void)saveSession(st.os(), *s);
  st.holdSession(*s);
}

// --- request guard ----------------------------------------------------------

bool requestAllowed(const httplib::Request& req, int port, const std::string& token) {
  const std::string suffix = ":" + std::to_string(port);
  const std::string host = req.get_header_value("Host");
  // Only the address this agent listens on: another user can bind [::1] on
  // the same port, and "localhost" may resolve there first.
  auto ownHost = [&](const std::string& h) { return h == "127.0.0.1" + suffix; };
  if (!ownHost(host)) return false;
  // A preflight is never granted, so a page cannot send the token header.
  if (req.method == "OPTIONS") return false;
  // Only the agent's own pages (none today) may carry an Origin: "null"
  // (sandboxed and data: frames, file: pages) and every other site are refused.
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (!origin.starts_with("http://") || !ownHost(origin.substr(7))) return false;
  }
  if (req.has_header("Sec-Fetch-Site")) {
    const std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site != "same-origin" && site != "none") return false;
  }
  if (req.has_header("Sec-Fetch-Mode")) {
    const std::string mode = req.get_header_value("Sec-Fetch-Mode");
    if (mode == "no-cors" || mode == "navigate") return false;
  }
  if (req.has_header("Sec-Fetch-Dest") && req.get_header_value("Sec-Fetch-Dest") != "empty")
    return false;
  if (req.path == "/api/ping") return true;
  if (token.empty() || req.get_header_value_count("X-Kestrune-Token") != 1) return false;
  const std::string given = req.get_header_value("X-Kestrune-Token");
  // Constant time: every byte is looked at whatever the first difference.
  unsigned char diff = given.size() == token.size() ? 0 : 1;
  for (size_t i = 0; i < token.size(); ++i)
    diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
  return diff == 0;
}

namespace {

std::string bytesOfHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  return out;
}

std::string hexOf(std::string_view raw) {
  std::string hex;
  for (unsigned char c : raw) hex += fmt::format("{:02x}", c);
  return hex;
}

}  // namespace

std::string hmacSha256Hex(std::string_view key, std::string_view msg) {
  constexpr size_t kBlock = 64;
  std::string k = key.size() > kBlock ? bytesOfHex(sha256Hex(key)) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(msg);
  outer += bytesOfHex(sha256Hex(inner));
  return sha256Hex(outer);
}

Result<std::string> newAgentToken(Os& os) {
  auto raw = os.randomBytes(32);
  if (!raw) return fail(raw.error());
  return hexOf(*raw);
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

// --- taking over, port files ------------------------------------------------

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

struct PingReply {
  bool ok = false;
  std::string version;
  std::string proof;
  template <class V>
  void visit(V& v) {
    v("ok", ok);
    v("version", version);
    v("proof", proof);
  }
};

bool sameText(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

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

Takeover takeOverStaleAgent(Os& os, const std::string& portFile, int selfPid,
                            const std::function<void(int)>& kill) {
  // Another user's port file would have us ping, and agent.json kill, what
  // they name: only files we own are read.
  auto text = readOwnedFile(os, portFile);
  if (!text) return Takeover::None;
  std::string t = trimSpace(*text);
  int64_t port = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), port);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || port <= 0 || port > 65535)
    return Takeover::None;

  // A fresh challenge: a recorded answer from an earlier agent proves nothing.
  auto nonce = os.randomBytes(16);
  const std::string challenge = nonce ? hexOf(*nonce) : std::string();
  HttpRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/api/ping", port);
  req.timeoutMs = 1500;
  req.maxBytes = 1u << 16;
  req.followRedirects = false;
  if (!challenge.empty()) req.headers.push_back(std::string(kChallengeHeader) + ": " + challenge);
  auto rep = httpDo(req);
  if (!rep) return Takeover::None;
  // Any JSON object decodes (absent keys read as zero), so a server that
  // took over the dead agent's port and answers, say, a 404 in JSON would
  // count as an older agent. Only an agent's own ping answer counts.
  PingReply ping;
  if (rep->status != 200 || !decodeJson(rep->body, ping) || !ping.ok || ping.version.empty())
    return Takeover::None;

  // Whoever binds a dead agent's port can answer a ping with any version;
  // only the token (readable by this user alone) or the listening process
  // itself tells our agent from another user's squatter.
  const std::string dir = dirOf(portFile);
  bool proven = false;
  if (auto token = readOwnedFile(os, dir + "/agent.token"); token && !challenge.empty()) {
    std::string t = trimSpace(*token);
    proven = !t.empty() && sameText(ping.proof, pingProof(t, challenge));
  }
  long verifiedPid = 0;
  if (auto info = readOwnedFile(os, dir + "/agent.json")) {
    AgentInfo ai;
    // agent.json must describe the agent that answered: one left by an even
    // older agent (its own write failed) names a pid that may be reused.
    if (decodeJson(*info, ai) && ai.port == port && ai.pid > 0 && ai.pid != selfPid &&
        os.isOwnAgentProcess(static_cast<long>(ai.pid), static_cast<int>(port)))
      verifiedPid = static_cast<long>(ai.pid);
  }
  if (!proven && verifiedPid == 0) return Takeover::Untrusted;
  if (ping.version == kVersion) return Takeover::SameVersion;
  if (verifiedPid != 0) {
    kill(static_cast<int>(verifiedPid));
    os.sleep(std::chrono::milliseconds(400));
  }
  return Takeover::Replaced;
}

// --- the agent's files on the way out ---------------------------------------

namespace {

// Fixed before the handlers are armed: a signal handler may not allocate.
struct AgentFilePaths {
  char port[4096] = {};
  char token[4096] = {};
  char info[4096] = {};
  char portText[16] = {};
  char tokenText[160] = {};
};
AgentFilePaths gAgentFiles;
std::atomic<bool> gAgentFilesArmed{false};

void copyPath(char (&dst)[4096], const std::string& src) {
  size_t n = std::min(src.size(), sizeof dst - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void removeAgentFilesOnSignal(int sig) {
  int saved = errno;
  removeAgentFilesNow();
  removePendingCreds();
  errno = saved;
  // SA_RESETHAND put the default action back: end as the signal would.
  ::raise(sig);
}

// True when the file holds exactly `want` (a trailing newline allowed).
bool fileHolds(const char* path, const char* want) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[sizeof AgentFilePaths::tokenText + 2] = {};
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  if (buf[n - 1] == '\n') buf[n - 1] = '\0';
  return want[0] != '\0' && std::strcmp(buf, want) == 0;
}

}  // namespace

void removeAgentFilesNow() {
  if (!gAgentFilesArmed.exchange(false)) return;
  // Only while the port file still names this agent: a newer agent's files
  // stay. Before the port file is written, the token file is ours only while
  // it holds our token.
  if (::access(gAgentFiles.port, F_OK) != 0) {
    if (fileHolds(gAgentFiles.token, gAgentFiles.tokenText)) ::unlink(gAgentFiles.token);
    return;
  }
  if (!fileHolds(gAgentFiles.port, gAgentFiles.portText)) return;
  ::unlink(gAgentFiles.token);
  ::unlink(gAgentFiles.info);
  ::unlink(gAgentFiles.port);
}

void removeAgentFilesOnExit(const std::string& stateDir, int port, const std::string& token) {
  copyPath(gAgentFiles.port, stateDir + "/agent.port");
  copyPath(gAgentFiles.token, stateDir + "/agent.token");
  copyPath(gAgentFiles.info, stateDir + "/agent.json");
  std::string p = std::to_string(port);
  std::memcpy(gAgentFiles.portText, p.c_str(), p.size() + 1);
  size_t t = std::min(token.size(), sizeof gAgentFiles.tokenText - 1);
  std::memcpy(gAgentFiles.tokenText, token.data(), t);
  gAgentFiles.tokenText[t] = '\0';
  gAgentFilesArmed.store(true);
  struct sigaction sa {};
  sa.sa_handler = removeAgentFilesOnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction old {};
    // An ignored signal stays ignored (nohup): ignoring it was asked for.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

// --- the command ------------------------------------------------------------

namespace {

// A task of the agent's group: it ends the process when the parent is gone,
// or returns once the agent is closing (the group then waits at most a
// second for it).
void startWatchdog(agentState& st, long ppid) {
  st.go([&st, ppid] {
    while (!st.closing()) {
      st.os().sleep(std::chrono::seconds(1));
      if (st.closing()) return;
      if (!st.os().processAlive(ppid)) {
        std::fputs("父进程已退出，agent 自行退出\n", stderr);
        std::fflush(stderr);
        std::fflush(stdout);
        // The credentials of a run still waiting for its launcher go first.
        removePendingCreds();
        removeAgentFilesNow();
        // Straight out: the serving threads are still running, so no static
        // destructors may run under them.
        _exit(0);
      }
    }
  });
}

// Tells the watchdog to stop before the state (and its task group) goes.
struct ClosingOnExit {
  agentState& st;
  ~ClosingOnExit() { st.close(); }
};

}  // namespace

int agentMain(Os& os, std::ostream& out, std::ostream& err, const Options& opts) {
  // Read before anything else, so a parent that dies during start-up is noticed.
  const long ppid = os.parentPid();

  removeCredsOnTermination();
  // A folder others can write to would let them plant the session and the
  // port files this agent trusts.
  if (auto safe = checkStateDirSafe(os, stateDir(os)); !safe) {
    fmt::print(err, "agent 拒绝启动: {}\n", safe.error().msg);
    err.flush();
    return 1;
  }

  agentSetup setup;
  setup.opts = opts;
  if (auto h = os.hostName()) setup.hostname = *h;
  auto token = newAgentToken(os);
  if (!token) {
    fmt::print(err, "agent 生成口令失败: {}\n", token.error().msg);
    err.flush();
    return 1;
  }
  setup.token = *token;
  auto st = std::make_unique<agentState>(os, std::move(setup));
  ClosingOnExit closing{*st};
  loadAgentSession(*st);
  agentInstallStart(*st);

  AgentServer server(*st);
  auto port = server.listen();
  if (!port) {
    fmt::print(err, "agent 监听失败: {}\n", port.error().msg);
    err.flush();
    return 1;
  }

  const std::string state = stateDir(os);
  const std::string portFile = state + "/agent.port";
  const int self = static_cast<int>(os.currentPid());
  const Takeover prior =
      takeOverStaleAgent(os, portFile, self, [&os](int pid) { os.killProcess(pid); });
  if (prior == Takeover::SameVersion) {
    fmt::print(out, "已有同版本 agent 在跑，退出\n");
    out.flush();
    return 0;
  }
  if (prior == Takeover::Untrusted)
    fmt::print(err, "agent.port 记下的端口上不是本用户的 agent，不理会它，另起一个\n");

  // Armed before the first file is written: a signal between the writes and
  // the arming would leave files that name a dead agent.
  removeAgentFilesOnExit(state, *port, st->token());
  struct RemoveFilesOnReturn {
    ~RemoveFilesOnReturn() { removeAgentFilesNow(); }
  } removeOnReturn;
  // The secret first: a front end that finds the port must find it too.
  if (auto w = os.writeFileAtomic(state + "/agent.token", st->token() + "\n", 0600); !w) {
    fmt::print(err, "写口令文件失败: {}\n", w.error().msg);
    err.flush();
    return 1;
  }
  if (auto w = os.writeFileAtomic(portFile, std::to_string(*port), 0600); !w) {
    fmt::print(err, "写端口文件失败: {}\n", w.error().msg);
    err.flush();
    return 1;
  }
  (void)os.writeFileAtomic(state + "/agent.json", agentInfoText(*port, self), 0600);

  fmt::print(out, "kestrune agent 已启动: http://127.0.0.1:{}\n", *port);
  out.flush();

  if (ppid > 1) startWatchdog(*st, ppid);

  if (auto s = server.serve(); !s) {
    fmt::print(err, "agent 退出: {}\n", s.error().msg);
    err.flush();
    return 1;
  }
  return 0;
}

}  // namespace kestrune
