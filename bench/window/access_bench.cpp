// access_bench: what recording the accessibility tree costs per frame.
//
// Two canvases draw the same App, one recording the tree (what every
// window does: the Tab order, the focus ring and the screen reader's
// interfaces come from it) and one not; each round draws one frame on each,
// alternating which goes first, then paints both frames' ops. For the
// overview, the earnings page, the devices page with 200 devices and the
// install page: the median and 95th percentile of a frame (layout, the
// canvas's own work, paint) with and without the tree, and their ratio; and
// the same for layout alone (the frame context's flag on and off).
//
// 1100 × 760 dp at device pixel ratio 2, offscreen, in a private HOME with
// made-up data on a fixed clock. Use the release build.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "bench_app.h"

using namespace kestrune;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 300;

ui::Time fixedNow() { return ui::Time(std::chrono::seconds(1'766'000'000)); }

std::vector<Node> devices(int n) {
  static const char* states[] = {"online", "downloading", "failed", "stopped", "standby"};
  std::vector<Node> out;
  for (int i = 0; i < n; ++i) {
    Node d;
    d.NodeID = "nd-" + std::to_string(i);
    d.Name = "机器-" + std::to_string(1000 + i);
    d.State = states[i % 5];
    d.Stopped = d.State == "stopped";
    d.LastHeartbeat = 1'766'000'000 - i * 13;
    d.GPU = "NVIDIA GeForce RTX 4090";
    out.push_back(d);
  }
  return out;
}

void fill(App& a) {
  std::lock_guard<std::mutex> l(a.lock());
  Session s;
  s.Center = "http://127.0.0.1:1";
  s.Token = "t";
  a.testView().sess = s;
  a.testView().loggedIn = true;
  a.testView().dash.account = Json{{"name", "演示用户"}, {"username", "demo"}};
  PublicInfo p;
  p.OnlineNodes = 25;
  p.TotalNodes = 34;
  p.TokensServed = 3'912'345'678;
  p.Requests = 4'200'000;
  a.testView().dash.pub = p;
  a.testView().dash.model = "kestrune-32b";
  Earnings e;
  std::vector<EarningsDay> days;
  for (int k = 13; k >= 0; --k) {
    EarningsDay d;
    d.Day = localDate(fixedNow(), k);
    d.Yuan = 5 + (k * 37 % 23);
    d.Calls = 400 + k * 11;
    d.Tokens = 300000 + k * 7919;
    days.push_back(d);
  }
  e.ByDay = List<EarningsDay>(std::move(days));
  e.Summary.TotalYuan = 1124.17;
  a.testView().dash.earn = e;
  a.testView().dash.nodes = devices(200);
  a.testView().dash.accountAt = fixedNow();
}

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double median, p95;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

ui::WindowConfig config(App& a, bool access) {
  ui::WindowConfig cfg;
  cfg.title = access ? "with tree" : "without tree";
  cfg.sizeDp = {1100, 760};
  cfg.shaper = a.theme().shaper.get();
  cfg.draw = [&a](Gtx& g) { a.draw(g); };
  cfg.clock = [] { return fixedNow(); };
  cfg.access = access;
  return cfg;
}

// One layout of the current page into `ops`, the tree recorded or not.
void layout(App& a, ui::Ops& ops, bool access) {
  ops.reset();
  Gtx g;
  g.cs = ui::Constraints::exact(bench::kFramePx);
  g.metric = {2, 2};
  g.now = fixedNow();
  g.ops = &ops;
  g.shaper = a.theme().shaper.get();
  g.access = access;
  a.draw(g);
}

}  // namespace

int main() {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("QT_SCALE_FACTOR", "2", 1);
  std::string home = bench::privateHome("window-access-bench");
  ui::initApplication();
  std::unique_ptr<Os> os = platformOs();
  AppOptions o = bench::benchOptions(*os, "running");
  o.clock = fixedNow;
  auto app = newApp(std::move(o));
  fill(*app);
  auto with = ui::newWindow(config(*app, true));
  auto without = ui::newWindow(config(*app, false));
  with->show();
  without->show();
  ui::processEvents(50);

  std::printf("%-10s %8s %8s %8s %8s %7s   %8s %8s %7s  %6s\n", "page", "with", "p95", "without",
              "p95", "ratio", "layout+", "layout", "ratio", "nodes");
  for (PageId p : {PageId::Overview, PageId::Earnings, PageId::Nodes, PageId::Install}) {
    bench::showPage(*app, p);
    for (int i = 0; i < 20; ++i) {  // count-ups settled, caches warm
      with->frameNow();
      without->frameNow();
    }
    std::vector<double> on, off, layOn, layOff;
    ui::Ops ops;
    for (int r = 0; r < kRounds; ++r) {
      for (int side = 0; side < 2; ++side) {
        bool first = (r + side) % 2 == 0;
        ui::Window& w = first ? *with : *without;
        auto t0 = SteadyClock::now();
        w.frameNow();
        ui::renderDiscard(w.lastOps(), bench::kFramePx, app->theme().shaper.get());
        (first ? on : off).push_back(ms(SteadyClock::now() - t0));
        t0 = SteadyClock::now();
        layout(*app, ops, first);
        (first ? layOn : layOff).push_back(ms(SteadyClock::now() - t0));
      }
    }
    size_t nodes = 0;
    ui::forEachNode(with->accessRoot(), [&](const ui::AccessNode&) { ++nodes; });
    Stats a = stats(on), b = stats(off), la = stats(layOn), lb = stats(layOff);
    std::printf("%-10s %8.3f %8.3f %8.3f %8.3f %6.2fx   %8.3f %8.3f %6.2fx  %6zu\n",
                pageInfo(p).ident, a.median, a.p95, b.median, b.p95, a.median / b.median, la.median,
                lb.median, la.median / lb.median, nodes);
  }
  std::printf(
      "(ms per frame; median of %d interleaved rounds each; frame = the canvas's frame "
      "plus paint at 2200 x 1520 px)\n",
      kRounds);
  app->testView().ticker->waitStopped();
  with.reset();
  without.reset();
  app.reset();
  std::filesystem::remove_all(home);
  return 0;
}
