// kestrune-snap-install: screenshots of the install page in each of its
// states (idle with a code, checkup finished, run in progress, success,
// failure, reboot needed, environment only, the requirements dialog, an
// uninstall's end with its log unfolded and folded again, dismissed), drawn
// offscreen by the real window, signed in to an in-process simulated
// platform. The privileged step is stood in for (replay_admin.h): it replays
// one of the installer's reference logs into the runner's log; nothing runs
// as root.
//
//   kestrune-snap-install LOGDIR OUTDIR [SCALE]
//
// LOGDIR holds the reference logs (tests/data/installer-out).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "center/state.h"
#include "center/wrenly.h"
#include "devcenter.h"
#include "os/os.h"
#include "replay_admin.h"
#include "server.h"
#include "window/shell/app.h"

using namespace kestrune;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using devcenter::ReplayAdmin;

CheckupProbes machineLike() {
  CheckupProbes p;
  p.cpu = [] { return CPUInfo{"AMD Ryzen 9 7950X 16-Core Processor", 32}; };
  p.memGiB = [] { return 64.0; };
  p.gpu = [] { return GPUInfo{"NVIDIA GeForce RTX 4090", true}; };
  p.nvidia = [] { return NvidiaSMIInfo{}; };
  p.disk = [] { return diskSurvey{300, "/home", {"系统盘 剩 120G", "/home 剩 300G"}}; };
  p.nodeState = [] { return std::string("absent"); };
  p.latency = [] { return LatencyResult{38, true}; };
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return p;
}

void pump(int ms) {
  for (int t = 0; t < ms; t += 20) ui::processEvents(20);
}

struct Shooter {
  std::unique_ptr<Os> os = platformOs();
  std::string out;
  int rc = 0;

  WindowHost open(std::shared_ptr<AdminRunner> admin) {
    AppOptions o;
    o.os = os.get();
    o.options.center = CenterBase(envOr("KESTRUNE_CENTER"));
    o.options.wrenly = WrenlyBase(envOr("KESTRUNE_WRENLY_BASE"));
    o.startPeriodic = false;
    o.probes.hostName = [] { return Result<std::string>("gpu-box-01"); };
    o.probes.localGPU = [] { return std::string("NVIDIA GeForce RTX 4090"); };
    o.probes.localNodeState = [] { return std::string("absent"); };
    o.admin = std::move(admin);
    o.installer = "#!/bin/bash\nexit 0\n";  // the stand-in never runs it anyway
    o.checkupProbes = machineLike;
    WindowHost h = openWindow(std::move(o));
    h.app->testView().install.diskSurvey = [] {
      return Result<std::vector<diskOpt>>(
          std::vector<diskOpt>{{"系统盘", 120, "系统盘 剩 120G"}, {"/home", 300, "/home 剩 300G"}});
    };
    h.win->show();
    App* a = h.app.get();
    a->go([a] { a->asyncInit(); });
    for (int t = 0; t < 8000; t += 50) {
      pump(50);
      if (t > 300 && a->testView().tasks.running() == 0) break;
    }
    {
      std::lock_guard<std::mutex> l(a->lock());
      a->testView().pg = a->testView().pgShown = PageId::Install;
      a->testView().pgAt = {};
    }
    h.win->frameNow();
    pump(100);
    return h;
  }
  void shot(WindowHost& h, const std::string& name) {
    h.win->frameNow();
    pump(100);
    std::string path = out + "/" + name;
    if (h.win->savePng(path)) {
      std::printf("%s\n", path.c_str());
    } else {
      std::fprintf(stderr, "kestrune-snap-install: cannot write %s\n", path.c_str());
      rc = 1;
    }
  }
  // A run through the window's workflow with the stand-in, until it ended:
  // an install from credentials at hand (nothing redeemed) or an uninstall.
  void run(WindowHost& h, bool wait = true, bool uninstall = false) {
    App& a = *h.app;
    RunOptions req;
    req.kind = uninstall ? RunKind::Uninstall : RunKind::Install;
    if (!uninstall) {
      req.dataDrive = "/home";
      req.dataDir = "/home/kestrune-nodes";
      req.credsPath = stateDir(a.system()) + "/redeemed-here.env";
      std::ofstream(req.credsPath) << "KESTRUNE_SUPPLY_KEY=sk-snap\n";
    }
    if (!a.startInstallRun(std::move(req), {})) rc = 1;
    for (int t = 0; wait && t < 20000 && !a.installRun().run.done; t += 50) pump(50);
    pump(wait ? 1600 : 800);  // past the check mark's 1.2 s
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: kestrune-snap-install LOGDIR OUTDIR [SCALE]\n");
    return 2;
  }
  std::string logs = argv[1];
  Shooter s;
  s.out = argv[2];
  std::string scale = argc > 3 ? argv[3] : "1";
  std::string home =
      fs::temp_directory_path() / ("kestrune-snap-install-" + std::to_string(getpid()));
  fs::create_directories(home);
  fs::permissions(home, fs::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("QT_SCALE_FACTOR", scale.c_str(), 1);
  setenv("NO_PROXY", "127.0.0.1", 1);

  devcenter::Options dopt;
  dopt.quiet = true;
  devcenter::DevCenter dc(dopt);
  devcenter::DevServer srv(dc);
  if (!srv.start(0)) return 1;
  setenv("KESTRUNE_CENTER", srv.url().c_str(), 1);
  setenv("KESTRUNE_WRENLY_BASE", srv.url().c_str(), 1);
  auto login = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), devcenter::kDemoUser,
                                   devcenter::kDemoPassword);
  if (!login) return 1;
  auto sess = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                       login->User.ID, login->User.Name);
  if (!sess || !saveSession(*platformOs(), *sess)) return 1;
  ui::initApplication();

  // One outcome's replay; the program stops when a reference log is missing.
  auto replay = [&](const std::string& outcome) {
    auto r = devcenter::replayRun(outcome, logs);
    if (!r) {
      std::fprintf(stderr, "kestrune-snap-install: %s\n", r.error().msg.c_str());
      std::exit(1);
    }
    return *r;
  };
  auto admin = [&](const std::string& outcome) {
    devcenter::ReplayRun r = replay(outcome);
    return std::make_shared<ReplayAdmin>(r.log, r.status);
  };
  {
    WindowHost h = s.open(admin("success"));
    h.app->testView().install.genClaim();
    for (int t = 0; t < 5000 && h.app->testView().install.claimCode.text().empty(); t += 50)
      pump(50);
    {
      std::lock_guard<std::mutex> l(h.app->lock());
      h.app->testView().install.diskChoice = "/home";
    }
    s.shot(h, "install-idle.png");
    {
      std::lock_guard<std::mutex> l(h.app->lock());
      h.app->startCheckupLocked();
    }
    pump(3500);
    {
      // The page scrolls to its end when a checkup finishes; show the card.
      std::lock_guard<std::mutex> l(h.app->lock());
      h.app->testView().install.pageList.stickToEnd = false;
      h.app->testView().install.pageList.scrollToTop();
    }
    s.shot(h, "install-checkup.png");
  }
  {
    std::string success = replay("success").log;
    auto held = std::make_shared<ReplayAdmin>(success.substr(0, success.find("==> 4/5")), 0);
    held->hold = true;
    WindowHost h = s.open(held);
    s.run(h, false);
    s.shot(h, "install-running.png");
    held->hold = false;
    h.app->runner().waitFinished(10000);
  }
  for (const char* outcome : {"success", "failure", "reboot", "env-only"}) {
    WindowHost h = s.open(admin(outcome));
    s.run(h);
    std::string name = outcome == std::string("env-only") ? "envonly" : outcome;
    s.shot(h, "install-" + name + ".png");
    if (name == "envonly") {
      {
        std::lock_guard<std::mutex> l(h.app->lock());
        h.app->testView().install.showModelReq = true;
      }
      s.shot(h, "install-overlay.png");
    }
  }
  {
    // An uninstall's end, its log unfolded and folded again, then dismissed.
    WindowHost h = s.open(admin("uninstall"));
    s.run(h, true, true);
    s.shot(h, "install-uninstalled.png");
    h.app->testView().install.logToggle.area.queueClick();
    s.shot(h, "install-log-unfolded.png");
    h.app->testView().install.logToggle.area.queueClick();
    s.shot(h, "install-log-folded-again.png");
    h.app->testView().install.dismissBtn.area.queueClick();
    s.shot(h, "install-dismissed.png");
  }
  srv.stop();
  fs::remove_all(home);
  return s.rc;
}
