// kestrune-snap: renders chosen pages of a real window (against a given
// center, with a given HOME) into PNG files through Qt's offscreen platform,
// so the window can be looked at without a display.
//
//   kestrune-snap [--center URL] [--home DIR] [--out DIR] [--scale N]
//                 [--wait MS] [--size WxH] [--pointer X,Y] PAGE...
//
// --pointer puts the mouse pointer at X,Y (logical pixels) before each shot,
// so hover states can be looked at. --tab N presses Tab N times before each
// shot, so the keyboard's focus ring can be looked at (the files are then
// named PAGE-focus...). Animations run out before a shot.
// PAGE is "login" or a page's identifier or number (overview, earnings,
// nodes, keys, install), or one of the faces that need an action first:
// "login-error" (a sign-in the account center refuses), "keys-created" (a
// call key just made, shown once), "keys-revoke" (the revoke dialog of the
// first key in force), "install-batch" (a batch of twelve codes claimed),
// "install-exported" (that batch exported as the install pack; the Windows
// kestrune-agent.exe must lie beside this program). Each becomes OUT/<page>.png. With a session
// file in HOME the window starts signed in, as the real one does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "center/wrenly.h"
#include "window/shell/app.h"

using namespace kestrune;

static int usage() {
  std::fprintf(stderr,
               "usage: kestrune-snap [--center URL] [--home DIR] [--out DIR] [--scale N] "
               "[--wait MS] [--size WxH] [--pointer X,Y] [--tab N] PAGE...\n"
               "  PAGE: login overview earnings nodes keys install login-error keys-created "
               "keys-revoke install-batch install-exported\n"
               "  --size: window size in dp; the files are then named PAGE-WxH@SCALE.png\n");
  return 2;
}

int main(int argc, char** argv) {
  std::string center, home, out = ".", scale = "2";
  int waitMs = 8000;
  int width = 0, height = 0;
  int px = -1, py = -1;
  int tabs = 0;
  std::vector<std::string> pages;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--center") {
      center = next();
    } else if (a == "--home") {
      home = next();
    } else if (a == "--out") {
      out = next();
    } else if (a == "--scale") {
      scale = next();
    } else if (a == "--size") {
      if (std::sscanf(next().c_str(), "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        return usage();
      }
    } else if (a == "--wait") {
      waitMs = std::atoi(next().c_str());
    } else if (a == "--pointer") {
      if (std::sscanf(next().c_str(), "%d,%d", &px, &py) != 2) return usage();
    } else if (a == "--tab") {
      tabs = std::atoi(next().c_str());
      if (tabs <= 0) return usage();
    } else if (a == "-h" || a == "--help") {
      return usage();
    } else if (!a.empty() && a[0] == '-') {
      return usage();
    } else {
      pages.push_back(a);
    }
  }
  if (pages.empty()) return usage();
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_SCALE_FACTOR", scale.c_str(), 1);
  if (!home.empty()) setenv("HOME", home.c_str(), 1);
  if (!center.empty()) setenv("KESTRUNE_CENTER", center.c_str(), 1);

  ui::initApplication();
  std::unique_ptr<Os> os = platformOs();
  AppOptions opt;
  opt.os = os.get();
  // As the command line resolves it: --center, then KESTRUNE_CENTER.
  opt.options.center = resolveCenter(center, os->env("KESTRUNE_CENTER"));
  opt.options.wrenly = WrenlyBase(os->env("KESTRUNE_WRENLY_BASE").value_or(""));
  opt.startPeriodic = false;
  if (width > 0) opt.windowSizeDp = {width, height};
  WindowHost h = openWindow(opt);
  App& app = *h.app;
  h.win->show();
  app.go([&app] { app.asyncInit(); });
  // Let the start-up task and the first refreshes finish.
  for (int t = 0; t < waitMs; t += 50) {
    ui::processEvents(50);
    if (t > 300 && app.testView().tasks.running() == 0) break;
  }
  auto settle = [&app] {
    for (int t = 0; t < 20000; t += 50) {
      ui::processEvents(50);
      if (app.testView().tasks.running() == 0) break;
    }
  };
  // A checkup started at launch (KESTRUNE_CHECKUP=1) is shown finished.
  for (int t = 0; t < 60000; t += 50) {
    {
      std::lock_guard<std::mutex> l(app.lock());
      if (!app.checkup().running) break;
    }
    ui::processEvents(50);
  }
  int rc = 0;
  for (const std::string& p : pages) {
    bool login = p == "login" || p == "login-error";
    std::optional<PageId> id = login                      ? std::optional<PageId>(PageId::Overview)
                               : p.rfind("keys-", 0) == 0 ? std::optional<PageId>(PageId::Keys)
                               : p.rfind("install-", 0) == 0
                                   ? std::optional<PageId>(PageId::Install)
                                   : pageFromOverride(p);
    if (!id) {
      std::fprintf(stderr, "kestrune-snap: unknown page %s\n", p.c_str());
      rc = 2;
      continue;
    }
    bool wasIn;
    {
      std::lock_guard<std::mutex> l(app.lock());
      wasIn = app.signedIn();
      if (login) app.testView().loggedIn = false;
      app.testView().pg = app.testView().pgShown = *id;
      app.testView().pgAt = {};  // no page fade in a still picture
    }
    h.win->frameNow();
    if (p == "login-error") {
      app.testView().signIn.userEd.setText("demo");
      app.testView().signIn.passEd.setText("not-the-password");
      app.testView().signIn.submit();
      settle();
    } else if (p == "keys-created") {
      app.testView().keys.nameEd.setText("批处理脚本");
      app.testView().keys.createKey();
      settle();
    } else if (p == "install-batch" || p == "install-exported") {
      app.testView().install.batchCount.setText("12");
      app.testView().install.genBatch();
      settle();
      if (p == "install-exported") {
        app.testView().install.exportBatch();
        settle();
      }
      std::lock_guard<std::mutex> l(app.lock());
      app.testView().install.openAtEnd();
    } else if (p == "keys-revoke") {
      std::lock_guard<std::mutex> l(app.lock());
      for (const KeyLine& k : listedKeys(app.dashboard().keys)) {
        if (!k.revoked && k.name != "—") {
          app.testView().keys.confirming = k;
          break;
        }
      }
    }
    h.win->frameNow();
    if (px >= 0) h.win->injectMove(px, py);
    for (int k = 0; k < tabs; ++k) {
      h.win->injectKey(0x01000001);  // Qt::Key_Tab
      ui::processEvents(30);
      h.win->frameNow();
    }
    // Let what the page animates (chart growth, hover easing) come to rest.
    for (int t = 0; t < 3000 && (t < 200 || app.testView().ticker->running()); t += 50) {
      ui::processEvents(50);
    }
    h.win->frameNow();
    ui::processEvents(50);
    std::string name = tabs > 0 ? p + "-focus" : p;
    std::string path = out + "/" + name + ".png";
    if (width > 0) {
      path = out + "/" + name + "-" + std::to_string(width) + "x" + std::to_string(height) + "@" +
             scale + ".png";
    }
    if (!h.win->savePng(path)) {
      std::fprintf(stderr, "kestrune-snap: cannot write %s\n", path.c_str());
      rc = 1;
    } else {
      std::printf("%s\n", path.c_str());
    }
    std::lock_guard<std::mutex> l(app.lock());
    app.testView().loggedIn = wasIn;
    app.testView().signIn.errMsg.clear();
    app.testView().keys.created.reset();
    app.testView().keys.confirming.reset();
  }
  app.testView().ticker->waitStopped();
  return rc;
}
