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

// One fake server plays both services. Its replies carry different names, so a check can tell
// where a value came from: "Li" is from the password login, "Sms" from the SMS login and "李雷" from
// /api/me. wrenly is declared first and so destroyed last, after the harness that talks to it.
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
  // Two kinds of input are refused. A missing account or password is one, and an account made of
  // blanks counts as missing. The other is text that is not plain ASCII in either field:
  // full-width letters, Chinese characters, or a single full-width digit after ordinary letters.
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
    fx.app().testView().signIn.userEd.setText(c.user);
    fx.app().testView().signIn.passEd.setText(c.pass);
    fx.app().testView().signIn.submitBtn.area.queueClick();
    Frame f = fx.h.draw();  // the click is routed to doLogin
    EXPECT_EQ(fx.app().testView().signIn.errMsg, c.err) << c.user << "/" << c.pass;
    EXPECT_FALSE(fx.app().testView().signIn.busy);
    fx.settle();
    // Counted after settle(), so that a request wrongly started in the background would have
    // arrived by now.
    EXPECT_EQ(fx.wrenly.requests().size(), 0u);
    // Wrapped lines drop the blank they break at.
    auto noBlanks = [](std::string t) {
      std::erase(t, ' ');
      return t;
    };
    EXPECT_NE(noBlanks(fx.h.draw().joined()).find(noBlanks(c.err)), std::string::npos) << c.err;
  }
  LoginFixture sms;
  sms.app().testView().signIn.mode = SignInMode::Sms;
  sms.app().testView().signIn.phoneEd.setText("13800138000");
  sms.app().testView().signIn.submit();
  EXPECT_EQ(sms.app().testView().signIn.errMsg, "请输入手机号和验证码");
}

TEST(WindowSignIn, SendsTheAccountTrimmedAndThePasswordAsTyped) {
  LoginFixture fx;
  App& a = fx.app();
  LockProbe probe(a);
  a.testView().pg = PageId::Nodes;
  a.testView().signIn.userEd.setText("  bob ");
  a.testView().signIn.passEd.setText(" s3cret");
  a.testView().signIn.submit();
  // submit() marks the page busy itself, so the next frame shows the waiting text without needing
  // an answer from the server.
  EXPECT_TRUE(a.testView().signIn.busy);
  EXPECT_TRUE(fx.h.draw().has("登录中…"));
  fx.settle();
  auto reqs = fx.wrenly.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/api/desktop/login");
  // The account has lost its outer blanks, but the password keeps its leading one, since a blank
  // can be part of a password.
  EXPECT_EQ(reqs[0].body, R"({"password":" s3cret","username":"bob"})");
  EXPECT_TRUE(a.signedIn());
  EXPECT_EQ(a.testView().pg, PageId::Overview);  // whatever page was chosen before
  EXPECT_EQ(a.testView().wrenlyKey, "wk-1");
  // The chain yields two credentials: the key from the login reply, checked above, and this token
  // from the reply of /api/session. The session, the client and the saved file all have to carry
  // the token.
  EXPECT_EQ(a.testView().sess->Token, "center-tok");
  // The session reply has an empty name, so the one from the login reply is kept.
  EXPECT_EQ(a.testView().sess->Account.Name, "Li");
  EXPECT_EQ(a.testView().cl.Token, "center-tok");
  // The password is emptied after a successful sign-in, while the account field stays as typed,
  // blanks included: trimming applies to what is sent, not to the editor.
  EXPECT_EQ(a.testView().signIn.passEd.text(), "");
  EXPECT_EQ(a.testView().signIn.userEd.text(), "  bob ");
  ASSERT_TRUE(loadSession(*platformOs()).has_value());  // remember-me is ticked by default
  EXPECT_EQ(loadSession(*platformOs())->Token, "center-tok");
  // The dashboard refresh and the balance followed.
  EXPECT_EQ(fx.wrenly.count("/api/me"), 1u);
  EXPECT_EQ(fx.wrenly.count("/api/desktop/usage"), 1u);
  EXPECT_EQ(strOf(a.dashboard().account, "name"), "李雷");
  // Without at least one redraw request, the zero below would prove nothing.
  EXPECT_GE(probe.requests(), 1);
  EXPECT_EQ(probe.underLock(), 0);  // the sign-in task redraws after its lock
}

TEST(WindowSignIn, UntickedRememberWritesNothingAndFailuresShowTheirText) {
  LoginFixture fx;
  App& a = fx.app();
  // Remember-me starts ticked, so a single click unticks it. The click takes effect in the draw
  // that follows.
  a.testView().signIn.rememberBtn.area.queueClick();
  fx.h.draw();
  EXPECT_FALSE(a.testView().signIn.remember);
  a.testView().signIn.userEd.setText("bob");
  a.testView().signIn.passEd.setText("pw");
  a.testView().signIn.submit();
  fx.settle();
  EXPECT_TRUE(a.signedIn());
  EXPECT_FALSE(std::filesystem::exists(sessionPath(*platformOs())));

  LoginFixture bad;
  bad.wrenly.onJson("POST", "/api/desktop/login", R"({"success":false,"message":"密码不对"})");
  bad.app().testView().signIn.userEd.setText("bob");
  bad.app().testView().signIn.passEd.setText("pw");
  bad.app().testView().signIn.submit();
  bad.settle();
  EXPECT_FALSE(bad.app().signedIn());
  EXPECT_EQ(bad.app().testView().signIn.errMsg, "密码不对");
  EXPECT_EQ(bad.app().testView().signIn.passEd.text(), "pw");  // the account center refused: kept

  LoginFixture ex;
  // The account center accepts the login, but the second step returns an empty token. The chain
  // stops there without a session, and an empty token is reported as an error even though the
  // request itself succeeded.
  ex.wrenly.onJson("POST", "/api/session", R"({"token":""})");
  ex.app().testView().signIn.userEd.setText("bob");
  ex.app().testView().signIn.passEd.setText("pw");
  ex.app().testView().signIn.submit();
  ex.settle();
  EXPECT_FALSE(ex.app().signedIn());
  EXPECT_EQ(ex.app().testView().signIn.errMsg, "算力平台没有返回会话令牌");
  EXPECT_EQ(ex.app().testView().signIn.passEd.text(),
            "");  // emptied once the account center passed it
  EXPECT_TRUE(ex.h.draw().has("算力平台没有返回会话令牌"));
}

// The number is trimmed, then must be 11 characters long and begin with 1. The rest is not checked
// for digits, which is why "1abcdefghij" goes out; 10 or 12 digits and a leading 2 are refused
// without a request.
TEST(WindowSignIn, PhoneRulesForSendingACode) {
  struct {
    const char* phone;
    bool sent;
  } cases[] = {{"13800138000", true}, {"1380013800", false},   {"23800138000", false},
               {"1abcdefghij", true}, {" 13800138000 ", true}, {"138001380001", false}};
  for (const auto& c : cases) {
    LoginFixture fx;
    fx.app().testView().signIn.mode = SignInMode::Sms;
    fx.app().testView().signIn.phoneEd.setText(c.phone);
    fx.app().testView().signIn.sendSms();
    fx.settle();
    EXPECT_EQ(fx.wrenly.count("/api/auth/sms/send"), c.sent ? 1u : 0u) << c.phone;
    EXPECT_EQ(fx.app().testView().signIn.errMsg, c.sent ? "" : "请输入正确的手机号") << c.phone;
    EXPECT_EQ(fx.app().testView().signIn.smsTip, c.sent ? "验证码已发送，请查看短信" : "")
        << c.phone;
  }
}

TEST(WindowSignIn, SmsCountdownIgnoresClicksUntilItEnds) {
  LoginFixture fx;
  App& a = fx.app();
  a.testView().signIn.mode = SignInMode::Sms;
  a.testView().signIn.phoneEd.setText("13800138000");
  EXPECT_TRUE(fx.h.draw().has("获取验证码"));
  a.testView().signIn.sendBtn.area.queueClick();
  fx.h.draw();
  fx.settle();
  ASSERT_EQ(fx.wrenly.count("/api/auth/sms/send"), 1u);
  EXPECT_TRUE(fx.h.draw().has("60s 后重发"));
  // The 60 s run from the successful send. After 1.5 s there are 58.5 s left, shown rounded up as
  // 59. The 58.5 s added further down land exactly on 60 s, the first moment at which a resend is
  // allowed.
  fx.h.clock->advance(1500ms);
  EXPECT_TRUE(fx.h.draw().has("59s 后重发"));
  EXPECT_TRUE(fx.h.draw().has("验证码已发送，请查看短信"));
  a.testView().signIn.sendBtn.area.queueClick();
  fx.h.draw();
  fx.settle();
  EXPECT_EQ(fx.wrenly.count("/api/auth/sms/send"), 1u);  // ignored during the interval
  fx.h.clock->advance(58500ms);
  EXPECT_TRUE(fx.h.draw().has("获取验证码"));
  EXPECT_TRUE(a.testView().signIn.canResend(fx.h.clock->now()).ok);
  a.testView().signIn.sendBtn.area.queueClick();
  fx.h.draw();
  fx.settle();
  EXPECT_EQ(fx.wrenly.count("/api/auth/sms/send"), 2u);

  LoginFixture failing;
  // This reply carries no message of its own, so the page shows its fixed text. The countdown
  // starts only on success, which lets the user try again at once.
  failing.wrenly.onJson("POST", "/api/auth/sms/send", R"({"success":false})");
  failing.app().testView().signIn.mode = SignInMode::Sms;
  failing.app().testView().signIn.phoneEd.setText("13800138000");
  failing.app().testView().signIn.sendSms();
  failing.settle();
  EXPECT_EQ(failing.app().testView().signIn.errMsg, "验证码发送失败");
  EXPECT_TRUE(
      failing.app().testView().signIn.canResend(failing.h.clock->now()).ok);  // no countdown
  EXPECT_TRUE(failing.h.draw().has("获取验证码"));
}

TEST(WindowSignIn, TabsSwitchModeClearMessagesAndKeepText) {
  LoginFixture fx;
  App& a = fx.app();
  a.testView().signIn.userEd.setText("bob");
  a.testView().signIn.phoneEd.setText("13800138000");
  a.testView().signIn.errMsg = "x";
  a.testView().signIn.smsTip = "y";
  Frame f0 = fx.h.draw();
  EXPECT_TRUE(f0.has("x"));
  a.testView().signIn.tabBtn[1].area.queueClick();
  Frame f1 = fx.h.draw();
  EXPECT_EQ(a.testView().signIn.mode, SignInMode::Sms);
  EXPECT_TRUE(a.testView().signIn.errMsg.empty());
  EXPECT_TRUE(a.testView().signIn.smsTip.empty());
  EXPECT_EQ(a.testView().signIn.userEd.text(), "bob");
  EXPECT_EQ(a.testView().signIn.phoneEd.text(), "13800138000");
  // The click on the tab was handled while f1 was drawn, so what the new mode shows is judged by a
  // further frame.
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
  EXPECT_EQ(editors(f2),
            (std::vector<const void*>{&a.testView().signIn.phoneEd, &a.testView().signIn.codeEd}));
  a.testView().signIn.tabBtn[0].area.queueClick();
  fx.h.draw();
  EXPECT_EQ(editors(fx.h.draw()),
            (std::vector<const void*>{&a.testView().signIn.userEd, &a.testView().signIn.passEd}));
}

TEST(WindowSignIn, EyeButtonShowsAndHidesThePassword) {
  LoginFixture fx;
  App& a = fx.app();
  EXPECT_EQ(a.testView().signIn.passEd.mask(), "•");
  // The label names what a click will do: "显示" (show) while the text is masked, "隐藏" (hide) while
  // it is plain. An empty mask means that the text is shown as it is.
  EXPECT_TRUE(fx.h.draw().has("显示"));
  a.testView().signIn.eyeBtn.area.queueClick();
  fx.h.draw();
  EXPECT_EQ(a.testView().signIn.passEd.mask(), "");
  EXPECT_TRUE(fx.h.draw().has("隐藏"));
  for (ui::Editor* e : {&a.testView().signIn.userEd, &a.testView().signIn.passEd,
                        &a.testView().signIn.phoneEd, &a.testView().signIn.codeEd}) {
    EXPECT_TRUE(e->latinOnly());
    EXPECT_TRUE(e->singleLine());
  }
}

TEST(WindowSignIn, InstallLinkOpensTheInstallPageWithoutSigningIn) {
  LoginFixture fx;
  App& a = fx.app();
  a.testView().signIn.installLink.area.queueClick();
  fx.h.draw();
  EXPECT_EQ(a.testView().pg, PageId::Install);
  Frame f = fx.h.draw();
  EXPECT_TRUE(f.has("未登录"));
  EXPECT_TRUE(f.has("装机（把本机接进来）"));  // the install page works signed out
  a.testView().btns.nav[pageIndex(PageId::Overview)].area.queueClick();
  fx.h.draw();
  EXPECT_TRUE(fx.h.draw().has("密码登录"));  // the overview needs a sign-in
}

TEST(WindowSignIn, TabMovesBetweenTheFieldsAndEnterInTheLastOneSubmits) {
  constexpr int kKeyTab = 0x01000001, kKeyReturn = 0x01000004;  // Qt's key codes
  LoginFixture fx;
  App& a = fx.app();
  // Tab and Enter go to the editor that holds the keyboard focus, so this test opens a real window
  // that draws the app instead of asking the harness for single frames.
  ui::WindowConfig cfg;
  cfg.title = "sign-in";
  cfg.sizeDp = {1100, 760};
  cfg.shaper = a.theme().shaper.get();
  cfg.draw = [&a](Gtx& g) { a.frame(g); };
  auto win = ui::newWindow(cfg);
  a.attach(win.get());
  win->show();
  win->frameNow();
  a.testView().signIn.userEd.focus();
  ui::processEvents(50);
  if (!a.testView().signIn.userEd.focused())
    GTEST_SKIP() << "this platform gives no keyboard focus";
  win->injectKey(kKeyTab);
  EXPECT_TRUE(a.testView().signIn.passEd.focused());
  win->injectKey(kKeyTab, true);  // Shift+Tab: back to the first
  EXPECT_TRUE(a.testView().signIn.userEd.focused());
  a.testView().signIn.userEd.setText("bob");
  a.testView().signIn.passEd.setText("pw");
  win->injectKey(kKeyReturn);  // in the account field: on to the password
  ui::processEvents(50);
  EXPECT_TRUE(a.testView().signIn.passEd.focused());
  // Enter in the first field moved the focus and did nothing else: no login was sent, although
  // both fields were already filled.
  EXPECT_EQ(fx.wrenly.count("/api/desktop/login"), 0u);
  win->injectKey(kKeyReturn);  // in the last field: as the button does
  ui::processEvents(100);
  fx.settle();
  EXPECT_EQ(fx.wrenly.count("/api/desktop/login"), 1u);
  EXPECT_TRUE(a.signedIn());
  // win was declared after fx and is destroyed before it, so the app has to let go of the window
  // first.
  a.attach(nullptr);
}

// Covers 2 modes × 3 window sizes × 2 densities × 2 messages = 24 layouts, each drawn once without
// and once with the error. Every combination gets its own harness, so no message or scroll
// position carries over.
TEST(WindowSignIn, AnErrorMovesNoControlAboveIt) {
  // The next click after an error goes to a field: it must still be there.
  const std::string longErr = std::string("连不上账号中心：") + std::string(160, 'x');
  for (SignInMode mode : {SignInMode::Password, SignInMode::Sms}) {
    for (auto [w, hgt] : {std::pair{1000, 700}, std::pair{1100, 760}, std::pair{1600, 1000}}) {
      for (float dpr : {1.f, 2.f}) {
        for (const std::string& err : {std::string("请输入账号和密码"), longErr}) {
          Harness h;
          SignInPage& p = h.app->testView().signIn;
          p.mode = mode;
          // The rectangles are collected in a fixed order of controls, not in drawing order, so
          // index i means the same control in both frames. The editors that the current mode does
          // not draw are left out, which makes five entries instead of seven.
          auto places = [&](const Frame& f) {
            std::vector<ui::Rect> out;
            for (const void* t :
                 {static_cast<const void*>(&p.userEd), static_cast<const void*>(&p.passEd),
                  static_cast<const void*>(&p.phoneEd), static_cast<const void*>(&p.codeEd)}) {
              for (const auto& it : f.items) {
                if (it.kind == ui::OpKind::EditorBox && it.target == t) out.push_back(it.rect);
              }
            }
            for (const Button* b : {&p.tabBtn[0], &p.tabBtn[1], &p.rememberBtn}) {
              if (const ui::Item* hit = f.hit(b->area)) out.push_back(hit->rect);
            }
            return out;
          };
          Frame before = h.draw(w, hgt, dpr);
          p.errMsg = err;
          Frame after = h.draw(w, hgt, dpr);
          // Twelve bytes are four Chinese characters at three bytes each in UTF-8, so the cut
          // falls between characters. A short prefix is enough and still matches when a long
          // message is broken over several lines.
          ASSERT_TRUE(after.hasContaining(err.substr(0, 12)));
          std::vector<ui::Rect> a = places(before), b = places(after);
          ASSERT_EQ(a.size(), 5u);  // two editors, two tabs, the remember-me box
          ASSERT_EQ(a.size(), b.size());
          for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].x, b[i].x) << w << "x" << hgt << "@" << dpr << " #" << i;
            EXPECT_EQ(a[i].y, b[i].y) << w << "x" << hgt << "@" << dpr << " #" << i;
          }
          // The button makes room for the error below it.
          const ui::Item* b0 = before.hit(p.submitBtn.area);
          const ui::Item* b1 = after.hit(p.submitBtn.area);
          ASSERT_NE(b0, nullptr);
          ASSERT_NE(b1, nullptr);
          EXPECT_GT(b1->rect.y, b0->rect.y);
        }
      }
    }
  }
}

TEST(WindowSignIn, SignOutLeavesNoPasswordOrSmsCodeInTheForm) {
  struct {
    SignInMode mode;
    const char* path;
  } cases[] = {{SignInMode::Password, "/api/desktop/login"},
               {SignInMode::Sms, "/api/desktop/sms-login"}};
  for (const auto& c : cases) {
    LoginFixture fx;
    App& a = fx.app();
    SignInPage& p = a.testView().signIn;
    // All four fields are filled in both modes, so the secret of the unused mode is covered too:
    // signing in by SMS and out again must not leave a password behind.
    p.userEd.setText("bob");
    p.passEd.setText("pw");
    p.phoneEd.setText("13800138000");
    p.codeEd.setText("123456");
    p.mode = c.mode;
    p.submitBtn.area.queueClick();
    fx.h.draw();
    // The first settle() completes the sign-in itself, the second the refresh that it starts.
    fx.settle();
    fx.settle();
    ASSERT_TRUE(a.signedIn()) << p.errMsg;
    EXPECT_EQ(fx.wrenly.count(c.path), 1u);
    a.logout();
    // Editor writes go through the GUI queue, so the fields are read only after it has run.
    fx.settle();
    EXPECT_EQ(p.passEd.text(), "") << c.path;
    EXPECT_EQ(p.codeEd.text(), "") << c.path;
    // What is no secret stays for the next sign-in.
    EXPECT_EQ(p.userEd.text(), "bob");
    EXPECT_EQ(p.phoneEd.text(), "13800138000");
    EXPECT_TRUE(fx.h.draw().has("密码登录"));
  }
}

TEST(WindowSignIn, EnterWhileAnInputMethodComposesDoesNotSubmit) {
  constexpr int kKeyReturn = 0x01000004;
  struct {
    SignInMode mode;
    const char* path;
  } cases[] = {{SignInMode::Password, "/api/desktop/login"},
               {SignInMode::Sms, "/api/desktop/sms-login"}};
  for (const auto& c : cases) {
    LoginFixture fx;
    App& a = fx.app();
    SignInPage& p = a.testView().signIn;
    p.mode = c.mode;
    ui::WindowConfig cfg;
    cfg.title = "sign-in";
    cfg.sizeDp = {1100, 760};
    cfg.shaper = a.theme().shaper.get();
    cfg.draw = [&a](Gtx& g) { a.frame(g); };
    auto win = ui::newWindow(cfg);
    a.attach(win.get());
    win->show();
    win->frameNow();
    ui::Editor& last = c.mode == SignInMode::Password ? p.passEd : p.codeEd;
    p.userEd.setText("bob");
    p.passEd.setText("pw");
    p.phoneEd.setText("13800138000");
    p.codeEd.setText("123456");
    last.focus();
    ui::processEvents(50);
    if (!last.focused()) GTEST_SKIP() << "this platform gives no keyboard focus";
    // Pinyin being composed: Enter picks the candidate, it does not sign in.
    win->injectInputMethod("zhong", "");
    EXPECT_TRUE(last.composing());
    win->injectKey(kKeyReturn);
    ui::processEvents(50);
    win->frameNow();
    fx.settle();
    EXPECT_EQ(fx.wrenly.count(c.path), 0u) << c.path;
    EXPECT_FALSE(a.signedIn());
    // The composition ends; the next Enter is the user's and signs in.
    win->injectInputMethod("", "");
    // Two empty texts end the composition without adding anything to the field, so the values set
    // above are what gets sent.
    EXPECT_FALSE(last.composing());
    win->injectKey(kKeyReturn);
    ui::processEvents(50);
    win->frameNow();
    fx.settle();
    fx.settle();
    EXPECT_EQ(fx.wrenly.count(c.path), 1u) << c.path;
    EXPECT_TRUE(a.signedIn()) << p.errMsg;
    a.attach(nullptr);
  }
}

TEST(WindowSignIn, AgainstTheSimulatedPlatformLandsOnTheOverview) {
  Harness h;
  devcenter::Options opt;
  opt.quiet = true;
  // srv works on dc, so dc is declared first and outlives it. The address is read only after
  // start() has succeeded, and then goes to both the environment and the harness.
  devcenter::DevCenter dc(opt);
  devcenter::DevServer srv(dc);
  ASSERT_TRUE(srv.start(0).has_value());
  ScopedEnv e1("KESTRUNE_WRENLY_BASE", srv.url());
  ScopedEnv e2("KESTRUNE_CENTER", srv.url());
  h.useCenter(srv.url());
  h.useWrenly(srv.url());
  App& a = *h.app;
  a.testView().signIn.userEd.setText(devcenter::kDemoUser);
  a.testView().signIn.passEd.setText(devcenter::kDemoPassword);
  a.testView().signIn.submitBtn.area.queueClick();
  h.draw();
  ASSERT_TRUE(h.waitTasks());
  ASSERT_TRUE(h.waitTasks());  // the refresh started by the sign-in
  ASSERT_TRUE(a.signedIn()) << a.testView().signIn.errMsg;
  Frame f = h.draw();
  EXPECT_TRUE(f.has("总览"));
  EXPECT_TRUE(f.hasContaining(devcenter::kDemoDisplayName));
  ASSERT_TRUE(a.dashboard().pub.has_value());
  // Compared with the number the dashboard holds rather than a fixed one, so a change of the demo
  // data does not break the test.
  EXPECT_TRUE(f.has(std::to_string(a.dashboard().pub->OnlineNodes)));
  EXPECT_FALSE(a.dashboard().nodes.empty());
  EXPECT_TRUE(f.hasContaining("更新于"));
  srv.stop();
}

// --- input-method guard ------------------------------------------------------------

struct FakeIme {
  // While it lives, this object replaces the process-wide hooks of the guard: current is the
  // active source and selected logs the switches asked for. The hooks capture this, so the
  // destructor has to put the saved ones back, or later calls would reach a destroyed object.
  std::string current = "com.sogou.inputmethod.pinyin";
  std::vector<std::string> selected;
  ImePlatform saved;
  FakeIme() {
    saved = imePlatform();
    // The guard's own state is shared by the process as well. Clearing it here and in the
    // destructor keeps a source remembered in one test out of the next.
    resetImeGuard();
    imePlatform().current = [this] { return current; };
    imePlatform().select = [this](const std::string& id) {
      selected.push_back(id);
      current = id;
      return 0;
    };
    // Runs the work inline, so a switch is finished when engageASCII() or releaseASCII() returns
    // and can be checked at once.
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
  // The active source is remembered when ABC is selected. Releasing selects it again and forgets
  // it, which is why a second release adds nothing to the log.
  EXPECT_EQ(ime.selected, (std::vector<std::string>{"com.apple.keylayout.ABC"}));
  EXPECT_TRUE(imeGuardState().switched);
  releaseASCII();
  EXPECT_EQ(ime.selected.back(), "com.sogou.inputmethod.pinyin");
  EXPECT_FALSE(imeGuardState().switched);
  releaseASCII();  // nothing saved: nothing to do
  EXPECT_EQ(ime.selected.size(), 2u);
}

TEST(WindowImeGuard, AsciiSourcesAreLeftAlone) {
  // Two plain Latin layouts and an empty id. None of them leads to a switch, so the release has
  // nothing to put back either.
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
  // The attempt is logged and answered with a non-zero status, and current stays as it was.
  // Because the guard then counts as not switched, the release selects nothing and the log keeps
  // its single entry.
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
  // Created before the window and so destroyed after it: frames drawn up to the very end still
  // meet the fake hooks and not the real input sources.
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
  a.testView().signIn.userEd.focus();
  ui::processEvents(50);
  if (!a.testView().signIn.userEd.focused())
    GTEST_SKIP() << "this platform gives no keyboard focus";
  // The focus event is delivered first and a frame drawn after it, so the app has seen the new
  // focus before the log is read.
  w.win->frameNow();
  EXPECT_EQ(ime.selected, (std::vector<std::string>{"com.apple.keylayout.ABC"}));
  a.testView().signIn.passEd.focus();
  ui::processEvents(50);
  w.win->frameNow();
  EXPECT_EQ(ime.selected.size(), 1u);  // still inside the form: no restore, no second switch
  a.testView().signIn.passEd.blur();
  ui::processEvents(50);
  w.win->frameNow();
  EXPECT_EQ(ime.selected,
            (std::vector<std::string>{"com.apple.keylayout.ABC", "com.sogou.inputmethod.pinyin"}));
  // A further frame without a change of focus must not restore the source a second time.
  w.win->frameNow();
  EXPECT_EQ(ime.selected.size(), 2u);
  a.testView().ticker->waitStopped();
}

TEST(WindowImeGuard, SelfTestWritesItsThreeLinesOnlyWithTheDebugSwitch) {
  FakeIme ime;
  // The value "1" turns the debug output on; "true", set further down, does not.
  ScopedEnv dbg("KESTRUNE_DEBUG_IME", "1");
  ::testing::internal::CaptureStderr();
  imeSelfTest();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The measured times differ from run to run, so only the fixed text around them is matched.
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

// The unit is the largest one that gives at least 1, and trailing zeros are dropped: 12500 ns
// becomes 12.5µs, and two seconds read "2s", not "2.0s".
TEST(WindowImeGuard, ShortDurations) {
  EXPECT_EQ(shortDuration(std::chrono::nanoseconds(850)), "850ns");
  EXPECT_EQ(shortDuration(std::chrono::nanoseconds(12500)), "12.5µs");
  EXPECT_EQ(shortDuration(std::chrono::microseconds(1200)), "1.2ms");
  EXPECT_EQ(shortDuration(std::chrono::seconds(2)), "2s");
}

}  // namespace
}  // namespace kestrune::testing
