// The real window: `kestrune ui` under Xvfb against the simulated platform,
// with a screenshot taken from Xvfb's frame buffer; and the exit status when
// there is no display at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "devcenter.h"
#include "server.h"
#include "support/child.h"
#include "support/temp_home.h"
#include "window/ui/ui.h"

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

// Xvfb's -fbdir screen: an XWD image (big-endian header of 25 words).
struct Screen {
  int w = 0, h = 0;
  std::vector<uint32_t> argb;
};
std::optional<Screen> readXwd(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (b.size() < 100) return std::nullopt;
  auto word = [&](size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(b.data()) + 4 * i;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
  };
  uint32_t headerSize = word(0), bpp = word(11), bpl = word(12), ncolors = word(19);
  Screen s;
  s.w = static_cast<int>(word(4));
  s.h = static_cast<int>(word(5));
  size_t off = headerSize + 12 * ncolors;
  if (bpp != 32 || off + size_t(bpl) * s.h > b.size()) return std::nullopt;
  s.argb.resize(size_t(s.w) * s.h);
  for (int y = 0; y < s.h; ++y) {
    const auto* row = reinterpret_cast<const unsigned char*>(b.data()) + off + size_t(bpl) * y;
    for (int x = 0; x < s.w; ++x) {
      const unsigned char* px = row + 4 * x;  // B, G, R, X
      s.argb[size_t(y) * s.w + x] =
          0xFF000000u | (uint32_t(px[2]) << 16) | (uint32_t(px[1]) << 8) | px[0];
    }
  }
  return s;
}

size_t countColour(const Screen& s, uint32_t rgb) {
  size_t n = 0;
  for (uint32_t p : s.argb) n += (p & 0xFFFFFF) == rgb;
  return n;
}

TEST(WindowSmoke, RealWindowUnderXvfbShowsTheSignedInOverview) {
  std::string xvfb = findXvfb();
  if (xvfb.empty()) GTEST_SKIP() << "Xvfb is not installed";
  TempHome home;
  devcenter::Options opt;
  opt.quiet = true;
  devcenter::DevCenter dc(opt);
  devcenter::DevServer srv(dc);
  ASSERT_TRUE(srv.start(0).has_value());
  ScopedEnv e1("KESTRUNE_WRENLY_BASE", srv.url());
  ScopedEnv e2("KESTRUNE_CENTER", srv.url());
  auto login = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), devcenter::kDemoUser,
                                   devcenter::kDemoPassword);
  ASSERT_TRUE(login.has_value()) << login.error().msg;
  auto sess = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                       login->User.ID, login->User.Name);
  ASSERT_TRUE(sess.has_value()) << sess.error().msg;
  ASSERT_TRUE(saveSession(*platformOs(), *sess));

  std::string fbdir = home.path() + "/fb";
  fs::create_directories(fbdir);
  int n = 200 + getpid() % 700;
  while (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;  // a display in use
  std::string display = ":" + std::to_string(n);
  pid_t x = spawnChild({xvfb, display, "-screen", "0", "1280x900x24", "-fbdir", fbdir, "-nolisten",
                        "tcp", "-noreset"},
                       {}, {});
  std::string fb = fbdir + "/Xvfb_screen0";
  for (int i = 0; i < 100 && !fs::exists(fb); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(fb)) << "Xvfb did not start";

  std::string uiLog = home.path() + "/ui.out";
  pid_t ui =
      spawnChild({KESTRUNE_BINARY, "ui"},
                 {"DISPLAY=" + display, "HOME=" + home.path(), "KESTRUNE_CENTER=" + srv.url(),
                  "KESTRUNE_WRENLY_BASE=" + srv.url(), "NO_PROXY=127.0.0.1",
                  std::string("LSAN_OPTIONS=suppressions=") + KESTRUNE_LSAN_SUPP},
                 {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY"}, uiLog);
  // A presence check, not a timing one: under a full parallel run of the
  // sanitizer build the first frame can take many times its usual second, so
  // the wait is long and ends as soon as the window is seen.
  std::optional<Screen> shot;
  bool drawn = false;
  int status = 0;
  bool running = true;
  auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!drawn && running && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    shot = readXwd(fb);
    drawn = shot && countColour(*shot, 0x0D1526) > 100000 && countColour(*shot, 0xF5F7FA) > 100000;
    running = waitpid(ui, &status, WNOHANG) == 0;
  }
  if (drawn) {
    std::this_thread::sleep_for(2s);  // the first refresh lands
    shot = readXwd(fb);
    running = waitpid(ui, &status, WNOHANG) == 0;
  }
  stopChild(ui);
  stopChild(x);
  srv.stop();
  std::string uiOut = home.read("ui.out");
  // The last screen is kept either way: on a failure it shows what was there.
  std::string png = fs::current_path().string() + "/window_smoke.png";
  if (shot) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ui::initApplication();
    EXPECT_TRUE(ui::savePixelsPng(shot->argb, {shot->w, shot->h}, png));
    EXPECT_TRUE(fs::exists(png));
  }
  EXPECT_TRUE(running) << "kestrune ui ended early, status " << status << "\n" << uiOut;
  ASSERT_TRUE(drawn) << "the window never showed the sidebar and the page background; sidebar "
                     << (shot ? countColour(*shot, 0x0D1526) : 0) << " px, page "
                     << (shot ? countColour(*shot, 0xF5F7FA) : 0) << " px\n"
                     << uiOut;
  ASSERT_TRUE(shot.has_value());
  EXPECT_GT(countColour(*shot, 0x0D1526), 150000u);  // the 236 × 760 sidebar, less its texts
  EXPECT_GT(countColour(*shot, 0xFFFFFF), 100000u);  // the cards
}

TEST(WindowSmoke, WithoutADisplayTheWindowEndsWithStatus1AndACrashLog) {
  TempHome home;
  RunResult r = runCommand({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                            "QT_QPA_PLATFORM", KESTRUNE_BINARY, "ui"},
                           {"HOME=" + home.path()}, true, 60);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("=== 窗口初始化失败 ==="), std::string::npos) << r.out;
  // One plain explanation, not the toolkit's advice to reinstall.
  EXPECT_NE(r.out.find("没有找到图形显示"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("kestrune status"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Reinstalling"), std::string::npos) << r.out;
  std::string log = home.read(".kestrune/crash.log");
  EXPECT_NE(log.find("窗口初始化失败: "), std::string::npos);
  EXPECT_NE(log.find("platform plugin"), std::string::npos) << log;  // the details
}

}  // namespace
}  // namespace kestrune::testing
