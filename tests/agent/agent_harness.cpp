/*
 * Gives the agent tests three ways to reach an agent: raw HTTP over a loopback socket, an agent
 * served on a thread of this process, and the real binary started as a child. A request is built
 * as text by rawRequest, sent and read to the end by rawBytes, and split into status, headers and
 * body by rawExchange; the in-process agent adds its access token on top. Whatever happens on
 * another thread or in another process is awaited by polling through eventually. The child's
 * output goes to files, which are read again at each poll for its start line.
 */
#include "agent_harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "os/base/textfmt.h"

extern char** environ;

namespace kestrune::testing {

// The lookup is exact, so the caller gives the name in lower case, as rawExchange stores it. A
// missing header and an empty one both give "".
std::string RawReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? "" : it->second;
}

nlohmann::json RawReply::json() const { return parsed(body); }

nlohmann::json parsed(const std::string& text) {
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Gives nullopt only when no connection came about. A send that fails or a read that times out
// still returns the bytes received so far, possibly none.
std::optional<std::string> rawBytes(int port, const std::string& request,
                                    std::chrono::milliseconds timeout, bool halfClose) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Splits the milliseconds for the socket options: 1500 ms becomes 1 s and 500000 µs. The limit
  // holds for each send or receive call, not for the whole exchange.
  timeval tv{static_cast<time_t>(timeout.count() / 1000),
             static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  size_t sent = 0;
  // One send may take only part of a long request. MSG_NOSIGNAL turns a peer that closed early
  // into an error rather than a SIGPIPE that would end the test program; its reply is then still
  // read below.
  while (sent < request.size()) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // Only the sending side ends: the peer sees the end of input, while its reply can still be
  // received.
  if (halfClose) ::shutdown(fd, SHUT_WR);
  std::string in;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the peer's close, a negative value a time-out or error; both end the reply with what
    // has arrived.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return in;
}

std::optional<RawReply> rawExchange(int port, const std::string& request,
                                    std::chrono::milliseconds timeout, bool halfClose) {
  auto got = rawBytes(port, request, timeout, halfClose);
  if (!got) return std::nullopt;
  const std::string& in = *got;
  auto headEnd = in.find("\r\n\r\n");
  // Without a complete head that starts as HTTP there is no reply to take apart, so cut-off or
  // foreign bytes count as no reply.
  if (headEnd == std::string::npos || in.compare(0, 5, "HTTP/") != 0) return std::nullopt;
  RawReply r;
  std::istringstream head(in.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  auto sp = line.find(' ');
  if (sp == std::string::npos) return std::nullopt;
  // In "HTTP/1.1 200 OK" the first space is at index 8; atoi starts at index 9 and stops at the
  // next space, giving 200.
  r.status = std::atoi(line.c_str() + sp + 1);
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    r.headers.emplace(lower(line.substr(0, colon)), trimSpace(line.substr(colon + 1)));
  }
  r.body = in.substr(headEnd + 4);
  if (auto cl = r.header("content-length"); !cl.empty()) {
    size_t n = std::stoul(cl);
    // Bytes beyond the declared length are cut off; a body shorter than declared stays short, so a
    // test can see it.
    if (r.body.size() > n) r.body.resize(n);
  }
  return r;
}

std::string rawRequest(const std::string& method, const std::string& target, int port,
                       const std::string& body, const std::vector<std::string>& extraHeaders) {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  // A Host line from the caller, in any letter case, takes the place of the default one, which
  // lets a test send a foreign host.
  for (const auto& h : extraHeaders) hasHost = hasHost || lower(h).rfind("host:", 0) == 0;
  if (!hasHost) r += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extraHeaders) r += h + "\r\n";
  // rawBytes reads until the peer closes; on a connection kept open it would wait for its
  // time-out.
  r += "Connection: close\r\n";
  // A POST, PUT or PATCH states its length even when empty ("Content-Length: 0"), while a GET
  // without a body carries neither header.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}

// --- in-process agent -------------------------------------------------------

InProcessAgent::InProcessAgent(const std::function<void(agentSetup&)>& configure,
                               AgentLimits limits)
    : os_(std::make_unique<FakeOs>()) {
  agentSetup setup;
  setup.hostname = "test-host";
  // The center the test set up, as the command line would resolve it.
  setup.opts.center = CenterBase(envOr("KESTRUNE_CENTER"));
  setup.opts.wrenly = WrenlyBase(envOr("KESTRUNE_WRENLY_BASE"));
  setup.token = newAgentToken(*os_).value_or("");
  EXPECT_EQ(setup.token.size(), 64u);
  // Runs after the defaults are set and before the setup is moved into the state, so a test can
  // override each of them.
  if (configure) configure(setup);
  st_ = std::make_unique<agentState>(*os_, std::move(setup));
  loadAgentSession(*st_);
  srv_ = std::make_unique<AgentServer>(*st_, limits);
  auto p = srv_->listen();
  if (!p) {
    // The thread is not started then and port_ stays 0; the destructor copes with both.
    ADD_FAILURE() << "agent cannot listen: " << p.error().msg;
    return;
  }
  port_ = *p;
  thread_ = std::thread([this] { (void)srv_->serve(); });
  // Serving has begun once a ping is answered.
  eventually([&] { return rawExchange(port_, rawRequest("GET", "/api/ping", port_)).has_value(); });
}

InProcessAgent::~InProcessAgent() {
  // The server is stopped first, then its thread joined, all before the members go: the thread
  // uses srv_ and the state behind it.
  if (srv_) srv_->stop();
  if (thread_.joinable()) thread_.join();
}

RawReply InProcessAgent::send(const std::string& method, const std::string& target,
                              const std::string& body, const std::vector<std::string>& headers) {
  std::vector<std::string> all = headers;
  bool named = false;
  // A token header named by the caller, even a wrong or empty one, suppresses the agent's own, so
  // tests can send bad tokens.
  for (const auto& h : headers) named = named || lower(h).rfind("x-kestrune-token:", 0) == 0;
  if (!named) all.push_back(tokenHeader());
  auto r = rawExchange(port_, rawRequest(method, target, port_, body, all));
  if (!r) {
    // The failure is recorded and an empty reply with status 0 returned, so the test goes on to
    // its own checks.
    ADD_FAILURE() << "no reply for " << method << " " << target;
    return {};
  }
  return *r;
}

RawReply InProcessAgent::get(const std::string& target, const std::vector<std::string>& headers) {
  return send("GET", target, "", headers);
}

RawReply InProcessAgent::post(const std::string& target, const std::string& body,
                              const std::vector<std::string>& headers) {
  return send("POST", target, body, headers);
}

// --- fixture ----------------------------------------------------------------

AgentTest::AgentTest()
    : centerEnv("KESTRUNE_CENTER", center.url()), wrenlyEnv("KESTRUNE_WRENLY_BASE", center.url()) {}

void AgentTest::signIn(int64_t id, const std::string& token) {
  Session s;
  s.Center = center.url();
  s.Token = token;
  s.Account.ID = id;
  s.Account.Name = "小明";
  s.Account.Username = "xiaoming";
  s.Account.Email = "x@example.com";
  // A failed ASSERT leaves only this helper; the calling test carries on with the failure
  // recorded.
  ASSERT_TRUE(saveSession(*platformOs(), s));
}

bool AgentTest::sessionFileExists() const {
  struct stat sb;
  return ::stat(sessionPath(*platformOs()).c_str(), &sb) == 0;
}

// --- real process -----------------------------------------------------------

AgentProcess::AgentProcess(const std::string& home, Options opt)
    : outPath_(home + "/" + opt.tag + ".out"), errPath_(home + "/" + opt.tag + ".err") {
  const auto& env = opt.env;
  const bool selfPidInAgentJson = opt.selfPidInAgentJson;
  const int staleAgentJsonPort = opt.staleAgentJsonPort;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    // Settings of the surrounding shell must not reach the agent. KESTRUNE_ variables given in the
    // options are added again below.
    if (v.starts_with("HOME=") || v.starts_with("KESTRUNE_")) continue;
    // A variable the options set replaces the inherited one.
    bool replaced = false;
    // The prefix compared includes the '=': "PATH=/x" gives "PATH=", which leaves a variable such
    // as PATHEXT alone. Each option entry must therefore contain an '='.
    for (const auto& o : env) replaced = replaced || v.starts_with(o.substr(0, o.find('=') + 1));
    if (!replaced) envs.emplace_back(v);
  }
  envs.push_back("HOME=" + home);
  for (const auto& e : env) envs.push_back(e);
  // These pointers lead into the strings of envs, which must not change or grow from here until
  // the exec.
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = KESTRUNE_BINARY;
  std::string agentWord = "agent";
  char* argv[] = {bin.data(), agentWord.data(), nullptr};
  std::string stateDir = home + "/.kestrune";
  std::string jsonPath = stateDir + "/agent.json";

  // Close-on-exec applies to these descriptors but not to their dup2 copies, so the agent inherits
  // the files as its stdout and stderr only.
  int outFd = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int errFd = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = ::fork();
  if (pid_ == 0) {
    // execve keeps the process ID, so the getpid() written here is the ID the agent itself will
    // have.
    if (selfPidInAgentJson) {
      ::mkdir(stateDir.c_str(), 0700);
      char text[128];
      int n = std::snprintf(text, sizeof text, "{\"port\":%d,\"pid\":%d,\"version\":\"0.4.18\"}",
                            staleAgentJsonPort, static_cast<int>(::getpid()));
      int fd = ::open(jsonPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        (void)!::write(fd, text, static_cast<size_t>(n));
        ::close(fd);
      }
    }
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

AgentProcess::~AgentProcess() {
  // Once waitExit has reaped the child its ID may belong to another process, so it must not be
  // signalled any more.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

namespace {
// A file that cannot be opened gives "", the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
}  // namespace

std::string AgentProcess::out() const { return slurp(outPath_); }
std::string AgentProcess::err() const { return slurp(errPath_); }

int AgentProcess::waitStarted(std::chrono::milliseconds limit) {
  static const std::string marker = "kestrune agent 已启动: http://127.0.0.1:";
  int port = 0;
  eventually(
      [&] {
        std::string o = out();
        auto at = o.find(marker);
        // The line counts only once its newline is there; otherwise a port caught half written,
        // "41" of "4100", would be taken as the whole number.
        if (at == std::string::npos || o.find('\n', at) == std::string::npos) return false;
        port = std::atoi(o.c_str() + at + marker.size());
        return true;
      },
      limit);
  return port;
}

std::optional<int> AgentProcess::waitExit(std::chrono::milliseconds limit) {
  std::optional<int> code;
  eventually(
      [&] {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
        // Set for an end by signal too, where code stays empty, so the destructor leaves the ID
        // alone in both cases.
        reaped_ = true;
        if (WIFEXITED(st)) code = WEXITSTATUS(st);
        return true;
      },
      limit);
  return code;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tried before the clock is looked at, so it runs at least once even with a
    // limit of zero, and once more after the last sleep.
    if (cond()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string golden(const std::string& name) {
  return slurp(std::string(KESTRUNE_TEST_DATA) + "/agent/" + name);
}

}  // namespace kestrune::testing
