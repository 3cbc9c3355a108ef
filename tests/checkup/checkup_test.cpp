// The checkup: item results and thresholds, verdict order, reference table and
// estimate, and both runs end to end (the window's against a fake center).
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "center/api.h"
#include "center/jsoncodec.h"
#include "checkup/agent_checkup.h"
#include "checkup/checkup.h"
#include "os/base/error.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
using testing::FakeOs;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempHome;

// --- item results --------------------------------------------------------------

TEST(CheckupItems, DiskThresholdsCompareUnroundedGiB) {
  // The pairs sit just either side of each limit. 11.9 is shown as 12 GB yet fails, while 12
  // itself only warns, so the comparison must come before the rounding. The same holds for 89.9
  // against 90 and for 149.9 against 150.
  struct Case {
    double free;
    int status;
    std::string detail;
  } cases[] = {
      {11.9, 4, "最大盘只剩 12 GB —— 连装机环境（约 12 GB）都放不下"},
      {12, 3, "最大盘剩 12 GB —— 装环境没问题；模型权重最少要 90 GB，这台装不了模型（只做环境）"},
      {89.9, 3, "最大盘剩 90 GB —— 装环境没问题；模型权重最少要 90 GB，这台装不了模型（只做环境）"},
      {90, 3, "剩 90 GB（够装一个模型，再多有点紧）"},
      {149.9, 3, "剩 150 GB（够装一个模型，再多有点紧）"},
      {150, 2, "剩 150 GB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(diskItem(c.free), (ItemResult{c.status, c.detail})) << c.free;
}

TEST(CheckupItems, MemoryCpuGpuDockerNetwork) {
  // 7.9 is printed as "8 GB" but still warns, because the limit of 8 is compared with the
  // unrounded value.
  EXPECT_EQ(memItem(7.9), (ItemResult{3, "8 GB（偏小，模型权重放不下会跑不动）"}));
  EXPECT_EQ(memItem(8), (ItemResult{2, "8 GB"}));
  EXPECT_EQ(memItem(23.54), (ItemResult{2, "24 GB"}));

  EXPECT_EQ(cpuItem({"AMD EPYC 7763", 128}), (ItemResult{2, "AMD EPYC 7763 · 128 核"}));
  EXPECT_EQ(cpuItem({"", 4}), (ItemResult{3, "4 核（型号未知）"}));
  // A model equal to "os/arch" is a placeholder and no processor name, so it is reported as
  // unknown, just like an empty one.
  EXPECT_EQ(cpuItem({std::string(buildOS()) + "/" + buildArch(), 8}),
            (ItemResult{3, "8 核（型号未知）"}));

  EXPECT_EQ(gpuItem({"", false}), (ItemResult{4, "没检测到显卡 —— 跑不了推理"}));
  EXPECT_EQ(gpuItem({"NVIDIA GeForce RTX 4090", true}), (ItemResult{2, "NVIDIA GeForce RTX 4090"}));
  EXPECT_EQ(gpuItem({"Apple M2", false}),
            (ItemResult{3, "Apple M2（非 NVIDIA，只能跑 CPU，很慢）"}));

  EXPECT_EQ(dockerItem("no-docker"), (ItemResult{3, "未安装 —— 装机脚本会自动装"}));
  EXPECT_EQ(dockerItem("running"), (ItemResult{2, "已安装（本机节点正在运行）"}));
  EXPECT_EQ(dockerItem("absent"), (ItemResult{2, "已安装"}));
  EXPECT_EQ(dockerItem("exited"), (ItemResult{2, "已安装"}));

  EXPECT_EQ(netItem({37, true}), (ItemResult{2, "中心可达 · 37ms"}));
  EXPECT_EQ(netItem({37, false}), (ItemResult{4, "连不上中心 —— 检查网络"}));
}

TEST(CheckupItems, AgentGraphicsItemsWithAndWithoutNvidiaSMI) {
  NvidiaSMIInfo none;
  NvidiaSMIInfo big{true, "NVIDIA GeForce RTX 4090", 24564, "550.54.14", 41};
  NvidiaSMIInfo small{true, "NVIDIA GeForce GTX 1650", 4096, "535.1", std::nullopt};
  NvidiaSMIInfo hot{true, "NVIDIA GeForce RTX 3090", 24576, "550.54.14", 85};
  // This reading was found and has a temperature, but its memory is 0 and its driver text is
  // empty. Each item has to judge its own fields and not rely on the found flag alone.
  NvidiaSMIInfo noDriver{true, "Tesla T4", 0, "", 50};

  EXPECT_EQ(gpuMemItem(false, none), (ItemResult{5, "非 NVIDIA 显卡，无独立显存可用"}));
  EXPECT_EQ(gpuMemItem(true, none),
            (ItemResult{3, "读不到显存（nvidia-smi 异常，可能要重装驱动）"}));
  EXPECT_EQ(gpuMemItem(true, noDriver),
            (ItemResult{3, "读不到显存（nvidia-smi 异常，可能要重装驱动）"}));
  // 24564 MiB / 1024 is about 23.99, shown as 24 GB, so this item rounds to the nearest number.
  EXPECT_EQ(gpuMemItem(true, big), (ItemResult{2, "24 GB"}));
  EXPECT_EQ(gpuMemItem(true, small), (ItemResult{3, "4 GB（偏小，跑不了现代模型）"}));

  EXPECT_EQ(driverTempItem(false, big), (ItemResult{5, "非 NVIDIA 显卡，跳过"}));
  EXPECT_EQ(driverTempItem(true, none), (ItemResult{3, "驱动版本读不到"}));
  EXPECT_EQ(driverTempItem(true, big), (ItemResult{2, "驱动 550.54.14 · 41°C"}));
  EXPECT_EQ(driverTempItem(true, small), (ItemResult{2, "驱动 535.1"}));
  EXPECT_EQ(driverTempItem(true, hot), (ItemResult{3, "驱动 550.54.14 · 85°C（偏高，注意散热）"}));
  // A missing driver version does not hide the temperature: the item still warns, and 50°C is
  // added to the text.
  EXPECT_EQ(driverTempItem(true, noDriver), (ItemResult{3, "驱动版本读不到 · 50°C"}));
}

// Rows that break several rules at once fix the order: network, disk too small for the
// environment, no card found, disk too small for a model, no NVIDIA card, then low graphics
// memory. The disk figure is rounded, so 11.9 reads as 12 GB, but the memory figure is cut: 6143
// MiB is 5.999 GiB and reads as 5 GB, while 6144 passes.
TEST(CheckupVerdict, FirstRuleThatApplies) {
  struct Case {
    bool net;
    double disk;
    bool nv;
    // Both 0 and nullopt mean that there is no memory reading, and neither may trigger the low
    // memory rule.
    std::optional<int> mem;
    Verdict want;
    bool found = true;  // a graphics card was detected
  } cases[] = {
      // The network comes first, whatever else the machine has.
      {false, 2000, true, 24576, {4, "网络不通，装了也接不进平台"}},
      {false, 1, false, 0, {4, "网络不通，装了也接不进平台"}},
      {true, 11.9, true, 24576, {4, "磁盘只剩 12 GB，连装机环境（约 12 GB）都放不下"}},
      {true, 12, false, 0, {3, "能装环境；磁盘 12 GB 跑不了模型（模型最少要 90 GB）"}},
      {true, 89.9, true, 4096, {3, "能装环境；磁盘 90 GB 跑不了模型（模型最少要 90 GB）"}},
      {true, 90, false, 4096, {3, "能装，但没有 NVIDIA 显卡，只能跑 CPU（不推荐用它挣钱）"}},
      {true, 500, true, 4096, {3, "显卡显存只有 4 GB，跑不了现代模型（建议换卡或只做环境）"}},
      {true, 500, true, 6143, {3, "显卡显存只有 5 GB，跑不了现代模型（建议换卡或只做环境）"}},
      {true, 500, true, 6144, {2, "适合装机 —— 有 NVIDIA 显卡，能真跑推理"}},
      {true, 500, true, 0, {2, "适合装机 —— 有 NVIDIA 显卡，能真跑推理"}},  // 0: not read
      {true, 500, true, std::nullopt, {2, "适合装机 —— 有 NVIDIA 显卡，能真跑推理"}},  // window
      // No graphics card at all: the failed row fails the verdict, before
      // the disk's "能装环境" and after what stops even the environment.
      {true, 40, false, std::nullopt, {4, "没检测到显卡，跑不了推理，装了也接不了单"}, false},
      {true, 500, false, 0, {4, "没检测到显卡，跑不了推理，装了也接不了单"}, false},
      {true, 11, false, std::nullopt, {4, "磁盘只剩 11 GB，连装机环境（约 12 GB）都放不下"}, false},
      {false, 500, false, std::nullopt, {4, "网络不通，装了也接不进平台"}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(verdictOf(c.net, c.disk, c.nv, c.mem, c.found), c.want)
        << c.disk << " " << c.mem.value_or(-1) << " " << c.found;
}

// --- reference table and estimate ------------------------------------------------

TEST(GpuRefFor, FirstSubstringInTableOrder) {
  // Matching ignores case, as the lower-case 5880 row shows. A name holding both "4090" and "L40"
  // gets the 4090 row whichever comes first, so moving rows in the reference table can change
  // results. An unmatched or empty name gets the default {250, 50, true}.
  struct Case {
    const char* name;
    gpuRef want;
  } cases[] = {
      {"NVIDIA L40S", {300, 170, true}},
      {"NVIDIA GeForce RTX 3060 Ti", {170, 45, true}},
      {"RTX 4090 vs L40 edition", {450, 120, true}},
      {"L40 then 4090", {450, 120, true}},  // order of the table, not of the name
      {"nvidia rtx 5880 ada generation", {285, 160, false}},
      {"NVIDIA A100-SXM4-80GB", {400, 150, true}},
      {"NVIDIA GeForce RTX 5090", {575, 200, true}},
      {"Radeon RX 7900", {250, 50, true}},
      {"", {250, 50, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(gpuRefFor(c.name), c.want) << c.name;
}

TEST(Estimate, RTX4090FiguresAndHowTheCardShowsThem) {
  estimateFigures e = estimateFor("RTX 4090");
  // The RTX 4090 row gives 120 tokens a second, and 120 × 86400 seconds is 10.368 million a day.
  EXPECT_NEAR(e.millionTokensPerDay, 10.368, 1e-9);
  EXPECT_NEAR(e.low, 55.2096, 1e-9);
  EXPECT_NEAR(e.high, 331.2576, 1e-9);
  // 450 W over 24 hours would be 10.8 kWh; the expected 6.48 is 60% of that. The cost of 3.888 is
  // 0.6 for each of those kWh.
  EXPECT_NEAR(e.energyKWh, 6.48, 1e-9);
  EXPECT_NEAR(e.cost, 3.888, 1e-9);
  EXPECT_EQ(e.powerW, 450);
  EXPECT_TRUE(e.derived);

  // A machine without an NVIDIA card is measured as if it had an RTX 4090.
  checkupState st;
  st.gpuName = "Apple M2 Max";
  st.gpuIsNV = false;
  estimateView v = st.estimateShown();
  EXPECT_EQ(v.title, "参考测算 · 假如这台机器有 RTX 4090");
  EXPECT_EQ(v.subtitle, "RTX 4090（按显存带宽折算）");
  // The monthly net starts from the low daily figure: (55.2096 − 3.888) × 30 = 1539.648, shown as
  // 1540. The cost share uses the same low figure: 3.888 / 55.2096 is about 7.0%.
  EXPECT_EQ(v.netText, "≈ ¥1540");
  EXPECT_FALSE(v.netNegative);
  EXPECT_EQ(v.dailyText, "¥55 ~ ¥331");
  EXPECT_EQ(v.powerText, "6.5 度 · ¥3.89");
  EXPECT_EQ(v.shareText, "7.0%");
  // estimateShown puts the RTX 4090 into the view only. The record must keep the real card,
  // because estimate() below still reads it.
  EXPECT_EQ(st.gpuName, "Apple M2 Max");
  // The record's own estimate is for its GPU as it stands (the default row here).
  EXPECT_EQ(st.estimate().powerW, 250);
}

TEST(Estimate, MachineGPUTitleMeasuredRowAndTextForms) {
  estimateView v = estimateViewFor("NVIDIA RTX 5880 Ada Generation", true);
  EXPECT_EQ(v.title, "这台机器的收益测算");
  EXPECT_EQ(v.subtitle, "NVIDIA RTX 5880 Ada Generation");  // the measured anchor
  EXPECT_FALSE(v.fig.derived);

  // A loss puts the minus sign before the currency sign and drops the "≈". -12.6 rounds to 13, not
  // down to 12.
  EXPECT_EQ(netMonthText(-12.6), "-¥13");
  EXPECT_EQ(netMonthText(0), "≈ ¥0");
  EXPECT_EQ(netMonthText(1539.648), "≈ ¥1540");
  // With no income or a negative one a share has no meaning, so a dash takes the place of the
  // division.
  EXPECT_EQ(costShareText(3.888, 0), "—");
  EXPECT_EQ(costShareText(3.888, -1), "—");
  EXPECT_EQ(costShareText(1, 8), "12.5%");
}

TEST(CheckupTicker, GoesOnWhileRunningAndFor09SecondsAfterTheLastResult) {
  // Starting an hour after the clock's zero keeps an unset doneAt, which is zero, far in the past.
  // At zero itself, an unset time would look like a result that has just come in.
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  checkupState st;
  // The latest result is b, at t0 + 100ms, so the 0.9 seconds count from there and not from a. The
  // unfinished c has no time to count from.
  st.items = {{"a", 2, "x", t0}, {"b", 2, "y", t0 + 100ms}, {"c", 0, "", {}}};
  st.running = true;
  // While the run goes on, elapsed time does not matter, even an hour after the last result.
  EXPECT_TRUE(tickerContinues(st, t0 + 1h));
  st.running = false;
  EXPECT_TRUE(tickerContinues(st, t0 + 100ms + 890ms));
  // The limit is inclusive: exactly 900 ms after the last result still draws, 910 ms does not.
  EXPECT_TRUE(tickerContinues(st, t0 + 100ms + 900ms));
  EXPECT_FALSE(tickerContinues(st, t0 + 100ms + 910ms));
  checkupState never;
  EXPECT_FALSE(tickerContinues(never, t0));
}

// --- runs ---------------------------------------------------------------------

// Fake hardware probes that check, when called, that the run is at their item:
// earlier items settled, theirs checking, later ones waiting, and the lock free.
template <class Rec>
struct Sequencer {
  // Both pointers refer to objects owned by the test, which must outlive the run. names is the
  // expected item order; order and faults fill up during the run and are checked once it is over.
  Rec* rec;
  std::mutex* mu;
  std::vector<std::string> names;
  std::vector<std::string> order;
  std::vector<std::string> faults;

  template <class Items>
  void at(const std::string& name, const Items& items) {
    // Other tasks hold the lock only for moments; a probe called under it would
    // never get it (and locking again from the holding thread would hang).
    std::unique_lock lk(*mu, std::defer_lock);
    // Three seconds is far longer than another task should hold the lock. When they run out, a
    // would-be deadlock becomes a recorded fault and the test can still finish.
    auto give = std::chrono::steady_clock::now() + 3s;
    while (!lk.try_lock()) {
      if (std::chrono::steady_clock::now() > give) {
        faults.push_back(name + ": probe called with the lock held");
        return;
      }
      std::this_thread::sleep_for(1ms);
    }
    order.push_back(name);
    // Finds this item's place in the expected order, which splits the list into settled, checking
    // and waiting items.
    size_t idx = 0;
    while (idx < names.size() && names[idx] != name) ++idx;
    for (size_t i = 0; i < items.size(); ++i) {
      // -1 is a marker and not a status: an earlier item may hold any result from kItemPassed
      // upwards, since passed, warned, failed and skipped all count as settled.
      int want = i < idx ? -1 : i == idx ? kItemChecking : kItemWaiting;
      int got = static_cast<int>(statusOf(items[i]));
      if (want == -1 ? got < kItemPassed : got != want)
        faults.push_back(name + ": item " + std::to_string(i) + " has " + std::to_string(got));
    }
  }
  // The two record types spell the field differently, status and Status. These overloads let one
  // at() serve both runs.
  static int64_t statusOf(const checkItem& c) { return c.status; }
  static int64_t statusOf(const agentCheckItem& c) { return c.Status; }
};

// Builds probes with fixed hardware answers that report to the sequencer first. They hold s by
// reference, so it has to live until the run is over. The latency probe is passed in as a function
// so that a test can send a real request there.
template <class Rec, class ItemsFn>
CheckupProbes sequencedProbes(Sequencer<Rec>& s, ItemsFn items, GPUInfo gpu, NvidiaSMIInfo smi,
                              double disk, std::string node, std::function<LatencyResult()> lat) {
  CheckupProbes p;
  p.cpu = [&s, items] {
    s.at("处理器", items());
    return CPUInfo{"Test CPU 9000", 12};
  };
  p.memGiB = [&s, items] {
    s.at("内存", items());
    return 31.3;
  };
  p.gpu = [&s, items, gpu] {
    s.at("显卡", items());
    return gpu;
  };
  // Does not report to the sequencer, as one reading serves two items. AgentRun replaces it with a
  // version that notes which item asked.
  p.nvidia = [smi] { return smi; };
  p.disk = [&s, items, disk] {
    s.at("磁盘空间", items());
    return diskSurvey{disk, "系统盘", {}};
  };
  p.nodeState = [&s, items, node] {
    s.at("Docker 环境", items());
    return node;
  };
  p.latency = [&s, items, lat] {
    s.at("平台连通", items());
    return lat();
  };
  // Pauses are real but 20 times shorter, so a 200 ms pause takes 10 ms. The run still gives way
  // to other threads without making the test slow.
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d / 20); };
  p.now = [] { return std::chrono::steady_clock::now(); };
  return p;
}

TEST(WindowCheckup, RunsEveryItemInOrderAgainstTheFakeCenter) {
  TempHome home;
  FakeServer center;
  center.onJson("GET", "/api/public", R"({"nodes_online":3})");
  ScopedEnv env("KESTRUNE_CENTER", center.url());

  std::mutex mu;  // stands for the window state lock
  checkupState st;
  st.latencyMs = 99999;  // old values are overwritten by the probes
  Sequencer<checkupState> seq{&st, &mu, windowItemNames(), {}, {}};
  auto items = [&st] { return st.items; };
  // Only the latency probe does real work here: it goes over HTTP to the fake center. The other
  // answers are fixed.
  auto probes = sequencedProbes(seq, items, {"NVIDIA GeForce RTX 4090", true}, {}, 812.4, "running",
                                [] { return probeLatency(CenterBase(envOr("KESTRUNE_CENTER"))); });
  std::atomic<int> redraws{0};
  std::vector<std::chrono::steady_clock::time_point> redrawAt;
  std::mutex redrawMu;
  // Takes mu before redrawMu. The checks at the end of the test lock in the same order, so a late
  // redraw cannot deadlock with them.
  auto redraw = [&] {
    // Asked without the window lock held: taking it here must not deadlock.
    std::lock_guard lk(mu);
    std::lock_guard rl(redrawMu);
    ++redraws;
    redrawAt.push_back(std::chrono::steady_clock::now());
  };
  {
    std::lock_guard lk(mu);  // the frame loop holds the lock when the card's button starts it
    // start is called with the lock held, so it may neither lock mu itself nor wait for its tasks.
    // Work that needs the lock cannot go ahead before this block ends, which is why the six items
    // can still be seen waiting.
    st.start(mu, redraw, probes);
    EXPECT_TRUE(st.started);
    EXPECT_TRUE(st.running);
    ASSERT_EQ(st.items.size(), 6u);
    for (const auto& it : st.items) EXPECT_EQ(it.status, kItemWaiting);
  }
  // Has to come after the block above has released mu, since the tasks need that lock to finish.
  // Once it returns, the results no longer change.
  st.waitTasks();

  std::lock_guard lk(mu);
  EXPECT_EQ(seq.order, windowItemNames());
  // The text after << is evaluated only if the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(seq.faults.empty()) << seq.faults.front();
  EXPECT_FALSE(st.running);
  EXPECT_EQ(st.cpuModel, "Test CPU 9000");
  EXPECT_EQ(st.cpuCores, 12);
  EXPECT_EQ(st.memGiB, 31.3);
  EXPECT_TRUE(st.gpuIsNV);
  EXPECT_EQ(st.diskFreeG, 812.4);
  EXPECT_TRUE(st.dockerOK);
  EXPECT_TRUE(st.netOK);
  // The starting value of 99999 would fail this, so passing shows that the probe's figure was
  // stored. 6000 ms is where the probe gives up.
  EXPECT_LT(st.latencyMs, 6000);
  EXPECT_EQ(center.count("/api/public"), 1u);

  std::vector<int> statuses;
  for (const auto& it : st.items) statuses.push_back(it.status);
  EXPECT_EQ(statuses, (std::vector<int>{2, 2, 2, 2, 2, 2}));
  EXPECT_EQ(st.items[3].detail, "剩 812 GB");
  EXPECT_EQ(st.items[4].detail, "已安装（本机节点正在运行）");
  EXPECT_EQ(st.items[5].detail.rfind("中心可达 · ", 0), 0u) << st.items[5].detail;
  // Equal times are allowed, because two quick items may finish within one tick of the clock.
  for (size_t i = 1; i < st.items.size(); ++i)
    EXPECT_GE(st.items[i].doneAt, st.items[i - 1].doneAt);
  EXPECT_EQ(st.verdict, 2);
  EXPECT_EQ(st.verdictText, "适合装机 —— 有 NVIDIA 显卡，能真跑推理");
  EXPECT_GE(st.finishAt, st.items.back().doneAt);

  // The ticker went on drawing after the verdict, for about 0.9 s, then stopped.
  std::lock_guard rl(redrawMu);
  ASSERT_FALSE(redrawAt.empty());
  // The 0.9 seconds count from the last item's doneAt, but this gap is measured from finishAt,
  // which may be later. The lower bound therefore leaves 200 ms of room, and the upper one allows
  // for a busy machine.
  EXPECT_GT(redrawAt.back() - st.finishAt, 700ms);
  EXPECT_LT(redrawAt.back() - st.finishAt, 3s);
}

TEST(WindowCheckup, UnreachableCenterFailsTheRunWhateverElse) {
  TempHome home;
  FakeServer center;
  // The center answers, but with 503. That must count as unreachable just like a refused
  // connection.
  center.onJson("GET", "/api/public", R"({"error":"维护中"})", 503);
  ScopedEnv env("KESTRUNE_CENTER", center.url());
  std::mutex mu;
  checkupState st;
  Sequencer<checkupState> seq{&st, &mu, windowItemNames(), {}, {}};
  // A 4090 and 2000 GB of disk would pass, and missing Docker only warns, so the failed verdict
  // can come only from the network.
  auto probes = sequencedProbes(
      seq, [&st] { return st.items; }, {"NVIDIA GeForce RTX 4090", true}, {}, 2000, "no-docker",
      [] { return probeLatency(CenterBase(envOr("KESTRUNE_CENTER"))); });
  {
    std::lock_guard lk(mu);
    st.start(
        mu, [] {}, probes);
  }
  st.waitTasks();
  std::lock_guard lk(mu);
  EXPECT_FALSE(st.netOK);
  EXPECT_FALSE(st.dockerOK);
  EXPECT_EQ(st.items[4].status, 3);
  EXPECT_EQ(st.items[5].status, 4);
  EXPECT_EQ(st.items[5].detail, "连不上中心 —— 检查网络");
  EXPECT_EQ(st.verdict, 4);
  EXPECT_EQ(st.verdictText, "网络不通，装了也接不进平台");
}

TEST(LatencyProbe, Status200OnlyAndTransportFailures) {
  FakeServer center;
  // A megabyte of "x" is not JSON, yet the probe succeeds: the status decides, not the body.
  center.onJson("GET", "/api/public", std::string(1 << 20, 'x'));
  auto ok = probeLatency(center.url());
  EXPECT_TRUE(ok.netOK);
  EXPECT_GE(ok.latencyMs, 0);
  ASSERT_EQ(center.requests().size(), 1u);
  EXPECT_EQ(center.requests()[0].header("Authorization"), "");

  FakeServer noContent;
  // 204 is a success in HTTP terms, but the probe accepts exactly 200.
  noContent.onJson("GET", "/api/public", "{}", 204);
  EXPECT_FALSE(probeLatency(noContent.url()).netOK);
  EXPECT_FALSE(probeLatency("http://127.0.0.1:" + std::to_string(testing::closedPort())).netOK);
  // A malformed address has to come back as a failed result and not as an exception.
  EXPECT_FALSE(probeLatency("not a url").netOK);
}

TEST(LatencyProbe, GivesUpAfterSixSeconds) {
  FakeServer slow;
  slow.on("GET", "/api/public", [](const httplib::Request&) {
    testing::Reply r = testing::json("{}");
    // Longer than the probe's six seconds, so a result that comes before the reply can only be the
    // timeout.
    r.delay = 7500ms;
    return r;
  });
  auto t0 = std::chrono::steady_clock::now();
  auto got = probeLatency(slow.url());
  EXPECT_FALSE(got.netOK);
  // The bound sits slightly under 6000 to allow for timer inaccuracy. The next check, under 7400
  // ms, shows that the probe did not wait for the delayed reply.
  EXPECT_GE(got.latencyMs, 5900);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7400ms);
}

// The agent's run, with its graphics items. `nvidiaAt` lists, for each time
// nvidia-smi was asked, the item then checking.
struct AgentRun {
  agentCheckup rec;
  // Points into rec and its mutex, so it is declared after rec. Its lists, like nvidiaAt, are not
  // cleared between runs: a second run adds to them.
  Sequencer<agentCheckup> seq{&rec, &rec.mu, agentItemNames(), {}, {}};
  std::vector<std::string> nvidiaAt;

  void run(GPUInfo gpu, NvidiaSMIInfo smi, double disk = 500, bool net = true) {
    ASSERT_TRUE(rec.begin());
    auto probes = sequencedProbes(
        seq, [this] { return rec.items; }, gpu, smi, disk, "absent",
        [net] {
          return LatencyResult{42, net};
        });
    // Takes the record's lock to read the items, so the run must call this probe without holding
    // it. The item marked as checking at that moment is the one that asked.
    probes.nvidia = [this, smi] {
      std::lock_guard lk(rec.mu);
      for (const auto& it : rec.items)
        if (it.Status == kItemChecking) nvidiaAt.push_back(it.Name);
      return smi;
    };
    rec.run(probes);
  }
  std::string detail(size_t i) {
    std::lock_guard lk(rec.mu);
    return rec.items.at(i).Detail;
  }
};

TEST(AgentCheckup, NvidiaSMIFillsTheGraphicsItemsAndTheMemoryRule) {
  AgentRun a;
  a.run({"NVIDIA GeForce GTX 1650", true}, {true, "NVIDIA GeForce GTX 1650", 4096, "535.1", 47});
  std::unique_lock lk(a.rec.mu);
  // The two graphics items have no hardware probe of their own: they share
  // the one reading taken at "显存".
  EXPECT_EQ(a.seq.order, windowItemNames());
  EXPECT_EQ(a.nvidiaAt, (std::vector<std::string>{"显存"}));
  EXPECT_TRUE(a.seq.faults.empty()) << a.seq.faults.front();
  EXPECT_EQ(a.rec.items[3], (agentCheckItem{"显存", 3, "4 GB（偏小，跑不了现代模型）"}));
  EXPECT_EQ(a.rec.items[4], (agentCheckItem{"驱动温度", 2, "驱动 535.1 · 47°C"}));
  EXPECT_EQ(a.rec.gpuMemMiB, 4096);
  EXPECT_EQ(a.rec.gpuDriver, "535.1");
  EXPECT_EQ(a.rec.gpuTempC, 47);
  EXPECT_EQ(a.rec.verdict, 3);
  EXPECT_EQ(a.rec.verdictText, "显卡显存只有 4 GB，跑不了现代模型（建议换卡或只做环境）");
  EXPECT_FALSE(a.rec.running);
  // The second run locks the same mutex, so holding it here would block that run for good.
  lk.unlock();

  // The next checkup reads afresh: the card has warmed up since.
  a.run({"NVIDIA GeForce GTX 1650", true}, {true, "NVIDIA GeForce GTX 1650", 4096, "535.1", 88});
  lk.lock();
  // Two entries for two runs: one reading in each, taken at the memory item, and no reading
  // carried over from the first run.
  EXPECT_EQ(a.nvidiaAt, (std::vector<std::string>{"显存", "显存"}));
  EXPECT_EQ(a.rec.items[4], (agentCheckItem{"驱动温度", 3, "驱动 535.1 · 88°C（偏高，注意散热）"}));
  EXPECT_EQ(a.rec.gpuTempC, 88);
}

TEST(AgentCheckup, UnreadMemoryKeepsTheFixedTextsAndDoesNotTriggerTheRule) {
  AgentRun a;
  // An empty reading leaves the memory at 0, which the verdict treats as unknown. The items warn,
  // but the verdict stays at 2 because the card's name alone shows an NVIDIA card.
  a.run({"NVIDIA Corporation AD102 [GeForce RTX 4090]", true}, {});
  std::lock_guard lk(a.rec.mu);
  // A reading that failed is not asked again for "驱动温度".
  EXPECT_EQ(a.nvidiaAt, (std::vector<std::string>{"显存"}));
  EXPECT_EQ(a.rec.items[3],
            (agentCheckItem{"显存", 3, "读不到显存（nvidia-smi 异常，可能要重装驱动）"}));
  EXPECT_EQ(a.rec.items[4], (agentCheckItem{"驱动温度", 3, "驱动版本读不到"}));
  EXPECT_EQ(a.rec.gpuMemMiB, 0);
  EXPECT_EQ(a.rec.gpuDriver, "");
  EXPECT_EQ(a.rec.gpuTempC, 0);
  EXPECT_EQ(a.rec.verdict, 2);
}

TEST(AgentCheckup, NonNvidiaSkipsWithoutAskingNvidiaSMI) {
  AgentRun a;
  // The supplied reading would give 80 GB and a driver version if it were used, so the skipped
  // texts prove that it was not.
  a.run({"Apple M2", false}, {true, "ignored", 81920, "1", 30});
  std::lock_guard lk(a.rec.mu);
  EXPECT_TRUE(a.nvidiaAt.empty());
  EXPECT_EQ(a.rec.items[2].Status, 3);
  EXPECT_EQ(a.rec.items[3], (agentCheckItem{"显存", 5, "非 NVIDIA 显卡，无独立显存可用"}));
  EXPECT_EQ(a.rec.items[4], (agentCheckItem{"驱动温度", 5, "非 NVIDIA 显卡，跳过"}));
  EXPECT_EQ(a.rec.verdict, 3);
  EXPECT_EQ(a.rec.verdictText, "能装，但没有 NVIDIA 显卡，只能跑 CPU（不推荐用它挣钱）");
}

// The machine's own probes, through the environment seam: the graphics items
// run nvidia-smi once between them, and both show what it printed.
TEST(AgentCheckup, OneNvidiaSMIRunServesBothGraphicsItems) {
  TempHome home;
  FakeOs os;
  os.manualClock = true;
  os.answer("nvidia-smi", 0, "NVIDIA GeForce RTX 4090, 24564, 550.54.14, 41\n");
  std::vector<size_t> smiRunsAt;  // cumulative, at each step's pause
  // Each pause adds the number of nvidia-smi runs so far. With eight items and eight pauses, the
  // difference between neighbouring entries is what one step started.
  os.onSleep = [&](std::chrono::milliseconds) {
    smiRunsAt.push_back(os.callsOf("spawn nvidia-smi").size());
  };
  CheckupProbes probes = CheckupProbes::of(os, CenterBase(envOr("KESTRUNE_CENTER")));
  // Disk and latency are replaced with fixed values, so the verdict depends on neither the test
  // machine's disk nor a reachable center.
  probes.disk = [] { return diskSurvey{500, "系统盘", {}}; };
  probes.latency = [] { return LatencyResult{42, true}; };

  agentCheckup rec;
  ASSERT_TRUE(rec.begin());
  rec.run(probes);

  ASSERT_EQ(smiRunsAt.size(), 8u);
  // Differences are compared, not totals, so a run started by an earlier step would not upset the
  // check.
  EXPECT_EQ(smiRunsAt[3] - smiRunsAt[2], 1u) << "显存 reads nvidia-smi";
  EXPECT_EQ(smiRunsAt[4] - smiRunsAt[3], 0u) << "驱动温度 must reuse that reading";
  EXPECT_EQ(smiRunsAt[7], smiRunsAt[4]);
  std::lock_guard lk(rec.mu);
  EXPECT_EQ(rec.items[2], (agentCheckItem{"显卡", 2, "NVIDIA GeForce RTX 4090"}));
  EXPECT_EQ(rec.items[3], (agentCheckItem{"显存", 2, "24 GB"}));
  EXPECT_EQ(rec.items[4], (agentCheckItem{"驱动温度", 2, "驱动 550.54.14 · 41°C"}));
  EXPECT_EQ(rec.verdict, 2);
}

TEST(AgentCheckup, BeginRefusesWhileRunningAndResetsOtherwise) {
  agentCheckup rec;
  {
    std::lock_guard lk(rec.mu);
    rec.verdict = 4;
    rec.verdictText = "old";
  }
  ASSERT_TRUE(rec.begin());
  // The refusal must also leave the running record alone: the checks below still see the state set
  // by the first begin.
  EXPECT_FALSE(rec.begin()) << "a second start while running must not restart";
  std::lock_guard lk(rec.mu);
  EXPECT_TRUE(rec.started);
  EXPECT_TRUE(rec.running);
  EXPECT_EQ(rec.verdict, 0);
  EXPECT_EQ(rec.verdictText, "");
  ASSERT_EQ(rec.items.size(), 8u);
  EXPECT_EQ(rec.items[3].Name, "显存");
  // The JSON keys are lower case although the fields are not, and they keep the order name,
  // status, detail. Readers of this output depend on both.
  EXPECT_EQ(writeJSON(toJson(rec.items[0]), false), R"({"name":"处理器","status":0,"detail":""})");
}

}  // namespace
}  // namespace kestrune
