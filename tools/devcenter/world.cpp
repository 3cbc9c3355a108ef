// The simulated world: the demo account's nodes and keys, the rest of the
// platform, and the earnings derived from them. Everything here runs under
// the DevCenter's mutex.
#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "devcenter.h"
#include "local_time.h"

namespace kestrune::devcenter {

namespace {

constexpr int kDays = 20;                 // days of earnings history served
// Counted back from today, which is day 0. These days get no row in ByDay at all, so 17 of the 20
// days appear.
constexpr int kGapDays[] = {3, 9, 10};    // days without any record
// Unlike a gap day it keeps its row in ByDay, since dayOf returns zeros for it and the loop does
// not skip it.
constexpr int kZeroDay = 6;               // a day with a record of zeros
constexpr double kQuotaPerYuan = 500000;  // the platform's credit unit

// Historic figures from before the served window, so totals exceed the window.
constexpr double kHistoricYuan = 486.3215;
constexpr int64_t kHistoricCalls = 61234, kHistoricIn = 31'204'118, kHistoricOut = 9'811'502;

// The splitmix64 scrambling step: the same input gives the same output, so the figures look random
// yet repeat from call to call without any stored state.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
// Keeps the top 53 bits and divides by 2^53, which a double represents exactly, so the result lies
// in [0, 1).
double frac(uint64_t h) { return static_cast<double>(h >> 11) / 9007199254740992.0; }
double round4(double v) { return std::round(v * 10000) / 10000; }

bool isGap(int d) {
  return std::find(std::begin(kGapDays), std::end(kGapDays), d) != std::end(kGapDays);
}

Node baseNode(const char* id, const char* name, const char* state, const char* gpu, int64_t mem,
              double ram, const char* quant) {
  Node n;
  n.NodeID = id;
  n.Name = name;
  n.State = state;
  n.GPU = gpu;
  n.GPUMemMiB = mem;
  n.RamGiB = ram;
  n.OS = "linux";
  n.Arch = "amd64";
  n.Engine = "llama.cpp";
  n.EngineVersion = "b4120";
  n.Quant = quant;
  n.Context = 16384;
  n.Slots = 4;
  n.PublicModel = "kestrune-32b";
  n.ModelVersion = fmt::format("kestrune-32b-{}-v3", quant);
  n.EngineDir = "/opt/kestrune/engine/b4120";
  return n;
}

NodeDetail detail(const char* phase, std::optional<int64_t> progress, const char* error = "",
                  Json target = nullptr) {
  NodeDetail d;
  d.Phase = phase;
  d.Progress = progress;
  d.Error = error;
  d.Target = std::move(target);
  return d;
}

}  // namespace

// Builds the starting nodes and keys with times relative to startedAt_, so their ages look alike
// whenever the program starts. The order of the nodes matters: a node's index feeds its LastIP
// here and its hash in dayOf, so inserting one in the middle changes the addresses and earnings of
// those after it.
void DevCenter::seed() {
  const int64_t now = startedAt_;
  // Returns a reference to the stored node for fields the parameters do not cover. Use it before
  // the next add, because a later push_back may move the elements.
  auto add = [&](Node n, bool live, int64_t lag, double yuan, int earnFrom, double latency,
                 int64_t daysAgo) -> SimNode& {
    SimNode s;
    n.RegisteredAt = now - daysAgo * 86400 - 3600;
    // Uses the size before the push: the third part cycles through 1, 2, 3 and the last counts up
    // from 20.
    n.LastIP = fmt::format("192.168.{}.{}", 1 + nodes_.size() % 3, 20 + nodes_.size());
    s.n = std::move(n);
    s.live = live;
    s.hbLag = lag;
    s.dailyYuan = yuan;
    s.earnFromDay = earnFrom;
    s.latencyMs = latency;
    nodes_.push_back(std::move(s));
    return nodes_.back();
  };

  // The demo account: one node in every state the window knows, plus one
  // whose heartbeat went stale and one that never sent a heartbeat.
  {
    Node n = baseNode("nd-ws4090", "工作室-4090", "online", "NVIDIA GeForce RTX 4090", 24564, 62.7,
                      "IQ3_S");
    n.Inflight = 2;
    n.DiskFreeGiB = 412.3;
    n.DebugOpen = true;
    n.DebugUntil = now + 1800;
    // Reads as: live, heartbeat 3 s old, 6.2 yuan a day, earning up to and including today,
    // latency 642.5 ms, registered 41 days ago.
    add(std::move(n), true, 3, 6.2, 0, 642.5, 41);
  }
  {
    Node n = baseNode("nd-study3090", "书房-3090", "online", "NVIDIA GeForce RTX 3090", 24576, 31.3,
                      "IQ2_XS");
    n.Inflight = 1;
    n.DiskFreeGiB = 188.6;
    n.StateDetail = detail("collect_logs", std::nullopt);
    add(std::move(n), true, 11, 3.9, 0, 811.0, 38);
  }
  {
    Node n = baseNode("nd-living4070", "客厅-4070Ti", "downloading",
                      "NVIDIA GeForce RTX 4070 Ti SUPER", 16376, 31.2, "IQ3_XXS");
    n.DiskFreeGiB = 96.4;
    n.StateDetail =
        detail("download", 37, "", Json{{"model", "kestrune-32b"}, {"quant", "IQ3_XXS"}});
    SimNode& s = add(std::move(n), true, 6, 1.1, 1, 930.0, 20);
    // Only with this flag does served move the percentage on; the node updating at 15 percent
    // below has none and stays at 15.
    s.advancing = true;
    s.progressFrom = 37;
    s.progressAt = now;
  }
  {
    Node n = baseNode("nd-laba100", "机房-A100", "failed", "NVIDIA A100-SXM4-40GB", 40960, 125.8,
                      "IQ3_S");
    n.DiskFreeGiB = 820.0;
    n.StateDetail =
        detail("restart", std::nullopt, "引擎启动失败：显存不足（需要 22.1 GiB，可用 20.4 GiB）");
    add(std::move(n), true, 20, 8.4, 2, 512.0, 33);
  }
  {
    Node n = baseNode("nd-laptop3060", "旧笔记本-3060", "disk_full",
                      "NVIDIA GeForce RTX 3060 Laptop GPU", 6144, 15.6, "Q2_0");
    n.DiskFreeGiB = 2.7;
    add(std::move(n), true, 9, 0.6, 1, 1480.0, 25);
  }
  {
    Node n = baseNode("nd-office2080", "办公室-2080Ti", "stopped", "NVIDIA GeForce RTX 2080 Ti",
                      11264, 31.9, "Q2_0");
    n.Stopped = true;
    n.DiskFreeGiB = 240.0;
    SimNode& s = add(std::move(n), false, 0, 1.8, 1, 1210.0, 30);
    // Served as the last heartbeat because the node is not live: 3 hours 7 minutes before the
    // start.
    s.staleHb = now - 3 * 3600 - 420;
  }
  {
    Node n = baseNode("nd-spare4060", "备用机-4060", "standby", "NVIDIA GeForce RTX 4060", 8188,
                      15.8, "Q2_0");
    n.DiskFreeGiB = 301.2;
    add(std::move(n), true, 14, 0, 0, 0, 12);
  }
  {
    Node n = baseNode("nd-dorm3080", "宿舍-3080", "updating", "NVIDIA GeForce RTX 3080", 10240,
                      31.1, "IQ2_XS");
    n.DiskFreeGiB = 150.8;
    n.StateDetail = detail("upgrade_engine", 15, "", Json{{"engine", "b4188"}});
    add(std::move(n), true, 4, 2.1, 1, 1010.0, 19);
  }
  {
    Node n = baseNode("nd-attica4000", "阁楼-A4000", "update_failed", "NVIDIA RTX A4000", 16376,
                      63.4, "IQ3_XXS");
    n.DiskFreeGiB = 512.0;
    n.StateDetail = detail("upgrade_engine", std::nullopt, "框架升级失败：下载的引擎校验和不符");
    add(std::move(n), true, 17, 2.7, 3, 880.0, 27);
  }
  {
    // Says online, but its last heartbeat is two hours old: shown as offline.
    Node n = baseNode("nd-labv100", "实验室-V100", "online", "Tesla V100-PCIE-32GB", 32768, 63.0,
                      "IQ3_S");
    // Passing false for live is what makes served report staleHb, while State still says online.
    SimNode& s = add(std::move(n), false, 0, 3.3, 1, 700.0, 35);
    s.staleHb = now - 2 * 3600 - 900;
  }
  {
    Node n = baseNode("nd-boxl4", "推理盒子", "starting", "NVIDIA L4", 23034, 47.0, "IQ3_S");
    n.DiskFreeGiB = 700.1;
    n.StateDetail = detail("verify", 80);
    add(std::move(n), true, 2, 0, 0, 0, 2);
  }
  {
    Node n = baseNode("nd-rackh20", "机架-H20", "draining", "NVIDIA H20", 97871, 251.5, "IQ3_S");
    n.Inflight = 1;
    n.Slots = 8;
    n.DiskFreeGiB = 1530.4;
    n.StateDetail = detail("set_model", 40, "", Json{{"quant", "Coder"}});
    add(std::move(n), true, 8, 12.5, 0, 455.0, 28);
  }
  {
    Node n = baseNode("nd-balcony3070", "阳台-3070", "installing", "NVIDIA GeForce RTX 3070", 8192,
                      15.9, "Q2_0");
    n.DiskFreeGiB = 88.0;
    add(std::move(n), true, 30, 0, 0, 0, 0);
  }
  {
    // Registered a few minutes ago, nothing reported yet: no name, no GPU,
    // a phase the window does not know.
    Node n = baseNode("nd-fresh01", "", "booting", "", 0, 0, "");
    // From the empty quant baseNode made "kestrune-32b--v3"; it is cleared along with the engine
    // directory.
    n.ModelVersion.clear();
    n.EngineDir.clear();
    n.StateDetail = detail("pull_image", std::nullopt);
    SimNode& s = add(std::move(n), false, 0, 0, 0, 0, 0);
    // Replaces the time set by add, which would be a full hour ago even for 0 days.
    s.n.RegisteredAt = now - 300;
  }

  // The rest of the platform, which only the public figures show.
  static const char* gpus[] = {"NVIDIA GeForce RTX 4090", "NVIDIA GeForce RTX 3090",
                               "NVIDIA GeForce RTX 4080", "NVIDIA L40S"};
  // Nodes 7 and 14 are stopped, and 5, 10, 15 and 20 run without being live, which leaves 14 of
  // the 20 live.
  for (int i = 1; i <= 20; ++i) {
    bool stopped = i % 7 == 0;
    Node n = baseNode("", "", stopped ? "stopped" : "online", gpus[i % 4], 24576, 64, "IQ3_S");
    n.NodeID = fmt::format("nd-pub{:02}", i);
    n.Name = fmt::format("社区节点-{:02}", i);
    n.Stopped = stopped;
    SimNode& s = add(std::move(n), !stopped && i % 5 != 0, 2 + i % 40, 0, 0, 0, 10 + i);
    // Keeps the node out of ownedNodes and makes dayOf return zeros for it.
    s.owned = false;
    s.staleHb = s.live ? 0 : now - 86400;
  }

  auto key = [&](const char* kind, const char* name, const char* prefix, int64_t created,
                 std::optional<int64_t> revoked, std::optional<int64_t> used, const char* role) {
    Key k;
    k.ID = nextKeyID_++;
    k.Kind = kind;
    k.Name = name;
    k.Prefix = prefix;
    k.CreatedAt = created;
    k.RevokedAt = revoked;
    k.LastUsedAt = used;
    k.Role = role;
    keys_.push_back(std::move(k));
  };
  key("client", "默认调用钥匙", "ks-7f3a2c", now - 41 * 86400, std::nullopt, now - 7200, "user");
  // The revoked key: last used ten days ago, one day before it was revoked.
  key("client", "测试脚本（旧）", "ks-19cd40", now - 30 * 86400, now - 9 * 86400, now - 10 * 86400,
      "user");
  key("supply", "节点供给钥匙", "ksp-a21e", now - 40 * 86400, std::nullopt, now - 30, "node");
  key("serve", "serve · 工作室-4090", "kss-0b77", now - 40 * 86400, std::nullopt, now - 5, "node");
  // Covers the empty cases: no name, never revoked, never used.
  key("client", "", "ks-e40211", now - 3 * 86400, std::nullopt, std::nullopt, "user");
}

// Applies the queued steps whose time has come. Several overdue steps run in one call and the last
// one's state stays. The queue must be in time order, because a later step at the front holds back
// those behind it.
void DevCenter::settle(int64_t now) {
  for (auto& s : nodes_) {
    while (!s.steps.empty() && s.steps.front().at <= now) {
      s.n.State = s.steps.front().state;
      // The detail described the state just left, so it goes, and the progress estimate in served
      // stops with it.
      s.n.StateDetail.reset();
      s.advancing = false;
      // A step also revives a node seeded as not live, though served keeps showing staleHb while
      // Stopped is set.
      s.live = true;
      s.steps.erase(s.steps.begin());
    }
  }
}

// Works out the time-dependent fields on a copy, so the stored node stays as it was and no timer
// has to update it.
Node DevCenter::served(const SimNode& s, int64_t now) const {
  Node n = s.n;
  n.LastHeartbeat = s.live && !n.Stopped ? now - s.hbLag : s.staleHb;
  // One percent per 5 s, capped at 99: from 37, 100 s give 57, and from 310 s on it stays at 99.
  if (s.advancing && n.StateDetail && n.StateDetail->Progress)
    n.StateDetail->Progress = std::min<int64_t>(99, s.progressFrom + (now - s.progressAt) / 5);
  return n;
}

List<Node> DevCenter::ownedNodes(int64_t now) const {
  List<Node> out{std::vector<Node>{}};
  for (const auto& s : nodes_)
    if (s.owned) out.push_back(served(s, now));
  return out;
}

List<Key> DevCenter::keyList() const { return List<Key>(std::vector<Key>(keys_)); }

// Derives one node's figures for the day d days ago from a hash of its index and d, so nothing is
// stored and past days agree between calls. The amounts belong to the distance from today, not to
// a date.
DevCenter::DayFigures DevCenter::dayOf(size_t i, int d, int64_t now) const {
  DayFigures f;
  const SimNode& s = nodes_[i];
  // earnFromDay is the most recent day that earns: with 2, today and yesterday give zeros and
  // older days give amounts.
  if (!s.owned || s.dailyYuan <= 0 || d < s.earnFromDay || d == kZeroDay || isGap(d)) return f;
  uint64_t h = mix(i * 131 + static_cast<uint64_t>(d) * 7919 + 17);
  // The factor runs from 0.55 to just under 1.45, so a node at 6.2 yuan a day makes between 3.41
  // and 8.99.
  double yuan = s.dailyYuan * (0.55 + 0.9 * frac(h));
  // Today counts only for the part that has passed: half at noon. The floor of 0.05 keeps the
  // amount from being zero just after midnight.
  if (d == 0) yuan *= std::max(0.05, secondsIntoLocalDay(now) / 86400.0);
  f.yuan = round4(yuan);
  // 80 to 120 calls per yuan, from a second hash so that the rate does not follow the amount. Each
  // call then counts 420 to 1019 tokens in and 150 to 449 out.
  f.calls = std::llround(f.yuan * (80 + 40 * frac(mix(h))));
  f.tokensIn = f.calls * static_cast<int64_t>(420 + h % 600);
  f.tokensOut = f.calls * static_cast<int64_t>(150 + (h >> 20) % 300);
  return f;
}

// One pass over days and nodes fills the day rows, the per-node sums and the window totals from
// the same dayOf results, so they agree apart from rounding. The hourly rows are generated
// separately and do not add up to today's amount.
Earnings DevCenter::earnings(int64_t now) const {
  Earnings e;
  e.ByDay = List<EarningsDay>(std::vector<EarningsDay>{});
  e.ByHour = List<EarningsHour>(std::vector<EarningsHour>{});
  e.ByNode = List<EarningsNode>(std::vector<EarningsNode>{});
  e.Prices = List<PriceRow>(std::vector<PriceRow>{});

  std::vector<DayFigures> perNode(nodes_.size());
  EarningsReport rep;
  rep.Granularity = "day";
  rep.Days = kDays;
  rep.Hours = 24;
  double windowYuan = 0;
  int64_t calls = 0, tin = 0, tout = 0;
  // Oldest first, so ByDay ends with today. Day 0 must not become a gap day, or the summary's
  // figures for today would not be set.
  for (int d = kDays - 1; d >= 0; --d) {
    if (isGap(d)) continue;
    EarningsDay day;
    day.Day = localDate(now, d);
    for (size_t i = 0; i < nodes_.size(); ++i) {
      DayFigures f = dayOf(i, d, now);
      day.Yuan += f.yuan;
      day.Calls += f.calls;
      day.Tokens += f.tokensIn + f.tokensOut;
      perNode[i].yuan += f.yuan;
      perNode[i].calls += f.calls;
      perNode[i].tokensIn += f.tokensIn;
      perNode[i].tokensOut += f.tokensOut;
      tin += f.tokensIn;
      tout += f.tokensOut;
    }
    day.Yuan = round4(day.Yuan);
    day.Quota = std::round(day.Yuan * kQuotaPerYuan);
    windowYuan += day.Yuan;
    calls += day.Calls;
    // The day of zeros is not counted, so it does not pull down AvgDayYuan.
    if (day.Yuan > 0) ++rep.ActiveDays;
    if (d == 0) {
      e.Summary.TodayYuan = day.Yuan;
      e.Summary.TodayQuota = static_cast<int64_t>(day.Quota);
    }
    // Covers days 0 to 6; with day 3 a gap and day 6 zero, five days contribute.
    if (d < 7) e.Summary.Last7Yuan += day.Yuan;
    // A tie keeps the older day. This copy has to come before day is moved into ByDay.
    if (!rep.BestDay || day.Yuan > rep.BestDay->Yuan) rep.BestDay = day;
    e.ByDay.push_back(std::move(day));
  }
  e.Summary.Last7Yuan = round4(e.Summary.Last7Yuan);

  // The last 24 hours, oldest first, spread around today's pace.
  double perHour = 0;
  // Only nodes that earn today set the pace: with the seeded ones 6.2 + 3.9 + 12.5 = 22.6 yuan a
  // day, about 0.94 an hour.
  for (const auto& s : nodes_)
    if (s.owned && s.earnFromDay == 0) perHour += s.dailyYuan / 24;
  // Rounds down to the local hour: at 14:25:10 it takes off 1510 s.
  int64_t hourStart = now - secondsIntoLocalDay(now) % 3600;
  for (int k = 23; k >= 0; --k) {
    EarningsHour h;
    h.Ts = hourStart - static_cast<int64_t>(k) * 3600;
    h.Hour = localHourLabel(h.Ts);
    // Hashes the absolute hour, so an hour keeps its figure while the window slides on.
    uint64_t r = mix(static_cast<uint64_t>(h.Ts / 3600));
    h.Yuan = round4(perHour * (0.3 + 1.4 * frac(r)));
    h.Quota = std::round(h.Yuan * kQuotaPerYuan);
    h.Calls = std::llround(h.Yuan * 100);
    h.Tokens = h.Calls * 830;
    if (!rep.BestHour || h.Yuan > rep.BestHour->Yuan) rep.BestHour = h;
    e.ByHour.push_back(std::move(h));
  }
  // Divides by the days that earned something, not by kDays, and gives 0 when there were none.
  rep.AvgDayYuan = rep.ActiveDays ? round4(windowYuan / static_cast<double>(rep.ActiveDays)) : 0;
  e.Report = rep;

  // Sorts indices rather than rows because perNode and nodes_ share them. Nodes that earned
  // nothing in the window are left out, so NodeCount below counts earning nodes, not owned ones.
  // Equal amounts keep their seeding order.
  std::vector<size_t> order;
  for (size_t i = 0; i < nodes_.size(); ++i)
    if (perNode[i].yuan > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return perNode[a].yuan > perNode[b].yuan; });
  for (size_t i : order) {
    const Node& n = nodes_[i].n;
    EarningsNode en;
    en.NodeID = n.NodeID;
    en.Name = n.Name;
    en.Yuan = round4(perNode[i].yuan);
    en.Quota = std::round(en.Yuan * kQuotaPerYuan);
    en.Calls = perNode[i].calls;
    en.Tokens = perNode[i].tokensIn + perNode[i].tokensOut;
    en.Model = "kestrune-32b";
    en.Quant = n.Quant;
    en.State = n.State;
    en.PublicMod = n.PublicModel;
    e.ByNode.push_back(std::move(en));
  }

  e.Summary.TotalYuan = round4(kHistoricYuan + windowYuan);
  e.Summary.TotalQuota = std::llround(e.Summary.TotalYuan * kQuotaPerYuan);
  e.Summary.Calls = kHistoricCalls + calls;
  e.Summary.TokensIn = kHistoricIn + tin;
  e.Summary.TokensOut = kHistoricOut + tout;
  e.Summary.Tokens = e.Summary.TokensIn + e.Summary.TokensOut;
  e.Summary.NodeCount = static_cast<int64_t>(order.size());
  e.Summary.EstimatedRatio = 0.0375;

  // The three numbers are input, output and per-call price: the embedding row charges for input
  // only, the vision row only 0.02 a call.
  auto price = [&](const char* model, const char* quant, const char* kind, double in, double out,
                   double perCall) {
    e.Prices.push_back(PriceRow{model, quant, kind, in, out, perCall});
  };
  price("kestrune-32b", "Q2_0", "chat", 0.6, 1.8, 0);
  price("kestrune-32b", "IQ2_XS", "chat", 0.8, 2.4, 0);
  price("kestrune-32b", "IQ3_XXS", "chat", 1, 3, 0);
  price("kestrune-32b", "IQ3_S", "chat", 1.2, 3.6, 0);
  price("kestrune-coder", "Coder", "chat", 1.5, 4.5, 0);
  price("kestrune-embed", "Q8_0", "embedding", 0.05, 0, 0);
  price("kestrune-vision", "IQ3_S", "per_call", 0, 0, 0.02);
  return e;
}

}  // namespace kestrune::devcenter
