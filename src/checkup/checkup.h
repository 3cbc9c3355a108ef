// The checkup: whether this machine can serve as a node. It probes processor,
// memory, graphics card, disk, the container engine and the reachability of
// the center one item after another, gives each item a status and a detail
// line, and ends with a verdict; plus the earnings estimate and the figures the
// window's checkup card shows.
//
// This file holds what the window's and the agent's runs share (item results,
// verdict, latency probe, reference table, estimate) and the window's record
// `checkupState` with its run. The window draws the card (no Qt here); the
// agent's record is in agent_checkup.h.
//
// Thread-safety: the pure functions are thread-safe. `checkupState` is guarded
// by the window state lock passed to `start`; its tasks take that lock only to
// publish and never hold it while probing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "machine/probes.h"
#include "os/tasks.h"

namespace kestrune {

// Item statuses.
inline constexpr int kItemWaiting = 0;
inline constexpr int kItemChecking = 1;
inline constexpr int kItemPassed = 2;
inline constexpr int kItemWarning = 3;
inline constexpr int kItemFailed = 4;
inline constexpr int kItemSkipped = 5;  // agent only
// Verdicts (0: none yet).
inline constexpr int kVerdictNone = 0;
inline constexpr int kVerdictSuitable = 2;
inline constexpr int kVerdictLimited = 3;
inline constexpr int kVerdictUnusable = 4;

// Pause after each probe, so every row is seen checking for a moment.
inline constexpr std::chrono::milliseconds kStepPause{280};
// Frame interval of the window's redraw ticker, and how long it goes on after
// the last row settled.
inline constexpr std::chrono::milliseconds kTickerFrame{33};
inline constexpr std::chrono::milliseconds kTickerTail{900};
// Whole-request time-out of the latency probe.
inline constexpr std::chrono::milliseconds kLatencyTimeout{6000};

// The checkup's items. The code keys on these; the display names are only
// shown (the card) and sent (the agent's status).
enum class CheckupItem { Cpu, Memory, Gpu, GpuMemory, DriverTemp, Disk, Docker, Network };

// The display name: "处理器", "内存", "显卡", "显存", "驱动温度", "磁盘空间",
// "Docker 环境", "平台连通".
const std::string& itemName(CheckupItem item);

// The items in probing order, and their display names in the same order.
const std::vector<CheckupItem>& windowItems();  // 6: 处理器 … 平台连通
const std::vector<CheckupItem>& agentItems();   // 8: with 显存 and 驱动温度
const std::vector<std::string>& windowItemNames();
const std::vector<std::string>& agentItemNames();

// ---------------------------------------------------------------------------
// Probes of a run, replaceable in tests. `of(os)` uses the machine probes
// through `os` (which must outlive the run), the latency probe on
// CenterBase(), and the clock and sleep of `os`.

struct LatencyResult {
  int latencyMs = 0;   // until the reply's headers arrived, truncated
  bool netOK = false;  // no transport error and status 200
};

struct CheckupProbes {
  std::function<CPUInfo()> cpu;
  std::function<double()> memGiB;
  std::function<GPUInfo()> gpu;
  std::function<NvidiaSMIInfo()> nvidia;  // the agent's 显存 and 驱动温度 items
  std::function<diskSurvey()> disk;
  std::function<std::string()> nodeState;
  std::function<LatencyResult()> latency;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> now;

  // `centerBase`: the address the latency step asks (CenterBase).
  static CheckupProbes of(Os& os, const std::string& centerBase);
};

// GET base + "/api/public" with a fresh client (6 s for the whole request, no
// headers of its own, no retries); the body is not read.
LatencyResult probeLatency(const std::string& base);

// ---------------------------------------------------------------------------
// Item results (both runs use the same for the same item).

struct ItemResult {
  int status = kItemWaiting;
  std::string detail;
  bool operator==(const ItemResult&) const = default;
};

// 处理器: "%s · %d 核" (2); "%d 核（型号未知）" (3) when the model is empty or
// only the build's "os/arch" fallback words.
ItemResult cpuItem(const CPUInfo& cpu);
// 内存: below 8 GiB 3 "%.0f GB（偏小，模型权重放不下会跑不动）", else 2 "%.0f GB".
ItemResult memItem(double memGiB);
// 显卡: no name 4; NVIDIA 2 with the name; else 3 with the name and a note.
ItemResult gpuItem(const GPUInfo& gpu);
// 显存 (agent). Without nvidia-smi's memory: NVIDIA 3 "读不到显存（…）",
// else 5. With it: below 6 GiB (6144 MiB) 3 "%.0f GB（偏小，跑不了现代模型）",
// else 2 "%.0f GB".
ItemResult gpuMemItem(bool isNV, const NvidiaSMIInfo& smi);
// 驱动温度 (agent). Not NVIDIA: 5 "非 NVIDIA 显卡，跳过". NVIDIA: the known parts
// joined by " · ": "驱动 <version>" (else "驱动版本读不到") and, when read,
// "%d°C" ("%d°C（偏高，注意散热）" from 85 °C); 2 when the driver is known
// and the temperature is below 85 °C, else 3.
ItemResult driverTempItem(bool isNV, const NvidiaSMIInfo& smi);
// 磁盘空间 on the unrounded free GiB: <12 → 4, <90 → 3, <150 → 3, else 2.
ItemResult diskItem(double freeGiB);
// Docker 环境 from localNodeState's word.
ItemResult dockerItem(const std::string& nodeState);
// 平台连通.
ItemResult netItem(const LatencyResult& lat);

struct Verdict {
  int code = kVerdictNone;
  std::string text;
  bool operator==(const Verdict&) const = default;
};

// First rule that applies: network, disk < 12, no graphics card found,
// disk < 90, no NVIDIA, (agent only, when `gpuMemMiB` is given) memory of 1
// to 6143 MiB, else suitable. A failed item fails the verdict: without a
// graphics card the machine cannot serve at all.
Verdict verdictOf(bool netOK, double diskFreeG, bool gpuIsNV,
                  std::optional<int> gpuMemMiB = std::nullopt, bool gpuFound = true);
inline constexpr const char* kNoGPUVerdict = "没检测到显卡，跑不了推理，装了也接不了单";

// ---------------------------------------------------------------------------
// Reference table and estimate (fixed constants of the client).

struct gpuRef {
  double powerW = 0;        // TDP
  double tokensPerSec = 0;  // output throughput
  bool derived = true;      // derived from memory bandwidth (not measured)
  bool operator==(const gpuRef&) const = default;
};

// The row for a model name: upper-cased, first substring hit in the table
// order ("5090", "5880", "4090", … "L40", "A100"), else 250 W / 50 tok/s.
gpuRef gpuRefFor(const std::string& model);

struct estimateFigures {
  bool derived = true;
  double low = 0;                  // yuan per day at 5 % load
  double high = 0;                 // yuan per day at 30 % load
  double cost = 0;                 // electricity yuan per day
  double powerW = 0;               // the row's power
  double millionTokensPerDay = 0;  // M, output at full load
  double energyKWh = 0;            // energy per day at 60 % of TDP
};

estimateFigures estimateFor(const std::string& model);

// What the window's estimate panel shows.
struct estimateView {
  std::string title;  // "这台机器的收益测算" / "参考测算 · 假如这台机器有 RTX 4090"
  std::string gpu;           // the GPU the figures are for
  std::string subtitle;      // gpu, then "（按显存带宽折算）" when derived
  double netPerMonth = 0;    // (low − cost) × 30
  bool netNegative = false;  // red when true, green otherwise
  std::string netText;       // "≈ ¥%.0f" or "-¥%.0f" of the absolute value
  std::string dailyText;     // "¥%.0f ~ ¥%.0f"
  std::string powerText;     // "%.1f 度 · ¥%.2f"
  std::string shareText;     // "%.1f%%" of cost / low × 100, or "—" when low ≤ 0
  estimateFigures fig;
};

// For the machine's GPU when it is an NVIDIA card, else for "RTX 4090".
estimateView estimateViewFor(const std::string& gpuName, bool gpuIsNV);

// The monthly net as shown: "≈ ¥%.0f", or "-¥%.0f" of its absolute value when negative.
std::string netMonthText(double netPerMonth);
// The electricity share as shown: "%.1f%%" of cost / low × 100, or "—" when low ≤ 0.
std::string costShareText(double cost, double low);

// Fixed texts of the estimate panel and footer.
inline constexpr const char* kEstimateNetLabel = "净收益/月";
inline constexpr const char* kEstimateDailyLabel = "日收益（负载 5%~30%）";
inline constexpr const char* kEstimatePowerLabel = "日功耗 / 日电费";
inline constexpr const char* kEstimateShareLabel = "电费占收益";
extern const char* const kEstimateFootnote;

// What the probes found and the verdict, as both checkups record them.
struct checkupFigures {
  std::string cpuModel;
  int cpuCores = 0;
  double memGiB = 0;
  std::string gpuName;
  bool gpuIsNV = false;
  double diskFreeG = 0;
  bool dockerOK = false;
  int latencyMs = 0;
  bool netOK = false;
  int verdict = kVerdictNone;
  std::string verdictText;
};

// ---------------------------------------------------------------------------
// The window's checkup.

struct checkItem {
  std::string name;
  int status = kItemWaiting;
  std::string detail;
  std::chrono::steady_clock::time_point doneAt{};  // when the result was published; {} = unset
};

// One per window (field `checkup` of App). Every field is guarded by the
// window state lock given to `start`. The card's two clickable areas
// (`startBtn`, `againBtn`) are window types and live on the window's side.
struct checkupState : checkupFigures {
  bool started = false;
  bool running = false;
  std::vector<checkItem> items;
  std::chrono::steady_clock::time_point finishAt{};  // when the verdict was set

  // The estimate figures for `gpuName` as it stands.
  estimateFigures estimate() const;
  // The panel's figures (RTX 4090 instead of a GPU that is not NVIDIA's).
  estimateView estimateShown() const { return estimateViewFor(gpuName, gpuIsNV); }

  // startCheckup's work: sets started and running, resets the six items to
  // waiting and starts the sequence task and the redraw ticker; returns at
  // once. The caller holds `mu` (the frame loop does) or no task exists yet.
  // `mu` and this record must outlive the tasks (see waitTasks). `redraw`
  // asks the window for a frame; it is called without `mu` held.
  void start(std::mutex& mu, const std::function<void()>& redraw, CheckupProbes probes);

  // Blocks until every task of every start has ended. Call without `mu` held.
  void waitTasks();

  std::shared_ptr<TaskGroup> tasks = std::make_shared<TaskGroup>();
};

// The redraw ticker's test at `now` (under the window state lock): go on while
// running, and until the latest doneAt of the items is more than 0.9 s ago.
bool tickerContinues(const checkupState& st, std::chrono::steady_clock::time_point now);

}  // namespace kestrune
