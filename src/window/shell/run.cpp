// The window's entry point: the window host and runUI.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "center/state.h"
#include "window/shell/app.h"
#include "window/shell/autostart.h"
#include "window/shell/desktop.h"
#include "window/ui/desktop.h"
#include "window/window.h"

namespace kestrune {

// --- runUI -------------------------------------------------------------------------

namespace {

// runUI's Os, set before anything can fail, for the crash log: the
// terminate handler can capture nothing.
Os* crashOs = nullptr;

void crashLog(const std::string& msg, const std::string& shown) {
  writeCrashLog(*crashOs, msg, shown);
}

[[noreturn]] void panicExit(const std::string& what) {
  std::string msg = fmt::format("panic: {}", what);
  crashLog(msg, msg);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

// The toolkit's words for "there is no screen to open a window on".
bool noDisplay(const std::string& msg) {
  return msg.find("platform plugin") != std::string::npos ||
         msg.find("could not connect to display") != std::string::npos;
}

[[noreturn]] void windowFailed(const std::string& msg) {
  if (noDisplay(msg)) {
    // The toolkit's details go to the crash log only.
    crashLog("窗口初始化失败: " + msg, "窗口初始化失败: 没有找到图形显示");
    showFatalError(
        "窗口初始化失败",
        "没有找到图形显示（DISPLAY / WAYLAND_DISPLAY 都没有可用的显示器），窗口打不开。\n"
        "请在桌面会话里运行 kestrune；远程登录时可用 ssh -X 转发显示。\n"
        "不开窗口也能用：kestrune install <领取码>、kestrune status、kestrune agent。\n"
        "详细原因见 ~/.kestrune/crash.log。");
  } else {
    crashLog("窗口初始化失败: " + msg, "窗口初始化失败: " + msg);
    showFatalError("窗口初始化失败", msg);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

WindowHost::~WindowHost() {
  if (app) app->detach();
  win.reset();
  app.reset();
}

WindowHost openWindow(AppOptions opt, std::function<void(const std::function<void()>&)> wrapDraw,
                      std::function<void()> onClose) {
  WindowHost h;
  ui::Size size = opt.windowSizeDp;
  h.app = newApp(std::move(opt));
  App* app = h.app.get();
  ui::WindowConfig cfg;
  cfg.title = std::string("青穹 客户端 v") + kVersion;
  cfg.sizeDp = size;
  cfg.minSizeDp = kMinWindowDp;
  cfg.shaper = app->theme().shaper.get();
  cfg.draw = [app, wrapDraw = std::move(wrapDraw)](Gtx& g) {
    if (wrapDraw) {
      wrapDraw([&] { app->frame(g); });
    } else {
      app->frame(g);
    }
  };
  cfg.clock = [app] { return app->now(); };
  cfg.destroyed = std::move(onClose);
  h.win = ui::newWindow(std::move(cfg));
  app->attach(h.win.get());
  return h;
}

int runUI(Os& os, std::ostream&, const Options& options) {
  crashOs = &os;
  std::set_terminate([] {
    std::string what = "terminate called";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    panicExit(what);
  });
  App* app = nullptr;
  try {
    ui::initApplication([](const std::string& msg) { windowFailed(msg); });
    // Before the first window: docks and compositors match it by these.
    ui::setDesktopIdentity(kDesktopId, "kestrune");
    auto guard = [](const std::function<void()>& f) {
      try {
        f();
      } catch (const std::exception& e) {
        panicExit(e.what());
      } catch (...) {
        panicExit("unknown failure");
      }
    };
    AppOptions opt;
    opt.os = &os;
    opt.options = options;
    // Closing the window ends the client, unless it goes on in the tray.
    static Desktop* desktop = nullptr;
    WindowHost h = openWindow(std::move(opt), guard, [] {
      if (!desktop || !desktop->keepRunningOnClose()) ui::quit(0);
    });
    app = h.app.release();  // one per process, never freed
    ui::Window* win = h.win.release();
    desktop = new Desktop(*app, *win, os);  // as long as the process
    desktop->start(options.tray);
    app->go([app] { app->asyncInit(); });
    ui::exec();
  } catch (const std::exception& e) {
    panicExit(e.what());
  } catch (...) {
    panicExit("unknown failure");
  }
  // Closed by the user: end at once, also while an installer run goes on
  // (the run itself continues under the system's elevation tool).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace kestrune
