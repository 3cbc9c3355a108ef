// The install page end to end: the real window under Xvfb against the
// simulated platform, signed in as the demo account. It generates a claim
// code, starts an install through the real runner (redeem, credentials file,
// launcher, log following), with a stand-in for the privileged step that
// replays one of the installer's reference logs at a realistic pace, and ends
// on the outcome card. Screenshots land in the working directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "devcenter.h"
#include "install_fixture.h"
#include "server.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string findXvfb() {
  for (const char* p : {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"}) {
    if (access(p, X_OK) == 0) return p;
  }
  return "";
}

class Xvfb {
 public:
  explicit Xvfb(const std::string& bin) {
    int n = 300 + getpid() % 600;
    while (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;  // a display in use
    display_ = ":" + std::to_string(n);
    pid_ = fork();
    if (pid_ == 0) {
      execl(bin.c_str(), bin.c_str(), display_.c_str(), "-screen", "0", "1280x900x24", "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    std::string sock = "/tmp/.X11-unix/X" + display_.substr(1);
    for (int i = 0; i < 100 && !fs::exists(sock); ++i) std::this_thread::sleep_for(50ms);
    up_ = fs::exists(sock);
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool up() const { return up_; }
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
  bool up_ = false;
};

// One X server for the process: the toolkit stays connected to the first
// display it opened. It is stopped at exit, after the tests.
Xvfb* sharedXvfb(const std::string& bin) {
  static Xvfb* x = [&] {
    auto* v = new Xvfb(bin);
    std::atexit([] { delete sharedXvfb(""); });
    return v;
  }();
  return x;
}

struct E2E {
  std::string xvfbBin = findXvfb();
  TempHome home;
  devcenter::DevCenter dc{[] {
    devcenter::Options o;
    o.quiet = true;
    return o;
  }()};
  devcenter::DevServer srv{dc};
  Xvfb* x = nullptr;
  std::unique_ptr<ScopedEnv> e1, e2, e3, e4, e5;
  std::shared_ptr<ReplayAdmin> admin;
  WindowHost w;

  // False: no Xvfb here (the test is skipped).
  bool open(const std::string& log, int status) {
    if (xvfbBin.empty()) return false;
    x = sharedXvfb(xvfbBin);
    EXPECT_TRUE(x->up()) << "Xvfb did not start";
    if (!x->up()) return false;
    EXPECT_TRUE(srv.start(0).has_value());
    e1 = std::make_unique<ScopedEnv>("KESTRUNE_CENTER", srv.url());
    e2 = std::make_unique<ScopedEnv>("KESTRUNE_WRENLY_BASE", srv.url());
    e3 = std::make_unique<ScopedEnv>("NO_PROXY", "127.0.0.1");
    e4 = std::make_unique<ScopedEnv>("DISPLAY", x->display());
    e5 = std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", "xcb");
    auto login = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")),
                                     devcenter::kDemoUser, devcenter::kDemoPassword);
    EXPECT_TRUE(login.has_value());
    if (!login) return false;
    auto sess = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                         login->User.ID, login->User.Name);
    EXPECT_TRUE(sess.has_value());
    if (!sess || !saveSession(*platformOs(), *sess)) return false;
    ui::initApplication();
    // About 20 lines a second, as the installer prints while it works.
    admin = std::make_shared<ReplayAdmin>(log, status, 50ms);
    AppOptions o;
    o.os = &testOs();
    o.options.center = CenterBase(envOr("KESTRUNE_CENTER"));
    o.options.wrenly = WrenlyBase(envOr("KESTRUNE_WRENLY_BASE"));
    o.startPeriodic = false;
    o.probes.hostName = [] { return Result<std::string>("e2e-box"); };
    o.probes.localGPU = [] { return std::string("NVIDIA GeForce RTX 4090"); };
    o.probes.localNodeState = [] { return std::string("absent"); };
    o.admin = admin;
    o.installer = "#!/bin/bash\nexit 0\n";
    o.checkupProbes = [] { return fakeCheckupProbes(); };
    w = openWindow(std::move(o));
    w.app->testView().install.diskSurvey = [] {
      return Result<std::vector<diskOpt>>(
          std::vector<diskOpt>{{"系统盘", 120, "系统盘 剩 120G"}, {"/home", 300, "/home 剩 300G"}});
    };
    w.win->show();
    App* a = w.app.get();
    a->go([a] { a->asyncInit(); });
    return pumpUntil(
        [&] { return a->testView().tasks.running() == 0 && !a->dashboard().nodes.empty(); }, 15s);
  }

  ~E2E() {
    w = {};
    srv.stop();
  }

  Frame frame() {
    w.win->frameNow();
    return {ui::flatten(w.win->lastOps())};
  }
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      ui::processEvents(20);
      if (done()) return true;
    }
    return done();
  }
  // Clicks the middle of a clickable's area as the platform would.
  bool click(const ui::Clickable& c) {
    Frame f = frame();
    const ui::Item* hit = f.hit(c);
    EXPECT_NE(hit, nullptr);
    if (!hit) return false;
    float dpr = w.win->devicePixelRatio();
    w.win->injectClick(static_cast<int>((hit->rect.x + hit->rect.w / 2) / dpr),
                       static_cast<int>((hit->rect.y + hit->rect.h / 2) / dpr));
    ui::processEvents(30);
    return true;
  }
  void shot(const std::string& name) {
    EXPECT_TRUE(w.win->savePng((fs::current_path() / name).string()));
  }

  // Opens the window with the privileged step replaying the reference log
  // `log` and ending with `status`, then runs the install. Skips the test
  // where there is no Xvfb.
  void openAndInstall(const std::string& log, int status) {
    if (!open(referenceLog(log), status)) {
      if (xvfbBin.empty()) GTEST_SKIP() << "Xvfb is not installed";
      FAIL() << "the window did not come up";
    }
    install();
  }
  // Whether a test goes on after openAndInstall (not skipped, nothing fatal).
  static bool installed() {
    return !::testing::Test::IsSkipped() && !::testing::Test::HasFatalFailure();
  }

  // Opens the install page, generates a code, picks the second disk and
  // starts the install; returns once the run has ended.
  void install() {
    App& a = *w.app;
    ASSERT_TRUE(click(a.testView().btns.nav[pageIndex(PageId::Install)].area));
    ASSERT_TRUE(pumpUntil([&] { return frame().has("生成装机码"); }, 5s));
    ASSERT_TRUE(click(a.testView().install.genBtn.area));
    ASSERT_TRUE(pumpUntil([&] { return !a.testView().install.claimCode.text().empty(); }, 10s));
    EXPECT_EQ(a.testView().install.claimCode.text().rfind("KS-", 0), 0u)
        << a.testView().install.claimCode.text();
    EXPECT_TRUE(frame().has("30 分钟内有效 · 一码一机"));
    ASSERT_TRUE(click(a.testView().install.diskBtns.at("/home").area));
    EXPECT_TRUE(frame().has("已选 /home：权重/引擎装到 /home/kestrune-nodes"));
    // The run is held before its end until the progress card has been seen:
    // a short log would otherwise end before a loaded machine draws it.
    admin->hold = true;
    ASSERT_TRUE(click(a.testView().install.installBtn.area));
    // The page turns into the progress card while the log streams in.
    bool seen = pumpUntil([&] { return admin->written.load() >= 10; }, 15s) &&
                pumpUntil([&] { return frame().has("进行中…"); }, 5s);
    Frame mid = frame();
    if (seen) shot("install-e2e-running.png");
    admin->hold = false;
    ASSERT_TRUE(seen) << "no progress card while the log streamed in";
    EXPECT_TRUE(mid.has("正在安装节点"));
    EXPECT_FALSE(mid.has("装机前体检"));
    ASSERT_TRUE(pumpUntil([&] { return a.runner().snapshot().done; }, 30s));
    // The watch task publishes the end and removes the credentials file.
    ASSERT_TRUE(pumpUntil([&] { return a.testView().tasks.running() == 0; }, 10s));
    EXPECT_NE(admin->wrapper().find("--data-dir '/home/kestrune-nodes'"), std::string::npos);
    for (const auto& e : fs::directory_iterator(home.stateDir())) {
      EXPECT_EQ(e.path().filename().string().find("kestrune-creds-"), std::string::npos);
    }
  }
};

TEST(InstallE2E, GeneratesACodeInstallsAndEndsOnTheSuccessHero) {
  E2E t;
  t.openAndInstall("success.log", 0);
  if (!E2E::installed()) return;
  // Past the check mark's 1.2 s.
  t.pumpUntil([] { return false; }, 1500ms);
  Frame f = t.frame();
  EXPECT_TRUE(f.has("节点环境配置成功！"));
  EXPECT_TRUE(f.has("完成"));
  EXPECT_TRUE(f.has("100%"));
  EXPECT_TRUE(f.has("已完成"));
  EXPECT_TRUE(f.has("查看日志详情 ▸"));
  EXPECT_FALSE(f.has("安装失败"));
  t.shot("install-e2e-success.png");
  // Leaving the ended run brings the install form back.
  ASSERT_TRUE(t.click(t.w.app->testView().install.dismissBtn.area));
  EXPECT_TRUE(t.pumpUntil([&] { return t.frame().has("装机（把本机接进来）"); }, 5s));
  EXPECT_FALSE(t.frame().has("节点环境配置成功！"));
}

// An uninstall clicked in the window ends as an uninstall; its log unfolds and
// folds again; 返回装机页 brings back the install form.
TEST(InstallE2E, AnUninstallEndsAsOneAndIsLeftForTheInstallForm) {
  E2E t;
  if (!t.open(referenceLog("uninstall.log"), 0)) {
    if (t.xvfbBin.empty()) GTEST_SKIP() << "Xvfb is not installed";
    FAIL() << "the window did not come up";
  }
  App& a = *t.w.app;
  ASSERT_TRUE(t.click(a.testView().btns.nav[pageIndex(PageId::Install)].area));
  ASSERT_TRUE(t.pumpUntil([&] { return t.frame().has("卸载本机节点"); }, 5s));
  ASSERT_TRUE(t.click(a.testView().install.uninstallBtn.area));
  ASSERT_TRUE(t.pumpUntil([&] { return a.runner().snapshot().done; }, 30s));
  ASSERT_TRUE(t.pumpUntil([&] { return a.testView().tasks.running() == 0; }, 10s));
  t.pumpUntil([] { return false; }, 1500ms);  // past the check mark's 1.2 s
  Frame f = t.frame();
  for (const char* s : {"本机节点已卸载", "这台机器已退出青穹网络，不再接单", "节点已卸载"}) {
    EXPECT_TRUE(f.has(s)) << s;
  }
  EXPECT_FALSE(f.has("节点环境配置成功！"));
  EXPECT_FALSE(f.has("正在卸载节点"));
  t.shot("install-e2e-uninstalled.png");
  ASSERT_TRUE(t.click(a.testView().install.logToggle.area));
  EXPECT_TRUE(t.frame().has("已卸载：容器与配置已删。"));
  ASSERT_TRUE(t.click(a.testView().install.logToggle.area));
  EXPECT_FALSE(t.frame().has("已卸载：容器与配置已删。"));
  ASSERT_TRUE(t.click(a.testView().install.dismissBtn.area));
  f = t.frame();
  EXPECT_TRUE(f.has("开始安装"));
  EXPECT_TRUE(f.has("装机（把本机接进来）"));
}

TEST(InstallE2E, AFailedInstallEndsOnTheFailCardWithTheLogFolded) {
  E2E t;
  t.openAndInstall("gpu-missing.log", 1);
  if (!E2E::installed()) return;
  Frame f = t.frame();
  EXPECT_TRUE(f.has("安装失败"));
  EXPECT_TRUE(f.has("这台机器没有检测到 NVIDIA 显卡，无法提供算力"));
  EXPECT_TRUE(f.has("已停止 —— 详情见下方日志"));
  EXPECT_TRUE(f.has("查看日志详情 ▸"));
  EXPECT_FALSE(f.hasContaining("nvidia-smi"));
  EXPECT_FALSE(f.has("节点环境配置成功！"));
  t.shot("install-e2e-failure.png");
  ASSERT_TRUE(t.click(t.w.app->testView().install.logToggle.area));
  EXPECT_TRUE(t.frame().hasContaining("nvidia-smi"));
}

}  // namespace
}  // namespace kestrune::testing
