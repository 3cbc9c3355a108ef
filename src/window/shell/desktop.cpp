/*
 * Drives the tray and the notifications from one repeated round. start makes the tray if it can,
 * runs a round at once and leaves the rest to the timer. Each round copies the app's state under
 * its lock and fills two structures from it: an Observation, which the tracker turns into notices,
 * and a TrayInput, which trayViewOf turns into what the tray shows. The tray's setting actions
 * change a setting and run a round themselves, so the menu follows without waiting for the timer.
 */
#include "window/shell/desktop.h"

#include <fmt/format.h>

#include <chrono>
#include <mutex>

#include "window/kit/style.h"
#include "window/shell/app.h"
#include "window/shell/autostart.h"

namespace kestrune {

namespace {

constexpr int kTickMs = 2000;
constexpr int kRefreshTicks = 30;  // the account every minute
constexpr int kTrayWaitTicks = 5;  // hidden start: 10 s for a tray to come
constexpr const char* kAppName = "青穹 客户端";

int64_t unixOf(ui::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

// A run in progress outranks the node's own state, which can be anything while containers are
// being replaced. An empty state counts as absent, not as stopped.
ui::TrayView trayViewOf(const TrayInput& in) {
  ui::TrayView v;
  std::string state;
  if (in.runRunning) {
    v.dot = ui::TrayDot::Busy;
    state = in.runUninstall ? "正在卸载…" : "正在安装…";
  } else if (in.nodeState == "running") {
    v.dot = ui::TrayDot::Running;
    state = "运行中";
  } else if (in.nodeState == "absent" || in.nodeState.empty()) {
    v.dot = ui::TrayDot::Absent;
    state = "未安装";
  } else if (in.nodeState == "no-docker") {
    v.dot = ui::TrayDot::Absent;
    state = "未安装（没有 Docker）";
  } else {
    // exited, dead, restarting, paused…: installed, but not serving.
    v.dot = ui::TrayDot::Failed;
    state = "已停止（" + in.nodeState + "）";
  }
  v.stateLine = "本机节点：" + state;
  // Stays empty when signed in without a device list yet; the tooltip then leaves the line out
  // instead of claiming zero devices.
  std::string online;
  if (in.signedIn && in.nodesLoaded) {
    const Node* mine = nullptr;
    int alive = 0;
    for (const Node& n : in.nodes) {
      if (Alive(n, in.nowUnix)) ++alive;
      // The first device with this name wins if several share it. An empty hostname matches none,
      // or it would pick a device without a name.
      if (!mine && !in.hostname.empty() && n.Name == in.hostname) mine = &n;
    }
    if (mine) v.heartbeatLine = "最后心跳：" + ago(mine->LastHeartbeat, in.nowUnix);
    online = fmt::format("账号设备：在线 {} / 共 {} 台", alive, in.nodes.size());
    v.onlineLine = online;
  } else if (!in.signedIn) {
    online = "未登录";
  }
  v.tooltip = std::string(kAppName) + "\n" + v.stateLine + (online.empty() ? "" : "\n" + online);
  v.autostart = in.autostart;
  v.autostartSupported = in.autostartSupported;
  v.notifications = in.notifications;
  return v;
}

Desktop::Desktop(App& app, ui::Window& win, Os& os)
    : app_(app),
      win_(win),
      os_(os),
      settings_(os),
      notifier_(ui::newDbusNotifier(kAppName, "kestrune", kDesktopId)) {}

Desktop::~Desktop() = default;

void Desktop::start(bool hidden) {
  if (ui::trayAvailable()) makeTray();
  // Set before the first tick, which already checks it.
  waitingForTray_ = hidden && !tray_;
  if (!hidden) ui::raiseWindow(win_);
  tick();
  timer_ = ui::every(kTickMs, [this] { tick(); });
}

void Desktop::makeTray() {
  ui::TrayActions a;
  a.open = [this] { ui::raiseWindow(win_); };
  a.setAutostart = [this](bool on) {
    if (auto st = setAutostart(os_, on); !st) say("开机时启动没有改成", st.error().msg);
    // Runs after a failure too: tick reads the entry back from disk, so the menu shows what really
    // holds.
    tick();
  };
  a.setNotifications = [this](bool on) {
    // set stores the whole struct, so the change is made on a copy that keeps the other setting.
    DesktopSettings s = settings_.get();
    s.notifications = on;
    if (auto st = settings_.set(s); !st) say("设置没有保存", st.error().msg);
    tick();
  };
  a.quit = [] { ui::quit(0); };
  tray_ = ui::newTray(std::move(a));
}

void Desktop::say(const std::string& title, const std::string& body) {
  if (tray_) {
    tray_->message(title, body);
  } else {
    notifier_->notify(title, body);
  }
}

bool Desktop::keepRunningOnClose() {
  // Having a tray object is not enough: the desktop's tray can go away later, and a closed window
  // would then have no way back.
  if (!tray_ || !ui::trayAvailable()) return false;
  DesktopSettings s = settings_.get();
  if (!s.trayHintShown) {
    tray_->message(
        "青穹 客户端还在托盘里运行",
        "关掉窗口不会退出：节点状态和通知照常。要退出，请在托盘图标的菜单里点「退出」。");
    s.trayHintShown = true;
    (void)settings_.set(s);  // unsaved, it is said once more next time: no harm
  }
  return true;
}

void Desktop::tick() {
  ++ticks_;
  if (!tray_ && ui::trayAvailable()) makeTray();
  // The first tick runs inside start, so the sixth, the first with ticks_ above 5, comes five
  // intervals of 2 s later: 10 s.
  if (waitingForTray_ && (tray_ || ticks_ > kTrayWaitTicks)) {
    // Hidden with nothing to bring it back would be a client nobody can reach.
    if (!tray_) ui::raiseWindow(win_);
    waitingForTray_ = false;
  }

  TrayInput in;
  Observation o;
  int64_t now = unixOf(app_.now());
  {
    // Only copies are made under the lock. The settings, the autostart file and the notifier are
    // used after it is released, so slow I/O does not hold up other threads.
    std::lock_guard<std::mutex> l(app_.lock());
    const Dashboard& d = app_.dashboard();
    in.signedIn = app_.signedIn();
    in.nodeState = app_.machine().nodeState;
    in.hostname = app_.machine().hostname;
    in.nodesLoaded = d.accountAt != ui::Time{};
    // Without a list o.nodes stays unset, which the tracker tells apart from an account with no
    // devices.
    if (in.nodesLoaded) {
      in.nodes = d.nodes;
      o.nodes = d.nodes;
      o.nodesAtUnix = unixOf(d.accountAt);
    }
  }
  Runner& r = app_.runner();
  RunnerSnapshot snap = r.snapshot();
  o.run.generation = r.generation();
  o.run.running = snap.running;
  o.run.done = snap.done;
  o.run.ok = snap.ok;
  o.run.uninstall = snap.title == kTitleUninstall;
  if (snap.done) {
    o.run.reason = r.reasonOf();
    // The runner's canceled state, as the install workflow reads it.
    o.run.canceled = !snap.ok && o.run.reason.empty() && !snap.lines.empty() &&
                     snap.lines.back() == std::string("× ") + kCanceledText;
    o.run.envOnly = r.envOnlyOf();
    o.run.needReboot = r.needRebootOf();
  }
  o.signedIn = in.signedIn;
  o.enabled = settings_.get().notifications;
  o.nowUnix = now;
  in.nowUnix = now;
  in.runRunning = snap.running;
  in.runUninstall = o.run.uninstall;
  in.autostart = autostartEnabled(os_);
  in.autostartSupported = autostartSupported();
  in.notifications = o.enabled;

  for (const Notice& n : tracker_.observe(o)) notifier_->notify(n.summary, n.body);
  if (tray_) tray_->update(trayViewOf(in));
  // start's own round is number 1, so it does not refresh; round 30 is the first that does.
  if (in.signedIn && ticks_ % kRefreshTicks == 0) app_.refresh();
}

}  // namespace kestrune
