// window_bench: what the window costs.
//
//   start     time from main() to the first frame of a signed-in overview
//             window (QApplication, fonts, App, probes, layout, paint)
//   rss       resident memory right after that first frame
//   idle      frames drawn in 5 s once the animation ticker has stopped
//   cpu       share of one core used by an idle window for 3 s, on the
//             sign-in page (its glows drift) and on the overview
//   BM_*      one overview frame at 1100 × 760 dp, device pixel ratio 2:
//             layout alone, layout plus paint into a 2200 × 1520 image, and
//             the baseline beside it: the same size filled and the same text
//             runs drawn; and one frame of a 600 px list of 20 and 400 rows
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen) in a private HOME with fixed
// probes and made-up dashboard data, so it needs neither a display nor a
// center. Use the release build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench_app.h"

using namespace kestrune;
using SteadyClock = std::chrono::steady_clock;

namespace {

SteadyClock::time_point gStart;

// Signed in, with figures and twelve devices, the count-ups settled.
void fill(App& a) {
  std::lock_guard<std::mutex> l(a.lock());
  Session s;
  s.Center = "http://127.0.0.1:1";
  s.Token = "t";
  a.testView().sess = s;
  a.testView().loggedIn = true;
  a.testView().dash.account =
      Json{{"name", "演示用户"}, {"username", "demo"}, {"email", "demo@example.com"}};
  PublicInfo p;
  p.OnlineNodes = 25;
  p.TotalNodes = 34;
  p.TokensServed = 3'912'345'678;
  p.Requests = 4'200'000;
  a.testView().dash.pub = p;
  for (int i = 0; i < 12; ++i) {
    Node n;
    n.NodeID = "n" + std::to_string(i);
    n.LastHeartbeat = std::time(nullptr) - (i % 3 == 0 ? 1000 : 5);
    a.testView().dash.nodes.push_back(n);
  }
  a.testView().dash.model = "kestrune-32b";
  a.testView().load.loadedAt = ui::Clock::now();
}

long rssKiB() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

ui::Ops gOps;

void drawOverview(App& a) { bench::layoutFrame(a, gOps); }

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
    bench::paintFrame(*gApp, gOps);
  }
}
BENCHMARK(BM_OverviewFrame)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// The overview's text runs at their places over one fill of the same size.
void BM_OverviewBaseline(benchmark::State& st) {
  drawOverview(*gApp);
  ui::Ops base;
  base.fill({0, 0, bench::kFramePx.w, bench::kFramePx.h}, {}, colPageBg);
  int runs = 0;
  for (const ui::Item& it : ui::flatten(gOps.list())) {
    if (it.kind != ui::OpKind::Text) continue;
    base.text(it.rect, it.baseline, it.font, it.color, it.text);
    ++runs;
  }
  for (auto _ : st) bench::paintFrame(*gApp, base);
  st.counters["texts"] = runs;
}
BENCHMARK(BM_OverviewBaseline)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

// One frame of a log-like list (600 px view, one line of text per row).
void BM_ListFrame(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  ui::ListState list;
  list.stickToEnd = true;
  ui::Ops ops;
  auto frame = [&] {
    ops.reset();
    Gtx g;
    g.cs = ui::Constraints::exact({1200, 600});
    g.metric = {2, 2};
    g.ops = &ops;
    g.shaper = gApp->theme().shaper.get();
    ui::List(g, list, n, [](Gtx& g1, int i) {
      return label(g1, kCode, colCodeText, "[" + std::to_string(i) + "] pulling layer 3f2a…: done");
    });
  };
  frame();  // the first frame measures every row once
  for (auto _ : st) frame();
}
BENCHMARK(BM_ListFrame)
    ->Arg(20)
    ->Arg(400)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

double cpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The share of one core the process uses while the window idles for 3 s in
// the toolkit's own (sleeping) event loop.
double idleCpu() {
  for (int i = 0; i < 10; ++i) ui::processEvents(50);
  auto w0 = SteadyClock::now();
  double c0 = cpuSeconds();
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ui::quit(0);
  }).detach();
  ui::exec();
  double wall = std::chrono::duration<double>(SteadyClock::now() - w0).count();
  return (cpuSeconds() - c0) / wall;
}

}  // namespace

int main(int argc, char** argv) {
  gStart = SteadyClock::now();
  std::string home = bench::privateHome("window-bench");

  ui::initApplication();
  std::unique_ptr<Os> os = platformOs();
  WindowHost h = openWindow(bench::benchOptions(*os, "running"));
  fill(*h.app);
  h.win->show();
  while (h.win->framesDrawn() == 0) ui::processEvents(1);
  double startMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - gStart).count();
  long rss = rssKiB();

  // Idle: let the ticker's deadline pass (the count-ups animate for 0.65 s
  // after they are first seen), then count the frames of the next 5 s.
  do {
    ui::processEvents(100);
  } while (h.app->testView().ticker->running());
  ui::processEvents(100);
  long before = h.win->framesDrawn();
  ui::processEvents(5000);
  long idle = h.win->framesDrawn() - before;

  std::printf("start to first frame: %.1f ms\n", startMs);
  std::printf("resident memory after the first frame: %.1f MiB\n", rss / 1024.0);
  std::printf("frames drawn in 5 s of an idle window: %ld\n", idle);
  long f0 = h.win->framesDrawn();
  double overviewCpu = idleCpu();
  long overviewFrames = h.win->framesDrawn() - f0;
  {
    std::lock_guard<std::mutex> l(h.app->lock());
    h.app->testView().loggedIn = false;  // the sign-in page
  }
  h.win->requestFrame();
  f0 = h.win->framesDrawn();
  double signInCpu = idleCpu();
  long signInFrames = h.win->framesDrawn() - f0;
  {
    std::lock_guard<std::mutex> l(h.app->lock());
    h.app->testView().loggedIn = true;
  }
  h.win->requestFrame();
  std::printf(
      "idle 3 s, share of one core (frames): sign-in page %.1f %% (%ld), overview %.1f %% (%ld)\n",
      100 * signInCpu, signInFrames, 100 * overviewCpu, overviewFrames);

  gApp = h.app.get();
  drawOverview(*gApp);  // settle the count-ups' first values
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  h.app->testView().ticker->waitStopped();
  std::filesystem::remove_all(home);
  return idle == 0 ? 0 : 1;
}
