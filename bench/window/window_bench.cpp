// window_bench: what the window costs.
//
//   start     time from main() to the first frame of a signed-in overview
//             window (QApplication, fonts, App, probes, layout, paint)
//   rss       resident memory right after that first frame
//   idle      frames drawn in 5 s once the animation ticker has stopped
//   BM_*      one overview frame at 1100 × 760 dp, device pixel ratio 2:
//             layout alone, and layout plus paint into a 2200 × 1520 image
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen) in a private HOME with fixed
// probes and made-up dashboard data, so it needs neither a display nor a
// center. Use the release build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "window/gui_app.h"

using namespace kestrune;
using SteadyClock = std::chrono::steady_clock;

namespace {

SteadyClock::time_point gStart;

AppOptions benchOptions() {
  static std::unique_ptr<Os> os = platformOs();
  AppOptions o;
  o.os = os.get();
  o.startPeriodic = false;
  o.probes.hostName = [] { return Result<std::string>("bench-host"); };
  o.probes.localGPU = [] { return std::string("NVIDIA GeForce RTX 4090"); };
  o.probes.localNodeState = [] { return std::string("running"); };
  return o;
}

// Signed in, with figures and twelve devices, the count-ups settled.
void fill(App& a) {
  std::lock_guard<std::mutex> l(a.mu);
  Session s;
  s.Center = "http://127.0.0.1:1";
  s.Token = "t";
  a.sess = s;
  a.loggedIn = true;
  a.account = Json{{"name", "演示用户"}, {"username", "demo"}, {"email", "demo@example.com"}};
  PublicInfo p;
  p.OnlineNodes = 25;
  p.TotalNodes = 34;
  p.TokensServed = 3'912'345'678;
  p.Requests = 4'200'000;
  a.pub = p;
  for (int i = 0; i < 12; ++i) {
    Node n;
    n.NodeID = "n" + std::to_string(i);
    n.LastHeartbeat = std::time(nullptr) - (i % 3 == 0 ? 1000 : 5);
    a.nodes.push_back(n);
  }
  a.model = "kestrune-32b";
  a.loadedAt = ui::Clock::now();
}

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

ui::Ops gOps;

void drawOverview(App& a) {
  gOps.reset();
  Gtx g;
  g.cs = ui::Constraints::exact({2200, 1520});
  g.metric = {2, 2};
  g.now = a.now();
  g.ops = &gOps;
  g.shaper = a.th.shaper.get();
  a.draw(g);
}

App* gApp = nullptr;

void BM_OverviewLayout(benchmark::State& st) {
  for (auto _ : st) {
    drawOverview(*gApp);
    benchmark::DoNotOptimize(gOps.size());
  }
  st.counters["ops"] = static_cast<double>(gOps.size());
}
BENCHMARK(BM_OverviewLayout)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

void BM_OverviewFrame(benchmark::State& st) {
  for (auto _ : st) {
    drawOverview(*gApp);
    ui::renderDiscard(gOps.list(), {2200, 1520}, gApp->th.shaper.get());
  }
}
BENCHMARK(BM_OverviewFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  gStart = SteadyClock::now();
  std::string home =
      std::filesystem::temp_directory_path() / ("window-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);

  ui::initApplication();
  WindowHost h = openWindow(benchOptions());
  fill(*h.app);
  h.win->show();
  while (h.win->framesDrawn() == 0) ui::processEvents(1);
  double startMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - gStart).count();
  long rss = rssKiB();

  // Idle: let the ticker's deadline pass (the count-ups animate for 0.65 s
  // after they are first seen), then count the frames of the next 5 s.
  do {
    ui::processEvents(100);
  } while (h.app->ticker->running());
  ui::processEvents(100);
  long before = h.win->framesDrawn();
  ui::processEvents(5000);
  long idle = h.win->framesDrawn() - before;

  std::printf("start to first frame: %.1f ms\n", startMs);
  std::printf("resident memory after the first frame: %.1f MiB\n", rss / 1024.0);
  std::printf("frames drawn in 5 s of an idle window: %ld\n", idle);

  gApp = h.app.get();
  drawOverview(*gApp);  // settle the count-ups' first values
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  h.app->ticker->waitStopped();
  std::filesystem::remove_all(home);
  return idle == 0 ? 0 : 1;
}
