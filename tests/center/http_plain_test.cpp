// The loopback plain-HTTP transport against the libcurl one: the same bytes
// from the same peer must give the same reply or the same failure text.
#include "center/plain/http_plain.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "os/modules.h"
#include "support/fake_server.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::closedPort;
using testing::RawServer;
using Answer = std::expected<HttpReply, HttpError>;

// Finds the libcurl transport by symbol name in its shared module and calls it through a cast
// pointer, so the signature written here must match the exported function exactly. If the lookup
// fails, the expectation records the error, the call is skipped and the default Answer comes back,
// which holds an empty reply and not an error.
Answer viaCurl(const HttpRequest& req) {
  auto sym = moduleSymbol("kestrune-net.so", "kestrune_net_http_do");
  EXPECT_TRUE(sym) << sym.error();
  Answer out;
  if (sym) reinterpret_cast<void (*)(const HttpRequest*, Answer*)> (*sym)(&req, &out);
  return out;
}

// Flattens either outcome into one string, so a single EXPECT_EQ covers status and body or the
// failure text and prints both sides on a mismatch. A 200 with body ok becomes "status 200 body
// [ok]"; the brackets make an empty body visible. Reply headers are not compared.
std::string shown(const Answer& a) {
  return a ? "status " + std::to_string(a->status) + " body [" + a->body + "]"
           : "error " + a.error().msg;
}

TEST(PlainHttp, AnswersAsTheLibcurlTransportDoes) {
  // 70 << 10 is 71680 bytes of padding in one header, while the body is only two bytes, so the
  // size of the head alone decides the "header over the limit" case.
  const std::string bigHead =
      "HTTP/1.1 200 OK\r\nX-Pad: " + std::string(70 << 10, 'p') + "\r\nContent-Length: 2\r\n\r\nok";
  // Peers send raw bytes, so framing is spelled out by hand. Chunk sizes are hexadecimal: in the
  // chunked case "3" brings abc and "10" brings the 16 bytes up to f, which makes a 19-byte body.
  // The extension ;x=1 and the trailer T: 1 are not part of it.
  struct Case {
    const char* name;
    RawServer::Behaviour peer;
    // Left empty when the plain GET is sent as it is; the loop tests for that, because calling an
    // empty std::function throws.
    std::function<void(HttpRequest&)> adjust;  // from a GET of /api/x
  } cases[] = {
      {"length", RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), {}},
      {"length with more bytes after it",
       RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nhello"),
       {}},
      {"chunked, an extension and a trailer",
       RawServer::truncated("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3;x=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nT: 1\r\n\r\n"),
       {}},
      {"until the close", RawServer::truncated("HTTP/1.0 200 OK\r\n\r\nto the end"), {}},
      {"interim responses first",
       RawServer::truncated("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: x\r\n"
                            "\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnope"),
       {}},
      {"no content", RawServer::truncated("HTTP/1.1 204 No Content\r\n\r\n"), {}},
      {"HEAD reads no body", RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n"),
       [](HttpRequest& r) { r.method = "HEAD"; }},
      {"body over the limit",
       RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789"),
       [](HttpRequest& r) { r.maxBytes = 4; }},
      {"chunked over the limit",
       RawServer::truncated("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "6\r\nabcdef\r\n0\r\n\r\n"),
       [](HttpRequest& r) { r.maxBytes = 4; }},
      {"body cut short",
       RawServer::truncated("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"model\":"),
       {}},
      {"chunk cut short",
       RawServer::truncated("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\nabc"),
       {}},
      {"header over the limit", RawServer::truncated(bigHead), {}},
      {"reset", RawServer::resetAtOnce(), {}},
      {"silent close", RawServer::closeSilently(), {}},
      {"silence past the time-out", RawServer::silent(600ms),
       [](HttpRequest& r) { r.timeoutMs = 150; }},
  };
  for (const auto& c : cases) {
    RawServer peer(c.peer);
    HttpRequest req;
    req.url = peer.url() + "/api/x?a=1";
    req.headers = {"Authorization: Bearer t", "Content-Type: application/json"};
    if (c.adjust) c.adjust(req);
    auto plain = plainHttpDo(req);
    // The outer value says whether the plain transport took the request, and the inner Answer
    // holds the reply or the failure. A reset or a time-out must therefore pass this check too.
    ASSERT_TRUE(plain) << c.name << ": left to libcurl";
    // Counted before viaCurl runs, because that call connects to the same peer. One connection
    // also means the plain transport made no second attempt after a reset, a silent close or a
    // time-out.
    EXPECT_EQ(peer.connections(), 1) << c.name;
    EXPECT_EQ(shown(*plain), shown(viaCurl(req))) << c.name;
  }
}

TEST(PlainHttp, RefusedPortIsNamedAsLibcurlNamesIt) {
  for (std::string host : {"127.0.0.1", "[::1]"}) {
    HttpRequest req;
    // The IPv6 address needs its brackets, or its colons could not be told from the one before the
    // port. Both transports get this same URL, so an address or port inside the failure text
    // cannot cause a difference.
    req.url = "http://" + host + ":" + std::to_string(closedPort()) + "/api/me";
    auto plain = plainHttpDo(req);
    ASSERT_TRUE(plain) << host;
    EXPECT_EQ(shown(*plain), shown(viaCurl(req))) << host;
  }
}

// What the peer sent and how the request was written: the request line, the
// Host, the caller's headers.
TEST(PlainHttp, RequestCarriesTheCallersHeaders) {
  testing::FakeServer srv;
  srv.onJson("GET", "/api/me", R"({"ok":true})");
  HttpRequest req;
  req.url = srv.url() + "/api/me?x=%20y";
  req.headers = {"Authorization: Bearer tok"};
  auto plain = plainHttpDo(req);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(*plain) << plain->error().msg;
  EXPECT_EQ((*plain)->body, R"({"ok":true})");
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 1u);
  // The target goes out as the caller wrote it: %20 is neither decoded to a space nor escaped
  // again to %2520.
  EXPECT_EQ(got[0].path, "/api/me?x=%20y");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(got[0].header("Host"), srv.url().substr(7));
}

TEST(PlainHttp, RedirectsOnLoopbackAreFollowedAndCredentialsStayWithTheirHost) {
  testing::FakeServer a, b;
  auto to = [](std::string where) {
    // The target is copied into the handler, which runs long after to() has returned.
    return [where](const httplib::Request&) {
      testing::Reply r;
      r.status = 302;
      r.headers = {{"Location", where}};
      return r;
    };
  };
  // Each hop uses another form of Location: an absolute path, then the relative "third", which
  // resolves against /second to /third, then a full URL on the other server.
  a.on("GET", "/start", to("/second"));
  a.on("GET", "/second", to("third"));
  a.on("GET", "/third", to(b.url() + "/end"));
  b.onJson("GET", "/end", R"({"at":"b"})");
  HttpRequest req;
  req.url = a.url() + "/start";
  req.headers = {"Authorization: Bearer tok", "X-Other: kept"};
  auto plain = plainHttpDo(req);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(*plain) << plain->error().msg;
  EXPECT_EQ((*plain)->status, 200);
  EXPECT_EQ((*plain)->body, R"({"at":"b"})");
  // The last request a saw is /third, so the header has survived two redirects within the same
  // host.
  EXPECT_EQ(a.requests().back().header("Authorization"), "Bearer tok");
  auto atB = b.requests();
  ASSERT_EQ(atB.size(), 1u);
  EXPECT_EQ(atB[0].header("Authorization"), "") << "sent to another host";
  // Only the credential is dropped on the way to b; the caller's other headers go along.
  EXPECT_EQ(atB[0].header("X-Other"), "kept");

  // Not followed: the redirect itself is the reply.
  req.followRedirects = false;
  plain = plainHttpDo(req);
  ASSERT_TRUE(plain && *plain);
  EXPECT_EQ((*plain)->status, 302);
}

// Only what is safe to ask twice and stays on this machine without TLS is
// taken; the rest goes to libcurl untouched.
TEST(PlainHttp, LeavesEverythingElseToLibcurl) {
  testing::FakeServer srv;
  srv.onJson("GET", "/x", "{}");
  srv.onJson("POST", "/x", "{}");
  srv.on("GET", "/away", [](const httplib::Request&) {
    testing::Reply r;
    r.status = 301;
    // The https target shows up only after /away has been fetched. The transport must then give up
    // its own result and return no value, not the 301.
    r.headers = {{"Location", "https://127.0.0.1:1/x"}};
    return r;
  });
  // Each case changes one property of a GET that would otherwise qualify. "Accept:" without a
  // value is libcurl's way of asking for a header to be removed, so that request has to go there.
  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> adjust;
  } cases[] = {
      {"POST", [](HttpRequest& r) { r.method = "POST"; }},
      {"a body", [](HttpRequest& r) { r.body = "{}"; }},
      {"TLS", [&](HttpRequest& r) { r.url = "https://" + srv.url().substr(7) + "/x"; }},
      {"a host name",
       [&](HttpRequest& r) { r.url = "http://localhost:" + std::to_string(srv.port()) + "/x"; }},
      {"another machine", [](HttpRequest& r) { r.url = "http://192.0.2.1/x"; }},
      {"user in the address",
       [&](HttpRequest& r) { r.url = "http://u@" + srv.url().substr(7) + "/x"; }},
      {"a header to leave out", [](HttpRequest& r) { r.headers = {"Accept:"}; }},
      {"a redirect off this machine", [&](HttpRequest& r) { r.url = srv.url() + "/away"; }},
  };
  for (const auto& c : cases) {
    HttpRequest req;
    req.url = srv.url() + "/x";
    c.adjust(req);
    EXPECT_FALSE(plainHttpDo(req)) << c.name;
  }
  // A request sent here and then handed over would reach the server twice, which matters most for
  // the POST. The redirect case asks for /away, so it does not disturb this count.
  EXPECT_EQ(srv.count("/x"), 0u) << "nothing was sent before handing over";
}

}  // namespace
}  // namespace kestrune
