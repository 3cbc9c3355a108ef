/*
 * Turns a series of observations into notices by comparing each with what was remembered from the
 * one before. Runs are told apart by generation number, devices by a small record per NodeID.
 * observe handles the run first, then the devices, and drops the notices last, so the memory moves
 * on even when nothing may be announced.
 */
#include "window/shell/notices.h"

#include <fmt/format.h>

namespace kestrune {

namespace {

constexpr int64_t kAliveSeconds = 90;  // a heartbeat older than this is offline

std::string nameOf(const Node& n) { return n.Name.empty() ? n.NodeID : n.Name; }

std::string failedText(const Node& n) {
  std::string what = n.State == "disk_full"       ? "磁盘空间不足"
                     : n.State == "update_failed" ? "更新失败"
                                                  : "启动失败";
  if (n.StateDetail && !n.StateDetail->Error.empty()) what += "：" + n.StateDetail->Error;
  return fmt::format("「{}」{}。可以在「我的设备」里重试。", nameOf(n), what);
}

}  // namespace

bool failedState(const std::string& s) {
  return s == "failed" || s == "update_failed" || s == "disk_full";
}

Notice runEndedNotice(const RunView& r) {
  if (r.uninstall) {
    if (r.ok) return {"节点已卸载", "本机节点已卸载，模型权重卷保留着。"};
    return {"节点卸载没有完成", r.reason.empty() ? "卸载没有完成，但没有拿到具体原因" : r.reason};
  }
  if (!r.ok) {
    return {"节点安装没有完成", r.reason.empty() ? "安装没有完成，但没有拿到具体原因" : r.reason};
  }
  // Checked before envOnly: a run waiting for a restart is not finished, so that message comes
  // first if both are set.
  if (!r.needReboot.empty()) return {"节点安装暂停，等重启后继续", r.needReboot};
  if (!r.envOnly.empty()) return {"节点环境已就绪", "但跑不了模型：" + r.envOnly};
  return {"节点安装完成", "本机已经接入，节点正在启动。"};
}

std::vector<Notice> NoticeTracker::observe(const Observation& o) {
  std::vector<Notice> out;
  runNotice(o, out);
  if (!o.signedIn) {
    // The next account starts from its own baseline.
    haveBaseline_ = false;
    nodes_.clear();
  } else {
    nodeNotices(o, out);
  }
  first_ = false;
  if (!o.signedIn || !o.enabled) out.clear();
  return out;
}

void NoticeTracker::runNotice(const Observation& o, std::vector<Notice>& out) {
  const RunView& r = o.run;
  bool ended = r.done && !r.running;
  if (first_) {
    // An outcome already on screen at start is not news.
    if (ended) announcedRun_ = r.generation;
    return;
  }
  if (!ended || r.generation == announcedRun_) return;
  announcedRun_ = r.generation;
  // A dismissed dialog is the user's own doing.
  if (!r.canceled) out.push_back(runEndedNotice(r));
}

void NoticeTracker::nodeNotices(const Observation& o, std::vector<Notice>& out) {
  // Returns before touching nodes_, so the next fresh list is compared with the last fresh one.
  if (!o.nodes || o.nowUnix - o.nodesAtUnix > staleAfter_) return;
  bool baseline = !haveBaseline_;
  haveBaseline_ = true;
  std::map<std::string, Seen> next;
  for (const Node& n : *o.nodes) {
    auto it = nodes_.find(n.NodeID);
    bool known = it != nodes_.end();
    Seen s = known ? it->second : Seen{};
    int64_t silent = n.LastHeartbeat > 0 ? o.nowUnix - n.LastHeartbeat : 0;
    // With the default of 5 minutes this needs 90 + 300 = 390 s of silence, and the notice then
    // says 6 minutes. Between 90 s and that point a device is neither alive nor long offline, and
    // its record stays as it was.
    bool longOffline = !n.Stopped && n.LastHeartbeat > 0 && !Alive(n, o.nowUnix) &&
                       silent - kAliveSeconds >= offlineAfter_;
    bool alive = Alive(n, o.nowUnix);
    bool failed = failedState(n.State);
    if (baseline) {
      // said stays false here, so a device already offline at the baseline comes back without a
      // notice.
      s.offline = longOffline;
      s.failed = failed;
    } else {
      if (longOffline && !s.offline) {
        s.offline = s.said = true;
        out.push_back(
            {"节点离线", fmt::format("「{}」已经 {} 分钟没有心跳了。", nameOf(n), silent / 60)});
      } else if (alive && s.offline) {
        if (s.said) out.push_back({"节点恢复在线", fmt::format("「{}」又上线了。", nameOf(n))});
        s.offline = s.said = false;
      } else if (n.Stopped) {
        s.offline = s.said = false;  // stopped on purpose: neither gone nor back
      }
      if (failed && !s.failed) out.push_back({"节点出故障了", failedText(n)});
      s.failed = failed;
    }
    next[n.NodeID] = s;
  }
  // Replaces the whole map, so devices gone from the account are forgotten.
  nodes_ = std::move(next);
}

}  // namespace kestrune
