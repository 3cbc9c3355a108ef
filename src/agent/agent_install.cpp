// The install, status and uninstall endpoints: installing this machine
// through a fresh runner per request.
#include <thread>

#include <httplib.h>

#include "agent/agent_handlers.h"
#include "install/creds.h"
#include "install/creds_sweep.h"
#include "install/data_dir.h"
#include "install/live_run.h"
#include "install/redeemed.h"
#include "install/runner.h"
#include "install/runner_launch.h"
#include "install/workflow.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {
struct InstallBody {
  std::string code;
  std::string dataDrive;
  std::string name;
  bool noIdleDetect = false;
  template <class V>
  void visit(V& v) {
    v("code", code);
    v("data_drive", dataDrive);
    v("name", name);
    v("no_idle_detect", noIdleDetect);
  }
};

// One run through the workflow, on the agent's task: why it did not start
// goes to claimErr; the runner shows the run itself. installPending lasts
// until the run has ended: the runner alone would look idle while the
// launcher waits for the credentials.
void runTask(agentState& st, const std::shared_ptr<Runner>& runner, RunOptions o) {
  auto wf = std::make_shared<Workflow>(st.os(), std::move(o), backgroundLaunch(st.os(), runner),
                                       kAgentRedeemTexts);
  st.lockRun()->workflow = wf;
  wf->run();
  auto snap = wf->snapshot();
  auto run = st.lockRun();
  run->installPending = false;
  if (snap.outcome == RunOutcome::NotStarted && run->runner == runner)
    run->claimErr = snap.notStarted;
}

// A run another process started (a killed agent's, the window's, the command
// line's) shows as this agent's, followed to its end. Nothing when ours is
// going on or none is live. True when a live run is (now) shown.
bool adoptLive(agentState& st) {
  auto live = findLiveRun(st.os());
  if (!live) return false;
  std::shared_ptr<Runner> runner;
  {
    auto run = st.lockRun();
    if (run->busy()) return true;
    runner = st.newRun();
    if (!runner->adopt(*live)) return true;
    run->runner = runner;
    run->claimErr.clear();
  }
  st.go([runner] { runner->watchAdopted(); });
  return true;
}

}  // namespace

void agentInstallStart(agentState& st) {
  (void)sweepStaleCreds(st.os());
  (void)dropExpiredRedeemed(st.os());
  (void)adoptLive(st);
}

void hInstallStart(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  InstallBody b;
  if (!readJSON(req, b)) return writeError(res, "参数错误");
  b.code = trimSpace(b.code);
  if (b.code.empty()) return writeError(res, "请输入装机码");
  if (!isDriveChoice(b.dataDrive)) return writeError(res, "没有这块磁盘：" + b.dataDrive);
  // A run of another process is refused here, before the answer says ok.
  if (adoptLive(st)) return writeError(res, "正在安装中");
  std::shared_ptr<Runner> runner;
  {
    auto run = st.lockRun();
    // Also refused while the previous start is still redeeming its code: its
    // runner does not run yet, and a second start would redeem a second code.
    if (run->busy()) return writeError(res, "正在安装中");
    runner = st.newRun();
    run->runner = runner;
    run->claimErr.clear();
    run->installPending = true;
  }
  RunOptions o;
  o.kind = RunKind::Install;
  o.center = st.opts().center;
  o.code = b.code;
  o.deviceName = trimSpace(b.name);
  o.model = st.opts().model;
  o.context = st.opts().context;
  o.noIdleDetect = b.noIdleDetect;
  o.dataDrive = b.dataDrive;
  o.dataDir = dataDirFor(b.dataDrive);
  st.go([&st, runner, o = std::move(o)]() mutable { runTask(st, runner, std::move(o)); });
  writeJSON(res, Json{{"ok", true}});
}

void hInstallStatus(agentState& st, const httplib::Request&, httplib::Response& res) {
  std::string claimErr;
  std::shared_ptr<Runner> runner;
  bool ours = st.lockRun()->busy();
  // Someone else's run shows here too (a slot check: no log read while none
  // is live).
  if (!ours) (void)adoptLive(st);
  {
    auto run = st.lockRun();
    claimErr = run->claimErr;
    runner = run->runner;
  }
  if (!runner) return writeJSON(res, Json{{"claim_err", claimErr}, {"idle", true}, {"ok", true}});
  installStatusCache& cache = st.statusCache();
  {
    std::lock_guard lk(cache.mu);
    if (cache.final && cache.runner == runner && cache.claimErr == claimErr)
      return writeEnvelope(res, cache.body);
  }
  RunnerSnapshot snap = runner->snapshot();
  std::string reason = runner->reasonOf(), envOnly = runner->envOnlyOf(),
              needReboot = runner->needRebootOf();
  {
    std::lock_guard lk(cache.mu);
    const RunnerSnapshot& c = cache.snap;
    if (cache.runner == runner && cache.claimErr == claimErr && c.running == snap.running &&
        c.done == snap.done && c.ok == snap.ok && c.title == snap.title && c.lines == snap.lines &&
        cache.reason == reason && cache.envOnly == envOnly && cache.needReboot == needReboot)
      return writeEnvelope(res, cache.body);
  }
  Stage stage = stageOf(snap.lines);
  if (snap.done && snap.ok) stage.progress = 1;
  Json lines = Json::array();
  for (const auto& l : snap.lines) lines.push_back(l);
  std::string body = envelopeText(Json{{"claim_err", claimErr},
                                       {"done", snap.done},
                                       {"env_only", envOnly},
                                       {"idle", false},
                                       {"lines", std::move(lines)},
                                       {"need_reboot", needReboot},
                                       {"ok", true},
                                       {"progress", stage.progress},
                                       {"reason", reason},
                                       {"running", snap.running},
                                       {"stage", stage.name},
                                       {"success", snap.ok},
                                       {"title", snap.title}});
  // An agent never starts a runner twice, so once its task has finished after
  // the end, the run's state is final.
  bool final = snap.done && !snap.running && runner->waitFinished(0);
  {
    std::lock_guard lk(cache.mu);
    cache.runner = runner;
    cache.claimErr = claimErr;
    cache.snap = std::move(snap);
    cache.reason = std::move(reason);
    cache.envOnly = std::move(envOnly);
    cache.needReboot = std::move(needReboot);
    cache.final = final;
    cache.body = body;
  }
  writeEnvelope(res, std::move(body));
}

void hUninstall(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  if (adoptLive(st)) return writeError(res, "正在安装中，请稍候");
  std::shared_ptr<Runner> runner;
  {
    auto run = st.lockRun();
    if (run->busy()) return writeError(res, "正在安装中，请稍候");
    runner = st.newRun();
    run->runner = runner;
    // Why an earlier start failed says nothing about this run.
    run->claimErr.clear();
    // The runner counts as running only once its task has started it; until
    // then a second uninstall or an install would start a second run.
    run->installPending = true;
  }
  // A run that cannot even start would otherwise look idle for ever: say why
  // where the status reports failures to start.
  RunOptions o;
  o.kind = RunKind::Uninstall;
  o.center = st.opts().center;
  st.go([&st, runner, o = std::move(o)]() mutable { runTask(st, runner, std::move(o)); });
  writeJSON(res, Json{{"ok", true}});
}

}  // namespace kestrune
