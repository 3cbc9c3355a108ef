// window_bench: what the window costs.
//
//   start     time from main() to the first frame of the window, which
//             opens on the sign-in page (QApplication, fonts, App, probes,
//             layout, paint)
//   rss       resident memory (and the largest parts of it, from smaps) once
//             the sign-in page has settled, and again once signed in with
//             the overview shown
//   idle      frames drawn in 5 s once the animation ticker has stopped
//   cpu       share of one core used by an idle window for N s (the first
//             argument after the options, default 10; getrusage), on the
//             sign-in page (its glows drift) and on the overview
//   frame     one overview frame at 1100 × 760 dp, device pixel ratio 2
//             (layout plus paint into a 2200 × 1520 image) against a plain
//             QPainter program painting the same ops (qpainter_baseline.h),
//             the two interleaved round by round; their ratio
//   BM_*      the same frame, its layout alone, the QPainter program alone,
//             and one frame of a 600 px list of 20 and 400 rows
//
// Runs offscreen (QT_QPA_PLATFORM=offscreen) in a private HOME with fixed
// probes and made-up dashboard data, so it needs neither a display nor a
// center. Use the release build.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "qpainter_baseline.h"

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

// The overview's ops painted by a plain QPainter program (built once).
void BM_OverviewQPainter(benchmark::State& st) {
  drawOverview(*gApp);
  bench::QPainterBaseline base(gOps.list(), gApp->theme().shaper.get());
  for (auto _ : st) base.paint(bench::kFramePx);
  st.counters["commands"] = static_cast<double>(base.commands());
  st.counters["texts"] = static_cast<double>(base.texts());
}
BENCHMARK(BM_OverviewQPainter)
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
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto sec = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// The share of one core the process uses while the window idles for `secs`
// in the toolkit's own (sleeping) event loop.
double idleCpu(int secs) {
  for (int i = 0; i < 10; ++i) ui::processEvents(50);
  auto w0 = SteadyClock::now();
  double c0 = cpuSeconds();
  std::thread([secs] {
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    ui::quit(0);
  }).detach();
  ui::exec();
  double wall = std::chrono::duration<double>(SteadyClock::now() - w0).count();
  return (cpuSeconds() - c0) / wall;
}

// Resident memory and its largest parts: each mapped file by name, the heap,
// the largest anonymous block, and the TLS and network libraries.
std::string rssReport() {
  std::ifstream f("/proc/self/smaps");
  std::map<std::string, long> byName;
  long anonMax = 0, total = 0;
  std::string line, name;
  bool anon = false;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string first;
    in >> first;
    if (!first.empty() && first.find('-') != std::string::npos && first.back() != ':') {
      std::string perms, off, dev, inode;
      in >> perms >> off >> dev >> inode;
      name.clear();
      std::getline(in, name);
      name.erase(0, name.find_first_not_of(' '));
      anon = name.empty();
      if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
    } else if (first == "Rss:") {
      long kb = 0;
      in >> kb;
      total += kb;
      if (anon) {
        anonMax = std::max(anonMax, kb);
        byName["(anonymous)"] += kb;
      } else {
        byName[name] += kb;
      }
    }
  }
  std::vector<std::pair<long, std::string>> parts;
  for (auto& [n, kb] : byName) parts.push_back({kb, n});
  std::sort(parts.rbegin(), parts.rend());
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.1f MiB (largest anonymous block %.1f; ", total / 1024.0,
                anonMax / 1024.0);
  std::string out = buf;
  for (size_t i = 0; i < parts.size() && i < 6; ++i) {
    std::snprintf(buf, sizeof buf, "%s%s %.1f", i ? ", " : "", parts[i].second.c_str(),
                  parts[i].first / 1024.0);
    out += buf;
  }
  long crypto = 0;
  for (auto& [n, kb] : byName) {
    if (n.starts_with("libcrypto") || n.starts_with("libssl") || n.starts_with("libcurl"))
      crypto += kb;
  }
  std::snprintf(buf, sizeof buf, "; libcrypto, libssl and libcurl %.1f", crypto / 1024.0);
  return out + buf + ")";
}

// Lets the window settle: frames drawn and, unless the page keeps animating
// (the sign-in page's glows drift for ever), the ticker stopped.
void settle(WindowHost& h, bool animates) {
  ui::processEvents(500);
  while (!animates && h.app->testView().ticker->running()) ui::processEvents(100);
  ui::processEvents(200);
}

// The overview frame (layout and paint) against the QPainter program, in
// alternating rounds of a few frames each so that both see the same machine.
void framePair() {
  drawOverview(*gApp);
  bench::QPainterBaseline base(gOps.list(), gApp->theme().shaper.get());
  const int rounds = 21, per = 5;
  std::vector<double> frame, plain, ratio;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = SteadyClock::now();
    for (int i = 0; i < per; ++i) {
      drawOverview(*gApp);
      bench::paintFrame(*gApp, gOps);
    }
    auto t1 = SteadyClock::now();
    for (int i = 0; i < per; ++i) base.paint(bench::kFramePx);
    auto t2 = SteadyClock::now();
    frame.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count() / per);
    plain.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count() / per);
    ratio.push_back(frame.back() / plain.back());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> sorted = ratio;
  std::sort(sorted.begin(), sorted.end());
  std::printf(
      "overview frame %.2f ms, QPainter program %.2f ms (%zu commands, %zu texts): ratio %.2fx "
      "(rounds %.2f-%.2f, quartiles %.2f-%.2f)\n",
      median(frame), median(plain), base.commands(), base.texts(), median(ratio), sorted.front(),
      sorted.back(), sorted[sorted.size() / 4], sorted[sorted.size() * 3 / 4]);
}

}  // namespace

int main(int argc, char** argv) {
  gStart = SteadyClock::now();
  std::string home = bench::privateHome("window-bench");
  benchmark::Initialize(&argc, argv);
  int cpuSecs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;

  ui::initApplication();
  std::unique_ptr<Os> os = platformOs();
  WindowHost h = openWindow(bench::benchOptions(*os, "running"));
  h.win->show();
  while (h.win->framesDrawn() == 0) ui::processEvents(1);
  double startMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - gStart).count();
  settle(h, true);
  std::string rssSignIn = rssReport();
  double signInCpu = idleCpu(cpuSecs);

  fill(*h.app);
  h.win->requestFrame();
  settle(h, false);
  std::string rssOverview = rssReport();

  // Idle: the ticker's deadline has passed (the count-ups animate for 0.65 s
  // after they are first seen); count the frames of the next 5 s.
  long before = h.win->framesDrawn();
  ui::processEvents(5000);
  long idle = h.win->framesDrawn() - before;
  double overviewCpu = idleCpu(cpuSecs);

  std::printf("start to first frame: %.1f ms\n", startMs);
  std::printf("resident memory, sign-in page: %s\n", rssSignIn.c_str());
  std::printf("resident memory, signed in (overview): %s\n", rssOverview.c_str());
  std::printf("frames drawn in 5 s of an idle window: %ld\n", idle);
  std::printf("idle %d s, share of one core: sign-in page %.2f %%, overview %.2f %%\n", cpuSecs,
              100 * signInCpu, 100 * overviewCpu);

  gApp = h.app.get();
  drawOverview(*gApp);  // settle the count-ups' first values
  framePair();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  h.app->testView().ticker->waitStopped();
  std::filesystem::remove_all(home);
  return idle == 0 ? 0 : 1;
}
