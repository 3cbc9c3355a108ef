// Shared by the install page's tests: fake checkup probes, and an App built
// with them and the stand-in for the privileged step that replays an
// installer log (replay_admin.h, also the demo's).
#pragma once

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "checkup/checkup.h"
#include "install/launcher.h"
#include "install/log_follower.h"
#include "install/runner.h"
#include "replay_admin.h"
#include "window_fixture.h"

namespace kestrune::testing {

// One of the installer's reference logs.
inline std::string referenceLog(const std::string& name) {
  return devcenter::readWholeFile(std::string(KESTRUNE_TEST_DATA) + "/installer-out/" + name);
}

using devcenter::ReplayAdmin;

// Checkup probes of a fixed machine, without waiting.
inline CheckupProbes fakeCheckupProbes(bool nvidia = true, double diskFree = 300) {
  CheckupProbes p;
  p.cpu = [] {
    CPUInfo c;
    c.model = "AMD Ryzen 9 7950X";
    c.cores = 16;
    return c;
  };
  p.memGiB = [] { return 64.0; };
  p.gpu = [nvidia] {
    GPUInfo g;
    g.name = nvidia ? "NVIDIA GeForce RTX 4090" : "Intel UHD 770";
    g.isNV = nvidia;
    return g;
  };
  p.nvidia = [] { return NvidiaSMIInfo{}; };
  p.disk = [diskFree] {
    diskSurvey s;
    s.Best = diskFree;
    s.BestDrv = "系统盘";
    s.All = {"系统盘 剩 300G"};
    return s;
  };
  p.nodeState = [] { return std::string("absent"); };
  p.latency = [] { return LatencyResult{40, true}; };
  // Short: the redraw ticker's frames are real time.
  p.sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(std::min(d, std::chrono::milliseconds(5)));
  };
  p.now = [] { return std::chrono::steady_clock::now(); };  // replaced by the window's clock
  return p;
}

// An App over fake probes with a stand-in privileged step and fake checkup
// probes; the installer file is a stand-in too (nothing real ever runs).
struct InstallHarness : Harness {
  std::shared_ptr<ReplayAdmin> admin;

  explicit InstallHarness(std::shared_ptr<ReplayAdmin> a = nullptr, bool nvidia = true)
      : Harness(false), admin(std::move(a)) {
    AppOptions o = options();
    o.admin = admin;
    o.installer = "#!/bin/bash\nexit 0\n";
    o.checkupProbes = [nvidia] { return fakeCheckupProbes(nvidia); };
    app = newApp(std::move(o));
    app->testView().install.diskSurvey = [] {
      return Result<std::vector<diskOpt>>(std::vector<diskOpt>{});
    };
    std::lock_guard<std::mutex> l(app->lock());
    app->testView().guest = true;  // the install page signed out
    app->testView().pg = app->testView().pgShown = PageId::Install;
  }
  ~InstallHarness() { app.reset(); }

  InstallPage& page() { return app->testView().install; }

  // Runs an uninstall, or an install from credentials already at hand (so
  // that no code is redeemed), through the window's workflow, as the page's
  // buttons do, and waits for its end.
  RunnerSnapshot runToEnd(bool uninstall = false) {
    EXPECT_TRUE(app->startInstallRun(runOptions(uninstall), {}));
    EXPECT_TRUE(waitTasks());
    EXPECT_TRUE(app->runner().waitFinished(20000));
    EXPECT_TRUE(app->installRun().settled);
    return app->runner().snapshot();
  }
  RunOptions runOptions(bool uninstall = false) {
    RunOptions o;
    o.kind = uninstall ? RunKind::Uninstall : RunKind::Install;
    if (!uninstall) {
      o.credsPath = home.stateDir() + "/redeemed-here.env";
      std::ofstream(o.credsPath) << "KESTRUNE_SUPPLY_KEY=sk-test\n";
    }
    return o;
  }
};

}  // namespace kestrune::testing
