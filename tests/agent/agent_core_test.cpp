// The service core over real HTTP: envelope bytes, route matching, the
// loopback guard, a burst of bad requests, taking over from an older agent,
// the port files, the watchdog and the exit codes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "agent_harness.h"
#include "center/http.h"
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
  ASSERT_TRUE(saveSession(*platformOs(), s));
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

// The status reply's lines, encoded a piece at a time while they grow, are
// the very bytes of encoding them whole, through appends, a changed line, a
// shorter log, a sliding window and another run's lines, in a random order.
TEST(AgentStatusLines, IncrementalEncodingEqualsTheWholeOne) {
  const std::vector<std::string> pieces = {
      "==> 2/5 取镜像", "  [ 1 MB / 4 MB  25%]", "<ok> & \"done\"", "tab\there", "\x01\x1f", "",
      "\\back\\slash"};
  std::mt19937 rnd(20261218);
  std::vector<std::string> before, now;
  EncodedLines enc;
  for (int step = 0; step < 2000; ++step) {
    now = before;
    bool otherRun = false;
    switch (rnd() % 8) {
      case 0:  // another run: nothing of the earlier one's text counts
        otherRun = true;
        now.assign(rnd() % 3, pieces[rnd() % pieces.size()]);
        break;
      case 1:  // a line rewritten in place
        if (!now.empty()) now[rnd() % now.size()] += "!";
        break;
      case 2:  // the first lines dropped
        now.erase(now.begin(), now.begin() + static_cast<long>(rnd() % (now.size() + 1)));
        break;
      case 4:  // the window slides: the oldest go as new ones come
        now.erase(now.begin(), now.begin() + static_cast<long>(rnd() % (now.size() + 1)));
        for (unsigned n = 1 + rnd() % 4; n > 0; --n) now.push_back(pieces[rnd() % pieces.size()]);
        break;
      case 3:  // nothing new
        break;
      default:  // lines appended
        for (unsigned n = 1 + rnd() % 4; n > 0; --n) now.push_back(pieces[rnd() % pieces.size()]);
    }
    enc.update(otherRun ? std::vector<std::string>{} : before, now);
    ASSERT_EQ("[" + enc.text + "]", writeJSON(Json(now), true)) << "step " << step;
    before = now;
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
  const std::string tok = agent.token();
  struct Case {
    std::vector<std::string> headers;
    bool allowed;
    bool withToken = true;
  } cases[] = {
      {{}, true},
      // Another user may bind [::1] on this port, and localhost may resolve there.
      {{"Host: localhost:" + p}, false},
      {{"Host: [::1]:" + p}, false},
      {{"Host: 127.0.0.1"}, false},
      {{"Host: 127.0.0.1:1" + p}, false},
      {{"Host: LOCALHOST:" + p}, false},
      {{"Host: evil.example:" + p}, false},  // DNS rebinding
      {{"Host: "}, false},
      // The secret: missing, wrong, a prefix, longer, empty, given twice.
      {{}, false, false},
      {{"X-Kestrune-Token: " + std::string(64, '0')}, false},
      {{"X-Kestrune-Token: " + tok.substr(0, 63)}, false},
      {{"X-Kestrune-Token: " + tok + "0"}, false},
      {{"X-Kestrune-Token: "}, false},
      {{"X-Kestrune-Token: " + tok, "X-Kestrune-Token: x"}, false},
      {{"x-kestrune-token: " + tok}, true},  // header names are case-blind
      // Only the agent's own origin.
      {{"Origin: http://127.0.0.1:" + p}, true},
      {{"Origin: http://localhost:" + p}, false},
      {{"Origin: http://[::1]:" + p}, false},
      {{"Origin: https://evil.example"}, false},
      {{"Origin: http://127.0.0.1.evil.example"}, false},
      {{"Origin: http://localhost:5173"}, false},  // another local page
      {{"Origin: http://127.0.0.2:" + p}, false},
      {{"Origin: http://127.0.0.1:" + p + "0"}, false},
      {{"Origin: http://127.0.0.1"}, false},
      {{"Origin: null"}, false},  // sandboxed and data: frames, file: pages
      {{"Origin: file://"}, false},
      {{"Sec-Fetch-Site: same-origin"}, true},
      {{"Sec-Fetch-Site: none"}, true},
      {{"Sec-Fetch-Site: same-site"}, false},  // another port of localhost
      {{"Sec-Fetch-Site: cross-site"}, false},
      {{"Sec-Fetch-Mode: no-cors"}, false},   // <img src>, <script src>
      {{"Sec-Fetch-Mode: navigate"}, false},  // a link or a form
      {{"Sec-Fetch-Mode: cors", "Sec-Fetch-Dest: empty"}, true},
      {{"Sec-Fetch-Dest: image"}, false},
      {{"Sec-Fetch-Dest: document"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.headers.empty() ? "plain" : c.headers[0]) + (c.withToken ? "" : " no token"));
    // A refused sign-out must change nothing.
    RawReply r;
    if (c.withToken) {
      r = agent.post("/api/logout", "", c.headers);
    } else {
      auto raw = rawExchange(agent.port(), rawRequest("POST", "/api/logout", agent.port()));
      ASSERT_TRUE(raw);
      r = *raw;
    }
    EXPECT_TRUE(r.header("access-control-allow-origin").empty());
    if (c.allowed) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      signIn();
      agent.state().holdSession(*loadSession(*platformOs()));
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
      EXPECT_EQ(r.body, "{\"error\":\"forbidden\",\"ok\":false}\n");
      EXPECT_TRUE(sessionFileExists());
      EXPECT_EQ(agent.get("/api/session").json()["logged_in"], true);
    }
  }
  // The ping alone needs no secret: an older agent's successor asks it.
  auto ping = rawExchange(agent.port(), rawRequest("GET", "/api/ping", agent.port()));
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->status, 200);
  auto session = rawExchange(agent.port(), rawRequest("GET", "/api/session", agent.port()));
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 403);

  // An image tag pointed at a revoke link never reaches the center.
  center.onJson("POST", "/api/keys/7/revoke", "");
  RawReply img = agent.get("/api/keys/7/revoke",
                           {"Sec-Fetch-Mode: no-cors", "Sec-Fetch-Dest: image",
                            "Sec-Fetch-Site: cross-site", "Referer: https://evil.example/"});
  EXPECT_EQ(img.status, 403);
  EXPECT_EQ(center.count("/api/keys/7/revoke"), 0u);
  EXPECT_EQ(agent.post("/api/keys/7/revoke").json()["key_id"], 7);  // the front end's own
  EXPECT_EQ(center.count("/api/keys/7/revoke"), 1u);

  // OPTIONS is never served, not even with the secret, and grants nothing.
  for (const char* target : {"/api/keys", "/api/logout", "/api/ping"}) {
    SCOPED_TRACE(target);
    RawReply pre =
        agent.send("OPTIONS", target, "",
                   {"Origin: http://localhost:5173", "Access-Control-Request-Method: POST"});
    EXPECT_EQ(pre.status, 403);
    for (const auto& [k, v] : pre.headers)
      EXPECT_EQ(k.rfind("access-control-", 0), std::string::npos);
  }
  EXPECT_EQ(agent.get("/api/session").json()["logged_in"], true);
}

// Requests too large or too slow are answered before their body is read, and
// a slow peer does not keep others out.
TEST_F(AgentCore, ResourceLimits) {
  AgentLimits limits;
  limits.requestDeadline = 1500ms;
  InProcessAgent agent({}, limits);
  const int port = agent.port();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string tok = agent.tokenHeader() + "\r\n";
  auto head = [&](const std::string& target, const std::string& extra) {
    return "POST " + target + " HTTP/1.1\r\n" + host + extra + "\r\n";
  };
  std::string manyHeaders, bigHeaders;
  for (int i = 0; i < 150; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  for (int i = 0; i < 70; ++i)
    bigHeaders += "X-B" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      // Only the head is sent: an answer proves the body was never waited for.
      {"refused before its body", head("/api/login/password", "Content-Length: 1000000000\r\n"),
       403},
      {"body above 1 MiB", head("/api/pack/export", tok + "Content-Length: 1048577\r\n"), 413},
      {"chunked body", head("/api/pack/export", tok + "Transfer-Encoding: chunked\r\n"), 411},
      {"two lengths", head("/api/pack/export", tok + "Content-Length: 1\r\nContent-Length: 2\r\n"),
       400},
      {"too many headers", head("/api/ping", manyHeaders), 431},
      {"head too large", head("/api/ping", bigHeaders), 431},
      {"head never ends", "GET /api/ping HTTP/1.1\r\n" + host, 408},
      {"body never comes", head("/api/pack/export", tok + "Content-Length: 10\r\n") + "{", 408},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t0 = std::chrono::steady_clock::now();
    auto r = rawExchange(port, c.request, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->json()["ok"], false) << r->body;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  }
  // Exactly 1 MiB is still read and handled (with the usual deadline: a
  // loaded machine may take a while for it).
  InProcessAgent roomy;
  std::string big(1u << 20, ' ');
  big.front() = '{';
  big.back() = '}';
  EXPECT_EQ(roomy.post("/api/pack/export", big).body,
            "{\"error\":\"没有装机码可导出（先生成装机码）\",\"ok\":false}\n");
  // A body of nothing but brackets is refused by the depth check, not parsed.
  EXPECT_EQ(roomy.post("/api/pack/export", std::string(1u << 20, '[')).body,
            "{\"error\":\"参数错误\",\"ok\":false}\n");

  // A peer that sends a byte now and then is cut off at the deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string drip = "GET /api/ping HTTP/1.1\r\n" + host + "X-Slow: " + std::string(100, 'x');
  auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (char ch : drip) {
    if (::send(fd, &ch, 1, MSG_NOSIGNAL) != 1) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, 0) > 0) {
      cut = true;
      break;
    }
    if (std::chrono::steady_clock::now() - t0 > 6s) break;
  }
  ::close(fd);
  EXPECT_TRUE(cut);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms);
}

// Slow peers holding every place: the ping is still answered promptly.
TEST_F(AgentCore, PingAnswersWhileSlowPeersHoldEveryConnection) {
  AgentLimits limits;
  limits.maxConnections = 16;
  limits.requestDeadline = 60s;  // only the shedding can help here
  InProcessAgent agent({}, limits);
  const int port = agent.port();
  std::vector<int> slow;
  for (int i = 0; i < 48; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      (void)::send(fd, "GET /api/ping HTTP/1.1\r\nX-A: ", 29, MSG_NOSIGNAL);
      slow.push_back(fd);
    } else {
      ::close(fd);
    }
  }
  ASSERT_EQ(slow.size(), 48u);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL);
    auto t0 = std::chrono::steady_clock::now();
    auto r = rawExchange(port, rawRequest("GET", "/api/ping", port), 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  }
  for (int fd : slow) ::close(fd);
}

// Bytes from memory take the same way as bytes from a socket: the limits and
// the guard first, then the routes.
TEST_F(AgentCore, ServeBytesTakesTheSocketsWay) {
  FakeOs fos;
  agentSetup setup;
  setup.token = std::string(64, 'a');
  agentState st(fos, setup);
  AgentServer srv(st);
  ASSERT_TRUE(srv.listen());
  const std::string h = "Host: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n";
  std::string out =
      srv.serveBytes("GET /api/ping HTTP/1.1\r\n" + h + "\r\n" + "GET /api/session HTTP/1.1\r\n" +
                     h + "X-Kestrune-Token: " + st.token() + "\r\n\r\n" +
                     "POST /api/logout HTTP/1.1\r\n" + h + "Content-Length: 1\r\n\r\nx");
  EXPECT_NE(out.find("{\"ok\":true,\"version\":\"0.4.19\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("{\"logged_in\":false}"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP/1.1 403"), std::string::npos) << out;
  EXPECT_NE(srv.serveBytes("POST /api/pack/export HTTP/1.1\r\n" + h + "X-Kestrune-Token: " +
                           st.token() + "\r\nContent-Length: 99999999\r\n\r\n")
                .find("HTTP/1.1 413"),
            std::string::npos);
}

// Pipelined requests are each answered at once, in order.
TEST_F(AgentCore, PipelinedRequestsAreAnsweredWithoutDelay) {
  InProcessAgent agent;
  const std::string h = "Host: 127.0.0.1:" + std::to_string(agent.port()) + "\r\n";
  std::string reqs = "GET /api/ping HTTP/1.1\r\n" + h + "\r\n" + "GET /api/session HTTP/1.1\r\n" +
                     h + agent.tokenHeader() + "\r\n\r\n" + "POST /api/pack/export HTTP/1.1\r\n" +
                     h + agent.tokenHeader() + "\r\nContent-Length: 2\r\n\r\n{}" +
                     "GET /api/ping HTTP/1.1\r\n" + h + "Connection: close\r\n\r\n";
  auto t0 = std::chrono::steady_clock::now();
  auto r = rawBytes(agent.port(), reqs, 8s);
  ASSERT_TRUE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  size_t replies = 0;
  for (size_t at = 0; (at = r->find("HTTP/1.1 200", at)) != std::string::npos; ++at) ++replies;
  EXPECT_EQ(replies, 4u) << *r;
  EXPECT_NE(r->find("{\"logged_in\":false}"), std::string::npos);
  EXPECT_NE(r->find("没有装机码可导出"), std::string::npos);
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

// A ping answer of `version`; with a `token`, it proves knowing that token
// (a squatter's "token" is its own guess).
void answerPing(FakeServer& srv, const std::string& version, const std::string& token = "") {
  srv.on("GET", "/api/ping", [version, token](const httplib::Request& req) {
    Json r{{"ok", true}, {"version", version}};
    if (!token.empty()) r["proof"] = pingProof(token, req.get_header_value(kChallengeHeader));
    return json(r.dump());
  });
}

TEST_F(AgentCore, TakeoverDecisions) {
  const std::string token(64, 'a');
  FakeServer older, same, sameProving, olderProving, squatter, junk, jsonNotFound, noVersion;
  answerPing(older, "0.4.18");
  answerPing(same, "0.4.19");
  answerPing(sameProving, "0.4.19", token);
  answerPing(olderProving, "0.4.18", token);
  answerPing(squatter, "0.4.19", std::string(64, 'b'));  // a proof, but of another secret
  junk.on("GET", "/api/ping", [](const httplib::Request&) {
    Reply r = json("<html>");
    r.contentType = "text/html";
    return r;
  });
  // Servers that took over a dead agent's port: JSON, but no agent's ping.
  jsonNotFound.onJson("GET", "/api/ping", R"({"detail":"Not Found"})", 404);
  noVersion.onJson("GET", "/api/ping", R"({"status":"ok"})");
  const int self = static_cast<int>(getpid());
  auto portOf = [](FakeServer& f) { return std::to_string(f.port()); };
  struct Case {
    std::string name, portText;
    int pidInJson;  // 0: no agent.json
    bool verified;  // the Os vouches for that pid as our agent on that port
    Takeover want;
    std::vector<int> killed;
    int jsonPort = 0;  // the port agent.json names; 0: the pinged one
  } cases[] = {
      {"json 404 from another server", portOf(jsonNotFound), 4242, true, Takeover::None, {}},
      {"json without a version", portOf(noVersion), 4242, true, Takeover::None, {}},
      {"no port file", "", 0, false, Takeover::None, {}},
      {"port not a number", "abc", 4242, true, Takeover::None, {}},
      {"port zero", "0", 4242, true, Takeover::None, {}},
      {"nothing listens", std::to_string(closedPort()), 4242, true, Takeover::None, {}},
      {"not an agent", portOf(junk), 4242, true, Takeover::None, {}},
      // Our agent, shown by its proof or by its process.
      {"same version proving the token stays",
       portOf(sameProving),
       0,
       false,
       Takeover::SameVersion,
       {}},
      {"same version, verified process, stays",
       portOf(same),
       4242,
       true,
       Takeover::SameVersion,
       {}},
      {"older version, verified process, killed",
       " " + portOf(older) + "\n",
       4242,
       true,
       Takeover::Replaced,
       {4242}},
      {"older version proving the token, unverified pid, not signalled",
       portOf(olderProving),
       4242,
       false,
       Takeover::Replaced,
       {}},
      // Anything else on the old port: another user's squatter.
      {"same version without proof", portOf(same), 4242, false, Takeover::Untrusted, {}},
      {"same version with a wrong proof", portOf(squatter), 4242, false, Takeover::Untrusted, {}},
      {"older version, unverified pid", portOf(older), 4242, false, Takeover::Untrusted, {}},
      {"older without agent.json", portOf(older), 0, false, Takeover::Untrusted, {}},
      {"agent.json naming another port",
       portOf(older),
       4242,
       true,
       Takeover::Untrusted,
       {},
       older.port() + 1},
      {"own pid never killed", portOf(older), self, true, Takeover::Untrusted, {}},
  };
  const std::string dir = home.stateDir();
  ::mkdir(dir.c_str(), 0700);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"/agent.port", "/agent.json", "/agent.token"})
      ::unlink((dir + f).c_str());
    if (!c.portText.empty()) home.write(".kestrune/agent.port", c.portText);
    home.write(".kestrune/agent.token", token + "\n");
    const int jsonPort = c.jsonPort ? c.jsonPort : std::atoi(c.portText.c_str());
    if (c.pidInJson) home.write(".kestrune/agent.json", agentInfoText(jsonPort, c.pidInJson));
    std::vector<int> killed;
    FakeOs os;
    os.manualClock = true;
    if (c.verified) os.ownAgents = {4242, self};
    auto got =
        takeOverStaleAgent(os, dir + "/agent.port", self, [&](int p) { killed.push_back(p); });
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(killed, c.killed);
    // Only a kill is followed by the wait for the old agent to let go of its port.
    EXPECT_EQ(os.sleeps(), killed.empty() ? std::vector<std::chrono::milliseconds>{}
                                          : std::vector<std::chrono::milliseconds>{400ms});
  }
}

// The proof is HMAC-SHA256 as front ends compute it with any library.
TEST(AgentPingProof, HmacSha256MatchesPublishedVectors) {
  struct Case {
    std::string key, msg, mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hmacSha256Hex(c.key, c.msg), c.mac) << c.msg;
}

// The agent's ping proves its token for a challenge, and only then.
TEST_F(AgentCore, PingProvesTheTokenForAChallenge) {
  InProcessAgent agent;
  auto ping = [&](const std::vector<std::string>& headers) {
    return agent.get("/api/ping", headers).json();
  };
  const std::string challenge = "0123456789abcdef0123456789abcdef";
  auto proven = ping({std::string(kChallengeHeader) + ": " + challenge});
  EXPECT_EQ(proven["proof"], pingProof(agent.token(), challenge));
  EXPECT_NE(ping({std::string(kChallengeHeader) + ": other"})["proof"], proven["proof"]);
  EXPECT_FALSE(ping({}).contains("proof"));
  EXPECT_FALSE(
      ping({std::string(kChallengeHeader) + ": " + std::string(300, 'x')}).contains("proof"));
}

// A proxy in the environment is for the outside world: the ping of an older
// agent, and any request to a loopback address, goes straight there.
TEST_F(AgentCore, LoopbackRequestsNeverGoThroughAProxy) {
  FakeServer same;
  answerPing(same, "0.4.19", "tok");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closedPort());
  ScopedEnv p1("http_proxy", proxy), p2("HTTP_PROXY", proxy), p3("ALL_PROXY", proxy),
      p4("all_proxy", proxy), n1("no_proxy", std::nullopt), n2("NO_PROXY", std::nullopt);
  const std::string dir = home.stateDir();
  ::mkdir(dir.c_str(), 0700);
  home.write(".kestrune/agent.port", std::to_string(same.port()));
  home.write(".kestrune/agent.token", "tok");
  FakeOs os;
  EXPECT_EQ(takeOverStaleAgent(os, dir + "/agent.port", 1, [](int) {}), Takeover::SameVersion);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    HttpRequest req;
    req.url = "http://" + host + ":" + std::to_string(same.port()) + "/api/ping";
    req.timeoutMs = 3000;
    auto r = httpDo(req);
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(r->status, 200);
  }
  // An outside address still uses the proxy (which here answers nothing).
  HttpRequest outside;
  outside.url = "http://example.invalid/";
  outside.timeoutMs = 3000;
  auto o = httpDo(outside);
  ASSERT_FALSE(o);
  EXPECT_NE(o.error().msg.find("connection refused"), std::string::npos) << o.error().msg;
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

// The real agent: its secret in agent.token, and a program it starts (here
// `docker start` for /api/node/start) sees no descriptor of the agent's own,
// not the front end's connection that asked for it, not the listener.
TEST_F(AgentCore, RealAgentWritesItsTokenAndStartsChildrenWithoutItsDescriptors) {
  home.write("bin/docker", "#!/bin/sh\nexec ls -l /proc/self/fd > \"$FD_LIST\" 2>&1\n");
  ASSERT_EQ(::chmod((home.path() + "/bin/docker").c_str(), 0755), 0);
  AgentProcess::Options opt;
  opt.env = {"KESTRUNE_CENTER=" + center.url(), "FD_LIST=" + home.path() + "/fds.txt",
             "PATH=" + home.path() + "/bin:/usr/bin:/bin"};
  AgentProcess a(home.path(), opt);
  int port = a.waitStarted();
  ASSERT_GT(port, 0) << a.err();

  std::string token = home.read(".kestrune/agent.token");
  ASSERT_EQ(token.size(), 65u);
  EXPECT_EQ(token.back(), '\n');
  token.pop_back();
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat sb;
  ASSERT_EQ(::stat((home.stateDir() + "/agent.token").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  auto refused = rawExchange(port, rawRequest("GET", "/api/session", port));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto r = rawExchange(
      port, rawRequest("POST", "/api/node/start", port, "", {"X-Kestrune-Token: " + token}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":true,\"state\":\"\"}\n");
  std::istringstream fds(home.read("fds.txt"));
  std::string line;
  int listed = 0;
  while (std::getline(fds, line)) {
    auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    ++listed;
    auto numAt = line.rfind(' ', arrow - 1) + 1;
    int fd = std::atoi(line.c_str() + numAt);
    std::string target = line.substr(arrow + 4);
    SCOPED_TRACE(line);
    EXPECT_EQ(target.find("socket:"), std::string::npos);
    // 0 to 2, and the listing's own directory.
    EXPECT_TRUE(fd <= 2 || (fd == 3 && target.find("/proc/") != std::string::npos));
  }
  EXPECT_GE(listed, 3);
}

// Another process took the dead agent's port and answers the ping, with this
// version or an older one; agent.json names a pid that now belongs to
// something else. The new agent neither trusts it nor kills anything.
TEST_F(AgentCore, SquatterOnTheOldPortIsNeitherTrustedNorKilled) {
  for (const std::string version : {"0.4.19", "0.3.0"}) {
    SCOPED_TRACE(version);
    TempHome h;
    FakeServer squatter;
    answerPing(squatter, version);
    pid_t bystander = ::fork();
    if (bystander == 0) {
      ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::string oldToken(64, 'c');
    h.write(".kestrune/agent.port", std::to_string(squatter.port()));
    h.write(".kestrune/agent.token", oldToken + "\n");
    h.write(".kestrune/agent.json", agentInfoText(squatter.port(), bystander));
    AgentProcess a(h.path());
    int port = a.waitStarted();
    EXPECT_GT(port, 0) << a.out() << a.err();
    EXPECT_EQ(squatter.count("/api/ping"), 1u);
    EXPECT_NE(a.err().find("不是本用户的 agent"), std::string::npos) << a.err();
    int st = 0;
    EXPECT_EQ(::waitpid(bystander, &st, WNOHANG), 0) << "the bystander was signalled";
    // The files now lead a front end to the new agent, not to the squatter.
    EXPECT_EQ(h.read(".kestrune/agent.port"), std::to_string(port));
    EXPECT_NE(h.read(".kestrune/agent.token"), oldToken + "\n");
    ::kill(bystander, SIGKILL);
    ::waitpid(bystander, &st, 0);
  }
}

// The process check a takeover relies on before it signals anything: only
// this user's kestrune agent holding the listener on that port passes.
TEST_F(AgentCore, OnlyTheRealAgentHoldingThePortIsVerified) {
  AgentProcess a(home.path());
  int port = a.waitStarted();
  ASSERT_GT(port, 0) << a.err();
  FakeServer other;
  pid_t bystander = ::fork();
  if (bystander == 0) {
    ::execlp("sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  auto os = platformOs();
  struct Case {
    const char* name;
    long pid;
    int port;
    bool want;
  } cases[] = {
      {"the agent on its port", a.pid(), port, true},
      {"the agent on another port", a.pid(), other.port(), false},
      {"the agent on a closed port", a.pid(), closedPort(), false},
      {"a listener that is no kestrune program", static_cast<long>(::getpid()), other.port(),
       false},
      {"a process that holds no listener", bystander, port, false},
      {"no such process", 0, port, false},
  };
  for (const auto& c : cases) EXPECT_EQ(os->isOwnAgentProcess(c.pid, c.port), c.want) << c.name;
  ::kill(bystander, SIGKILL);
  int st = 0;
  ::waitpid(bystander, &st, 0);
}

TEST(ListeningSocketInodes, ReadsTheListenersOfOnePortAndOwner) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n"
      "   0: 0100007F:A1B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 111 1 0000000000000000 100 0 0 10 0\n"
      "   1: 0100007F:A1B2 0100007F:C000 01 00000000:00000000 00:00000000 00000000  1000        "
      "0 222 1 0000000000000000 20 4 30 10 -1\n"
      "   2: 00000000:A1B2 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1001        "
      "0 333 1 0000000000000000 100 0 0 10 0\n"
      "   3: 0100007F:A1B3 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        "
      "0 444 1 0000000000000000 100 0 0 10 0\n"
      "   4: 00000000000000000000000001000000:A1B2 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000  1000        0 555 1 0000000000000000 100 0 0 10 "
      "0\n"
      "   5: garbage\n";
  const int port = 0xA1B2;
  EXPECT_EQ(listeningSocketInodes(table, port, 1000), (std::vector<std::uint64_t>{111, 555}));
  EXPECT_EQ(listeningSocketInodes(table, port, 1001), (std::vector<std::uint64_t>{333}));
  EXPECT_EQ(listeningSocketInodes(table, 0xA1B3, 1001), std::vector<std::uint64_t>{});
  EXPECT_EQ(listeningSocketInodes("", port, 1000), std::vector<std::uint64_t>{});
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

// Each file the agent cannot write is named as what it is; a state
// directory that is no folder is refused before anything is written.
TEST_F(AgentCore, UnwritableFilesEndWithCode1AndSayWhich) {
  struct Case {
    const char* blocked;  // a folder in this file's place (or a file in the state directory's)
    const char* err;
  } cases[] = {{".kestrune/agent.token", "写口令文件失败: "},
               {".kestrune/agent.port", "写端口文件失败: "},
               {".kestrune", "agent 拒绝启动: 状态目录 "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    TempHome h;
    if (std::string(c.blocked) == ".kestrune")
      h.write(".kestrune", "a file where the state directory should be");
    else
      std::filesystem::create_directories(h.path() + "/" + c.blocked + "/inside");
    AgentProcess a(h.path());
    EXPECT_EQ(a.waitExit(), 1);
    EXPECT_EQ(a.err().rfind(c.err, 0), 0u) << a.err();
    EXPECT_EQ(a.out(), "");
  }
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
  // Nothing left that would lead a front end to whoever takes the port next.
  for (const char* f : {"agent.port", "agent.token", "agent.json"})
    EXPECT_FALSE(std::filesystem::exists(home.stateDir() + "/" + f)) << f;
}

}  // namespace
}  // namespace kestrune::testing
