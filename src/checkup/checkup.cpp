/*
 * Turns probed machine figures into item results and a verdict, estimates a card's earnings, and
 * runs the window's checkup. Raw values come in through CheckupProbes, the item functions give
 * each a status and text, and verdictOf judges them together after the last step.
 * checkupState::start puts two tasks on one record under the caller's mutex: one walks the steps
 * and sets the verdict, the other asks for frames until the rows settle. The estimate is separate
 * arithmetic: gpuRefFor picks power and speed, estimateFor makes daily figures, estimateViewFor
 * the text.
 */
#include "checkup/checkup.h"

#include <cmath>

#include <fmt/format.h>

#include "center/api.h"
#include "center/http.h"
#include "checkup/steps.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {

std::string f0(double v) { return fmtFixed(v, 0); }

// Income per million output tokens: 67 input tokens at ¥1.5 per million plus
// one output token at ¥6 per million, for each output token.
constexpr double kYuanPerMillionOut = 67 * 1.5 + 6;  // 106.5
// Both loads are fractions of a full day's output at the card's reference speed; they scale income
// only, while the electricity cost stays the same at either load.
constexpr double kLoadLow = 0.05;
constexpr double kLoadHigh = 0.3;
constexpr double kPowerShare = 0.6;  // of TDP, around the clock
constexpr double kYuanPerKWh = 0.6;
constexpr int kHotC = 85;           // a card this warm at rest needs looking at
constexpr int kSmallGPUMiB = 6144;  // below this no modern model fits

}  // namespace

const std::string& itemName(CheckupItem item) {
  // Indexed by the enum's value, so this list must keep the order of CheckupItem; a new item needs
  // its name at the same position.
  static const std::string names[] = {"处理器",   "内存",     "显卡",        "显存",
                                      "驱动温度", "磁盘空间", "Docker 环境", "平台连通"};
  return names[static_cast<size_t>(item)];
}

const std::vector<CheckupItem>& windowItems() {
  using enum CheckupItem;
  static const std::vector<CheckupItem> v{Cpu, Memory, Gpu, Disk, Docker, Network};
  return v;
}

const std::vector<CheckupItem>& agentItems() {
  using enum CheckupItem;
  static const std::vector<CheckupItem> v{Cpu,        Memory, Gpu,    GpuMemory,
                                          DriverTemp, Disk,   Docker, Network};
  return v;
}

namespace {

std::vector<std::string> namesOf(const std::vector<CheckupItem>& items) {
  std::vector<std::string> n;
  for (CheckupItem i : items) n.push_back(itemName(i));
  return n;
}

}  // namespace

const std::vector<std::string>& windowItemNames() {
  static const std::vector<std::string> n = namesOf(windowItems());
  return n;
}

const std::vector<std::string>& agentItemNames() {
  static const std::vector<std::string> n = namesOf(agentItems());
  return n;
}

CheckupProbes CheckupProbes::of(Os& os, const std::string& centerBase) {
  CheckupProbes p;
  p.cpu = [&os] { return detectCPU(os); };
  p.memGiB = [&os] { return detectMemGiB(os); };
  p.gpu = [&os] { return detectGPUInfo(os); };
  p.nvidia = [&os] { return detectNvidiaSMI(os); };
  p.disk = [&os] { return detectDiskAll(os); };
  p.nodeState = [&os] { return localNodeState(os); };
  // The address is captured by value because the probe runs later, when the caller's string may be
  // gone; os is captured by reference and has to stay alive.
  p.latency = [centerBase] { return probeLatency(centerBase); };
  p.sleep = [&os](std::chrono::milliseconds d) { os.sleep(d); };
  p.now = [&os] { return os.now(); };
  return p;
}

LatencyResult probeLatency(const std::string& base) {
  HttpRequest req;
  req.method = "GET";
  req.url = base + "/api/public";
  req.timeoutMs = kLatencyTimeout.count();
  req.maxBytes = 0;  // the body is not read: the transfer stops at its first byte
  auto t0 = std::chrono::steady_clock::now();
  auto reply = httpDo(req);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  // The elapsed time is filled in for a failed request too, so latencyMs means a reachable center
  // only when netOK is true. A reply with a status other than 200 counts as not reachable.
  return {static_cast<int>(ms.count()), reply && reply->status == 200};
}

// --- item results -----------------------------------------------------------

ItemResult cpuItem(const CPUInfo& cpu) {
  // The probe's fallback words name the build, not a processor.
  std::string fallback = std::string(buildOS()) + "/" + buildArch();
  if (!cpu.model.empty() && cpu.model != fallback)
    return {kItemPassed, fmt::format("{} · {} 核", cpu.model, cpu.cores)};
  return {kItemWarning, fmt::format("{} 核（型号未知）", cpu.cores)};
}

ItemResult memItem(double memGiB) {
  if (memGiB < 8) return {kItemWarning, f0(memGiB) + " GB（偏小，模型权重放不下会跑不动）"};
  return {kItemPassed, f0(memGiB) + " GB"};
}

ItemResult gpuItem(const GPUInfo& gpu) {
  if (gpu.name.empty()) return {kItemFailed, "没检测到显卡 —— 跑不了推理"};
  if (gpu.isNV) return {kItemPassed, gpu.name};
  return {kItemWarning, gpu.name + "（非 NVIDIA，只能跑 CPU，很慢）"};
}

ItemResult gpuMemItem(bool isNV, const NvidiaSMIInfo& smi) {
  if (!isNV) return {kItemSkipped, "非 NVIDIA 显卡，无独立显存可用"};
  // A reading that succeeded but gave no positive memory size is treated like a failed one, so 0
  // is never shown as a card's size.
  if (!smi.ok || smi.memMiB <= 0)
    return {kItemWarning, "读不到显存（nvidia-smi 异常，可能要重装驱动）"};
  // Dividing by 1024.0 keeps the fraction for rounding: 24564 MiB is 23.99 and shows as 24 GB. The
  // size test below uses the MiB value, not this rounded text.
  std::string gb = f0(smi.memMiB / 1024.0);
  if (smi.memMiB < kSmallGPUMiB) return {kItemWarning, gb + " GB（偏小，跑不了现代模型）"};
  return {kItemPassed, gb + " GB"};
}

ItemResult driverTempItem(bool isNV, const NvidiaSMIInfo& smi) {
  if (!isNV) return {kItemSkipped, "非 NVIDIA 显卡，跳过"};
  bool driverKnown = smi.ok && !smi.driver.empty();
  std::string text = driverKnown ? "驱动 " + smi.driver : "驱动版本读不到";
  bool hot = false;
  // A missing temperature leaves hot false and adds no text, so a known driver alone is enough to
  // pass.
  if (smi.ok && smi.tempC) {
    hot = *smi.tempC >= kHotC;
    text += fmt::format(" · {}°C", *smi.tempC);
    if (hot) text += "（偏高，注意散热）";
  }
  return {driverKnown && !hot ? kItemPassed : kItemWarning, text};
}

ItemResult diskItem(double freeGiB) {
  if (freeGiB < 12)
    return {kItemFailed, "最大盘只剩 " + f0(freeGiB) + " GB —— 连装机环境（约 12 GB）都放不下"};
  if (freeGiB < 90)
    return {kItemWarning,
            "最大盘剩 " + f0(freeGiB) +
                " GB —— 装环境没问题；模型权重最少要 90 GB，这台装不了模型（只做环境）"};
  if (freeGiB < 150) return {kItemWarning, "剩 " + f0(freeGiB) + " GB（够装一个模型，再多有点紧）"};
  return {kItemPassed, "剩 " + f0(freeGiB) + " GB"};
}

ItemResult dockerItem(const std::string& nodeState) {
  if (nodeState == "no-docker") return {kItemWarning, "未安装 —— 装机脚本会自动装"};
  if (nodeState == "running") return {kItemPassed, "已安装（本机节点正在运行）"};
  return {kItemPassed, "已安装"};
}

ItemResult netItem(const LatencyResult& lat) {
  if (lat.netOK) return {kItemPassed, fmt::format("中心可达 · {}ms", lat.latencyMs)};
  return {kItemFailed, "连不上中心 —— 检查网络"};
}

// The order decides the outcome when several rules apply. With 50 GiB free and no card the answer
// is unusable, since the missing card is tested before the 90 GB limit; the same disk with an
// NVIDIA card is limited.
Verdict verdictOf(bool netOK, double diskFreeG, bool gpuIsNV, std::optional<int> gpuMemMiB,
                  bool gpuFound) {
  if (!netOK) return {kVerdictUnusable, "网络不通，装了也接不进平台"};
  if (diskFreeG < 12)
    return {kVerdictUnusable, "磁盘只剩 " + f0(diskFreeG) + " GB，连装机环境（约 12 GB）都放不下"};
  if (!gpuFound) return {kVerdictUnusable, kNoGPUVerdict};
  if (diskFreeG < 90)
    return {kVerdictLimited,
            "能装环境；磁盘 " + f0(diskFreeG) + " GB 跑不了模型（模型最少要 90 GB）"};
  if (!gpuIsNV) return {kVerdictLimited, "能装，但没有 NVIDIA 显卡，只能跑 CPU（不推荐用它挣钱）"};
  // Neither an absent value (the window's run) nor 0 (the agent's unread memory) lowers the
  // verdict. The integer division truncates, so 6143 MiB is reported as 5 GB.
  if (gpuMemMiB && *gpuMemMiB >= 1 && *gpuMemMiB < kSmallGPUMiB)
    return {kVerdictLimited, fmt::format("显卡显存只有 {} GB，跑不了现代模型（建议换卡或只做环境）",
                                         *gpuMemMiB / 1024)};
  return {kVerdictSuitable, "适合装机 —— 有 NVIDIA 显卡，能真跑推理"};
}

// --- reference table and estimate -------------------------------------------

gpuRef gpuRefFor(const std::string& model) {
  struct Row {
    const char* key;
    gpuRef ref;
  };
  // Order matters: the first substring found wins ("L40S" takes "L40").
  static const Row rows[] = {
      {"5090", {575, 200, true}}, {"5880", {285, 160, false}}, {"4090", {450, 120, true}},
      {"4080", {320, 95, true}},  {"4070", {200, 70, true}},   {"4060", {115, 45, true}},
      {"3090", {350, 100, true}}, {"3080", {320, 85, true}},   {"3060", {170, 45, true}},
      {"L40", {300, 170, true}},  {"A100", {400, 150, true}},
  };
  // The table's keys are upper case, so "a100" must become "A100" to match. Only ASCII letters
  // change; other bytes of the name pass through.
  std::string up = model;
  for (char& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const auto& r : rows)
    if (up.find(r.key) != std::string::npos) return r.ref;
  // An unknown model still gets an estimate, marked as derived so that the subtitle carries the
  // note.
  return {250, 50, true};
}

// For "RTX 4090" (450 W, 120 tok/s): 86400 × 120 / 1000000 = 10.368 million tokens a day, low =
// 0.05 × 10.368 × 106.5 ≈ ¥55.21, high ≈ ¥331.26, energy = 0.6 × 450 × 24 / 1000 = 6.48 kWh and
// cost ≈ ¥3.89.
estimateFigures estimateFor(const std::string& model) {
  gpuRef ref = gpuRefFor(model);
  estimateFigures e;
  e.derived = ref.derived;
  e.powerW = ref.powerW;
  e.millionTokensPerDay = 86400 * ref.tokensPerSec / 1000000;
  e.low = kLoadLow * e.millionTokensPerDay * kYuanPerMillionOut;
  e.high = kLoadHigh * e.millionTokensPerDay * kYuanPerMillionOut;
  e.energyKWh = kPowerShare * ref.powerW * 24 / 1000;
  e.cost = kYuanPerKWh * e.energyKWh;
  return e;
}

estimateView estimateViewFor(const std::string& gpuName, bool gpuIsNV) {
  estimateView v;
  if (gpuIsNV) {
    v.title = "这台机器的收益测算";
    v.gpu = gpuName;
  } else {
    v.title = "参考测算 · 假如这台机器有 RTX 4090";
    v.gpu = "RTX 4090";
  }
  v.fig = estimateFor(v.gpu);
  v.subtitle = v.gpu + (v.fig.derived ? "（按显存带宽折算）" : "");
  // Uses the low end of the income range over 30 days. The RTX 4090 gives (55.21 − 3.89) × 30,
  // about ¥1540 a month.
  v.netPerMonth = (v.fig.low - v.fig.cost) * 30;
  v.netNegative = v.netPerMonth < 0;
  v.netText = netMonthText(v.netPerMonth);
  v.dailyText = "¥" + f0(v.fig.low) + " ~ ¥" + f0(v.fig.high);
  v.powerText = fmtFixed(v.fig.energyKWh, 1) + " 度 · ¥" + fmtFixed(v.fig.cost, 2);
  v.shareText = costShareText(v.fig.cost, v.fig.low);
  return v;
}

std::string netMonthText(double netPerMonth) {
  if (netPerMonth < 0) return "-¥" + f0(std::fabs(netPerMonth));
  return "≈ ¥" + f0(netPerMonth);
}

std::string costShareText(double cost, double low) {
  // Written as a negated comparison so that NaN takes this branch along with zero and negative
  // income, and the division below has a positive divisor.
  if (!(low > 0)) return "—";
  return fmtFixed(cost / low * 100, 1) + "%";
}

// Restates by hand the token ratio, prices, power share, electricity price and load range set as
// constants above, and the 160 tok/s of the "5880" row. Change the text together with them.
const char* const kEstimateFootnote =
    "口径：吞吐锚定 TR60K（RTX 5880 Ada）实测 160 tok/s；输入:输出≈67:1（240K "
    "长上下文真实流量）；价目=平台主人收益价（输入 ¥1.5 / 输出 ¥6 每百万 "
    "tokens）；功耗=TDP×60%；电价 ¥0.6/度。收益随平台调度量浮动，区间按负载 5%~30% 估。";

// --- the window's run ---------------------------------------------------------

estimateFigures checkupState::estimate() const { return estimateFor(gpuName); }

bool tickerContinues(const checkupState& st, std::chrono::steady_clock::time_point now) {
  if (st.running) return true;
  // The zero time point stands for a row without a result. If no row has one and nothing runs, the
  // ticker ends at once instead of measuring a tail from the clock's epoch.
  std::chrono::steady_clock::time_point latest{};
  for (const auto& it : st.items)
    if (it.doneAt > latest) latest = it.doneAt;
  if (latest == std::chrono::steady_clock::time_point{}) return false;
  return now - latest <= kTickerTail;
}

void checkupState::start(std::mutex& mu, const std::function<void()>& redraw,
                         CheckupProbes probes) {
  // These flags are set before the tasks start: with running still false and the new rows without
  // a doneAt, the ticker's first test would end it.
  started = true;
  running = true;
  items.clear();
  for (CheckupItem i : windowItems()) items.push_back(checkItem{itemName(i), kItemWaiting, "", {}});
  // The tasks outlive this call, so redraw and probes are copied into them, while the record and
  // mu are held by reference. When the caller holds mu, the tasks wait at their first lock until
  // it is released.
  tasks->start([this, &mu, redraw, probes] {
    checkup_detail::runSteps(
        windowItems(), *this, mu, probes,
        [&](size_t i) {
          if (i < items.size()) items[i].status = kItemChecking;
        },
        redraw,
        [&](size_t i, const ItemResult& r) {
          if (i < items.size()) {
            items[i].status = r.status;
            items[i].detail = r.detail;
            // Stamped from the probes' clock, the same one the ticker compares against; another
            // clock here would break the tail's length.
            items[i].doneAt = probes.now();
          }
        });
    {
      // Runs after runSteps has released mu, which cannot be locked twice by one thread. The inner
      // block ends the lock before the redraw below.
      std::lock_guard lk(mu);
      Verdict v = verdictOf(netOK, diskFreeG, gpuIsNV, std::nullopt, !gpuName.empty());
      verdict = v.code;
      verdictText = v.text;
      running = false;
      finishAt = probes.now();
    }
    redraw();
  });

  tasks->start([this, &mu, redraw, probes] {
    while (true) {
      bool go;
      {
        std::lock_guard lk(mu);
        // Only the test holds mu. Redrawing and sleeping happen outside it, so the step task can
        // publish between frames; those frames also show results, as runSteps asks for one only
        // after a mark.
        go = tickerContinues(*this, probes.now());
      }
      if (!go) break;
      redraw();
      probes.sleep(kTickerFrame);
    }
  });
}

void checkupState::waitTasks() { tasks->wait(); }

}  // namespace kestrune
