// The sign-in page: input checks, the SMS countdown, tabs, the sign-in chain
// against fake and simulated account centers, and the input-method guard.
#include <gtest/gtest.h>

#include <filesystem>

#include "center/state.h"
#include "devcenter.h"
#include "server.h"
#include "support/fake_server.h"
#include "window/ime.h"
#include "window_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

struct LoginFixture {
  FakeServer wrenly;  // account center and center in one
  Harness h{false};
  std::unique_ptr<ScopedEnv> e1, e2;
  LoginFixture() {
    h.build();
    e1 = std::make_unique<ScopedEnv>("KESTRUNE_WRENLY_BASE", wrenly.url());
    e2 = std::make_unique<ScopedEnv>("KESTRUNE_CENTER", wrenly.url());
    h.useCenter(wrenly.url());
    h.useWrenly(wrenly.url());
    wrenly.onJson("POST", "/api/desktop/login",
                  R"({"success":true,"api_key":"wk-1","user":{"id":7,"name":"Li"}})");
    wrenly.onJson("POST", "/api/desktop/sms-login",
                  R"({"success":true,"api_key":"wk-2","user":{"id":8,"name":"Sms"}})");
    wrenly.onJson("POST", "/api/auth/sms/send", R"({"success":true})");
    wrenly.onJson("POST", "/api/session",
                  R"({"token":"center-tok","account_id":7,"name":"","username":"li"})");
    wrenly.onJson("GET", "/api/me", R"({"account":{"name":"李雷"},"nodes":[],"keys":[]})");
    wrenly.onJson("GET", "/api/public", R"({"online_nodes":4})");
    wrenly.onJson("GET", "/api/earnings", R"({})");
    wrenly.onJson("POST", "/api/desktop/usage", R"({"success":true,"balance":1})");
  }
  App& app() { return *h.app; }
  // Runs the GUI thread's queue (editor writes are posted there).
  void settle() {
    ASSERT_TRUE(h.waitTasks());
    ui::processEvents(30);
  }
};

TEST(WindowSignIn, PasswordModeChecksBeforeAnyRequest) {
  struct {
    const char* user;
    const char* pass;
    const char* err;
  } cases[] = {
      {"", "secret", "请输入账号和密码"},
      {"bob", "", "请输入账号和密码"},
      {"   ", "secret", "请输入账号和密码"},
      {"bob", "ｓｅｃｒｅｔ",
       "账号或密码里混进了中文输入法的字符 —— 请切到英文输入法（按 Shift）重新输入"},
      {"李雷", "secret",
       "账号或密码里混进了中文输入法的字符 —— 请切到英文输入法（按 Shift）重新输入"},
      {"bob", "pass１",
       "账号或密码里混进了中文输入法的字符 —— 请切到英文输入法（按 Shift）重新输入"},
  };
  for (const auto& c : cases) {
    LoginFixture fx;
    fx.app().signIn.userEd.setText(c.user);
    fx.app().signIn.passEd.setText(c.pass);
    fx.app().signIn.submitBtn.area.queueClick();
    Frame f = fx.h.draw();  // the click is routed to doLogin
    EXPECT_EQ(fx.app().signIn.errMsg, c.err) << c.user << "/" << c.pass;
    EXPECT_FALSE(fx.app().signIn.busy);
    fx.settle();
    EXPECT_EQ(fx.wrenly.requests().size(), 0u);
    // Wrapped lines drop the blank they break at.
    auto noBlanks = [](std::string t) {
      std::erase(t, ' ');
      return t;
    };
    EXPECT_NE(noBlanks(fx.h.draw().joined()).find(noBlanks(c.err)), std::string::npos) << c.err;
  }
  LoginFixture sms;
  sms.app().signIn.mode = SignInMode::Sms;
  sms.app().signIn.phoneEd.setText("13800138000");
  sms.app().signIn.submit();
  EXPECT_EQ(sms.app().signIn.errMsg, "请输入手机号和验证码");
}

TEST(WindowSignIn, SendsTheAccountTrimmedAndThePasswordAsTyped) {
  LoginFixture fx;
  App& a = fx.app();
  LockProbe probe(a);
  a.pg = PageId::Nodes;
  a.signIn.userEd.setText("  bob ");
  a.signIn.passEd.setText(" s3cret");
  a.signIn.submit();
  EXPECT_TRUE(a.signIn.busy);
  EXPECT_TRUE(fx.h.draw().has("登录中…"));
  fx.settle();
  auto reqs = fx.wrenly.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/api/desktop/login");
  EXPECT_EQ(reqs[0].body, R"({"password":" s3cret","username":"bob"})");
  EXPECT_TRUE(a.loggedIn);
  EXPECT_EQ(a.pg, PageId::Overview);  // whatever page was chosen before
  EXPECT_EQ(a.wrenlyKey, "wk-1");
  EXPECT_EQ(a.sess->Token, "center-tok");
  EXPECT_EQ(a.sess->Account.Name, "Li");
  EXPECT_EQ(a.cl.Token, "center-tok");
  EXPECT_EQ(a.signIn.passEd.text(), "");
  EXPECT_EQ(a.signIn.userEd.text(), "  bob ");
  ASSERT_TRUE(loadSession(*platformOs()).has_value());  // remember-me is ticked by default
  EXPECT_EQ(loadSession(*platformOs())->Token, "center-tok");
  // The dashboard refresh and the balance followed.
  EXPECT_EQ(fx.wrenly.count("/api/me"), 1u);
  EXPECT_EQ(fx.wrenly.count("/api/desktop/usage"), 1u);
  EXPECT_EQ(strOf(a.dash.account, "name"), "李雷");
  EXPECT_GE(probe.requests(), 1);
  EXPECT_EQ(probe.underLock(), 0);  // the sign-in task redraws after its lock
}

TEST(WindowSignIn, UntickedRememberWritesNothingAndFailuresShowTheirText) {
  LoginFixture fx;
  App& a = fx.app();
  a.signIn.rememberBtn.area.queueClick();
  fx.h.draw();
  EXPECT_FALSE(a.signIn.remember);
  a.signIn.userEd.setText("bob");
  a.signIn.passEd.setText("pw");
  a.signIn.submit();
  fx.settle();
  EXPECT_TRUE(a.loggedIn);
  EXPECT_FALSE(std::filesystem::exists(sessionPath(*platformOs())));

  LoginFixture bad;
  bad.wrenly.onJson("POST", "/api/desktop/login", R"({"success":false,"message":"密码不对"})");
  bad.app().signIn.userEd.setText("bob");
  bad.app().signIn.passEd.setText("pw");
  bad.app().signIn.submit();
  bad.settle();
  EXPECT_FALSE(bad.app().loggedIn);
  EXPECT_EQ(bad.app().signIn.errMsg, "密码不对");
  EXPECT_EQ(bad.app().signIn.passEd.text(), "pw");  // the account center refused: kept

  LoginFixture ex;
  ex.wrenly.onJson("POST", "/api/session", R"({"token":""})");
  ex.app().signIn.userEd.setText("bob");
  ex.app().signIn.passEd.setText("pw");
  ex.app().signIn.submit();
  ex.settle();
  EXPECT_FALSE(ex.app().loggedIn);
  EXPECT_EQ(ex.app().signIn.errMsg, "算力平台没有返回会话令牌");
  EXPECT_EQ(ex.app().signIn.passEd.text(), "");  // emptied once the account center passed it
  EXPECT_TRUE(ex.h.draw().has("算力平台没有返回会话令牌"));
}

TEST(WindowSignIn, PhoneRulesForSendingACode) {
  struct {
    const char* phone;
    bool sent;
  } cases[] = {{"13800138000", true}, {"1380013800", false},   {"23800138000", false},
               {"1abcdefghij", true}, {" 13800138000 ", true}, {"138001380001", false}};
  for (const auto& c : cases) {
    LoginFixture fx;
    fx.app().signIn.mode = SignInMode::Sms;
    fx.app().signIn.phoneEd.setText(c.phone);
    fx.app().signIn.sendSms();
    fx.settle();
    EXPECT_EQ(fx.wrenly.count("/api/auth/sms/send"), c.sent ? 1u : 0u) << c.phone;
    EXPECT_EQ(fx.app().signIn.errMsg, c.sent ? "" : "请输入正确的手机号") << c.phone;
    EXPECT_EQ(fx.app().signIn.smsTip, c.sent ? "验证码已发送，请查看短信" : "") << c.phone;
  }
}

TEST(WindowSignIn, SmsCountdownIgnoresClicksUntilItEnds) {
  LoginFixture fx;
  App& a = fx.app();
  a.signIn.mode = SignInMode::Sms;
  a.signIn.phoneEd.setText("13800138000");
  EXPECT_TRUE(fx.h.draw().has("获取验证码"));
  a.signIn.sendBtn.area.queueClick();
  fx.h.draw();
  fx.settle();
  ASSERT_EQ(fx.wrenly.count("/api/auth/sms/send"), 1u);
  EXPECT_TRUE(fx.h.draw().has("60s 后重发"));
  fx.h.clock->advance(1500ms);
  EXPECT_TRUE(fx.h.draw().has("59s 后重发"));
  EXPECT_TRUE(fx.h.draw().has("验证码已发送，请查看短信"));
  a.signIn.sendBtn.area.queueClick();
  fx.h.draw();
  fx.settle();
  EXPECT_EQ(fx.wrenly.count("/api/auth/sms/send"), 1u);  // ignored during the interval
  fx.h.clock->advance(58500ms);
  EXPECT_TRUE(fx.h.draw().has("获取验证码"));
  EXPECT_TRUE(a.signIn.canResend(fx.h.clock->now()).ok);
  a.signIn.sendBtn.area.queueClick();
  fx.h.draw();
  fx.settle();
  EXPECT_EQ(fx.wrenly.count("/api/auth/sms/send"), 2u);

  LoginFixture failing;
  failing.wrenly.onJson("POST", "/api/auth/sms/send", R"({"success":false})");
  failing.app().signIn.mode = SignInMode::Sms;
  failing.app().signIn.phoneEd.setText("13800138000");
  failing.app().signIn.sendSms();
  failing.settle();
  EXPECT_EQ(failing.app().signIn.errMsg, "验证码发送失败");
  EXPECT_TRUE(failing.app().signIn.canResend(failing.h.clock->now()).ok);  // no countdown
  EXPECT_TRUE(failing.h.draw().has("获取验证码"));
}

TEST(WindowSignIn, TabsSwitchModeClearMessagesAndKeepText) {
  LoginFixture fx;
  App& a = fx.app();
  a.signIn.userEd.setText("bob");
  a.signIn.phoneEd.setText("13800138000");
  a.signIn.errMsg = "x";
  a.signIn.smsTip = "y";
  Frame f0 = fx.h.draw();
  EXPECT_TRUE(f0.has("x"));
  a.signIn.tabBtn[1].area.queueClick();
  Frame f1 = fx.h.draw();
  EXPECT_EQ(a.signIn.mode, SignInMode::Sms);
  EXPECT_TRUE(a.signIn.errMsg.empty());
  EXPECT_TRUE(a.signIn.smsTip.empty());
  EXPECT_EQ(a.signIn.userEd.text(), "bob");
  EXPECT_EQ(a.signIn.phoneEd.text(), "13800138000");
  Frame f2 = fx.h.draw();
  EXPECT_TRUE(f2.has("验证码"));
  EXPECT_FALSE(f2.has("x"));
  // Each mode lays out only its own editors.
  auto editors = [](const Frame& f) {
    std::vector<const void*> out;
    for (const auto& it : f.items) {
      if (it.kind == ui::OpKind::EditorBox) out.push_back(it.target);
    }
    return out;
  };
  EXPECT_EQ(editors(f2), (std::vector<const void*>{&a.signIn.phoneEd, &a.signIn.codeEd}));
  a.signIn.tabBtn[0].area.queueClick();
  fx.h.draw();
  EXPECT_EQ(editors(fx.h.draw()), (std::vector<const void*>{&a.signIn.userEd, &a.signIn.passEd}));
}

TEST(WindowSignIn, EyeButtonShowsAndHidesThePassword) {
  LoginFixture fx;
  App& a = fx.app();
  EXPECT_EQ(a.signIn.passEd.mask(), "•");
  EXPECT_TRUE(fx.h.draw().has("显示"));
  a.signIn.eyeBtn.area.queueClick();
  fx.h.draw();
  EXPECT_EQ(a.signIn.passEd.mask(), "");
  EXPECT_TRUE(fx.h.draw().has("隐藏"));
  for (ui::Editor* e : {&a.signIn.userEd, &a.signIn.passEd, &a.signIn.phoneEd, &a.signIn.codeEd}) {
    EXPECT_TRUE(e->latinOnly());
    EXPECT_TRUE(e->singleLine());
  }
}

TEST(WindowSignIn, InstallLinkOpensTheInstallPageWithoutSigningIn) {
  LoginFixture fx;
  App& a = fx.app();
  a.signIn.installLink.area.queueClick();
  fx.h.draw();
  EXPECT_EQ(a.pg, PageId::Install);
  Frame f = fx.h.draw();
  EXPECT_TRUE(f.has("未登录"));
  EXPECT_TRUE(f.has("装机（把本机接进来）"));  // the install page works signed out
  a.btns.nav[pageIndex(PageId::Overview)].area.queueClick();
  fx.h.draw();
  EXPECT_TRUE(fx.h.draw().has("密码登录"));  // the overview needs a sign-in
}

TEST(WindowSignIn, TabMovesBetweenTheFieldsAndEnterInTheLastOneSubmits) {
  constexpr int kKeyTab = 0x01000001, kKeyReturn = 0x01000004;  // Qt's key codes
  LoginFixture fx;
  App& a = fx.app();
  ui::WindowConfig cfg;
  cfg.title = "sign-in";
  cfg.sizeDp = {1100, 760};
  cfg.shaper = a.th.shaper.get();
  cfg.draw = [&a](Gtx& g) { a.frame(g); };
  auto win = ui::newWindow(cfg);
  a.attach(win.get());
  win->show();
  win->frameNow();
  a.signIn.userEd.focus();
  ui::processEvents(50);
  if (!a.signIn.userEd.focused()) GTEST_SKIP() << "this platform gives no keyboard focus";
  win->injectKey(kKeyTab);
  EXPECT_TRUE(a.signIn.passEd.focused());
  win->injectKey(kKeyTab);  // round to the first again
  EXPECT_TRUE(a.signIn.userEd.focused());
  a.signIn.userEd.setText("bob");
  a.signIn.passEd.setText("pw");
  win->injectKey(kKeyReturn);  // in the account field: on to the password
  ui::processEvents(50);
  EXPECT_TRUE(a.signIn.passEd.focused());
  EXPECT_EQ(fx.wrenly.count("/api/desktop/login"), 0u);
  win->injectKey(kKeyReturn);  // in the last field: as the button does
  ui::processEvents(100);
  fx.settle();
  EXPECT_EQ(fx.wrenly.count("/api/desktop/login"), 1u);
  EXPECT_TRUE(a.loggedIn);
  a.attach(nullptr);
}

TEST(WindowSignIn, AgainstTheSimulatedPlatformLandsOnTheOverview) {
  Harness h;
  devcenter::Options opt;
  opt.quiet = true;
  devcenter::DevCenter dc(opt);
  devcenter::DevServer srv(dc);
  ASSERT_TRUE(srv.start(0).has_value());
  ScopedEnv e1("KESTRUNE_WRENLY_BASE", srv.url());
  ScopedEnv e2("KESTRUNE_CENTER", srv.url());
  h.useCenter(srv.url());
  h.useWrenly(srv.url());
  App& a = *h.app;
  a.signIn.userEd.setText(devcenter::kDemoUser);
  a.signIn.passEd.setText(devcenter::kDemoPassword);
  a.signIn.submitBtn.area.queueClick();
  h.draw();
  ASSERT_TRUE(h.waitTasks());
  ASSERT_TRUE(h.waitTasks());  // the refresh started by the sign-in
  ASSERT_TRUE(a.loggedIn) << a.signIn.errMsg;
  Frame f = h.draw();
  EXPECT_TRUE(f.has("总览"));
  EXPECT_TRUE(f.hasContaining(devcenter::kDemoDisplayName));
  ASSERT_TRUE(a.dash.pub.has_value());
  EXPECT_TRUE(f.has(std::to_string(a.dash.pub->OnlineNodes)));
  EXPECT_FALSE(a.dash.nodes.empty());
  EXPECT_TRUE(f.hasContaining("更新于"));
  srv.stop();
}

// --- input-method guard ------------------------------------------------------------

struct FakeIme {
  std::string current = "com.sogou.inputmethod.pinyin";
  std::vector<std::string> selected;
  ImePlatform saved;
  FakeIme() {
    saved = imePlatform();
    resetImeGuard();
    imePlatform().current = [this] { return current; };
    imePlatform().select = [this](const std::string& id) {
      selected.push_back(id);
      current = id;
      return 0;
    };
    imePlatform().runOnMain = [](std::function<void()> f) { f(); };
  }
  ~FakeIme() {
    imePlatform() = saved;
    resetImeGuard();
  }
};

TEST(WindowImeGuard, SwitchesToAbcAndPutsThePreviousSourceBack) {
  FakeIme ime;
  engageASCII();
  EXPECT_EQ(ime.selected, (std::vector<std::string>{"com.apple.keylayout.ABC"}));
  EXPECT_TRUE(imeGuardState().switched);
  releaseASCII();
  EXPECT_EQ(ime.selected.back(), "com.sogou.inputmethod.pinyin");
  EXPECT_FALSE(imeGuardState().switched);
  releaseASCII();  // nothing saved: nothing to do
  EXPECT_EQ(ime.selected.size(), 2u);
}

TEST(WindowImeGuard, AsciiSourcesAreLeftAlone) {
  for (const char* src : {"com.apple.keylayout.ABC", "com.apple.keylayout.US", ""}) {
    FakeIme ime;
    ime.current = src;
    engageASCII();
    releaseASCII();
    EXPECT_TRUE(ime.selected.empty()) << src;
  }
}

TEST(WindowImeGuard, AFailedSwitchSavesNothing) {
  FakeIme ime;
  imePlatform().select = [&](const std::string& id) {
    ime.selected.push_back(id);
    return -50;
  };
  engageASCII();
  EXPECT_FALSE(imeGuardState().switched);
  releaseASCII();
  EXPECT_EQ(ime.selected.size(), 1u);
}

TEST(WindowImeGuard, FocusMovingBetweenSignInFieldsSwitchesOnceAndRestoresOnce) {
  FakeIme ime;
  ensureQt();
  TempHome home;
  AppOptions o;
  o.os = &testOs();
  o.options.center = CenterBase(envOr("KESTRUNE_CENTER"));
  o.options.wrenly = WrenlyBase(envOr("KESTRUNE_WRENLY_BASE"));
  o.startPeriodic = false;
  o.probes.localNodeState = [] { return std::string("absent"); };
  WindowHost w = openWindow(o);
  w.win->show();
  ui::processEvents(50);
  w.win->frameNow();  // lays the editors out and shows them
  App& a = *w.app;
  a.signIn.userEd.focus();
  ui::processEvents(50);
  if (!a.signIn.userEd.focused()) GTEST_SKIP() << "this platform gives no keyboard focus";
  w.win->frameNow();
  EXPECT_EQ(ime.selected, (std::vector<std::string>{"com.apple.keylayout.ABC"}));
  a.signIn.passEd.focus();
  ui::processEvents(50);
  w.win->frameNow();
  EXPECT_EQ(ime.selected.size(), 1u);  // still inside the form: no restore, no second switch
  a.signIn.passEd.blur();
  ui::processEvents(50);
  w.win->frameNow();
  EXPECT_EQ(ime.selected,
            (std::vector<std::string>{"com.apple.keylayout.ABC", "com.sogou.inputmethod.pinyin"}));
  w.win->frameNow();
  EXPECT_EQ(ime.selected.size(), 2u);
  a.ticker->waitStopped();
}

TEST(WindowImeGuard, SelfTestWritesItsThreeLinesOnlyWithTheDebugSwitch) {
  FakeIme ime;
  ScopedEnv dbg("KESTRUNE_DEBUG_IME", "1");
  ::testing::internal::CaptureStderr();
  imeSelfTest();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[ime] 自检: 当前=com.sogou.inputmethod.pinyin\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ime] 自检: engageASCII 耗时 "), std::string::npos) << err;
  EXPECT_NE(err.find("（>1ms 即说明在同步等待，fail）\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ime] 自检: releaseASCII 耗时 "), std::string::npos) << err;
  EXPECT_NE(err.find("[ime] 切到 ABC（之前是 com.sogou.inputmethod.pinyin）"), std::string::npos);
  ScopedEnv quiet("KESTRUNE_DEBUG_IME", "true");
  ::testing::internal::CaptureStderr();
  imeDebug("x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(WindowImeGuard, ShortDurations) {
  EXPECT_EQ(shortDuration(std::chrono::nanoseconds(850)), "850ns");
  EXPECT_EQ(shortDuration(std::chrono::nanoseconds(12500)), "12.5µs");
  EXPECT_EQ(shortDuration(std::chrono::microseconds(1200)), "1.2ms");
  EXPECT_EQ(shortDuration(std::chrono::seconds(2)), "2s");
}

}  // namespace
}  // namespace kestrune::testing
