// Account and dashboard endpoints over real HTTP against the fake center.
#include "agent_harness.h"
#include "center/state.h"

namespace kestrune::testing {
namespace {

// These tests script the fake center's replies, drive an in-process agent over HTTP, and then
// check three places: the agent's reply, the requests the center recorded, and the session file.
// The session links them: signIn() or a login through the agent creates it, its token goes out as
// the Bearer header, and a logout or a 401 from the center removes it. Where a test starts signed
// in, signIn() and the replies needed at start-up must come before the InProcessAgent, which reads
// the stored session and may call /api/me while it starts.
class AgentAccount : public AgentTest {};

// Signed in: each endpoint's success and error replies, and what reached the
// center.
TEST_F(AgentAccount, SignedInEndpoints) {
  signIn();
  center.onJson("GET", "/api/me", R"({"account":{"id":7},"nodes":[],"keys":[]})");
  center.onJson("GET", "/api/earnings", R"({"summary":{"total_yuan":1.5}})");
  center.onJson("GET", "/api/usage", R"({"by_account":[],"by_node":null})");
  center.onJson("POST", "/api/password", R"({"ok":true})");
  center.onJson("GET", "/api/keys", R"([{"id":3,"kind":"client","name":"k"}])");
  center.onJson("POST", "/api/keys", R"({"key":"sk-1","key_id":9,"kind":"supply","warn":"w"})");
  // An empty center body still counts as success here; the key_id 7 in the agent's reply can only
  // come from the request path.
  center.onJson("POST", "/api/keys/7/revoke", "");
  center.onJson("POST", "/api/claim", R"({"codes":["KS-A","KS-B"],"ttl":1800})");
  InProcessAgent agent;

  // Some rows pin limits that are easy to break. The password minimum counts bytes, not
  // characters: "二二" is two characters but 6 bytes in UTF-8, so it passes, while "12345" has 5 and
  // fails. A since value is read up to its first non-digit, so 12ab becomes 12, and -3 is dropped.
  // The claim count is held within 1 to 50: 0 gives 1, 80 gives 50, and a query n=3 wins over a
  // body n of 7. Counting the outer object, the bracket rows nest 66 levels (refused) and 61
  // (accepted).
  struct Case {
    std::string method, target, body;
    std::string reply;            // the whole reply, as parsed JSON text
    std::string centerTarget;     // "" when the center must not be asked
    std::string centerBody = "";  // expected request body when not empty
  } cases[] = {
      {"GET", "/api/me", "",
       R"({"ok":true,"state":{"account":{"id":7},"nodes":[],"keys":[],"public_base":"","install_url":"","model":"","token":""}})",
       "/api/me"},
      {"GET", "/api/earnings", "", "", "/api/earnings"},
      {"GET", "/api/usage?since=12ab", "",
       R"({"ok":true,"usage":{"by_account":[],"by_node":null}})", "/api/usage?since=12"},
      {"GET", "/api/usage", "", "", "/api/usage"},
      {"GET", "/api/usage?since=-3", "", "", "/api/usage"},
      {"POST", "/api/password", R"({"old":"a","new":"12345"})",
       R"({"error":"新口令至少 6 位","ok":false})", ""},
      {"POST", "/api/password", R"({"old":"a","new":"二二"})", R"({"ok":true})", "/api/password",
       R"({"new":"二二","old":"a"})"},
      {"POST", "/api/password", "old=a", R"({"error":"参数错误","ok":false})", ""},
      {"GET", "/api/keys", "",
       R"({"keys":[{"id":3,"kind":"client","name":"k","prefix":"","created_at":0,"revoked_at":null,"last_used_at":null,"role":""}],"ok":true})",
       "/api/keys"},
      {"POST", "/api/keys", R"({"kind":"supply","name":"n"})",
       R"({"new_key":{"key":"sk-1","key_id":9,"kind":"supply","warn":"w"},"ok":true})", "/api/keys",
       R"({"kind":"supply","name":"n"})"},
      {"POST", "/api/keys", R"({"kind":"admin","name":"n"})",
       R"({"error":"kind 只能是 client | supply","ok":false})", ""},
      {"POST", "/api/keys", "{", R"({"error":"参数错误","ok":false})", ""},
      {"DELETE", "/api/keys", "", R"({"error":"method","ok":false})", ""},
      // Side effects only by POST: an image or a link of an old browser
      // cannot revoke, sign out, claim or change the password.
      {"GET", "/api/keys/7/revoke", "", R"({"error":"method","ok":false})", ""},
      {"POST", "/api/keys/7/revoke", "", R"({"key_id":7,"ok":true})", "/api/keys/7/revoke"},
      {"GET", "/api/claim?n=3", "", R"({"error":"method","ok":false})", ""},
      {"GET", "/api/password", R"({"old":"a","new":"123456"})", R"({"error":"method","ok":false})",
       ""},
      {"GET", "/api/logout", "", R"({"error":"method","ok":false})", ""},
      // One JSON value: white space may follow it, other text may not; and no
      // nesting deeper than the decoder's limit.
      {"POST", "/api/password", "{\"old\":\"a\",\"new\":\"123456\"} \r\n", R"({"ok":true})",
       "/api/password", R"({"new":"123456","old":"a"})"},
      {"POST", "/api/password", R"({"old":"a","new":"123456"}{"new":"x"})",
       R"({"error":"参数错误","ok":false})", ""},
      {"POST", "/api/password", R"({"old":"a","new":"123456"} trailing)",
       R"({"error":"参数错误","ok":false})", ""},
      {"POST", "/api/password",
       R"({"old":"a","new":"123456","x":)" + std::string(65, '[') + std::string(65, ']') + "}",
       R"({"error":"参数错误","ok":false})", ""},
      {"POST", "/api/password",
       R"({"old":"a","new":"123456","x":)" + std::string(60, '[') + std::string(60, ']') + "}",
       R"({"ok":true})", "/api/password", R"({"new":"123456","old":"a"})"},
      {"POST", "/api/keys/7/revoke/", "", R"({"key_id":7,"ok":true})", "/api/keys/7/revoke"},
      {"POST", "/api/keys/x7/revoke", "", R"({"error":"钥匙 id 不合法","ok":false})", ""},
      {"POST", "/api/keys/7/delete", "", R"({"error":"not found","ok":false})", ""},
      {"POST", "/api/keys//7/revoke", "", R"({"error":"not found","ok":false})", ""},
      {"POST", "/api/claim?n=0", "", R"({"codes":["KS-A","KS-B"],"ok":true,"ttl":1800})",
       "/api/claim", R"({"n":1})"},
      {"POST", "/api/claim?n=80", "", "", "/api/claim", R"({"n":50})"},
      {"POST", "/api/claim?n=a", "", "", "/api/claim", R"({"n":1})"},
      {"POST", "/api/claim", R"({"n":7})", "", "/api/claim", R"({"n":7})"},
      {"POST", "/api/claim?n=3", R"({"n":7})", "", "/api/claim", R"({"n":3})"},
      {"POST", "/api/claim", R"({"n":"7"})", "", "/api/claim", R"({"n":1})"},
      {"POST", "/api/claim", R"({"n":-2})", "", "/api/claim", R"({"n":1})"},
      {"POST", "/api/claim", "", "", "/api/claim", R"({"n":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    // Without this, requests from start-up or from earlier rows would be counted against this row.
    center.clearRequests();
    RawReply r = agent.send(c.method, c.target, c.body);
    // Refusals by these handlers are HTTP 200 too; the front end must read "ok" and "error" in the
    // body to tell failure from success.
    EXPECT_EQ(r.status, 200);
    if (!c.reply.empty()) {
      // Both sides are compared as parsed JSON, so a change of key order or spacing doesn't fail a
      // row.
      EXPECT_EQ(r.json(), parsed(c.reply)) << r.body;
    } else {
      // A row with no expected reply is still a success case: it checks "ok" alone and leaves the
      // detail to the center request below.
      EXPECT_EQ(r.json()["ok"], true) << r.body;
    }
    auto reqs = center.requests();
    if (c.centerTarget.empty()) {
      EXPECT_TRUE(reqs.empty());
      // The agent settled this row by itself, so there is no center request to look at.
      continue;
    }
    // Exactly one request: a retry or an extra lookup fails the row. It is an ASSERT because
    // reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, c.centerTarget);
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
    // An empty centerBody means the body isn't checked, not that it must be empty.
    if (!c.centerBody.empty()) {
      EXPECT_EQ(parsed(reqs[0].body), parsed(c.centerBody));
    }
  }
}

// Seven targets with three methods make 21 requests. The three POST-only targets refuse GET and
// DELETE as "method", which gives 6 replies; the other 15 say not signed in. /api/keys belongs to
// the second group: it looks at the session before the method, so a DELETE is "未登录" here but
// "method" when signed in.
TEST_F(AgentAccount, SignedOutEndpointsSayNotSignedIn) {
  InProcessAgent agent;
  for (const char* t : {"/api/me", "/api/earnings", "/api/usage", "/api/password", "/api/keys",
                        "/api/claim", "/api/keys/7/revoke"}) {
    for (const char* m : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(std::string(m) + " " + t);
      // The POST-only endpoints test the method first, as every POST endpoint does.
      bool postOnly = std::string_view(t) == "/api/password" ||
                      std::string_view(t) == "/api/claim" ||
                      std::string_view(t) == "/api/keys/7/revoke";
      EXPECT_EQ(agent.send(m, t, "{}").body, postOnly && std::string_view(m) != "POST"
                                                 ? "{\"error\":\"method\",\"ok\":false}\n"
                                                 : "{\"error\":\"未登录\",\"ok\":false}\n");
    }
  }
  // Both refusals are made locally, so nothing is sent to the center without a token.
  EXPECT_EQ(center.requests().size(), 0u);
  EXPECT_EQ(agent.get("/api/session").body, "{\"logged_in\":false}\n");
}

// Only the status separates the two failures: a 500 leaves the session alone, a 401 ends it. The
// 500 has to be tried first, since after the 401 there is no session left to keep.
TEST_F(AgentAccount, RejectedTokenSignsTheAgentOut) {
  signIn();
  center.onJson("GET", "/api/earnings", R"({"error":{"message":"token expired"}})", 401);
  center.onJson("GET", "/api/keys", R"({"error":{"message":"数据库忙"}})", 500);
  InProcessAgent agent;
  // A plain center error passes its text and keeps the session.
  EXPECT_EQ(agent.get("/api/keys").json(), parsed(R"({"error":"数据库忙","ok":false})"));
  EXPECT_TRUE(sessionFileExists());

  RawReply r = agent.get("/api/earnings");
  // The center's own "token expired" text is replaced by a fixed message, and code 401 lets the
  // front end tell a lost session from an ordinary error.
  EXPECT_EQ(r.body, "{\"code\":401,\"error\":\"登录已失效，请重新登录\",\"ok\":false}\n");
  EXPECT_FALSE(sessionFileExists());
  EXPECT_EQ(agent.get("/api/session").body, "{\"logged_in\":false}\n");
  // The center would still answer this path with the 500 above; getting "未登录" instead shows that
  // the agent no longer asks it.
  EXPECT_EQ(agent.get("/api/keys").json()["error"], "未登录");
}

// A call with the old token is rejected after a new sign-in has landed: the
// new session stays, in memory and on disk.
TEST_F(AgentAccount, LateRejectionOfAnOldTokenKeepsANewerSignIn) {
  signIn(7, "old-tok");
  center.on("GET", "/api/earnings", [](const httplib::Request&) {
    Reply r = json(R"({"error":{"message":"token expired"}})", 401);
    // The delay keeps the old token's rejection in flight while the new login completes. The login
    // has to finish within these 800 ms, or the rejection is no longer the later event.
    r.delay = std::chrono::milliseconds(800);
    return r;
  });
  center.onJson("POST", "/api/desktop/login",
                R"({"success":true,"api_key":"wk-1","user":{"id":5,"name":"小红"}})");
  center.onJson("POST", "/api/session",
                R"({"token":"new-tok","account_id":5,"name":"小红","username":"hong"})");
  InProcessAgent agent;
  RawReply late;
  std::thread slow([&] { late = agent.get("/api/earnings"); });
  // Waiting until the center holds the request makes sure it left with old-tok; a login started
  // sooner could replace the token first.
  ASSERT_TRUE(eventually([&] { return center.count("/api/earnings") == 1; }));
  EXPECT_EQ(
      agent.post("/api/login/password", R"({"username":"hong","password":"pw"})").json()["ok"],
      true);
  // The thread writes `late`, so it may be read only after the join.
  slow.join();
  // The slow caller is still told its call was rejected, even though the newer session is kept.
  EXPECT_EQ(late.json()["code"], 401);
  EXPECT_EQ(agent.get("/api/session").json()["username"], "hong");
  ASSERT_TRUE(sessionFileExists());
  // The file must hold the new token too, or the next start would come up with the rejected one.
  EXPECT_EQ(loadSession(*platformOs())->Token, "new-tok");

  // The new token rejected in turn does sign the agent out.
  center.onJson("GET", "/api/keys", "{}", 401);
  EXPECT_EQ(agent.get("/api/keys").json()["code"], 401);
  EXPECT_FALSE(sessionFileExists());
  EXPECT_EQ(agent.get("/api/session").body, "{\"logged_in\":false}\n");
}

// A stored account id of 0 means the account is not known yet. The agent then asks /api/me while
// starting, serves the completed account from memory and writes it back to the session file.
TEST_F(AgentAccount, StartUpCompletesAnAccountWithoutID) {
  signIn(/*id=*/0);
  center.onJson("GET", "/api/me",
                R"({"account":{"id":42,"name":"老王","username":"wang","email":"w@x"}})");
  InProcessAgent agent;
  EXPECT_EQ(
      agent.get("/api/session").json(),
      parsed(
          R"({"logged_in":true,"username":"wang","account":{"id":42,"name":"老王","username":"wang","email":"x@example.com"}})"));
  auto stored = loadSession(*platformOs());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Account.ID, 42);
  EXPECT_EQ(stored->Account.Name, "老王");
}

// 1e300 is valid JSON but fits no integer type, and converting such a double to an integer is
// undefined in C++. The agent has to check the range first and leave the id at 0, in memory and on
// disk.
TEST_F(AgentAccount, StartUpIgnoresAnAccountIDOutOfRange) {
  signIn(/*id=*/0);
  center.onJson("GET", "/api/me", R"({"account":{"id":1e300,"username":"wang"}})");
  InProcessAgent agent;
  EXPECT_EQ(agent.get("/api/session").json()["account"]["id"], 0);
  EXPECT_EQ(loadSession(*platformOs())->Account.ID, 0);
}

TEST_F(AgentAccount, StartUpWithARejectedTokenForgetsTheSession) {
  signIn(/*id=*/0);
  center.onJson("GET", "/api/me", "{}", 401);
  InProcessAgent agent;
  // Checked without waiting, so the start-up lookup must have finished by the time the constructor
  // returns.
  EXPECT_FALSE(sessionFileExists());
  EXPECT_EQ(agent.get("/api/session").body, "{\"logged_in\":false}\n");
}

// Counterpart of the rejected token: a 502 says nothing about the token, so the user stays signed
// in. The id stays 0, which lets a later start ask again.
TEST_F(AgentAccount, StartUpKeepsTheSessionWhenTheCenterIsDown) {
  signIn(/*id=*/0);
  center.onJson("GET", "/api/me", "{}", 502);
  InProcessAgent agent;
  EXPECT_TRUE(sessionFileExists());
  EXPECT_EQ(agent.get("/api/session").json()["logged_in"], true);
  EXPECT_EQ(loadSession(*platformOs())->Account.ID, 0);
}

// Signing in takes two center calls: the login, then /api/session, whose token is the one kept. So
// ctok is stored and sent later, not the wk-1 key from the first reply.
TEST_F(AgentAccount, PasswordSignInStoresTheSession) {
  center.onJson("POST", "/api/desktop/login",
                R"({"success":true,"api_key":"wk-1","user":{"id":5,"name":"小红"}})");
  center.onJson("POST", "/api/session",
                R"({"token":"ctok","account_id":5,"name":"小红","username":"hong"})");
  InProcessAgent agent;
  RawReply r = agent.post("/api/login/password", R"({"username":" hong ","password":"pw"})");
  // The username comes from the center's session reply, which is why it has no spaces although "
  // hong " was typed.
  EXPECT_EQ(
      r.json(),
      parsed(
          R"({"account":{"id":5,"name":"小红","username":"hong","email":""},"ok":true,"username":"hong"})"));
  auto reqs = center.requests();
  ASSERT_FALSE(reqs.empty());
  // The login is the first call a signed-out agent makes here, so reqs[0] is the login request.
  EXPECT_EQ(parsed(reqs[0].body)["username"], " hong ");  // passed as it comes
  auto stored = loadSession(*platformOs());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Token, "ctok");
  EXPECT_EQ(agent.get("/api/session").json()["logged_in"], true);

  // The held client carries the new token.
  center.onJson("GET", "/api/keys", "[]");
  // Drops the sign-in calls so that at(0) below is the /api/keys request.
  center.clearRequests();
  EXPECT_EQ(agent.get("/api/keys").json(), parsed(R"({"keys":[],"ok":true})"));
  EXPECT_EQ(center.requests().at(0).header("Authorization"), "Bearer ctok");

  EXPECT_EQ(agent.post("/api/logout").body, "{\"ok\":true}\n");
  // Logout has to clear both copies; a file left behind would sign the user in again at the next
  // start.
  EXPECT_FALSE(sessionFileExists());
  EXPECT_EQ(agent.get("/api/session").body, "{\"logged_in\":false}\n");
}

// Covers failures before, during and after the center's login check. The SMS login itself
// succeeds, but the /api/session call after it returns 503, so that sign-in stops halfway and must
// leave nothing stored.
TEST_F(AgentAccount, SignInErrors) {
  // The center reports a wrong password with success false in an ordinary reply, not with an error
  // status, so the agent has to read the body.
  center.onJson("POST", "/api/desktop/login", R"({"success":false,"message":"密码不对"})");
  center.onJson("POST", "/api/desktop/sms-login",
                R"({"success":true,"api_key":"wk-1","user":{"id":5,"name":"n"}})");
  center.onJson("POST", "/api/session", R"({"error":{"message":"中心维护中"}})", 503);
  center.onJson("POST", "/api/auth/sms/send", R"({"success":true})");
  InProcessAgent agent;
  struct Case {
    std::string method, target, body, error;  // error "": success
  } cases[] = {
      {"GET", "/api/login/password", "", "method"},
      {"POST", "/api/login/password", R"({"username":"a"})", "请输入账号和密码"},
      {"POST", "/api/login/password", "nonsense", "请输入账号和密码"},
      {"POST", "/api/login/password", R"({"username":"a","password":"b"})", "密码不对"},
      {"GET", "/api/login/sms/send", "", "method"},
      {"POST", "/api/login/sms/send", R"({"phone":""})", "请输入手机号"},
      {"POST", "/api/login/sms/send", R"({"phone":"13800000000"})", ""},
      {"PUT", "/api/login/sms", "", "method"},
      {"POST", "/api/login/sms", R"({"phone":"13800000000"})", "请输入手机号和验证码"},
      {"POST", "/api/login/sms", R"({"phone":"1","code":"2"})", "中心维护中"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    nlohmann::json j = agent.send(c.method, c.target, c.body).json();
    if (c.error.empty()) {
      EXPECT_EQ(j, parsed(R"({"ok":true})"));
    } else {
      // The whole object is compared, so an added field such as "code" would fail the row.
      EXPECT_EQ(j, nlohmann::json({{"error", c.error}, {"ok", false}}));
    }
  }
  // No row may leave a session, including the SMS one that got as far as an api_key.
  EXPECT_FALSE(sessionFileExists());
  EXPECT_EQ(agent.get("/api/session").body, "{\"logged_in\":false}\n");
}

TEST_F(AgentAccount, ClientLatestWorksSignedOut) {
  center.onJson(
      "GET", "/api/client/latest",
      R"({"version":"0.5.0","url":"https://d/x.dmg","platform":"mac","notes":"n<1>","mandatory":true})");
  InProcessAgent agent;
  RawReply r = agent.get("/api/client/latest");
  EXPECT_EQ(r.body,
            "{\"mandatory\":true,\"notes\":\"n\\u003c1\\u003e\",\"ok\":true,\"platform\":\"mac\","
            "\"url\":\"https://d/x.dmg\",\"urls\":null,\"version\":\"0.5.0\",\"versions\":null}\n");
  // The agent decodes the query and encodes it again rather than copying it, so %20 arrives at the
  // center as a plus sign.
  agent.get("/api/client/latest?platform=win%20dows");
  auto reqs = center.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // With no platform in the request the agent fills in mac.
  EXPECT_EQ(reqs[0].path, "/api/client/latest?platform=mac");
  EXPECT_EQ(reqs[1].path, "/api/client/latest?platform=win+dows");
  // The update check must work before any sign-in, so no token is sent with it.
  EXPECT_EQ(reqs[0].header("Authorization"), "");
}

}  // namespace
}  // namespace kestrune::testing
