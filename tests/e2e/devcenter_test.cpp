// The simulated platform, driven through the client library's own center
// client and account-center client over real HTTP on loopback, with a clock
// the tests move on.
#include <atomic>
#include <ctime>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "center/api.h"
#include "center/wrenly.h"
#include "devcenter.h"
#include "server.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune::devcenter {
namespace {

using kestrune::testing::ScopedEnv;
using kestrune::testing::TempHome;

// Formats a Unix time as a calendar day in the process's local time zone. Year first and
// zero-padded, so comparing two results as strings also orders them by date, which the earnings
// test relies on.
std::string localDay(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Fixture that runs one simulated platform per test on a loopback port. Tests talk to it through
// the client library, move its time by adding to clock_, and read what it printed through
// logLines(). Subclasses replace SetUp to choose other options before the server starts.
class Sim : public ::testing::Test {
 protected:
  // The order matters: the server is built on an existing center, the address is known only after
  // start(), and the environment variables that signIn() reads can be set only once the address is
  // known. An ASSERT here leaves this function but does not by itself end SetUp's other work.
  void startWith(Options o) {
    os_.manualClock = true;  // the clients' retry pauses take no time
    // Set after the caller's options arrive, so a subclass cannot change it. The tests count on
    // this number: adding 8 to clock_ takes a starting node to online.
    o.settleSeconds = 8;
    // Both callbacks capture the fixture. The clock one loads clock_ at each call, so a test's
    // `clock_ += n` takes effect without restarting anything.
    center_ = std::make_unique<DevCenter>(
        o, [this] { return clock_.load(); },
        [this](const std::string& line) {
          // Guards log_ between this callback and logLines(), which a test may call while the
          // server is running.
          std::lock_guard lock(logMu_);
          log_.push_back(line);
        });
    server_ = std::make_unique<DevServer>(*center_);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide.
    auto port = server_->start(0);
    ASSERT_TRUE(port.has_value());
    url_ = server_->url();
    env_.push_back(std::make_unique<ScopedEnv>("KESTRUNE_CENTER", url_));
    env_.push_back(std::make_unique<ScopedEnv>("KESTRUNE_WRENLY_BASE", url_));
  }
  void SetUp() override { startWith(Options{}); }

  // Signs in as the demo user in two steps: the password login yields an account API key, and the
  // center exchanges that key for a session. On failure it records the error and returns an empty
  // Session, because ASSERT macros cannot be used in a function that returns a value; callers that
  // depend on the token should check it.
  Session signIn() {
    auto login =
        WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoUser, kDemoPassword);
    EXPECT_TRUE(login.has_value()) << (login ? "" : login.error().msg);
    if (!login) return {};
    auto s = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                      login->User.ID, login->User.Name);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().msg);
    return s ? *s : Session{};
  }
  // Builds a client for this server; without an argument it sends no usable token. The client
  // borrows os_ through a raw pointer, so it must not outlive the fixture.
  Client client(const std::string& token = "") {
    Client c = NewClient(url_);
    c.Token = token;
    c.HTTP.os = &os_;
    return c;
  }
  Client signedIn() { return client(signIn().Token); }
  // Returns a pointer into st.Nodes, or null when the id is absent. The pointer dies with that
  // State, so a temporary such as `*c.Me()` may be passed only if the result is used within the
  // same expression.
  const Node* find(const State& st, const std::string& id) {
    for (const auto& n : st.Nodes)
      if (n.NodeID == id) return &n;
    return nullptr;
  }
  // Returns a copy made under the lock, so the caller can loop over it while new lines are still
  // being added.
  std::vector<std::string> logLines() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  // Declared so the server stops before the clock, log and home go away.
  std::atomic<int64_t> clock_{1797500000};
  std::mutex logMu_;
  std::vector<std::string> log_;
  TempHome home_;
  kestrune::testing::FakeOs os_;
  // Filled in startWith, after home_ has been constructed, so the addresses set here are not
  // undone by the temporary home's own changes to the environment.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<DevCenter> center_;
  std::unique_ptr<DevServer> server_;
  std::string url_;
};

TEST_F(Sim, PasswordSignInChainGivesASessionTheCenterAccepts) {
  auto bad = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoUser, "wrong");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "账号或密码错误");

  Session s = signIn();
  EXPECT_FALSE(s.Token.empty());
  EXPECT_EQ(s.Center, url_);
  EXPECT_EQ(s.Account.Name, kDemoDisplayName);
  EXPECT_EQ(s.Account.Username, kDemoUser);

  auto me = client(s.Token).Me();
  ASSERT_TRUE(me) << me.error().msg;
  EXPECT_EQ(strOf(me->Account, "username"), kDemoUser);

  // This call uses the account API key kept in the session, not the center's session token; the
  // two services have separate credentials.
  auto usage = WrenlyUsageByKey(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), s.WrenlyAPIKey);
  ASSERT_TRUE(usage) << usage.error().msg;
  EXPECT_EQ(usage->DisplayName, kDemoDisplayName);
  EXPECT_GT(usage->Balance, 0);
  auto badKey = WrenlyUsageByKey(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "wk-not-issued");
  ASSERT_FALSE(badKey);
  EXPECT_EQ(badKey.error().msg, "凭据无效或已过期");
}

// Takes the code from the simulator's printed log, as a developer would, and then checks that a
// wrong guess leaves it usable while a successful sign-in uses it up.
TEST_F(Sim, SmsCodeIsPrintedAndSignsInOnce) {
  EXPECT_EQ(WrenlySendSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "12345").error().msg,
            "手机号格式不对");
  auto other = WrenlySendSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "13900000000");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().msg.find("没有注册"), std::string::npos);

  ASSERT_TRUE(WrenlySendSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoPhone));
  std::string code;
  // The capture group is the six-digit code, tied to the demo phone number. The loop below has no
  // break, so the latest matching line wins.
  std::regex re(std::string("短信验证码（") + kDemoPhone + "）：([0-9]{6})");
  for (const auto& line : logLines()) {
    std::smatch m;
    if (std::regex_search(line, m, re)) code = m[1];
  }
  ASSERT_EQ(code.size(), 6u);
  // The code could itself be 000000, so the wrong guess switches to 111111 in that case and is
  // sure to differ.
  std::string wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(
      WrenlyLoginSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoPhone, wrong).error().msg,
      "验证码错误或已过期");
  auto ok = WrenlyLoginSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoPhone, code);
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_FALSE(ok->APIKey.empty());
  // The second use of a correct code gets the same message as a wrong one.
  EXPECT_EQ(WrenlyLoginSms(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoPhone, code).error().msg,
            "验证码错误或已过期");
}

TEST_F(Sim, OnlyTokensItIssuedAreAccepted) {
  Session s = signIn();
  // An absent token, an invented one with a plausible look, and one the center issued. The first
  // two must come back as authentication errors, which callers tell apart from other failures
  // through isAuth().
  struct Case {
    std::string token;
    bool accepted;
  } cases[] = {{"", false}, {"kst_made_up", false}, {s.Token, true}};
  for (const auto& c : cases) {
    auto me = client(c.token).Me();
    EXPECT_EQ(me.has_value(), c.accepted) << c.token;
    if (!me) {
      EXPECT_TRUE(me.error().isAuth()) << me.error().msg;
      EXPECT_FALSE(me.error().msg.empty());
    }
  }
}

// Replaces SetUp instead of extending it: calling the base version as well would start a second
// center and server.
class RejectingSim : public Sim {
 protected:
  void SetUp() override {
    Options o;
    o.rejectTokens = true;
    startWith(o);
  }
};

TEST_F(RejectingSim, EveryTokenGets401ButPublicFiguresStillAnswer) {
  Session s = signIn();  // the exchange itself still works
  ASSERT_FALSE(s.Token.empty());
  Client c = client(s.Token);
  auto me = c.Me();
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().isAuth());
  auto keys = c.Keys();
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().isAuth());
  // The public figures need no token, so they must still answer while the two calls above are
  // refused.
  auto pub = c.Public();
  ASSERT_TRUE(pub) << pub.error().msg;
  EXPECT_GT(pub->OnlineNodes, 0);
}

TEST_F(Sim, NodesCoverEveryStateAndOnlineHeartbeatsStayFresh) {
  Client c = signedIn();
  auto me = c.Me();
  ASSERT_TRUE(me);
  std::set<std::string> states;
  // Collected as a set: several nodes may share a state, and states beyond the list below do not
  // fail the test.
  for (const auto& n : me->Nodes) states.insert(n.State);
  for (const char* want :
       {"online", "booting", "standby", "starting", "installing", "downloading", "updating",
        "draining", "stopped", "failed", "update_failed", "disk_full"})
    EXPECT_TRUE(states.count(want)) << want;

  const Node* dl = find(*me, "nd-living4070");
  ASSERT_TRUE(dl && dl->StateDetail && dl->StateDetail->Progress);
  EXPECT_EQ(dl->StateDetail->Phase, "download");
  // Copied as a number now, to compare with the value an hour later.
  int64_t progressBefore = *dl->StateDetail->Progress;
  const Node* failed = find(*me, "nd-laba100");
  ASSERT_TRUE(failed && failed->StateDetail);
  EXPECT_FALSE(failed->StateDetail->Error.empty());
  const Node* stopped = find(*me, "nd-office2080");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->Stopped);
  // Zero stands for a node that has not sent a heartbeat yet, which is why it is left out of the
  // alive nodes below.
  EXPECT_EQ(find(*me, "nd-fresh01")->LastHeartbeat, 0);

  // An hour later the reporting nodes are still online; the stale one is not.
  clock_ += 3600;
  auto later = c.Me();
  ASSERT_TRUE(later);
  int alive = 0;
  for (const auto& n : later->Nodes) {
    // Three reasons not to be alive: the node is stopped, its heartbeat is stale (nd-labv100), or
    // it has none (nd-fresh01).
    bool expectAlive = !n.Stopped && n.NodeID != "nd-labv100" && n.NodeID != "nd-fresh01";
    EXPECT_EQ(Alive(n, clock_), expectAlive) << n.NodeID;
    alive += Alive(n, clock_);
  }
  // The loop above would also pass on an empty list; this lower bound makes sure that a good
  // number of nodes really were alive.
  EXPECT_GE(alive, 10);
  const Node* dl2 = find(*later, "nd-living4070");
  // Progress must move with the clock but stay at 99 or below while the node is still downloading,
  // even after a whole hour.
  EXPECT_GT(*dl2->StateDetail->Progress, progressBefore);
  EXPECT_LE(*dl2->StateDetail->Progress, 99);
}

TEST_F(Sim, NodeActionsReallyChangeTheNode) {
  Client c = signedIn();
  ASSERT_TRUE(c.NodeAction("nd-ws4090", "stop"));
  auto me = c.Me();
  const Node* n = find(*me, "nd-ws4090");
  EXPECT_TRUE(n->Stopped);
  EXPECT_EQ(n->State, "stopped");
  EXPECT_FALSE(Alive(*n, clock_));

  ASSERT_TRUE(c.NodeAction("nd-ws4090", "start"));
  // Assigning to `me` replaces the State that `n` points into, so the node has to be looked up
  // again after each refresh.
  me = c.Me();
  n = find(*me, "nd-ws4090");
  EXPECT_FALSE(n->Stopped);
  EXPECT_EQ(n->State, "starting");
  // One settle period (settleSeconds is 8) takes the node from starting to online.
  clock_ += 8;
  me = c.Me();
  n = find(*me, "nd-ws4090");
  EXPECT_EQ(n->State, "online");
  EXPECT_TRUE(Alive(*n, clock_));

  // Retrying a failed node clears its error at once, before it has settled, so the old message is
  // not shown next to the starting state.
  ASSERT_TRUE(c.NodeAction("nd-laba100", "retry"));
  me = c.Me();
  EXPECT_EQ(find(*me, "nd-laba100")->State, "starting");
  EXPECT_TRUE(find(*me, "nd-laba100")->StateDetail->Error.empty());
  clock_ += 8;
  EXPECT_EQ(find(*c.Me(), "nd-laba100")->State, "online");

  // Surrounding spaces are trimmed before the name is stored. The last check of this test follows
  // from that: a name made of spaces becomes empty and is refused.
  ASSERT_TRUE(c.RenameNode("nd-study3090", "  书房主机  "));
  EXPECT_EQ(find(*c.Me(), "nd-study3090")->Name, "书房主机");

  // Each refusal has its own message: nothing to retry, stopped so it must be started first,
  // unknown device, and an unknown action, which is reported as a missing endpoint and not as a
  // node error.
  struct Bad {
    std::string node, action, want;
  } bad[] = {
      {"nd-study3090", "retry", "这台设备现在不需要重试"},
      {"nd-office2080", "retry", "这台设备已停用，先恢复再重试"},
      {"nd-nope", "stop", "找不到这台设备：nd-nope"},
      {"nd-ws4090", "explode", "没有这个接口：/api/nodes/nd-ws4090/explode"},
  };
  for (const auto& b : bad) {
    auto st = c.NodeAction(b.node, b.action);
    ASSERT_FALSE(st) << b.node << " " << b.action;
    EXPECT_EQ(st.error().msg, b.want);
  }
  EXPECT_EQ(c.RenameNode("nd-study3090", "   ").error().msg, "名称不能为空");
}

TEST_F(Sim, ClaimCodesRedeemOnceAndBringANewNode) {
  Client c = signedIn();
  auto claim = c.Claim(3);
  ASSERT_TRUE(claim) << claim.error().msg;
  // The lifetime in seconds, measured on the simulated clock; the expiry check at the end steps
  // past it.
  EXPECT_EQ(claim->TTL, 1800);
  ASSERT_EQ(claim->Codes.size(), 3u);
  std::regex form("KS-[A-Z0-9]{4}-[A-Z0-9]{4}");
  std::set<std::string> distinct(claim->Codes.begin(), claim->Codes.end());
  EXPECT_EQ(distinct.size(), 3u);
  for (const auto& code : claim->Codes) EXPECT_TRUE(std::regex_match(code, form)) << code;

  // Redeemed without a token, the way the installer does it.
  Client anon = client();
  std::string code = claim->Codes[0];
  // Padded and lower-cased, as a person might type it. Redeeming must treat it as the same code,
  // and the second attempt below, in the original form, proves that it did.
  std::string typed = "  " + code + " ";
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& ch : typed) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto rr = anon.Redeem(typed, "lab-box");
  ASSERT_TRUE(rr) << rr.error().msg;
  // CenterHost is the bare host, while API is the full address with scheme and port.
  EXPECT_EQ(rr->CenterHost, "127.0.0.1");
  EXPECT_EQ(rr->API, url_);
  for (const std::string* f : {&rr->SupplyKey, &rr->FRPToken, &rr->Model, &rr->PublicModel})
    EXPECT_FALSE(f->empty());
  EXPECT_EQ(rr->Image, std::string("kestrune-node:") + kImageVersion);
  EXPECT_GT(rr->Context, 0);

  auto again = anon.Redeem(code, "lab-box");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().msg, "装机码已经用过了，请重新生成");
  EXPECT_EQ(anon.Redeem("KS-ZZZZ-ZZZZ", "x").error().msg, "装机码不存在，请检查后重试");
  EXPECT_EQ(anon.Redeem(claim->Codes[1], " ").error().msg, "缺少主机名");

  // Finds the new node by the hostname given to Redeem. It returns a copy because the State it
  // searches is local to the lambda, and each call fetches again, so it sees the current clock.
  auto fresh = [&]() -> std::optional<Node> {
    auto st = c.Me();
    for (const auto& n : st->Nodes)
      if (n.Name == "lab-box") return n;
    return std::nullopt;
  };
  ASSERT_TRUE(fresh());
  EXPECT_EQ(fresh()->State, "installing");
  // Four settle periods, 32 seconds, are enough to carry a new node through installation to
  // online.
  clock_ += 4 * 8;
  ASSERT_TRUE(fresh());
  EXPECT_EQ(fresh()->State, "online");
  EXPECT_TRUE(Alive(*fresh(), clock_));

  // One second past the 1800-second lifetime, on top of the 32 already spent. Codes[2] has not
  // been redeemed, so expiry is the reason it is refused.
  clock_ += 1801;
  EXPECT_EQ(anon.Redeem(claim->Codes[2], "late").error().msg, "装机码已过期，请重新生成");
  // Asking for 0 or 21 codes at once is refused, whereas 3 was accepted above.
  EXPECT_FALSE(c.Claim(0));
  EXPECT_FALSE(c.Claim(21));
}

TEST_F(Sim, KeysHaveEveryKindAndCanBeCreatedAndRevoked) {
  Client c = signedIn();
  auto keys = c.Keys();
  ASSERT_TRUE(keys);
  std::set<std::string> kinds;
  int revoked = 0;
  for (const auto& k : *keys) {
    kinds.insert(k.Kind);
    // has_value() adds 0 or 1, so this counts the revoked keys; the starting data holds exactly
    // one.
    revoked += k.RevokedAt.has_value();
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"client", "serve", "supply"}));
  EXPECT_EQ(revoked, 1);

  auto nk = c.CreateKey("client", "ci 脚本");
  ASSERT_TRUE(nk) << nk.error().msg;
  EXPECT_EQ(nk->Kind, "client");
  EXPECT_FALSE(nk->Warn.empty());
  auto listed = c.Keys();
  ASSERT_EQ(listed->size(), keys->size() + 1);
  // A new key is appended, so it is the last entry. back() refers into `listed`, which must stay
  // alive while `made` is used.
  const Key& made = listed->back();
  EXPECT_EQ(made.ID, nk->KeyID);
  EXPECT_EQ(made.Name, "ci 脚本");
  // rfind with position 0 is a starts-with test. Together with the size check below, it shows that
  // the list holds just the beginning of the key and not the whole secret that creation returned.
  EXPECT_EQ(nk->Key.rfind(made.Prefix, 0), 0u);
  EXPECT_LT(made.Prefix.size(), nk->Key.size());
  EXPECT_FALSE(made.RevokedAt);

  ASSERT_TRUE(c.RevokeKey(nk->KeyID));
  auto stamp = c.Keys()->back().RevokedAt;
  ASSERT_TRUE(stamp);
  // The stamp comes from the simulated clock, which stands still here, so exact equality is
  // correct.
  EXPECT_EQ(*stamp, clock_.load());
  EXPECT_EQ(c.RevokeKey(9999).error().msg, "找不到这把钥匙");
  // A serve key appears in the list above, yet a client may not create one.
  EXPECT_FALSE(c.CreateKey("serve", "x"));
  // A revoked key stays in the list with its stamp, so revoking does not change the count.
  EXPECT_EQ(c.Me()->Keys.size(), listed->size());
}

TEST_F(Sim, EarningsHaveTodayGapsAZeroDayAndAPerCallPrice) {
  Client c = signedIn();
  auto e = c.GetEarnings();
  ASSERT_TRUE(e) << e.error().msg;
  // The window is 20 calendar days, from 19 days ago up to today. At least 14 rows but fewer than
  // 20 means that some days are missing altogether.
  ASSERT_GE(e->ByDay.size(), 14u);
  EXPECT_LT(e->ByDay.size(), 20u);  // some days have no record at all
  EXPECT_EQ(e->ByDay.back().Day, localDay(clock_));
  EXPECT_EQ(e->ByDay.front().Day, localDay(clock_ - 19 * 86400));
  bool zeroDay = false;
  double sum = 0, last7 = 0;
  // Today and the six days before it make up the seven days that Last7Yuan covers.
  std::string weekAgo = localDay(clock_ - 6 * 86400);
  for (size_t i = 0; i < e->ByDay.size(); ++i) {
    const auto& d = e->ByDay[i];
    // Days must be strictly ascending, which also rules out duplicates. The first row has no
    // predecessor.
    if (i) {
      EXPECT_LT(e->ByDay[i - 1].Day, d.Day);
    }
    // A row with zero money and zero calls is a different case from a missing day, and the data
    // must contain both.
    zeroDay |= d.Yuan == 0 && d.Calls == 0;
    sum += d.Yuan;
    if (d.Day >= weekAgo) last7 += d.Yuan;
  }
  EXPECT_TRUE(zeroDay);
  EXPECT_EQ(e->Summary.TodayYuan, e->ByDay.back().Yuan);
  // Compared with a tolerance because sums of doubles can differ in their last digits with the
  // order of addition.
  EXPECT_NEAR(e->Summary.Last7Yuan, last7, 1e-6);
  // The total is larger than the listed days added up, so it also covers earnings outside the
  // window.
  EXPECT_GT(e->Summary.TotalYuan, sum);
  EXPECT_GT(e->Summary.EstimatedRatio, 0.001);
  EXPECT_EQ(e->Summary.TokensIn + e->Summary.TokensOut, e->Summary.Tokens);

  ASSERT_FALSE(e->ByNode.empty());
  EXPECT_EQ(e->Summary.NodeCount, static_cast<int64_t>(e->ByNode.size()));
  double byNode = 0;
  for (const auto& n : e->ByNode) byNode += n.Yuan;
  EXPECT_NEAR(byNode, sum, 0.01);

  int perCall = 0, perToken = 0;
  for (const auto& p : e->Prices) {
    // A price with a per-call charge counts as per-call even if it has a per-token figure as well;
    // each price is counted once at most.
    if (p.PerCallY > 0)
      ++perCall;
    else if (p.InYuanM > 0)
      ++perToken;
  }
  EXPECT_EQ(perCall, 1);
  EXPECT_GE(perToken, 3);
  ASSERT_TRUE(e->Report && e->Report->BestDay);
  EXPECT_EQ(e->ByHour.size(), 24u);
}

TEST_F(Sim, UsageSinceNarrowsTheWindow) {
  Client c = signedIn();
  auto all = c.GetUsage(0);
  // The argument is a start time in seconds: 0 takes in the whole history, and this one just the
  // last minute.
  auto today = c.GetUsage(clock_ - 60);
  ASSERT_TRUE(all && today);
  ASSERT_EQ(all->ByAccount.size(), 1u);
  const UsageRow& a = all->ByAccount[0];
  EXPECT_GT(a.Requests, 0);
  EXPECT_EQ(a.TotalTokens, a.PromptTokens + a.CompletionTokens);
  int64_t perNode = 0;
  for (const auto& r : all->ByNode) perNode += r.Requests;
  EXPECT_EQ(perNode, a.Requests);
  // The short window must still hold some requests, yet fewer than the full history; a filter that
  // was ignored or that dropped everything would fail one of these two checks.
  EXPECT_GT(today->ByAccount[0].Requests, 0);
  EXPECT_LT(today->ByAccount[0].Requests, a.Requests);
}

TEST_F(Sim, PasswordChangeTakesEffectForSignIn) {
  Client c = signedIn();
  // Both refused attempts must leave the password as it was, since the accepted change below still
  // gives the original one.
  EXPECT_EQ(c.ChangePassword("nope", "longenough").error().msg, "原密码不对");
  EXPECT_EQ(c.ChangePassword(kDemoPassword, "123").error().msg, "新密码至少要 6 位");
  ASSERT_TRUE(c.ChangePassword(kDemoPassword, "new-secret"));
  EXPECT_FALSE(
      WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoUser, kDemoPassword));
  EXPECT_TRUE(
      WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoUser, "new-secret"));
}

TEST_F(Sim, LatestClientNamesTheAskedPlatform) {
  // Asked without a token, so a client that is not signed in can look for updates too.
  auto l = client().GetClientLatest("linux-amd64");
  ASSERT_TRUE(l) << l.error().msg;
  EXPECT_EQ(l->Platform, "linux-amd64");
  ASSERT_TRUE(l->URLs);
  EXPECT_EQ(l->URL, l->URLs->at("linux-amd64"));
  EXPECT_FALSE(l->Version.empty());
}

TEST_F(Sim, PackageAddressRedirectsToAVersionedFile) {
  // A plain HTTP client is used because the redirect itself is under test; httplib does not follow
  // redirects unless told to.
  httplib::Client h(url_);
  auto r = h.Get("/download/kestrune-node.tar.gz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  // Kept in a named variable because the match results hold iterators into this string.
  std::string loc = r->get_header_value("Location");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(loc, m, std::regex(R"(/kestrune-node-(\d+\.\d+\.\d+)\.tar\.gz$)")))
      << loc;
  EXPECT_EQ(m[1], kImageVersion);
}

// Bad requests get each service's error shape with a Chinese message.
TEST_F(Sim, BadRequestsGetTheErrorShapeOfTheirService) {
  std::string token = signIn().Token;
  // `auth` sends a valid token, so that the reply is about the request and not about signing in.
  // `account` selects which service's error shape is expected.
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    bool auth;
    int status;
    bool account;
  } cases[] = {
      {"GET", "/api/nothing", "", false, 404, false},
      {"POST", "/api/public", "{}", false, 405, false},
      {"GET", "/node/claim", "", false, 405, false},
      {"POST", "/node/claim", "not json", false, 400, false},
      {"POST", "/node/claim", "[1,2]", false, 400, false},
      {"POST", "/node/claim", R"({"code": 5, "hostname": "h"})", false, 400, false},
      {"POST", "/api/session", R"({"api_key": "wk-forged", "nickname": "x"})", false, 403, false},
      {"POST", "/api/claim", R"({"n": "three"})", true, 400, false},
      {"POST", "/api/keys/abc/revoke", "", true, 400, false},
      {"GET", "/api/me", "", false, 401, false},
      {"POST", "/api/desktop/login", "{{", false, 400, true},
      {"GET", "/api/desktop/login", "", false, 405, true},
      {"POST", "/api/desktop/nothing", "{}", false, 404, true},
  };
  httplib::Client h(url_);
  for (const auto& c : cases) {
    httplib::Headers hd;
    if (c.auth) hd.emplace("Authorization", "Bearer " + token);
    // The method is a C string; comparing it directly with "GET" would compare pointers, so it is
    // wrapped in std::string first.
    httplib::Result r = std::string(c.method) == "GET"
                            ? h.Get(c.path, hd)
                            : h.Post(c.path, hd, c.body, "application/json");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    auto j = parseJson(r->body);
    ASSERT_TRUE(j && j->is_object()) << r->body;
    std::string msg;
    if (c.account) {
      // The default of true makes a reply without the field fail as well.
      EXPECT_EQ(j->value("success", true), false) << r->body;
      msg = j->value("message", "");
    } else {
      ASSERT_TRUE(j->contains("error") && (*j)["error"].is_object()) << r->body;
      msg = (*j)["error"].value("message", "");
    }
    bool chinese = false;
    // In UTF-8, a byte of 0xE0 or above starts a character of three or more bytes, as common
    // Chinese characters are: 中 is E4 B8 AD. ASCII stays below 0x80. The loop variable must be
    // unsigned, or 0xE4 would read as -28 where char is signed.
    for (unsigned char ch : msg) chinese |= ch >= 0xE0;
    EXPECT_TRUE(chinese) << c.path << ": " << msg;
  }
}

class FailingSim : public Sim {
 protected:
  void SetUp() override {
    Options o;
    // One rule names an exact path and the other ends in a wildcard. The test's expected messages
    // show that the reply names the path requested, not the pattern.
    o.fails = {{"/api/me", 503}, {"/api/desktop/*", 502}};
    o.slowMs = 150;
    startWith(o);
  }
};

TEST_F(FailingSim, FailRulesAnswerInTheServiceShapeAndSlowDelaysEveryReply) {
  auto login =
      WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), kDemoUser, kDemoPassword);
  ASSERT_FALSE(login);
  EXPECT_EQ(login.error().msg, "模拟故障：/api/desktop/login 固定返回 HTTP 502");

  // This client has no token, yet the reply below is the simulated 503 and not a 401: the fail
  // rule comes before the token check.
  Client c = client();
  auto me = c.Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().msg, "模拟故障：/api/me 固定返回 HTTP 503");
  // Measured in real time, because the delay is a real wait that the simulated clock does not
  // affect. Only a lower bound is checked, so a slow machine does not fail the test.
  auto t0 = std::chrono::steady_clock::now();
  auto pub = c.Public();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(pub) << pub.error().msg;
  EXPECT_GE(took, std::chrono::milliseconds(150));
}

// Eight threads each create 20 keys through one shared client while also stopping and starting a
// node and reading the state, so writes and reads overlap on the server.
TEST_F(Sim, ConcurrentRequestsLoseNoUpdate) {
  Client c = signedIn();
  size_t before = c.Keys()->size();
  std::vector<std::thread> threads;
  std::mutex idsMu;
  std::set<int64_t> ids;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto nk = c.CreateKey("client", "k" + std::to_string(t));
        if (nk) {
          // Protects just the test's own set; the server has to do its own locking for the
          // requests.
          std::lock_guard lock(idsMu);
          ids.insert(nk->KeyID);
        }
        (void)c.NodeAction("nd-ws4090", i % 2 ? "start" : "stop");
        (void)c.Me();
      }
    });
  for (auto& th : threads) th.join();
  // 8 × 20 = 160. A failed creation or an id handed out twice would make the set smaller, and a
  // lost update would make the list below shorter.
  EXPECT_EQ(ids.size(), 160u);
  EXPECT_EQ(c.Keys()->size(), before + 160);
}

// Two simulators on one port would each reject the other's tokens.
TEST_F(Sim, ASecondServerCannotShareATakenPort) {
  DevCenter other(Options{});
  DevServer second(other);
  // The port is whatever follows the last colon; the one after the scheme comes earlier in the
  // address.
  int port = std::stoi(url_.substr(url_.rfind(':') + 1));
  auto r = second.start(port);
  ASSERT_FALSE(r) << "bound " << *r;
  EXPECT_NE(r.error().msg.find(std::to_string(port)), std::string::npos) << r.error().msg;
}

TEST(DevCenterOptions, CommandLine) {
  // Values are accepted both as a separate argument and after an equals sign, and a repeated
  // --fail adds a rule, in the order given.
  auto o = parseOptions({"--port", "0", "--reject-tokens", "--slow=250", "--fail", "/api/me=503",
                         "--fail", "/api/nodes/*=500", "--quiet"});
  ASSERT_TRUE(o) << o.error().msg;
  EXPECT_EQ(o->port, 0);
  EXPECT_TRUE(o->rejectTokens);
  EXPECT_EQ(o->slowMs, 250);
  ASSERT_EQ(o->fails.size(), 2u);
  EXPECT_EQ(o->fails[1].path, "/api/nodes/*");
  EXPECT_EQ(o->fails[1].status, 500);
  EXPECT_EQ(parseOptions({})->port, 8801);

  // The privileged-step stand-in: what follows "--" is the command it was
  // handed, never read as options.
  auto r = parseOptions({"--replay-install", "failure", "--logs=/l", "--pace", "0", "--node-state",
                         "/s", "--", "/bin/bash", "--port=9", "--bogus", "--"});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->replayOutcome, "failure");
  EXPECT_EQ(r->replayLogs, "/l");
  EXPECT_EQ(r->replayPaceMs, 0);
  EXPECT_EQ(r->nodeStateFile, "/s");
  // Still the default, although --port=9 follows the separator.
  EXPECT_EQ(r->port, 8801);
  // The first "--" is dropped as the separator; the second belongs to the command and is kept.
  EXPECT_EQ(r->replayArgv, (std::vector<std::string>{"/bin/bash", "--port=9", "--bogus", "--"}));
  EXPECT_TRUE(parseOptions({"--claim-code"})->claimCode);

  // Missing values, numbers out of range or with trailing letters, fail rules with no status, no
  // leading slash or an unusable status, unknown options, and a replay outcome given without its
  // other settings.
  const std::vector<std::vector<std::string>> bad = {
      {"--port"},           {"--port", "70000"},   {"--port", "8x"},
      {"--slow", "-1"},     {"--fail", "/api/me"}, {"--fail", "api/me=500"},
      {"--fail", "/x=200"}, {"--fail", "/x=abc"},  {"--sign-in"},
      {"--bogus"},          {"--replay-install"},  {"--replay-install", "success"},
      {"--pace", "-1"},     {"--pace", "10001"},   {"--logs"},
      {"--node-state"},
  };
  for (const auto& args : bad) {
    auto r = parseOptions(args);
    EXPECT_FALSE(r) << args[0] << (args.size() > 1 ? " " + args[1] : "");
  }
}

}  // namespace
}  // namespace kestrune::devcenter
