/*
 * Runs the node installer or uninstaller through a Workflow and turns the final snapshot into
 * printed lines and an exit status. Each command first clears out old secrets, then builds
 * RunOptions and gives the Workflow a launch that works on this terminal; the snapshot is read
 * once run() has returned. Install has two ways in: ready credentials go straight to the run,
 * while a claim code must be non-empty and has its progress printed by hooks. Output is flushed
 * before long steps because the installer writes to the process's descriptors, not to `out`.
 */
#include "cli/install_cmd.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "center/api.h"
#include "center/state.h"
#include "install/creds.h"
#include "install/creds_sweep.h"
#include "install/redeemed.h"
#include "os/base/textfmt.h"

namespace kestrune {
namespace {

constexpr const char* kRebootLine =
    "\n\033[1;33m⏳ 需要重启一次 Windows，重启后再双击这个 bat 即可（装机码不会被消耗）。\033[0m\n";

// The installer in the foreground on this terminal: its output goes there,
// its exit status is the outcome.
class TerminalLaunch final : public Launch {
 public:
  // Keeps a reference to `os`, which must outlive this object, but owns its installer text.
  TerminalLaunch(Os& os, std::optional<std::string> installer)
      : os_(os), installer_(std::move(installer)) {}

  Status ready() override { return {}; }
  // The options are stored because follow() needs their kind and noIdleDetect later. adminReady
  // may ask for a password here, before any claim code is spent.
  Status authorise(const RunOptions& o) override {
    opts_ = o;
    return adminReady(os_);
  }
  Status begin(const std::string& credsPath) override {
    credsPath_ = credsPath;
    return {};
  }
  void abandon() override {}
  // Must come before follow(), which passes the handle to the installer; without it the run starts
  // with kNoHandle.
  void holdRunLock(NativeHandle lock) override { lock_ = lock; }
  // Runs the child to its end before filling view_, and leaves the callback unused because the
  // installer's output is already on the terminal. `ok` is kept apart from exitStatus, since a
  // child that could not be started also has status 0.
  void follow(const std::function<void()>&) override {
    ChildStatus st = opts_.kind == RunKind::Uninstall
                         ? runInstallerUninstall(os_, installer_, lock_)
                         : runInstaller(os_, credsPath_, opts_.noIdleDetect, installer_, lock_);
    view_.done = true;
    view_.ok = st.has_value();
    view_.exitStatus = exitCodeOf(st);
    if (!st) view_.reason = st.error().msg;
  }
  LaunchView view() const override { return view_; }

 private:
  Os& os_;
  std::optional<std::string> installer_;
  RunOptions opts_;
  std::string credsPath_;
  NativeHandle lock_ = kNoHandle;
  LaunchView view_;
};

// Another run of this user is live: say whose and where it shows.
std::string busyText(const WorkflowSnapshot& s) {
  std::string who = "另一个客户端";
  if (s.live && s.live->info.pid > 0)
    who = fmt::format("进程 {}{}", s.live->info.pid, s.live->starterAlive ? "" : "（已退出）");
  std::string what = s.live && s.live->info.kind == RunKind::Uninstall ? "卸载" : "安装";
  return fmt::format(
      "已有一个{}正在进行（由{}启动），这次没有开始，装机码也没有用掉；等它结束再试。"
      "进度见窗口的安装页或 {}",
      what, who, s.live ? s.live->info.log : std::string("install.log"));
}

// What every run of this front end starts with: secrets nobody will use
// again do not wait on disk.
void tidyAtStart(Os& os) {
  (void)sweepStaleCreds(os);
  (void)dropExpiredRedeemed(os);
}

// The claim code is not among the copied fields; cmdInstall sets it afterwards and an uninstall
// leaves it unset.
RunOptions runOptionsOf(const Options& o, RunKind kind) {
  RunOptions r;
  r.kind = kind;
  r.center = o.center;
  r.credsPath = o.creds;
  r.deviceName = o.name;
  r.model = o.model;
  r.context = o.context;
  r.noIdleDetect = o.noIdleDetect;
  r.cpu = o.cpu;
  return r;
}

}  // namespace

std::shared_ptr<Launch> terminalLaunch(Os& os, const std::optional<std::string>& installer) {
  return std::make_shared<TerminalLaunch>(os, installer);
}

// A result of 0 does not prove success: errors that are neither an exit nor a signal give 0 too,
// so callers must also look at `st` itself.
int exitCodeOf(const ChildStatus& st) {
  if (st) return 0;
  switch (st.error().kind) {
    case ChildError::Kind::Exited:
      return st.error().exitStatus;
    case ChildError::Kind::Signaled:
      return -1;
    default:
      return 0;
  }
}

int cmdInstall(Os& os, const Options& opts, const std::string& code, std::ostream& out,
               const std::optional<std::string>& installer) {
  tidyAtStart(os);
  RunOptions ro = runOptionsOf(opts, RunKind::Install);
  ro.code = code;
  // Exit status 3 from the installer means that Windows must restart first, and it is passed on as
  // 3. Other failures become 1: an installer that exits with 7 prints its reason and returns 1.
  auto finish = [&](const WorkflowSnapshot& s) -> int {
    if (s.outcome == RunOutcome::Succeeded) return 0;
    if (s.run.exitStatus == 3) {
      fmt::print(out, "{}", kRebootLine);
      return 3;
    }
    fmt::print(out, "\033[1;31m安装失败：{}\033[0m\n", s.run.reason);
    return 1;
  };

  // On this path the claim code is not checked, so it may be empty, and no stage hooks are
  // installed.
  if (!opts.creds.empty()) {
    fmt::print(out, "\n\033[1;36m==> 用已换好的凭据安装\033[0m\n");
    out.flush();
    Workflow wf(os, ro, terminalLaunch(os, installer), kCliRedeemTexts);
    wf.run();
    auto s = wf.snapshot();
    if (s.outcome == RunOutcome::NotStarted) {
      fmt::print(out, "\033[1;31m安装失败：{}\033[0m\n", s.busy ? busyText(s) : s.notStarted);
      return 1;
    }
    int rc = finish(s);
    if (rc == 0) fmt::print(out, "\n✅ 完成。回窗口刷新即可看到这台设备。\n");
    return rc;
  }

  // A closed terminal or a kill must not leave the credentials behind.
  removeCredsOnTermination();
  // Checked before the Workflow exists, so a blank code returns 2 without contacting the center.
  // Trimming serves this test only; ro.code keeps the text as given.
  if (trimSpace(code).empty()) {
    fmt::print(out, "装机码不能为空\n");
    return 2;
  }
  WorkflowHooks hooks;
  // Only the Checking stage prints here; step 2/3 comes from afterRedeem and step 3/3 after a
  // successful run.
  hooks.onStage = [&](RunStage st) {
    if (st != RunStage::Checking) return;
    fmt::print(out, "\n\033[1;36m==> 1/3 用装机码向中心换取凭据\033[0m\n  中心：{}\n",
               CenterBase(opts.center));
    out.flush();
  };
  hooks.afterRedeem = [&](const RedeemResult&) {
    // The result names no account; a signed-in session does.
    std::string who = "（装机码所属账号）";
    if (auto s = loadSession(os)) {
      if (!s->Account.Name.empty())
        who = s->Account.Name;
      else if (!s->Account.Username.empty())
        who = s->Account.Username;
    }
    fmt::print(out, "  成功：这是账号 {} 的一台设备\n", who);
    fmt::print(out, "\n\033[1;36m==> 2/3 准备安装（需要管理员权限装 Docker / 拉镜像）\033[0m\n");
    out.flush();
  };
  Workflow wf(os, ro, terminalLaunch(os, installer), kCliRedeemTexts, hooks);
  wf.run();
  auto s = wf.snapshot();
  // These outcomes are handled before finish(), which would print run.reason instead of the busy
  // or notStarted text.
  if (s.outcome == RunOutcome::NotStarted || s.outcome == RunOutcome::Canceled) {
    fmt::print(out, "\033[1;31m{}\033[0m\n", s.busy ? busyText(s) : s.notStarted);
    return 1;
  }
  int rc = finish(s);
  if (rc == 0) {
    fmt::print(out, "\n\033[1;36m==> 3/3 完成\033[0m\n");
    fmt::print(out, "  这台机器已经作为节点接入了。窗口里刷新即可看到它。\n");
  }
  return rc;
}

int cmdUninstall(Os& os, const Options& opts, std::ostream& out,
                 const std::optional<std::string>& installer) {
  tidyAtStart(os);
  fmt::print(out, "\n==> 卸载本机节点（保留权重卷）\n");
  out.flush();
  Workflow wf(os, runOptionsOf(opts, RunKind::Uninstall), terminalLaunch(os, installer),
              kCliRedeemTexts);
  wf.run();
  auto s = wf.snapshot();
  if (s.outcome != RunOutcome::Succeeded) {
    // The first text that applies wins: a competing run, then the reason for not starting, then
    // the failure of the run itself. Every failure returns 1, so an installer status of 3 gets no
    // restart line here.
    fmt::print(out, "\033[1;31m卸载失败：{}\033[0m\n",
               s.busy                 ? busyText(s)
               : s.notStarted.empty() ? s.run.reason
                                      : s.notStarted);
    return 1;
  }
  return 0;
}

}  // namespace kestrune
