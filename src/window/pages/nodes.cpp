// The devices page: the account's devices with their per-row actions.
#include "window/pages/nodes.h"

#include <algorithm>

#include <fmt/format.h>

#include "os/base/textfmt.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

int stateRank(const std::string& s) {
  if (s == "online") return 0;
  if (s == "booting" || s == "draining" || s == "updating" || s == "starting" ||
      s == "installing" || s == "downloading")
    return 1;
  if (s == "failed" || s == "disk_full" || s == "update_failed") return 2;
  return 3;
}

namespace {

// The display order's comparison (for a stable sort).
bool shownBefore(const Node& a, const Node& b) {
  int ra = stateRank(a.State), rb = stateRank(b.State);
  if (ra != rb) return ra < rb;
  return a.Name < b.Name;  // std::string compares bytes
}

}  // namespace

std::vector<Node> displayOrder(const std::vector<Node>& nodes) {
  std::vector<Node> out = nodes;
  std::stable_sort(out.begin(), out.end(), shownBefore);
  return out;
}

NodePill nodePillOf(const Node& n, int64_t nowUnix) {
  static const NodePill offline{"离线", colTextSub, colSoft};
  static const NodePill stopped{"已停用", colTextSub, colSoft};
  struct Entry {
    const char* state;
    NodePill pill;
  };
  static const Entry table[] = {
      {"online", {"在线", colGreen, colGreenSoft}},
      {"standby", {"待机", colGreen, colGreenSoft}},
      {"booting", {"装机中", colAmber, colAmberSoft}},
      {"installing", {"装机中", colAmber, colAmberSoft}},
      {"starting", {"启动中", colAmber, colAmberSoft}},
      {"downloading", {"下载模型", colAmber, colAmberSoft}},
      {"updating", {"更新中", colAmber, colAmberSoft}},
      {"draining", {"排空中", colAmber, colAmberSoft}},
      {"failed", {"启动失败", colRed, colRedSoft}},
      {"update_failed", {"更新失败", colRed, colRedSoft}},
      {"disk_full", {"磁盘不足", colRed, colRedSoft}},
      {"stopped", {"已停用", colTextSub, colSoft}},
  };
  // A stopped device is never alive, so its own pill comes first.
  if (n.Stopped) return stopped;
  const NodePill* byState = nullptr;
  for (const Entry& e : table) {
    if (n.State == e.state) byState = &e.pill;
  }
  if (Alive(n, nowUnix)) return byState ? *byState : offline;
  // A device being set up reports its first heartbeat only once it runs;
  // until then it is booting, not gone.
  if (n.LastHeartbeat <= 0 && (n.State == "booting" || n.State == "installing")) return *byState;
  return offline;
}

std::string phaseText(const std::string& phase) {
  static const std::pair<const char*, const char*> phases[] = {
      {"verify", "校验中"},       {"restart", "重启引擎"},    {"download", "下载中"},
      {"set_model", "切换模型"},  {"collect_logs", "收日志"}, {"upgrade_engine", "升级框架"},
      {"pull_image", "拉取镜像"},
  };
  if (phase.empty()) return "";
  for (const auto& [from, to] : phases) {
    if (phase == from) return to;
  }
  return "处理中（" + phase + "）";
}

std::string operationText(const Node& n) {
  if (!n.StateDetail) return "";
  const NodeDetail& d = *n.StateDetail;
  if (!d.Error.empty()) return d.Error;
  std::string phase = phaseText(d.Phase);
  if (d.Progress) return fmt::format("{} {}%", phase, *d.Progress);
  return phase;
}

bool canRetry(const std::string& s) {
  return s == "failed" || s == "update_failed" || s == "disk_full";
}

NodesPage::NodesPage(PageContext& ctx) : Page(ctx) {}

void NodesPage::doStopNode(const std::string& id, bool stop) {
  ctx_.nodeAction(id, stop ? NodeCommand::Stop : NodeCommand::Start);
}

void NodesPage::doSelfRetry(const std::string& id) { ctx_.nodeAction(id, NodeCommand::Retry); }

void NodesPage::handleClicks() {
  // Every click is one request; the buttons are never disabled.
  for (std::string id = retryBtns.takeClicked(); !id.empty(); id = retryBtns.takeClicked()) {
    doSelfRetry(id);
  }
  for (std::string id = stopBtns.takeClicked(); !id.empty(); id = stopBtns.takeClicked()) {
    auto it = stopMeant_.find(id);
    if (it != stopMeant_.end()) doStopNode(id, it->second);
  }
}

Dims NodesPage::actions(Gtx& gtx, const Node& n) {
  Animations& anim = ctx_.anim();
  stopMeant_[n.NodeID] = !n.Stopped;
  std::vector<ui::FlexChild> row;
  row.push_back(Rigid([&](Gtx& g) {
    return stopBtns.at(n.NodeID).layout(g, anim, n.Stopped ? "恢复" : "停用",
                                        n.Stopped ? ButtonKind::Primary : ButtonKind::Secondary,
                                        ButtonSize::Small);
  }));
  if (canRetry(n.State)) {
    row.push_back(gap(6));
    row.push_back(Rigid([&](Gtx& g) {
      return retryBtns.at(n.NodeID).layout(g, anim, "重试", ButtonKind::Danger, ButtonSize::Small);
    }));
  }
  // Measured first, then placed at the right edge of the share.
  auto m = gtx.ops->record();
  Gtx probe = gtx;
  probe.cs.min = {0, 0};
  Dims d = Flex{Axis::Horizontal, Align::Middle}.layout(probe, row);
  ui::Call c = m.stop();
  int x = std::max(0, gtx.cs.max.w - d.size.w);
  ui::Offset(gtx, {x, 0}, c);
  return {{std::max(gtx.cs.min.w, x + d.size.w), d.size.h}, d.baseline};
}

float NodesPage::actionsWeight(Gtx& gtx) {
  // The widest button group any row has, measured and thrown away.
  auto m = gtx.ops->record();
  Gtx probe = gtx;
  probe.cs = ui::Constraints::loose({1 << 20, gtx.cs.max.h});
  Animations& anim = ctx_.anim();
  int need = 0;
  for (bool stopped : {false, true}) {
    if (stopped ? !anyResume_ : !anyStop_) continue;
    Button b;
    int w = b.layout(probe, anim, stopped ? "恢复" : "停用", ButtonKind::Primary, ButtonSize::Small)
                .size.w;
    if (anyRetry_)
      w +=
          probe.dp(6) + b.layout(probe, anim, "重试", ButtonKind::Danger, ButtonSize::Small).size.w;
    need = std::max(need, w);
  }
  (void)m.stop();
  // The column's share of the row is weight / (8.7 + weight); below 0.9 the
  // buttons would be cut off in a narrow window, so it grows to fit them.
  const int inner = gtx.cs.max.w - gtx.dp(16);
  const float others = 8.7f;
  if (inner <= need) return 0.9f;
  return std::max(0.9f, others * static_cast<float>(need) / static_cast<float>(inner - need));
}

namespace {

// Whether the row has an operation line (operationText is not empty),
// without formatting it.
bool hasOpLine(const Node& n) {
  return n.StateDetail && (!n.StateDetail->Error.empty() || !n.StateDetail->Phase.empty() ||
                           n.StateDetail->Progress.has_value());
}

}  // namespace

NodesPage::RowKey NodesPage::keyOf(const Node& n) {
  return {n.NodeID, n.Name, n.State, n.Stopped, n.DebugOpen, hasOpLine(n)};
}

bool NodesPage::RowKey::same(const Node& n) const {
  return id == n.NodeID && name == n.Name && state == n.State && stopped == n.Stopped &&
         debug == n.DebugOpen && opLine == hasOpLine(n);
}

void NodesPage::syncOrder(const std::vector<Node>& stored) {
  // Checked every frame, so compared in place, without copies.
  bool same = keys_.size() == stored.size();
  for (size_t i = 0; same && i < stored.size(); ++i) same = keys_[i].same(stored[i]);
  if (same) return;
  // Heights follow their devices into the new order while their shape
  // stays (a row that gained a line is measured again).
  std::map<std::string, std::pair<int, int>> known;  // id: shape, height
  for (const Shown& s : shown_) {
    if (s.index < keys_.size()) known[keys_[s.index].id] = {keys_[s.index].shape(), s.h};
  }
  keys_.clear();
  for (const Node& n : stored) keys_.push_back(keyOf(n));
  shown_.assign(stored.size(), {});
  for (size_t i = 0; i < stored.size(); ++i) shown_[i].index = i;
  std::stable_sort(shown_.begin(), shown_.end(), [&](const Shown& a, const Shown& b) {
    return shownBefore(stored[a.index], stored[b.index]);
  });
  anyRetry_ = anyResume_ = anyStop_ = false;
  for (Shown& s : shown_) {
    const RowKey& k = keys_[s.index];
    auto it = known.find(k.id);
    if (it != known.end() && it->second.first == k.shape()) s.h = it->second.second;
    anyRetry_ |= canRetry(k.state);
    (k.stopped ? anyResume_ : anyStop_) = true;
  }
  ++sorts_;
}

int NodesPage::rowHeight(Gtx& gtx, Shown& s, const Node& n, int64_t nowUnix, float act) {
  if (s.h >= 0) return s.h;
  // Rows of one shape (operation line or not, maintenance pill or not) are
  // equally tall: one is measured, the rest take its height until drawn.
  const int shape = keys_[s.index].shape();
  auto it = shapeH_.find(shape);
  if (it != shapeH_.end()) return it->second;
  auto m = gtx.ops->record();
  int h = nodeRow(gtx, n, nowUnix, act).size.h;
  (void)m.stop();
  shapeH_[shape] = h;
  return h;
}

Dims NodesPage::rows(Gtx& gtx, const std::vector<Node>& stored, int64_t nowUnix, float act,
                     const std::function<std::pair<int, int>(int)>& band) {
  const ui::Constraints cs = gtx.cs;
  if (cs.max.w != rowWidth_ || gtx.metric.pxPerDp != rowScale_) {
    rowWidth_ = cs.max.w;
    rowScale_ = gtx.metric.pxPerDp;
    shapeH_.clear();
    for (Shown& s : shown_) s.h = -1;
  }
  rowsLaid_ = 0;
  const size_t n = shown_.size();
  std::vector<int> ys(n + 1, 0);
  gtx.cs = {{cs.min.w, 0}, {cs.max.w, 1 << 24}};  // rows are as tall as they need
  for (size_t i = 0; i < n; ++i) {
    ys[i + 1] = ys[i] + rowHeight(gtx, shown_[i], stored[shown_[i].index], nowUnix, act);
  }
  auto [top, bottom] = band(ys[n]);
  // Only the rows in the band are laid out (and so get buttons); the others
  // count with their known heights.
  size_t i = static_cast<size_t>(std::upper_bound(ys.begin() + 1, ys.end(), top) - ys.begin() - 1);
  int y = ys[i];
  for (; i < n && y < bottom; ++i) {
    auto m = gtx.ops->record();
    Dims d = nodeRow(gtx, stored[shown_[i].index], nowUnix, act);
    ui::Call c = m.stop();
    ui::Offset(gtx, {0, y}, c);
    shown_[i].h = d.size.h;
    y += d.size.h;
    ++rowsLaid_;
  }
  const int total = y + (ys[n] - ys[std::min(i, n)]);
  gtx.cs = cs;
  return {cs.constrain({cs.max.w, total}), 0};
}

Dims NodesPage::nodeRow(Gtx& gtx, const Node& n, int64_t nowUnix, float actionsWeight) {
  const NodePill st = nodePillOf(n, nowUnix);
  const std::string op = operationText(n);
  const bool failed = n.StateDetail && !n.StateDetail->Error.empty();
  std::string model = !n.ModelVersion.empty() ? n.ModelVersion : n.Quant;
  std::string disk = n.DiskFreeGiB ? fmtFixed(*n.DiskFreeGiB, 0) + "G" : "—";
  auto lines = [](std::vector<ui::FlexChild> ch) {
    return [ch = std::move(ch)](Gtx& g) { return Flex{Axis::Vertical}.layout(g, ch); };
  };
  auto one = [](const TextStyle& st, Color c, std::string s) {
    return Rigid([=, s = std::move(s)](Gtx& g) { return label(g, st, c, s, kSingle); });
  };
  std::vector<ui::FlexChild> name{one(kBody, colText, orDash(n.Name)),
                                  one(kCaption, colTextMuted, !n.GPU.empty() ? n.GPU : n.NodeID)};
  std::vector<ui::FlexChild> state{
      Rigid([&](Gtx& g) { return statusDotPill(g, st.text, st.dot, st.fill); })};
  if (n.DebugOpen) {
    state.push_back(gap(3));
    state.push_back(
        Rigid([](Gtx& g) { return pill(g, "运维通道", colAccentText, colAccentSoft); }));
  }
  std::vector<ui::FlexChild> modelCol{one(kBody, failed ? colRed : colText, orDash(model))};
  if (!op.empty()) modelCol.push_back(one(kCaption, colTextMuted, op));
  return tableRowOf(
      gtx,
      {{2.0f, orDash(n.Name), lines(std::move(name))},
       {1.3f, st.text, lines(std::move(state))},
       {2.2f, orDash(model), lines(std::move(modelCol))},
       {1.2f, orDash(n.EngineDir), lines({one(kSmall, colTextSub, orDash(n.EngineDir))})},
       {0.9f, disk, lines({one(kSmall, colTextSub, disk)})},
       {1.1f, ago(n.LastHeartbeat, nowUnix),
        lines({one(kSmall, colTextMuted, ago(n.LastHeartbeat, nowUnix))})},
       {actionsWeight, "", [&](Gtx& g) { return actions(g, n); }}},
      kRowInset);
}

Dims NodesPage::layout(Gtx& gtx) {
  stopBtns.sweep();
  retryBtns.sweep();
  const Dashboard& dash = ctx_.dashboard();
  const std::vector<Node>& stored = dash.nodes;
  const int64_t nowUnix =
      std::chrono::duration_cast<std::chrono::seconds>(ctx_.anim().now().time_since_epoch())
          .count();
  syncOrder(stored);
  std::map<std::string, bool> meant;
  stopMeant_.swap(meant);  // only the buttons drawn in this frame
  const int viewH = gtx.cs.max.h;
  return ui::List(gtx, scroll, 1, [&](Gtx& g, int) {
    g.cs.min.w = g.cs.max.w;
    return card(g, [&](Gtx& g1) {
      g1.cs.min.w = g1.cs.max.w;
      if (stored.empty()) {
        // Told only once the center said so; before that, what is going on.
        if (dash.accountAt == ui::Time{}) return listLoadingFace(g1, dash);
        return Flex{Axis::Vertical}.layout(
            g1, {Rigid([&](Gtx& g2) { return listStaleNotice(g2, dash); }),
                 Rigid([](Gtx& g2) { return label(g2, kBody13, colText, "还没有设备接进来"); }),
                 gap(8), Rigid([](Gtx& g2) {
                   return label(g2, kBody, colTextSub, "去「装机」页面，点一下就能把本机接进来。");
                 })});
      }
      const float act = actionsWeight(g1);
      int alive = 0;
      for (const Node& n : stored) alive += Alive(n, nowUnix) ? 1 : 0;
      std::string sub = fmt::format("{} 台 · {} 台在线", stored.size(), alive);
      int headH = 0;
      auto head = [&](Gtx& g2) {
        Dims d = Flex{Axis::Vertical}.layout(
            g2, {Rigid([&](Gtx& g3) { return sectionTitle(g3, "我的设备", sub); }), flexDivider(),
                 Rigid([&](Gtx& g3) { return listStaleNotice(g3, dash); }), Rigid([act](Gtx& g3) {
                   return tableHead(g3, {{"名称", 2.0f},
                                         {"状态", 1.3f},
                                         {"模型 / 进度", 2.2f},
                                         {"引擎", 1.2f},
                                         // Over its values: right-aligned it
                                         // runs into "最近心跳" ("磁盘最近心跳").
                                         {"磁盘", 0.9f},
                                         {"最近心跳", 1.1f},
                                         // Over its buttons, which sit right.
                                         {"操作", act, true}});
                 })});
        headH = d.size.h;
        return d;
      };
      // The rows the list will show this frame (and half a view around them):
      // where its view lands follows from its state and the content height.
      const int inset = g1.dp(20);
      auto band = [&](int rowsH) {
        const int rowsTop = inset + headH;
        // The list clamps with the height it knows from the last frame.
        const bool known = scroll.heights.size() == 1 && scroll.heights[0] >= 0;
        const int content = known ? scroll.heights[0] : rowsTop + rowsH + inset;
        const int maxPos = std::max(0, content - viewH);
        int pos = scroll.wantTop ? 0 : scroll.wantEnd ? maxPos : scroll.pos + scroll.pendingDelta;
        pos = std::clamp(pos, 0, maxPos);
        return std::pair<int, int>{pos - rowsTop - viewH / 2, pos - rowsTop + viewH * 3 / 2};
      };
      return Flex{Axis::Vertical}.layout(
          g1, {Rigid(head), Rigid([&](Gtx& g2) { return rows(g2, stored, nowUnix, act, band); })});
    });
  });
}

}  // namespace kestrune
