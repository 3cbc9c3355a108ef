/*
 * Exercises the center client against local servers and checks what callers see: the attempts
 * made, the pauses between them, the error text and the bytes sent. A server that answers properly
 * serves the status, decoding and request checks, while a raw one plays canned connection
 * behaviour such as a reset, a silent close or a cut reply. Most failure tests attach a recording
 * clock, so retry pauses are counted rather than slept. The rule running through them is that a
 * passing transport failure gets three attempts, while a received response or a lasting failure
 * ends the call at once.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "center/api.h"
#include "center/http.h"
#include "os/base/textfmt.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::RawServer;
using testing::TempHome;

// A client whose pauses go to a fake clock that records them instead of
// sleeping.
struct Recorder {
  testing::FakeOs os;
  // Receives the number of pauses so far, counting the one in progress, so a test can change the
  // world between two chosen attempts. May stay empty.
  std::function<void(size_t)> onPause;
  Recorder() {
    os.manualClock = true;
    // Captures this, and attach() hands out the address of os, so a Recorder must stay where it
    // was built and outlive the calls of the client it is attached to.
    os.onSleep = [this](std::chrono::milliseconds) {
      if (onPause) onPause(pauses().size());
    };
  }
  void attach(Client& c) { c.HTTP.os = &os; }
  std::vector<std::chrono::milliseconds> pauses() const { return os.sleeps(); }
};

TEST(ClientRetry, TwoRefusalsThenSuccessTakesThreeAttempts) {
  int port = testing::closedPort();
  Client c = NewClient("http://127.0.0.1:" + std::to_string(port));
  Recorder rec;
  std::unique_ptr<FakeServer> srv;
  // The center comes up during the second pause: attempts 1 and 2 are refused.
  rec.onPause = [&](size_t n) {
    // n is 2 after the second refusal, so the server takes over the refused port just before
    // attempt 3.
    if (n == 2) {
      srv = std::make_unique<FakeServer>(port);
      srv->onJson("GET", "/api/public", R"({"online_nodes":3,"total_nodes":9})");
    }
  };
  rec.attach(c);
  auto r = c.Public();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->OnlineNodes, 3);
  // Three attempts leave two gaps, 400 ms and then 1200 ms; there is no pause after the last
  // attempt.
  EXPECT_EQ(rec.pauses(), (std::vector<std::chrono::milliseconds>{400ms, 1200ms}));
  // srv is null until the second pause, but the success asserted above means the server was
  // started. It saw just the third attempt.
  EXPECT_EQ(srv->count("/api/public"), 1u);
}

// No Recorder is attached here, so the client sleeps for real and the test takes at least 400 +
// 1200 = 1600 ms.
TEST(ClientRetry, RealPausesAreSleptBetweenAttempts) {
  RawServer raw(RawServer::closeSilently());
  Client c = NewClient(raw.url());
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.Me();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(raw.connections(), 3);
  EXPECT_GE(took, 1600ms);
  EXPECT_NE(r.error().msg.find("已自动重试 3 次仍未成功"), std::string::npos);
}

// Two ways a peer can drop the connection before replying. Both are retried, and the underlying
// cause must survive in the message next to the center's address.
TEST(ClientRetry, TransportFailuresAndHowOftenTheyAreTried) {
  struct Case {
    const char* name;
    RawServer::Behaviour behaviour;
    int attempts;
    const char* word;  // what the failure text must name
  } cases[] = {
      {"reset", RawServer::resetAtOnce(), 3, "connection reset"},
      {"eof", RawServer::closeSilently(), 3, "EOF"},
  };
  for (auto& c : cases) {
    // A fresh server per case starts the connection count from zero.
    RawServer raw(c.behaviour);
    Client cl = NewClient(raw.url());
    Recorder rec;
    rec.attach(cl);
    auto r = cl.Me();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(raw.connections(), c.attempts) << c.name;
    EXPECT_NE(r.error().msg.find(c.word), std::string::npos) << c.name << ": " << r.error().msg;
    EXPECT_NE(r.error().msg.find("连不上中心（" + raw.url() + "）"), std::string::npos);
  }
}

TEST(ClientRetry, UnknownHostIsTriedOnce) {
  // The .invalid top-level domain is reserved and never delegated, so the lookup fails without
  // depending on a real host.
  Client c = NewClient("http://nonexistent.invalid");
  Recorder rec;
  rec.attach(c);
  auto r = c.Me();
  ASSERT_FALSE(r);
  // No pause means no second attempt: an unknown name is not treated as a passing fault.
  EXPECT_TRUE(rec.pauses().empty());
  EXPECT_NE(r.error().msg.find("（域名解析失败：检查 DNS，或试试用手机热点再试）"),
            std::string::npos)
      << r.error().msg;
  // This part of the text is fixed and does not count attempts; it appears here after a single
  // one.
  EXPECT_NE(r.error().msg.find("已自动重试 3 次仍未成功"), std::string::npos);
}

TEST(ClientRetry, WholeRequestTimeoutIsRetriedAndNamed) {
  RawServer raw(RawServer::silent(1500ms));
  Client c = NewClient(raw.url());
  // Must stay well below the 1500 ms of silence so that the client gives up first. Three attempts
  // then cost about 600 ms, since the pauses are just recorded.
  c.HTTP.timeoutMs = 200;
  Recorder rec;
  rec.attach(c);
  auto r = c.Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(raw.connections(), 3);
  EXPECT_NE(r.error().msg.find("（网络超时：换个网络或关掉代理再试）"), std::string::npos)
      << r.error().msg;
}

TEST(ClientRetry, RefusedNamesThePort) {
  int port = testing::closedPort();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  Client c = NewClient(base);
  Recorder rec;
  rec.attach(c);
  auto r = c.Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(rec.pauses().size(), 2u);
  // rfind with position 0 matches at the start or not at all, so this is a prefix check: address,
  // hint with the port, then the retry text. The raw cause follows, checked below.
  EXPECT_EQ(r.error().msg.rfind("连不上中心（" + base + "）（连接被拒：" + std::to_string(port) +
                                    " 端口不通，检查服务是否在跑/防火墙是否放行）：已自动重试 3 "
                                    "次仍未成功。",
                                0),
            0u)
      << r.error().msg;
  EXPECT_NE(r.error().msg.find("connection refused"), std::string::npos);
}

TEST(NetErrMsg, HintTableAndPortRule) {
  struct Case {
    const char* base;
    const char* err;
    const char* hint;
  } cases[] = {
      {"https://c", "net/http: TLS handshake timeout",
       "（握手超时：多为本机网络/代理/VPN 或运营商对该域名不稳定）"},
      {"https://c", "x509: certificate signed by unknown authority",
       "（证书校验失败：检查本机时间是否正确、是否有代理劫持 HTTPS）"},
      {"https://c", "lookup c: no such host", "（域名解析失败：检查 DNS，或试试用手机热点再试）"},
      {"http://h:8801", "connect: Connection Refused",
       "（连接被拒：8801 端口不通，检查服务是否在跑/防火墙是否放行）"},
      {"http://h", "connect: connection refused",
       "（连接被拒：443 端口不通，检查服务是否在跑/防火墙是否放行）"},
      {"http://[::1]:9000/x", "connection refused",
       "（连接被拒：9000 端口不通，检查服务是否在跑/防火墙是否放行）"},
      {"not a url", "connection refused",
       "（连接被拒：443 端口不通，检查服务是否在跑/防火墙是否放行）"},
      {"https://c", "i/o timeout", "（网络超时：换个网络或关掉代理再试）"},
      {"https://c", "something else", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(netErrMsg(c.base, c.err), std::string("连不上中心（") + c.base + "）" + c.hint +
                                            "：已自动重试 3 次仍未成功。" + c.err);
  }
}

// Decides which failures get another attempt. Matching is by words inside the text and ignores
// case. A failed lookup differs by wording: "temporary failure" is retried, "no such host" is not.
// An empty text is not retryable.
TEST(NetErr, RetryableWords) {
  struct Case {
    const char* msg;
    bool retry;
  } cases[] = {{"read: Connection Reset by peer", true},
               {"EOF", true},
               {"i/o timeout", true},
               {"write: broken pipe", true},
               {"temporary failure in name resolution", true},
               {"no route to host", true},
               {"network is unreachable", true},
               {"lookup x: no such host", false},
               {"x509: certificate has expired", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(isRetryableNetErr(c.msg), c.retry) << c.msg;
}

// The message in the JSON body wins when it is not empty. Otherwise the text is built from the
// status, as for the 500 with an empty message and the 502 with an HTML body, except that a bare
// 401 asks the user to log in again. Of these statuses 401 alone counts as an authentication
// error; 403 does not.
TEST(ClientStatus, ErrorMappingTable) {
  struct Case {
    int status;
    const char* body;
    const char* msg;
    bool auth;
  } cases[] = {
      {401, R"({"error":{"message":"令牌过期"}})", "令牌过期", true},
      {401, "", "登录已失效，请重新登录", true},
      {403, "", "中心返回 403", false},
      {500, R"({"error":{"message":""}})", "中心返回 500", false},
      {409, R"({"error":{"message":"名字已占用"}})", "名字已占用", false},
      {502, "<html>bad gateway</html>", "中心返回 502", false},
  };
  FakeServer srv;
  for (const auto& c : cases) {
    srv.onJson("GET", "/api/me", c.body, c.status);
    Client cl = NewClient(srv.url());
    Recorder rec;
    rec.attach(cl);
    auto r = cl.Me();
    ASSERT_FALSE(r) << c.status;
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(r.error().isAuth(), c.auth) << c.status;
    // Any status received is an answer from the center, so even 500 and 502 end the call after one
    // attempt.
    EXPECT_TRUE(rec.pauses().empty()) << "no retry after a response";
  }
}

TEST(ClientStatus, EmptySuccessLeavesOutPlaceUntouchedAndBadJsonFails) {
  FakeServer srv;
  srv.onJson("GET", "/api/me", "");
  Client c = NewClient(srv.url());
  State st;
  st.Model = "kept";
  // An empty body on success skips decoding, so the call succeeds and st keeps its earlier value.
  ASSERT_TRUE(c.call("GET", "/api/me", nullptr, &st));
  EXPECT_EQ(st.Model, "kept");

  // Replaces the empty reply with a 200 carrying an HTML page, as a captive portal would send. The
  // status alone would pass; decoding is what rejects it.
  srv.on("GET", "/api/me", [](const httplib::Request&) {
    testing::Reply r;
    r.body = "<!doctype html><p>portal</p>";
    r.contentType = "text/html";
    return r;
  });
  auto r = c.Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "invalid character '<' looking for beginning of value");
}

TEST(ClientStatus, ReplyIsCutAtFourMiB) {
  FakeServer srv;
  // Valid JSON of 5 MiB: cut, it no longer decodes.
  std::string big = R"({"model":")" + std::string(5u << 20, 'x') + R"("})";
  // The cut falls inside the string value, so the closing quote and brace are lost and the decoder
  // reports an early end.
  srv.onJson("GET", "/api/me", big);
  Client c = NewClient(srv.url());
  auto r = c.Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unexpected end of JSON input");
  // Just under the limit still decodes.
  std::string fits = R"({"account":{},"model":")" + std::string((4u << 20) - 40, 'y') + R"("})";
  srv.onJson("GET", "/api/me", fits);
  auto ok = c.Me();
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->Model.size(), (4u << 20) - 40);
}

TEST(ClientStatus, RedirectIsFollowedAndAFailedNextHopIsATransportFailure) {
  FakeServer srv;
  int port = testing::closedPort();
  auto redirectTo = [](std::string where) {
    // Copies the target into the handler, which runs long after redirectTo has returned.
    return [where](const httplib::Request&) {
      testing::Reply r;
      r.status = 302;
      r.headers = {{"Location", where}};
      return r;
    };
  };
  srv.on("GET", "/api/public", redirectTo(srv.url() + "/v2/public"));
  srv.onJson("GET", "/v2/public", R"({"online_nodes":4})");
  // Points the second hop at a closed port, so the first hop answers and the next one is refused.
  srv.on("GET", "/api/me", redirectTo("http://127.0.0.1:" + std::to_string(port) + "/api/me"));
  Client c = NewClient(srv.url());
  Recorder rec;
  rec.attach(c);
  auto pub = c.Public();
  ASSERT_TRUE(pub) << pub.error().msg;
  EXPECT_EQ(pub->OnlineNodes, 4);

  // The redirect's own status is no reply: the next hop was refused.
  State st;
  st.Model = "untouched";
  auto r = c.call("GET", "/api/me", nullptr, &st);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("（连接被拒："), std::string::npos) << r.error().msg;
  EXPECT_NE(r.error().msg.find("connection refused"), std::string::npos) << r.error().msg;
  // Each retry starts again from the original address, so the redirecting server is asked three
  // times.
  EXPECT_EQ(srv.count("/api/me"), 3u) << "a refused next hop is retried like any refusal";
}

// The header promises 100 bytes but 9 arrive before the close. Since a response had begun, the
// client decodes what it has and reports the JSON error instead of retrying.
TEST(ClientStatus, TruncatedBodyIsUsedAsReadAndNotRetried) {
  RawServer raw(
      RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                           "100\r\n\r\n{\"model\":"));
  Client c = NewClient(raw.url());
  Recorder rec;
  rec.attach(c);
  auto r = c.Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(raw.connections(), 1);
  EXPECT_EQ(r.error().msg, "unexpected end of JSON input");
}

// A reply header over the limit is the peer's fault, not the network's: its
// own text, one attempt, never curl's "Out of memory".
TEST(ClientStatus, OversizedReplyHeaderHasItsOwnText) {
  auto reply = [](const std::string& headerLines) {
    const std::string body = R"({"account":{"name":"a"},"model":"fits"})";
    return "HTTP/1.1 200 OK\r\n" + headerLines +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  // Builds n distinct header lines of each + 10 bytes plus the digits of the index, for example
  // 1011 bytes for index 0 with 1000 h's.
  auto lines = [](size_t n, size_t each) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
      s += "X-Pad-" + std::to_string(i) + ": " + std::string(each, 'h') + "\r\n";
    return s;
  };
  // The limit covers the headers together, not just a single long line: 200 lines of about 1 KB
  // (202490 bytes) fail although each is short, while 60 such lines (60710 bytes) pass.
  struct Case {
    const char* name;
    std::string headers;
    bool fits;
  } cases[] = {
      {"one 1 MiB line", lines(1, 1u << 20), false},
      {"many lines past the limit", lines(200, 1000), false},
      {"just under the limit", lines(60, 1000), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The canned reply is complete here, its Content-Length matching the body, so header size is
    // the one thing that varies.
    RawServer raw(RawServer::truncated(reply(c.headers)));
    Client cl = NewClient(raw.url());
    Recorder rec;
    rec.attach(cl);
    auto r = cl.Me();
    if (c.fits) {
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(r->Model, "fits");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().msg.find(replyHeaderTooLarge()), std::string::npos) << r.error().msg;
    EXPECT_EQ(lower(r.error().msg).find("out of memory"), std::string::npos) << r.error().msg;
    EXPECT_EQ(raw.connections(), 1) << "an oversized header is not retried";
    EXPECT_EQ(r.error().msg.find("连不上中心"), std::string::npos) << r.error().msg;
  }
}

TEST(ClientWire, HeadersTokenAndBodies) {
  FakeServer srv;
  srv.onJson("POST", "/api/keys", R"({"key":"sk-1","key_id":5,"kind":"client","warn":"w"})");
  srv.onJson("POST", "/api/password", "");
  // A body that cannot be decoded proves that RevokeKey ignores the reply and goes by the status.
  srv.onJson("POST", "/api/keys/12/revoke", "not json at all");
  // One list is empty and the other null; GetUsage must accept both.
  srv.onJson("GET", "/api/usage", R"({"by_account":[],"by_node":null})");
  srv.onJson("GET", "/api/client/latest", R"({"version":"0.5.0","urls":{"a":"b"}})");
  srv.onJson("POST", "/api/nodes/n-1/stop", R"({"ok":true})");
  srv.onJson("GET", "/api/public", "{}");

  Client c = NewClient(srv.url());
  c.Token = "tok";
  auto k = c.CreateKey("client", "我的<键>");
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(k->KeyID, 5);
  ASSERT_TRUE(c.ChangePassword("old1", "new2"));
  ASSERT_TRUE(c.RevokeKey(12));  // the reply is not read
  ASSERT_TRUE(c.GetUsage(0));
  ASSERT_TRUE(c.GetUsage(1700000000));
  auto l = c.GetClientLatest("darwin arm64&x");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->URLs->at("a"), "b");
  ASSERT_TRUE(c.NodeAction("n-1", "stop"));
  Client anon = NewClient(srv.url());
  ASSERT_TRUE(anon.Public());

  auto reqs = srv.requests();
  // Requests are checked by index in the order of the calls above, so adding or moving a call
  // shifts the indexes below.
  ASSERT_EQ(reqs.size(), 8u);
  EXPECT_EQ(reqs[0].body, R"({"kind":"client","name":"我的\u003c键\u003e"})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].header("User-Agent"), "kestrune-client/0.4.19");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body, R"({"new":"new2","old":"old1"})");
  EXPECT_EQ(reqs[2].path, "/api/keys/12/revoke");
  // A since of 0 means no lower bound and is left out of the query; the next request shows a
  // non-zero value being sent.
  EXPECT_EQ(reqs[3].path, "/api/usage");
  EXPECT_EQ(reqs[4].path, "/api/usage?since=1700000000");
  // The space becomes + and the ampersand %26; a bare ampersand would end the platform value and
  // begin another parameter.
  EXPECT_EQ(reqs[5].path, "/api/client/latest?platform=darwin+arm64%26x");
  EXPECT_EQ(reqs[5].header("Content-Type"), "application/json");  // also without a body
  // An action without arguments still posts an empty JSON object.
  EXPECT_EQ(reqs[6].body, "{}");
  EXPECT_EQ(reqs[7].header("Authorization"), "");
}

// An address that cannot be parsed is a usage error, not a network one, so the message lacks the
// "cannot reach the center" prefix and nothing is retried.
TEST(ClientWire, MalformedURLIsReturnedUnchanged) {
  Client c = NewClient("http://bad host");
  Recorder rec;
  rec.attach(c);
  auto r = c.Me();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.find("连不上中心"), std::string::npos) << r.error().msg;
  EXPECT_TRUE(rec.pauses().empty());
}

TEST(ClientWire, CertificateFailureIsNamed) {
  TempHome home;
  std::string key = home.path() + "/k.pem", crt = home.path() + "/c.pem";
  std::string cmd =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + key +
      " -out " + crt + " >/dev/null 2>&1";
  // Skips before the server and its thread exist, so returning here leaves nothing to stop.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a certificate here";
  httplib::SSLServer tls(crt.c_str(), key.c_str());
  tls.Get("/api/me", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  });
  // Binding comes first so the port is known here; accepting connections then blocks the separate
  // thread.
  int port = tls.bind_to_any_port("127.0.0.1");
  std::thread t([&] { tls.listen_after_bind(); });
  while (!tls.is_running()) std::this_thread::sleep_for(5ms);
  Client c = NewClient("https://127.0.0.1:" + std::to_string(port));
  Recorder rec;
  rec.attach(c);
  auto r = c.Me();
  // Stop and join must precede the assertions: ASSERT_FALSE returns from the test on failure, and
  // destroying a thread that is still joinable ends the whole process.
  tls.stop();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().msg.find("（证书校验失败：检查本机时间是否正确、是否有代理劫持 HTTPS）"),
            std::string::npos)
      << r.error().msg;
  // The self-signed certificate would fail the same way again, so there is one attempt.
  EXPECT_TRUE(rec.pauses().empty());
}

// The address is resolved from the option and the variable's value as given;
// nothing here reads the environment.
TEST(CenterAddress, PrecedenceAndTrimming) {
  TempHome home;
  // Sets the real variable to an address no case expects, so a hidden read of the environment
  // would show up in the cases that want the default.
  testing::ScopedEnv env("KESTRUNE_CENTER", "https://ignored.example");
  struct Case {
    const char* flag;
    std::optional<std::string> env;
    std::string want;
  } cases[] = {
      {"https://f.example//", "https://e.example/", "https://f.example"},
      {"https://f.example", std::nullopt, "https://f.example"},
      {"", "https://e.example///", "https://e.example"},
      {"", std::nullopt, kDefaultCenter},
      {"", "", kDefaultCenter},
      {"///", "https://e.example", kDefaultCenter},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveCenter(c.flag, c.env), c.want) << c.flag;
  EXPECT_EQ(CenterBase(""), kDefaultCenter);
  EXPECT_EQ(NewClient("").Base, kDefaultCenter);
  // NewClient keeps a given address as it is, trailing slash included; trimming belongs to
  // resolveCenter.
  EXPECT_EQ(NewClient("http://given/").Base, "http://given/");
  EXPECT_EQ(NewClient("").Token, "");
}

}  // namespace
}  // namespace kestrune
