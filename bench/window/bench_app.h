// What the window benchmarks share: a private HOME, the bench machine's fixed
// probes, and one frame of the window at 1100 × 760 dp, device pixel ratio 2.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "os/os.h"
#include "window/shell/app.h"

namespace kestrune::bench {

// 1100 × 760 dp at device pixel ratio 2.
inline constexpr ui::Size kFramePx{2200, 1520};

// A fresh folder `<temp>/<name>-<pid>` only this user may enter, made $HOME;
// the offscreen platform unless QT_QPA_PLATFORM says otherwise. The caller
// removes it at the end.
inline std::string privateHome(const std::string& name) {
  std::string home =
      std::filesystem::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  std::filesystem::permissions(home, std::filesystem::perms::owner_all);
  setenv("HOME", home.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  return home;
}

// No periodic refreshes, and the probes of the bench machine: "bench-host"
// with an RTX 4090, its local node in `nodeState`.
inline AppOptions benchOptions(Os& os, const char* nodeState) {
  AppOptions o;
  o.os = &os;
  o.startPeriodic = false;
  o.probes.hostName = [] { return Result<std::string>("bench-host"); };
  o.probes.localGPU = [] { return std::string("NVIDIA GeForce RTX 4090"); };
  o.probes.localNodeState = [nodeState] { return std::string(nodeState); };
  return o;
}

// Shows page `p` at once (no page transition).
inline void showPage(App& a, PageId p) {
  std::lock_guard<std::mutex> l(a.lock());
  a.testView().pg = a.testView().pgShown = p;
  a.testView().pgAt = {};
}

// Lays out one frame of the current page into `ops` (reset first).
inline void layoutFrame(App& a, ui::Ops& ops) {
  ops.reset();
  Gtx g;
  g.cs = ui::Constraints::exact(kFramePx);
  g.metric = {2, 2};
  g.now = a.now();
  g.ops = &ops;
  g.shaper = a.theme().shaper.get();
  a.draw(g);
}

// Paints a laid-out frame, the pixels thrown away.
inline void paintFrame(App& a, const ui::Ops& ops) {
  ui::renderDiscard(ops.list(), kFramePx, a.theme().shaper.get());
}

}  // namespace kestrune::bench
