// The agent's whole request path from raw bytes: the HTTP parser, the request
// guard, the token check, the route table and every handler, served in this
// process against a fake center that also plays the account center.
//
// An input is one connection's bytes (several requests in a row are fine),
// served through AgentServer::serveBytes after two substitutions so that
// mutations can reach the handlers: "{PORT}" becomes the agent's port and
// "{TOKEN}" the start token the agent wrote to its state folder (empty when it
// wrote none). Each input starts signed in. Every JSON reply must be one
// object ended by a line feed, its "ok" (the session reply has none) a boolean.
// KESTRUNE_FUZZ_SHOW=1 prints the replies.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "center/state.h"
#include "os/base/textfmt.h"
#include "support/fake_server.h"

namespace {

using namespace kestrune;
using kestrune::testing::FakeServer;

// Privileged runs are refused at once: nothing here may run the installer.
class RefusingAdmin : public AdminRunner {
 public:
  bool handsDescriptors() const override { return true; }
  AdminOutcome run(const std::vector<std::string>&, NativeHandle) override {
    return {Error("fuzz: no administrator here"), ""};
  }
};

// The real file system under a private home, and no programs at all: the
// handlers' probes, installs and node starts find nothing to run. Unlike the
// tests' recording fake it keeps no history, so a long run stays small.
class FuzzOs final : public Os {
 public:
  explicit FuzzOs(std::string home) : home_(std::move(home)) {}
  SpawnResult spawn(const SpawnSpec& launch) override {
    SpawnResult r;
    r.startError = "exec: \"" + (launch.argv.empty() ? "" : launch.argv[0]) + "\": not found";
    return r;
  }
  std::optional<std::string> findProgram(const std::string&) override { return std::nullopt; }
  bool processAlive(long) override { return false; }
  void killProcess(long) override {}
  long currentPid() override { return 4242; }
  long parentPid() override { return 4241; }
  bool isAdmin() override { return false; }
  std::optional<std::string> env(const std::string& name) override { return real_->env(name); }
  std::string homeDir() override { return home_; }
  std::string tempDir() override { return home_; }
  std::string selfExe() override { return ""; }
  Result<std::string> hostName() override { return std::string("fuzz-host"); }
  int processorCount() override { return 4; }
  Result<std::string> randomBytes(std::size_t n) override { return real_->randomBytes(n); }
  Result<std::string> readFile(const std::string& path, std::size_t max) override {
    return real_->readFile(path, max);
  }
  Status writeFileAtomic(const std::string& path, const std::string& content,
                         unsigned mode) override {
    return real_->writeFileAtomic(path, content, mode);
  }
  Status rename(const std::string& from, const std::string& to) override {
    return real_->rename(from, to);
  }
  Status remove(const std::string& path) override { return real_->remove(path); }
  Status removeAll(const std::string& path) override { return real_->removeAll(path); }
  Status makeDirs(const std::string& path, unsigned mode) override {
    return real_->makeDirs(path, mode);
  }
  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override {
    return real_->makeTempDir(parent, prefix);
  }
  std::optional<FileInfo> fileInfo(const std::string& path) override {
    return real_->fileInfo(path);
  }
  Result<std::vector<std::string>> listDir(const std::string& path) override {
    return real_->listDir(path);
  }
  std::optional<FsStat> diskSpace(const std::string& path) override {
    return real_->diskSpace(path);
  }
  Result<NativeHandle> openAppend(const std::string& path, unsigned mode) override {
    return real_->openAppend(path, mode);
  }
  void closeHandle(NativeHandle h) override { real_->closeHandle(h); }
  std::int64_t userId() override { return real_->userId(); }
  Result<FileRead> readFileNoFollow(const std::string& path, std::size_t max) override {
    return real_->readFileNoFollow(path, max);
  }
  Result<NativeHandle> createExclusive(const std::string& path, unsigned mode) override {
    return real_->createExclusive(path, mode);
  }
  Result<NativeHandle> openTruncate(const std::string& path, unsigned mode) override {
    return real_->openTruncate(path, mode);
  }
  Result<NativeHandle> openRead(const std::string& path) override { return real_->openRead(path); }
  Result<std::string> readSome(NativeHandle h, std::size_t max) override {
    return real_->readSome(h, max);
  }
  Result<std::string> readAt(NativeHandle h, std::uint64_t offset, std::size_t max) override {
    return real_->readAt(h, offset, max);
  }
  Status writeAll(NativeHandle h, std::string_view data) override {
    return real_->writeAll(h, data);
  }
  Status writeAt(NativeHandle h, std::uint64_t offset, std::string_view data) override {
    return real_->writeAt(h, offset, data);
  }
  Status resizeHandle(NativeHandle h, std::uint64_t size) override {
    return real_->resizeHandle(h, size);
  }
  Status syncHandle(NativeHandle h) override { return real_->syncHandle(h); }
  std::optional<FileInfo> handleInfo(NativeHandle h) override { return real_->handleInfo(h); }
  std::chrono::steady_clock::time_point now() override { return real_->now(); }
  std::chrono::system_clock::time_point wallNow() override { return real_->wallNow(); }
  void sleep(std::chrono::milliseconds d) override { real_->sleep(d); }
  Result<std::optional<NativeHandle>> tryLockFile(const std::string& path, unsigned mode) override {
    return real_->tryLockFile(path, mode);
  }
  Result<bool> lockTaken(const std::string& path) override { return real_->lockTaken(path); }

 private:
  std::string home_;
  std::unique_ptr<Os> real_ = platformOs();
};

struct World {
  std::string home;
  std::unique_ptr<FakeServer> center;
  std::unique_ptr<FuzzOs> os;
  std::unique_ptr<agentState> st;
  std::unique_ptr<AgentServer> srv;
  int port = 0;
  Session session;
};

World* world = nullptr;

void fakeCenter(FakeServer& c) {
  using kestrune::testing::json;
  c.onJson(
      "GET", "/api/me",
      R"({"account":{"id":7,"name":"小明","username":"xiaoming","email":"x@example.com"},)"
      R"("nodes":[{"node_id":"n-1","name":"box","state":"online","gpu":"RTX 4090",)"
      R"("gpu_mem_mib":24564,"last_heartbeat":1,"state_detail":{"phase":"pull","progress":40}}],)"
      R"("keys":[{"id":3,"kind":"user","name":"k","prefix":"sk-ab","created_at":1}],)"
      R"("public_base":"https://p.example","install_url":"https://i.example","model":"m","token":""})");
  c.onJson("GET", "/api/public", R"({"online_nodes":1,"total_nodes":2,"nodes":[]})");
  c.onJson(
      "GET", "/api/earnings",
      R"({"summary":{"total_quota":5,"total_yuan":0.5},"by_day":[{"day":"2026-12-01","yuan":0.5}],)"
      R"("by_hour":null,"report":{"granularity":"day","best_day":{"day":"2026-12-01"}},)"
      R"("by_node":[],"prices":[]})");
  c.onJson("GET", "/api/keys",
           R"([{"id":3,"kind":"user","name":"k","prefix":"sk-ab","created_at":1}])");
  c.onJson("POST", "/api/keys", R"({"key":"sk-new","key_id":4,"kind":"user","warn":""})");
  c.onJson("GET", "/api/usage", R"({"by_account":[],"by_node":[{"node_id":"n-1","requests":3}]})");
  c.onJson(
      "GET", "/api/client/latest",
      R"({"version":"0.4.20","url":"https://d.example/k","platform":"linux/amd64","notes":"n"})");
  c.onJson("POST", "/api/claim", R"({"codes":["KS-AAAA-1111","KS-BBBB-2222"],"ttl":1800})");
  c.onJson("POST", "/node/claim",
           R"({"center_host":"c.example","api":"https://c.example","supply_key":"sk",)"
           R"("frp_token":"ft","image":"img:1","model":"IQ2_XS","context":8192})");
  c.onJson("POST", "/api/password", "{}");
  c.onPrefix("POST", "/api/keys/", [](const httplib::Request&) { return json("{}"); });
  c.onPrefix("POST", "/api/nodes/", [](const httplib::Request&) { return json("{}"); });
  // The account center.
  c.onJson("POST", "/api/desktop/login",
           R"({"success":true,"api_key":"wk-1","user":{"id":7,"name":"小明"}})");
  c.onJson("POST", "/api/desktop/sms-login",
           R"({"success":true,"api_key":"wk-1","user":{"id":7,"name":"小明"}})");
  c.onJson("POST", "/api/auth/sms/send", R"({"success":true})");
  c.onJson("POST", "/api/desktop/usage",
           R"({"success":true,"has_detail":true,"user_id":7,"balance":1.5,"used":0.5})");
  c.onJson("POST", "/api/session",
           R"({"token":"tok-1","account_id":7,"name":"小明","username":"xiaoming"})");
}

// An agent that checks a start token gets one, written where the agent writes
// its own (agent.token, 0600), as its start-up would.
void giveToken(agentSetup& setup) {
  setup.token = "fuzz-start-token-0123456789abcdef";
  (void)platformOs()->writeFileAtomic(dir(*platformOs()) + "/agent.token", setup.token + "\n",
                                      0600);
}

// The start token the agent left for its front end, if it leaves one.
std::string agentToken() {
  const std::string d = dir(*platformOs());
  for (const char* name : {"/agent.token", "/agent.key"}) {
    auto t = static_cast<Os&>(*world->os).readFile(d + name);
    if (t && !t->empty()) return trimSpace(*t);
  }
  if (auto info = static_cast<Os&>(*world->os).readFile(d + "/agent.json")) {
    auto j = nlohmann::json::parse(*info, nullptr, false);
    if (j.is_object() && j.contains("token") && j["token"].is_string())
      return j["token"].get<std::string>();
  }
  return "";
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

// Every reply in `in` that says it is JSON must be an envelope object.
void checkReplies(const std::string& in) {
  size_t at = 0;
  while (at < in.size()) {
    if (in.compare(at, 5, "HTTP/") != 0) break;
    size_t headEnd = in.find("\r\n\r\n", at);
    if (headEnd == std::string::npos) break;
    std::string head = in.substr(at, headEnd - at);
    size_t len = 0;
    if (auto cl = head.find("Content-Length: "); cl != std::string::npos)
      len = std::strtoul(head.c_str() + cl + 16, nullptr, 10);
    // A reply to HEAD names its length but carries no body.
    if (in.compare(headEnd + 4, 5, "HTTP/") == 0 || headEnd + 4 == in.size()) len = 0;
    std::string body = in.substr(headEnd + 4, len);
    if (len == 0) {
      at = headEnd + 4;
      continue;
    }
    if (head.find("Content-Type: application/json") != std::string::npos) {
      auto j = nlohmann::json::parse(body, nullptr, false);
      if (!j.is_object() || (j.contains("ok") && !j["ok"].is_boolean()) || body.empty() ||
          body.back() != '\n') {
        std::fprintf(stderr, "fuzz: not an envelope:\n%s\n", body.c_str());
        std::abort();
      }
    }
    at = headEnd + 4 + len;
  }
}

void setUp() {
  char tmpl[] = "/tmp/kestrune-fuzz-agent-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  auto* w = new World;
  world = w;
  w->home = tmpl;
  ::setenv("HOME", tmpl, 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  w->center = std::make_unique<FakeServer>();
  fakeCenter(*w->center);
  ::setenv("KESTRUNE_CENTER", w->center->url().c_str(), 1);
  ::setenv("KESTRUNE_WRENLY_BASE", w->center->url().c_str(), 1);
  w->session.Center = w->center->url();
  w->session.Token = "tok-1";
  w->session.Account = {7, "小明", "xiaoming", "x@example.com"};
  (void)saveSession(*platformOs(), w->session);

  w->os = std::make_unique<FuzzOs>(tmpl);
  agentSetup setup;
  setup.hostname = "fuzz-host";
  setup.admin = std::make_shared<RefusingAdmin>();
  giveToken(setup);
  w->st = std::make_unique<agentState>(*w->os, std::move(setup));
  loadAgentSession(*w->st);
  w->srv = std::make_unique<AgentServer>(*w->st);
  auto p = w->srv->listen();
  if (!p) {
    std::fprintf(stderr, "fuzz: the agent cannot listen: %s\n", p.error().msg.c_str());
    std::abort();
  }
  w->port = *p;  // bound for its number; the bytes go through serveBytes
}

// Back to signed in, whatever the last input did.
void signedIn() {
  auto stored = loadSession(*platformOs());
  if (!stored || stored->Token != world->session.Token)
    (void)saveSession(*platformOs(), world->session);
  bool held = world->st->clientToken() == world->session.Token;
  if (!held) world->st->holdSession(world->session);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setUp();
  // The server and the handlers' background tasks still run when the fuzzer
  // ends; no static destructor may run under them.
  std::atexit([] { std::_Exit(0); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signedIn();
  world->center->clearRequests();
  std::string request(reinterpret_cast<const char*>(data), size);
  replaceAll(request, "{PORT}", std::to_string(world->port));
  replaceAll(request, "{TOKEN}", agentToken());
  const auto in = std::make_optional(world->srv->serveBytes(request));
  // KESTRUNE_FUZZ_SHOW=1: the replies, to see what an input reaches.
  if (std::getenv("KESTRUNE_FUZZ_SHOW")) std::fprintf(stderr, "%s\n", in->c_str());
  checkReplies(*in);
  return 0;
}
