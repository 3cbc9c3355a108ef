// The install, status and uninstall endpoints: installing this machine
// through a fresh workflow per request, shown through its snapshot.
#include <thread>

#include <httplib.h>

#include "agent/agent_handlers.h"
#include "install/creds.h"
#include "install/creds_sweep.h"
#include "install/data_dir.h"
#include "install/live_run.h"
#include "install/redeemed.h"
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

// One run through its workflow, on the agent's task: why it did not start
// goes to claimErr; the workflow's snapshot shows the run itself.
void runTask(agentState& st, const std::shared_ptr<Workflow>& wf) {
  wf->run();
  auto snap = wf->snapshot();
  auto run = st.lockRun();
  if (snap.outcome == RunOutcome::NotStarted && run->workflow == wf)
    run->claimErr = snap.notStarted;
}

// A run another process started (a killed agent's, the window's, the command
// line's) shows as this agent's, followed to its end. Nothing when ours is
// going on or none is live. True when a live run is (now) shown.
bool adoptLive(agentState& st) {
  auto live = findLiveRun(st.os());
  if (!live) return false;
  std::shared_ptr<Workflow> wf;
  {
    auto run = st.lockRun();
    if (run->busy()) return true;
    RunOptions o;
    o.center = st.opts().center;
    wf = st.newRun(std::move(o));
    if (!wf->adopt(*live)) return true;
    run->workflow = wf;
    run->claimErr.clear();
  }
  st.go([wf] { wf->run(); });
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
  std::shared_ptr<Workflow> wf;
  {
    auto run = st.lockRun();
    // Also refused while the previous start is still redeeming its code: a
    // second start would redeem a second code.
    if (run->busy()) return writeError(res, "正在安装中");
    wf = st.newRun(std::move(o));
    run->workflow = wf;
    run->claimErr.clear();
  }
  st.go([&st, wf] { runTask(st, wf); });
  writeJSON(res, Json{{"ok", true}});
}

void hInstallStatus(agentState& st, const httplib::Request&, httplib::Response& res) {
  std::string claimErr;
  std::shared_ptr<Workflow> wf;
  bool ours = st.lockRun()->busy();
  // Someone else's run shows here too (a slot check: no log read while none
  // is live).
  if (!ours) (void)adoptLive(st);
  {
    auto run = st.lockRun();
    claimErr = run->claimErr;
    wf = run->workflow;
  }
  if (!wf) return writeJSON(res, Json{{"claim_err", claimErr}, {"idle", true}, {"ok", true}});
  installStatusCache& cache = st.statusCache();
  // Read before the snapshot, so the reply kept is never older than the count
  // kept with it: an unchanged count means an unchanged reply, without a copy
  // of the lines.
  const std::optional<uint64_t> changes = wf->changes();
  {
    std::lock_guard lk(cache.mu);
    if (cache.workflow == wf && cache.claimErr == claimErr &&
        (cache.final || (changes && cache.changes == changes)))
      return writeEnvelope(res, cache.body);
  }
  WorkflowSnapshot snap = wf->snapshot();
  // One builder at a time: the requests that wait meanwhile find its reply.
  std::lock_guard lk(cache.mu);
  // Stage and progress follow from the lines, so the same run shows the same.
  if (cache.workflow == wf && cache.claimErr == claimErr && cache.run == snap.run) {
    // A count that moved without a change: the reply stands for it too.
    cache.changes = changes;
    return writeEnvelope(res, cache.body);
  }
  const LaunchView& r = snap.run;
  static const std::vector<std::string> none;
  cache.lines.update(cache.workflow == wf ? cache.run.lines : none, r.lines);
  std::string body = envelopeText(Json{{"claim_err", claimErr},
                                       {"done", r.done},
                                       {"env_only", r.envOnly},
                                       {"idle", false},
                                       {"lines", nullptr},
                                       {"need_reboot", r.needReboot},
                                       {"ok", true},
                                       {"progress", snap.progress},
                                       {"reason", r.reason},
                                       {"running", r.running},
                                       {"stage", snap.stageName},
                                       {"success", r.ok},
                                       {"title", r.title}});
  // The lines go in already encoded. Every text before them is a JSON string,
  // whose quotes are escaped, so the first such key is the one.
  static constexpr std::string_view kLinesKey = "\"lines\":null";
  if (size_t at = body.find(kLinesKey); at != std::string::npos)
    body.replace(at, kLinesKey.size(), "\"lines\":[" + cache.lines.text + "]");
  cache.workflow = wf;
  cache.claimErr = claimErr;
  cache.run = std::move(snap.run);
  cache.changes = changes;
  // An agent never reuses a workflow: once it and its background work have
  // ended, the run's state is final.
  cache.final = snap.settled;
  cache.body = body;
  writeEnvelope(res, std::move(body));
}

void hUninstall(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") return writeError(res, "method");
  if (adoptLive(st)) return writeError(res, "正在安装中，请稍候");
  RunOptions o;
  o.kind = RunKind::Uninstall;
  o.center = st.opts().center;
  std::shared_ptr<Workflow> wf;
  {
    auto run = st.lockRun();
    // Busy from here until the workflow has finished, so a second uninstall
    // or an install cannot start a second run meanwhile.
    if (run->busy()) return writeError(res, "正在安装中，请稍候");
    wf = st.newRun(std::move(o));
    run->workflow = wf;
    // Why an earlier start failed says nothing about this run.
    run->claimErr.clear();
  }
  // A run that cannot even start would otherwise look idle for ever: its
  // task says why where the status reports failures to start.
  st.go([&st, wf] { runTask(st, wf); });
  writeJSON(res, Json{{"ok", true}});
}

}  // namespace kestrune
