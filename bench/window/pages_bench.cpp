// window_pages_bench: what the dashboard pages cost per frame, beside the
// overview in the same run (the machine is shared: compare within one run).
//
//   BM_Overview            one overview frame, layout and paint
//   BM_EarningsAnimating   one earnings frame while the 14-day chart grows
//                          and a column's hover eases in
//   BM_NodesLayout/N       the devices page with N devices, layout only (the
//                          list unchanged between frames, as between refreshes)
//   BM_NodesFrame/N        the same, layout and paint
//   BM_NodesChangedFrame/N a frame right after the list changed
//
// All at 1100 × 760 dp and device pixel ratio 2 (2200 × 1520 pixels),
// offscreen, in a private HOME with made-up data, on a hand-moved clock.
// Only the rows near the view are laid out and the order is worked out when
// the list changes, so a frame should cost about the same for 200 devices as
// for 2000: compare BM_NodesFrame/2000 with /200 in the same run (at most
// 1.2x). Use the release build.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "bench_app.h"
#include "window/kit/table.h"

using namespace kestrune;

namespace {

std::atomic<int64_t> gNowMs{0};
ui::Time benchNow() { return ui::Time(std::chrono::milliseconds(gNowMs.load())); }
void advance(int ms) { gNowMs += ms; }

App* gApp = nullptr;
ui::Ops gOps;

void drawPage(PageId p) {
  bench::showPage(*gApp, p);
  bench::layoutFrame(*gApp, gOps);
}

void paint() { bench::paintFrame(*gApp, gOps); }

Earnings earnings() {
  Earnings e;
  std::vector<EarningsDay> days;
  for (int k = 19; k >= 0; --k) {
    EarningsDay d;
    d.Day = localDate(benchNow(), k);
    d.Yuan = k % 5 == 3 ? 0 : 5 + (k * 37 % 23);
    d.Calls = 400 + k * 11;
    d.Tokens = 300000 + k * 7919;
    days.push_back(d);
  }
  e.ByDay = List<EarningsDay>(std::move(days));
  e.Summary.TotalYuan = 1124.17;
  e.Summary.TodayYuan = 9.89;
  e.Summary.Last7Yuan = 165.28;
  e.Summary.Calls = 124666;
  e.Summary.NodeCount = 10;
  e.Summary.TokensIn = 79'400'000;
  e.Summary.TokensOut = 28'700'000;
  e.Summary.EstimatedRatio = 0.0375;
  return e;
}

std::vector<Node> nodes(int n) {
  static const char* states[] = {"online",    "downloading", "failed", "stopped",
                                 "disk_full", "updating",    "standby"};
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(benchNow().time_since_epoch()).count();
  std::vector<Node> out;
  for (int i = 0; i < n; ++i) {
    Node d;
    d.NodeID = "nd-" + std::to_string(i);
    d.Name = "机器-" + std::to_string(1000 + (i * 7919) % 1000);
    d.State = states[i % 7];
    d.Stopped = d.State == "stopped";
    d.GPU = "NVIDIA GeForce RTX 4090";
    d.ModelVersion = "kestrune-32b-IQ3_S-v3";
    d.EngineDir = "/opt/kestrune/engine/b4120";
    d.DiskFreeGiB = 100.0 + i;
    d.LastHeartbeat = now - (i % 4) * 40;
    d.DebugOpen = i % 9 == 0;
    if (d.State == "downloading") d.StateDetail = NodeDetail{"download", 42, "", nullptr};
    if (d.State == "failed")
      d.StateDetail = NodeDetail{"restart", std::nullopt, "显存不足", nullptr};
    out.push_back(std::move(d));
  }
  return out;
}

void setNodes(int n) {
  std::lock_guard<std::mutex> l(gApp->lock());
  Dashboard d = gApp->dashboard();
  d.nodes = nodes(n);
  gApp->testView().dash = std::move(d);
}

void BM_Overview(benchmark::State& st) {
  for (auto _ : st) {
    drawPage(PageId::Overview);
    paint();
  }
  st.counters["ops"] = static_cast<double>(gOps.size());
}
BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_EarningsAnimating(benchmark::State& st) {
  auto& chart = gApp->testView().earnings.chart;
  int i = 0;
  for (auto _ : st) {
    // Every frame lands inside the 0.5 s growth; the hover toggles every 6.
    if (i % 12 == 0) chart.shownAt = benchNow();
    chart.bars[static_cast<size_t>(i / 6 % 14)].area.setHovered(i % 12 < 6);
    advance(33);
    drawPage(PageId::Earnings);
    paint();
    ++i;
  }
  st.counters["ops"] = static_cast<double>(gOps.size());
}
BENCHMARK(BM_EarningsAnimating)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// 25 to 2000 devices, with the fit of the time over the count.
void deviceCounts(benchmark::internal::Benchmark* b) {
  b->Unit(benchmark::kMillisecond)->Complexity();
  for (int n : {25, 50, 100, 200, 400, 2000}) b->Arg(n);
}

void BM_NodesLayout(benchmark::State& st) {
  setNodes(static_cast<int>(st.range(0)));
  drawPage(PageId::Nodes);  // the new list's first frame (its order) is not the steady cost
  for (auto _ : st) drawPage(PageId::Nodes);
  st.counters["ops"] = static_cast<double>(gOps.size());
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_NodesLayout)->Apply(deviceCounts);

void BM_NodesFrame(benchmark::State& st) {
  setNodes(static_cast<int>(st.range(0)));
  drawPage(PageId::Nodes);
  paint();
  for (auto _ : st) {
    drawPage(PageId::Nodes);
    paint();
  }
  st.SetComplexityN(st.range(0));
}
BENCHMARK(BM_NodesFrame)->Apply(deviceCounts);

// The frame right after a refresh changed the list (one device's state, in
// turn): the order is worked out again.
void BM_NodesChangedFrame(benchmark::State& st) {
  const int n = static_cast<int>(st.range(0));
  std::vector<Node> lists[2] = {nodes(n), nodes(n)};
  lists[1][0].State = "updating";
  int i = 0;
  for (auto _ : st) {
    st.PauseTiming();
    {
      std::lock_guard<std::mutex> l(gApp->lock());
      Dashboard d = gApp->dashboard();
      d.nodes = lists[i++ % 2];
      gApp->testView().dash = std::move(d);
    }
    st.ResumeTiming();
    drawPage(PageId::Nodes);
    paint();
  }
}
BENCHMARK(BM_NodesChangedFrame)->Unit(benchmark::kMillisecond)->Arg(200)->Arg(2000);

}  // namespace

int main(int argc, char** argv) {
  std::string home = bench::privateHome("window-pages-bench");
  gNowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(ui::Clock::now().time_since_epoch())
          .count();
  ui::initApplication();
  std::unique_ptr<Os> os = platformOs();
  AppOptions o = bench::benchOptions(*os, "running");
  o.clock = benchNow;
  auto app = newApp(std::move(o));
  gApp = app.get();
  {
    std::lock_guard<std::mutex> l(app->lock());
    Session s;
    s.Center = "http://127.0.0.1:1";
    s.Token = "t";
    app->testView().sess = s;
    app->testView().loggedIn = true;
    app->testView().dash.account = Json{{"name", "演示用户"}, {"username", "demo"}};
    PublicInfo p;
    p.OnlineNodes = 25;
    p.TotalNodes = 34;
    p.TokensServed = 3'912'345'678;
    p.Requests = 4'200'000;
    app->testView().dash.pub = p;
    app->testView().dash.model = "kestrune-32b";
    app->testView().dash.earn = earnings();
  }
  setNodes(12);
  // The count-ups' first values, shown at once.
  drawPage(PageId::Overview);
  drawPage(PageId::Earnings);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  app->testView().ticker->waitStopped();
  app.reset();
  std::filesystem::remove_all(home);
  return 0;
}
