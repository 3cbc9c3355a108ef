/*
 * Runs the Wrenly login, SMS and usage calls, and the exchange of a Wrenly key for a center
 * session, against local servers that give fixed replies. The fixtures steer the calls to those
 * servers, one through KESTRUNE_WRENLY_BASE and the other through a base address passed as an
 * argument. Tables pair a reply with the exact text it must turn into, so changing a message means
 * changing its row. Other tests read back the recorded requests to pin bodies and headers, and one
 * drops the connection to show that a failed login is not repeated.
 */
#include <gtest/gtest.h>

#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::FakeServer;
using testing::RawServer;
using testing::ScopedEnv;
using testing::TempHome;

TEST(WrenlyBaseAddress, TrimsBlanksAndSlashes) {
  struct Case {
    std::optional<std::string> env;
    std::string want;
  } cases[] = {{"  http://w.example///  ", "http://w.example"},
               {"   ", kDefaultWrenly},
               {std::nullopt, kDefaultWrenly},
               {" /// ", kDefaultWrenly},
               {"http://w:1", "http://w:1"}};
  // The value as given decides; the process's own variable does not.
  ScopedEnv env("KESTRUNE_WRENLY_BASE", "http://ignored.example");
  // A missing variable arrives as an empty string, so nullopt, blanks and " /// " must all end at
  // the default. The first row loses its outer blanks and then its three slashes.
  for (const auto& c : cases) EXPECT_EQ(WrenlyBase(c.env.value_or("")), c.want);
}

struct WrenlyFixture : ::testing::Test {
  TempHome home;
  FakeServer srv;
  // Must stay below srv: members are built in declaration order and this initializer calls
  // srv.url(). The extra slash makes the fixture's requests depend on the trimming in WrenlyBase
  // as well.
  ScopedEnv env{"KESTRUNE_WRENLY_BASE", srv.url() + "/"};
};

TEST_F(WrenlyFixture, FailureTextTable) {
  using Op = std::function<std::string()>;
  // Generic because the calls return different result types. "<ok>" stands for success, so a row
  // can expect success and failure through the same string comparison.
  auto errOf = [](auto r) { return r ? std::string("<ok>") : r.error().msg; };
  Op pw = [&] {
    return errOf(WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "u", "p"));
  };
  Op sms = [&] {
    return errOf(WrenlyLoginSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "13800000000", "1234"));
  };
  Op send = [&] {
    return errOf(WrenlySendSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "13800000000"));
  };
  Op usage = [&] {
    return errOf(WrenlyUsageByKey(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "k"));
  };
  struct Case {
    const char* path;
    int status;
    std::string body;
    Op op;
    std::string want;
  } cases[] = {
      {"/api/desktop/login", 200, R"({"success":false})", pw, "账号或密码错误"},
      {"/api/desktop/login", 200, R"({"success":false,"message":"冻结"})", pw, "冻结"},
      {"/api/desktop/login", 200, R"({"success":true,"api_key":""})", pw,
       "账号中心没有下发钥匙，请联系管理员"},
      {"/api/desktop/login", 500, R"({"success":false,"message":"x"})", pw, "x"},
      {"/api/desktop/login", 500, "<html>oops</html>", pw,
       "账号中心返回了无法解析的内容（HTTP 500）"},
      {"/api/desktop/login", 200, R"({"success":"yes"})", pw,
       "账号中心返回了无法解析的内容（HTTP 200）"},
      {"/api/desktop/sms-login", 200, R"({"success":false})", sms, "验证码错误或已过期"},
      {"/api/auth/sms/send", 200, R"({"success":false})", send, "验证码发送失败"},
      {"/api/auth/sms/send", 429, R"({"success":false,"message":"太频繁"})", send, "太频繁"},
      {"/api/auth/sms/send", 200, R"({"success":true})", send, "<ok>"},
      {"/api/desktop/usage", 200, R"({"success":false})", usage, "凭据无效或已过期"},
      {"/api/desktop/usage", 200, R"({"success":true,"balance":12.5})", usage, "<ok>"},
      // Longer than 1 MiB: cut, then unparsable.
      {"/api/desktop/login", 200,
       R"({"success":true,"api_key":"k","model":")" + std::string(1u << 20, 'm') + R"("})", pw,
       "账号中心返回了无法解析的内容（HTTP 200）"},
  };
  for (auto& c : cases) {
    // The login rows share one path, so the newest answer has to replace the one before it;
    // otherwise the second row would still get the first body.
    srv.onJson("POST", c.path, c.body, c.status);
    EXPECT_EQ(c.op(), c.want) << c.path << " " << c.body.substr(0, 60);
  }
}

TEST_F(WrenlyFixture, RequestsAreCompactSortedAndUnauthenticated) {
  srv.onJson("POST", "/api/desktop/login",
             R"({"success":true,"api_key":"ak","user":{"id":4,"name":"Li"}})");
  srv.onJson("POST", "/api/auth/sms/send", R"({"success":true})");
  auto r = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "li", "p w\"");
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->APIKey, "ak");
  EXPECT_EQ(r->User.ID, 4);
  ASSERT_TRUE(WrenlySendSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "138"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The keys come out in alphabetical order without spaces, although the call takes the user name
  // first. The quote in the password checks that the body is escaped as JSON.
  EXPECT_EQ(reqs[0].body, R"({"password":"p w\"","username":"li"})");
  EXPECT_EQ(reqs[0].header("User-Agent"), "kestrune-client/0.4.19");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[1].body, R"({"phone":"138","purpose":"login"})");
}

TEST(WrenlyTransport, UnreachableIsTriedOnceAndNamed) {
  TempHome home;
  RawServer raw(RawServer::closeSilently());
  ScopedEnv env("KESTRUNE_WRENLY_BASE", raw.url());
  auto r = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "u", "secret-pw");
  ASSERT_FALSE(r);
  // One connection for one call: a retry would raise this to two.
  EXPECT_EQ(raw.connections(), 1);
  // rfind with position 0 can match only at the start, so this is a prefix test. What follows the
  // colon is left open because it describes the transport failure.
  EXPECT_EQ(r.error().msg.rfind("连不上啾啾账号中心（" + raw.url() + "）：", 0), 0u)
      << r.error().msg;
  EXPECT_EQ(r.error().msg.find("secret-pw"), std::string::npos);
}

struct ExchangeFixture : ::testing::Test {
  TempHome home;
  FakeServer center;
  // The --center value, trailing "/" and all.
  std::string base() const { return CenterBase(center.url() + "/"); }
};

TEST_F(ExchangeFixture, BuildsTheSessionAndFallsBackToTheNickname) {
  center.onJson("POST", "/api/session",
                R"({"token":"t","account_id":7,"name":"","username":"u","message":"hi"})");
  // The arguments carry Wrenly's id 4 while the reply says account_id 7. The session must take 7,
  // and uses "Li" only because the reply's name is empty.
  auto s = exchangeForCenterSession(base(), "ak", 4, "Li");
  ASSERT_TRUE(s) << s.error().msg;
  EXPECT_EQ(s->Center, center.url());
  EXPECT_EQ(s->Token, "t");
  EXPECT_EQ(s->WrenlyAPIKey, "ak");
  EXPECT_EQ(s->Account.ID, 7);
  EXPECT_EQ(s->Account.Name, "Li");
  EXPECT_EQ(s->Account.Username, "u");
  auto req = center.requests().at(0);
  EXPECT_EQ(req.body, R"({"api_key":"ak","nickname":"Li"})");
  EXPECT_EQ(req.header("Authorization"), "");
  EXPECT_FALSE(loadSession(*platformOs())) << "nothing is stored by the exchange";
}

// A bare 404 and a 400 saying "route not found" give the same text, which names the user.
// Otherwise the center's own message is shown, and an empty 500 falls back to its status.
TEST_F(ExchangeFixture, FailureTable) {
  struct Case {
    int status;
    const char* body;
    std::string want;
  } cases[] = {
      {404, "", "账号中心已登录成功（Li），但算力平台还没接通 —— 正在升级中，稍后再试"},
      {400, R"({"error":{"message":"route not found"}})",
       "账号中心已登录成功（Li），但算力平台还没接通 —— 正在升级中，稍后再试"},
      {200, R"({"token":""})", "算力平台没有返回会话令牌"},
      {403, R"({"error":{"message":"账号已停用"}})", "账号已停用"},
      {500, "", "中心返回 500"},
  };
  for (const auto& c : cases) {
    center.onJson("POST", "/api/session", c.body, c.status);
    auto s = exchangeForCenterSession(base(), "ak", 1, "Li");
    ASSERT_FALSE(s) << c.status;
    EXPECT_EQ(s.error().msg, c.want) << c.status << " " << c.body;
  }
}

}  // namespace
}  // namespace kestrune
