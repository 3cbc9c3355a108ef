// install_bench: what the install page costs while an installer log streams.
//
//   stream    400 log lines arrive at 30 lines a second through the real
//             runner (a stand-in privileged step writes them into its log);
//             every 33 ms the runner reads its log and one install-page frame
//             is laid out and painted at 1100 × 760 dp, device pixel ratio 2,
//             then one overview frame beside it: median and 95th percentile
//             of each, and their ratio, measured side by side in one run;
//             and the log read each frame made before it (now the run's
//             follower reads the log, every 500 ms)
//   idle      frames the real window draws in 5 s once the run has ended and
//             the success check mark has finished (expected: 0)
//
// Runs offscreen in a private HOME with fixed probes; nothing runs as root.
// Use the release build.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "bench_app.h"
#include "install/launcher.h"

using namespace kestrune;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kLines = 400;
constexpr auto kLineGap = std::chrono::microseconds(1'000'000 / 30);

// Writes kLines lines at 30 a second, a progress figure every tenth line,
// then the end sentinel of a successful run.
class LogStream : public AdminRunner {
 public:
  bool handsDescriptors() const override { return true; }
  AdminOutcome run(const std::vector<std::string>&, NativeHandle log) override {
    int fd = static_cast<int>(log);
    put(fd, "==> 2/5 取节点镜像（下载离线包）\n");
    auto next = SteadyClock::now();
    for (int i = 1; i <= kLines; ++i) {
      std::string line =
          "  层 " + std::to_string(i) + "/" + std::to_string(kLines) +
          "  sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      if (i % 10 == 0) line += "  [" + std::to_string(i * 100 / kLines) + "%]";
      put(fd, line + "\n");
      ++written;
      next += kLineGap;
      std::this_thread::sleep_until(next);
    }
    put(fd, "\n" + std::string(kDoneMarker) + "0\n");
    return {};
  }
  std::atomic<int> written{0};

 private:
  static void put(int fd, const std::string& s) {
    ssize_t n = ::write(fd, s.data(), s.size());
    (void)n;
  }
};

double frameMs(App& a, PageId p, ui::Ops& ops) {
  bench::showPage(a, p);
  auto t0 = SteadyClock::now();
  bench::layoutFrame(a, ops);
  bench::paintFrame(a, ops);
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

struct Figures {
  double median, p95;
};
Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {0, 0};
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

}  // namespace

int main() {
  std::string home = bench::privateHome("install-bench");

  ui::initApplication();
  std::unique_ptr<Os> os = platformOs();
  auto stream = std::make_shared<LogStream>();
  AppOptions o = bench::benchOptions(*os, "absent");
  o.admin = stream;
  o.installer = "#!/bin/bash\nexit 0\n";
  WindowHost h = openWindow(std::move(o));
  App& a = *h.app;
  a.testView().install.diskSurvey = [] {
    return Result<std::vector<diskOpt>>(std::vector<diskOpt>{});
  };
  {
    std::lock_guard<std::mutex> l(a.lock());
    a.testView().guest = true;
    a.testView().pg = a.testView().pgShown = PageId::Install;
  }
  h.win->show();
  while (h.win->framesDrawn() == 0) ui::processEvents(1);

  // An install from credentials at hand (nothing redeemed), through the
  // window's workflow as the page's button starts it.
  RunOptions run;
  run.credsPath = home + "/redeemed-here.env";
  std::ofstream(run.credsPath) << "KESTRUNE_SUPPLY_KEY=sk-bench\n";
  if (!a.startInstallRun(std::move(run), {})) {
    std::fprintf(stderr, "install_bench: the run did not start\n");
    return 2;
  }
  ui::Ops ops;
  std::vector<double> install, overview, polls;
  auto next = SteadyClock::now();
  for (;;) {
    WorkflowSnapshot shown = a.installRun();
    if (shown.run.done) break;
    if (shown.finished) {
      std::fprintf(stderr, "install_bench: the run did not start: %s\n", shown.notStarted.c_str());
      return 2;
    }
    // A changed log is now read by the run's follower alone, not by every
    // frame; timed here to give the frame's cost with and without it.
    auto p0 = SteadyClock::now();
    a.runner().poll();
    double pollMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - p0).count();
    if (stream->written.load() > 20) {  // the log panel is full from here on
      polls.push_back(pollMs);
      install.push_back(frameMs(a, PageId::Install, ops));
      overview.push_back(frameMs(a, PageId::Overview, ops));
    }
    {
      std::lock_guard<std::mutex> l(a.lock());
      a.testView().pg = a.testView().pgShown = PageId::Install;
    }
    next += 33ms;
    while (SteadyClock::now() < next) ui::processEvents(5);
  }
  Figures fi = figures(install), fo = figures(overview), fp = figures(polls);
  std::printf("frames while %d log lines streamed at 30 lines/s: %zu pairs\n", kLines,
              install.size());
  std::printf("install page frame (layout + paint, DPR 2): median %.2f ms, p95 %.2f ms\n",
              fi.median, fi.p95);
  std::printf("overview frame, same run:                   median %.2f ms, p95 %.2f ms\n",
              fo.median, fo.p95);
  std::printf("install page / overview: %.2f× (median), %.2f× (p95)\n", fi.median / fo.median,
              fi.p95 / fo.p95);
  std::printf("log read a frame used to make first:     median %.3f ms, p95 %.3f ms\n", fp.median,
              fp.p95);

  // Idle once ended: the check mark animates for 1.2 s, then nothing moves.
  h.win->requestFrame();
  auto until = SteadyClock::now() + 2s;
  while (SteadyClock::now() < until || a.testView().ticker->running()) ui::processEvents(50);
  ui::processEvents(200);
  long before = h.win->framesDrawn();
  ui::processEvents(5000);
  long idle = h.win->framesDrawn() - before;
  std::printf("frames drawn in 5 s after the run ended: %ld\n", idle);

  a.runner().waitFinished(10000);
  a.testView().ticker->waitStopped();
  std::filesystem::remove_all(home);
  return idle == 0 ? 0 : 1;
}
