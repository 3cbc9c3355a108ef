// The service core over real HTTP: envelope bytes, route matching, the
// loopback guard, a burst of bad requests, taking over from an older agent,
// the port files, the watchdog and the exit codes.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "agent_harness.h"
#include "center/state.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

class AgentCore : public AgentTest {};

TEST_F(AgentCore, EnvelopeBytesMatchGoldenFiles) {
  Session s;
  s.Center = center.url();
  s.Token = "tok";
  s.Account = {7, "<小明>&Co", "xiaoming", "x@example.com"};
  ASSERT_TRUE(saveSession(s));
  center.onJson("GET", "/api/me", golden("me_center.json"));
  InProcessAgent agent;

  struct Case {
    std::string target, goldenFile;
  } cases[] = {
      {"/api/ping", "ping.json"},
      {"/api/session", "session.json"},  // sorted top level, record order inside, HTML escaped
      {"/api/me", "me.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawReply r = agent.get(c.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, golden(c.goldenFile));
  }
}

TEST_F(AgentCore, RouteMatching) {
  InProcessAgent agent;
  struct Case {
    std::string method, target;
    int status;
    std::string body;  // exact body
  } cases[] = {
      {"GET", "/", 404, "404 page not found\n"},
      {"GET", "/api", 404, "404 page not found\n"},
      {"GET", "/api/pingx", 404, "404 page not found\n"},
      {"GET", "/api/ping/", 404, "404 page not found\n"},
      {"POST", "/api/nodes", 404, "404 page not found\n"},
      {"GET", "/api/keysx/1/revoke", 404, "404 page not found\n"},
      {"GET", "/favicon.ico", 404, "404 page not found\n"},
      {"GET", "/api/ping?x=1", 200, "{\"ok\":true,\"version\":\"0.4.19\"}\n"},
      {"DELETE", "/api/ping", 200, "{\"ok\":true,\"version\":\"0.4.19\"}\n"},
      {"GET", "/api/keys/", 200, "{\"error\":\"not found\",\"ok\":false}\n"},
      {"GET", "/api/keys/7", 200, "{\"error\":\"not found\",\"ok\":false}\n"},
      {"PUT", "/api/keys/7/revoke/again", 200, "{\"error\":\"not found\",\"ok\":false}\n"},
      {"GET", "/api/pack/export", 200, "{\"error\":\"method\",\"ok\":false}\n"},
      {"GET", "/api/install/status", 200, "{\"claim_err\":\"\",\"idle\":true,\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawReply r = agent.send(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(AgentCore, RefusesRequestsNotFromTheLocalFrontEnd) {
  signIn();
  InProcessAgent agent;
  const std::string p = std::to_string(agent.port());
  struct Case {
    std::vector<std::string> headers;
    bool allowed;
  } cases[] = {
      {{}, true},
      {{"Host: localhost:" + p}, true},
      {{"Host: [::1]:" + p}, true},
      {{"Host: 127.0.0.1"}, false},
      {{"Host: 127.0.0.1:1" + p}, false},
      {{"Host: LOCALHOST:" + p}, false},
      {{"Host: evil.example:" + p}, false},  // DNS rebinding
      {{"Host: "}, false},
      {{"Origin: https://evil.example"}, false},
      {{"Origin: http://127.0.0.1.evil.example"}, false},
      {{"Origin: http://localhost:5173"}, true},
      {{"Origin: http://[::1]:8080"}, true},
      {{"Origin: null"}, true},
      {{"Sec-Fetch-Mode: no-cors"}, false},   // <img src>, <script src>
      {{"Sec-Fetch-Mode: navigate"}, false},  // a link or a form
      {{"Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"}, true},
      {{"Sec-Fetch-Dest: image"}, false},
      {{"Sec-Fetch-Dest: document"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.empty() ? "plain" : c.headers[0]);
    // A refused sign-out must change nothing.
    RawReply r = agent.post("/api/logout", "", c.headers);
    EXPECT_TRUE(r.header("access-control-allow-origin").empty());
    if (c.allowed) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      signIn();
      agent.state().holdSession(*loadSession());
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "{\"error\":\"forbidden\",\"ok\":false}\n");
      EXPECT_TRUE(sessionFileExists());
      EXPECT_EQ(agent.get("/api/session").json()["logged_in"], true);
    }
  }
  // An image tag pointed at a revoke link never reaches the center.
  center.onJson("POST", "/api/keys/7/revoke", "");
  RawReply img = agent.get("/api/keys/7/revoke",
                           {"Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image",
                            "Sec-Fetch-Site: cross-site", "Referer: https://evil.example/"});
  EXPECT_EQ(img.status, 403);
  EXPECT_EQ(center.count("/api/keys/7/revoke"), 0u);
  EXPECT_EQ(agent.get("/api/keys/7/revoke").json()["key_id"], 7);  // the front end's own request
  EXPECT_EQ(center.count("/api/keys/7/revoke"), 1u);

  // No CORS grant, even for a preflight from an allowed origin.
  RawReply pre =
      agent.send("OPTIONS", "/api/keys", "",
                 {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"});
  for (const auto& [k, v] : pre.headers)
    EXPECT_EQ(k.rfind("access-control-", 0), std::string::npos);
}

TEST_F(AgentCore, SurvivesABurstOfBadRequests) {
  signIn();
  center.onJson("POST", "/api/claim", R"({"codes":["KS-1"],"ttl":60})");
  InProcessAgent agent;
  const int port = agent.port();
  const std::vector<std::string> paths = {"/api/login/password",
                                          "/api/claim",
                                          "/api/keys",
                                          "/api/keys/x/revoke",
                                          "/api/install/start",
                                          "/api/nodes/a/b/c",
                                          "/api/password",
                                          "/api/checkup/status",
                                          "/api/nodes/%ff/stop",
                                          "/api/%zz",
                                          "/api/keys/%00/revoke",
                                          "/api/session"};
  const std::vector<std::string> bodies = {"",
                                           "{",
                                           "[]",
                                           "null",
                                           "{\"n\":\"x\"}",
                                           "{\"code\":123}",
                                           std::string(100000, '{'),
                                           "\xff\xfe\x00garbage",
                                           "{\"username\":[1,2,3]}",
                                           "{\"n\":1e400}"};
  const std::vector<std::string> raws = {
      "GARBAGE\r\n\r\n",
      "GET\r\n\r\n",
      "GET /api/ping HTTP/9.9\r\nHost: x\r\n\r\n",
      "POST /api/claim HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nContent-Length: 99999\r\n\r\n{",
      "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
      "BREW /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n",
  };
  std::atomic<int> answered{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 400; ++i) {
        size_t k = static_cast<size_t>(w * 400 + i);
        std::string req;
        bool raw = k % 3 == 2;
        switch (k % 3) {
          case 0:
            req = rawRequest("POST", paths[k % paths.size()], port, bodies[k % bodies.size()]);
            break;
          case 1:
            req = rawRequest(k % 2 ? "PATCH" : "DELETE", paths[k % paths.size()], port);
            break;
          default:
            req = raws[k % raws.size()];
        }
        if (rawExchange(port, req, 5s, raw)) ++answered;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_GT(answered.load(), 2000);  // the raw garbage may get no reply at all

  RawReply ping = agent.get("/api/ping");
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, "{\"ok\":true,\"version\":\"0.4.19\"}\n");
  EXPECT_EQ(agent.get("/api/session").json()["logged_in"], true);
}

// --- taking over ------------------------------------------------------------

TEST_F(AgentCore, TakeoverDecisions) {
  FakeServer older, same, junk, jsonNotFound, noVersion;
  older.onJson("GET", "/api/ping", R"({"ok":true,"version":"0.4.18"})");
  same.onJson("GET", "/api/ping", R"({"ok":true,"version":"0.4.19"})");
  junk.on("GET", "/api/ping", [](const httplib::Request&) {
    Reply r = json("<html>");
    r.contentType = "text/html";
    return r;
  });
  // Servers that took over a dead agent's port: JSON, but no agent's ping.
  jsonNotFound.onJson("GET", "/api/ping", R"({"detail":"Not Found"})", 404);
  noVersion.onJson("GET", "/api/ping", R"({"status":"ok"})");
  const int self = static_cast<int>(getpid());
  struct Case {
    std::string name, portText;
    int pidInJson;  // 0: no agent.json
    Takeover want;
    std::vector<int> killed;
    int jsonPort = 0;  // the port agent.json names; 0: the pinged one
  } cases[] = {
      {"json 404 from another server",
       std::to_string(jsonNotFound.port()),
       4242,
       Takeover::None,
       {}},
      {"json without a version", std::to_string(noVersion.port()), 4242, Takeover::None, {}},
      {"agent.json of another agent",
       std::to_string(older.port()),
       4242,
       Takeover::Replaced,
       {},
       older.port() + 1},
      {"no port file", "", 0, Takeover::None, {}},
      {"port not a number", "abc", 4242, Takeover::None, {}},
      {"port zero", "0", 4242, Takeover::None, {}},
      {"nothing listens", std::to_string(closedPort()), 4242, Takeover::None, {}},
      {"not an agent", std::to_string(junk.port()), 4242, Takeover::None, {}},
      {"same version stays", std::to_string(same.port()), 4242, Takeover::SameVersion, {}},
      {"older version killed",
       " " + std::to_string(older.port()) + "\n",
       4242,
       Takeover::Replaced,
       {4242}},
      {"own pid never killed", std::to_string(older.port()), self, Takeover::Replaced, {}},
      {"older without agent.json", std::to_string(older.port()), 0, Takeover::Replaced, {}},
  };
  const std::string dir = home.stateDir();
  ::mkdir(dir.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir + "/agent.port").c_str());
    ::unlink((dir + "/agent.json").c_str());
    if (!c.portText.empty()) home.write(".kestrune/agent.port", c.portText);
    const int jsonPort = c.jsonPort ? c.jsonPort : std::atoi(c.portText.c_str());
    if (c.pidInJson) home.write(".kestrune/agent.json", agentInfoText(jsonPort, c.pidInJson));
    std::vector<int> killed;
    auto got = takeOverStaleAgent(dir + "/agent.port", self, [&](int p) { killed.push_back(p); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(killed, c.killed);
  }
}

TEST_F(AgentCore, StartOverAStalePortWritesBothFiles) {
  home.write(".kestrune/agent.port", std::to_string(closedPort()));
  home.write(".kestrune/agent.json", "{\"port\":1,\"pid\":999999,\"version\":\"0.4.1\"}");
  AgentProcess::Options opt;
  opt.env = {"KESTRUNE_CENTER=" + center.url()};
  AgentProcess a(home.path(), opt);
  int port = a.waitStarted();
  ASSERT_GT(port, 0) << a.err();
  EXPECT_EQ(home.read(".kestrune/agent.port"), std::to_string(port));
  EXPECT_EQ(home.read(".kestrune/agent.json"), "{\"port\":" + std::to_string(port) +
                                                   ",\"pid\":" + std::to_string(a.pid()) +
                                                   ",\"version\":\"0.4.19\"}");
  for (const char* f : {"/agent.port", "/agent.json"}) {
    struct stat sb;
    ASSERT_EQ(::stat((home.stateDir() + f).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
  auto r = rawExchange(port, rawRequest("GET", "/api/ping", port));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"version\":\"0.4.19\"}\n");
}

TEST_F(AgentCore, OlderAgentIsKilledAndReplaced) {
  FakeServer older;
  older.onJson("GET", "/api/ping", R"({"ok":true,"version":"0.3.0"})");
  pid_t victim = ::fork();
  if (victim == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  home.write(".kestrune/agent.port", std::to_string(older.port()));
  home.write(".kestrune/agent.json", agentInfoText(older.port(), victim));
  AgentProcess a(home.path());
  int port = a.waitStarted();
  ASSERT_GT(port, 0) << a.err();
  int st = 0;
  ASSERT_EQ(::waitpid(victim, &st, 0), victim);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
  EXPECT_EQ(home.read(".kestrune/agent.port"), std::to_string(port));
}

TEST_F(AgentCore, OwnPidInAgentJsonIsNeverKilled) {
  FakeServer older;
  older.onJson("GET", "/api/ping", R"({"ok":true,"version":"0.3.0"})");
  home.write(".kestrune/agent.port", std::to_string(older.port()));
  AgentProcess::Options opt;
  opt.selfPidInAgentJson = true;
  opt.staleAgentJsonPort = older.port();
  AgentProcess a(home.path(), opt);
  int port = a.waitStarted();
  ASSERT_GT(port, 0) << a.err();
  EXPECT_EQ(older.count("/api/ping"), 1u);  // it did look at the older agent
  auto r = rawExchange(port, rawRequest("GET", "/api/ping", port));
  EXPECT_TRUE(r && r->status == 200);
}

TEST_F(AgentCore, SecondAgentOfTheSameVersionLeavesTheFirst) {
  AgentProcess first(home.path());
  int port = first.waitStarted();
  ASSERT_GT(port, 0) << first.err();
  const std::string portFile = home.read(".kestrune/agent.port");
  const std::string jsonFile = home.read(".kestrune/agent.json");

  AgentProcess::Options opt;
  opt.tag = "second";
  AgentProcess second(home.path(), opt);
  EXPECT_EQ(second.waitExit(), 0);
  EXPECT_EQ(second.out(), "已有同版本 agent 在跑，退出\n");
  EXPECT_EQ(home.read(".kestrune/agent.port"), portFile);
  EXPECT_EQ(home.read(".kestrune/agent.json"), jsonFile);
  auto r = rawExchange(port, rawRequest("GET", "/api/ping", port));
  EXPECT_TRUE(r && r->status == 200);
}

TEST_F(AgentCore, UnwritablePortFileEndsWithCode1) {
  home.write(".kestrune", "a file where the state directory should be");
  AgentProcess a(home.path());
  EXPECT_EQ(a.waitExit(), 1);
  EXPECT_EQ(a.err().rfind("写端口文件失败: ", 0), 0u) << a.err();
  EXPECT_EQ(a.out(), "");
}

bool processGone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s;
  std::getline(f, s);
  auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

TEST_F(AgentCore, EndsWhenItsParentEnds) {
  // A shell starts the agent in the background and exits shortly after.
  const std::string pidFile = home.path() + "/agent.pid";
  const std::string script = "HOME='" + home.path() + "' '" + std::string(KESTRUNE_BINARY) +
                             "' agent >'" + home.path() + "/wd.out' 2>'" + home.path() +
                             "/wd.err' & echo $! >'" + pidFile + "'; sleep 1";
  RunResult sh = runCommand({"/bin/sh", "-c", script});
  ASSERT_EQ(sh.status, 0);
  pid_t pid = std::atoi(home.read("agent.pid").c_str());
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(eventually([&] { return processGone(pid); }, 10s));
  if (!processGone(pid)) ::kill(pid, SIGKILL);
  EXPECT_NE(home.read("wd.out").find("kestrune agent 已启动"), std::string::npos);
  EXPECT_EQ(home.read("wd.err"), "父进程已退出，agent 自行退出\n");
}

}  // namespace
}  // namespace kestrune::testing
