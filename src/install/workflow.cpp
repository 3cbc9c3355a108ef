#include "install/workflow.h"

#include <atomic>
#include <utility>

#include "center/api.h"
#include "install/creds_file.h"
#include "install/creds_sweep.h"
#include "install/log_texts.h"
#include "install/redeemed.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {
uint64_t nextWorkflowId() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}
}  // namespace

Workflow::Workflow(Os& os, RunOptions opts, std::shared_ptr<Launch> launch, RedeemTexts texts,
                   WorkflowHooks hooks)
    : os_(os),
      opts_(std::move(opts)),
      launch_(std::move(launch)),
      texts_(std::move(texts)),
      hooks_(std::move(hooks)),
      id_(nextWorkflowId()) {}

WorkflowSnapshot Workflow::snapshot() const {
  WorkflowSnapshot s;
  s.id = id_;
  s.kind = opts_.kind;
  {
    std::lock_guard<std::mutex> g(mu_);
    s.stage = stage_;
    s.outcome = outcome_;
    s.notStarted = notStarted_;
    s.busy = busy_;
    s.live = live_;
    s.reusedRedeem = reused_;
    s.adopted = adopted_;
    s.finished = finished_;
  }
  s.settled = s.finished && launch_->settled();
  s.run = launch_->view();
  Stage st = stageOf(s.run.lines);
  s.stageName = st.name;
  s.stageProgress = st.progress;
  s.progress = s.run.done && s.run.ok ? 1.0 : st.progress;
  return s;
}

std::optional<uint64_t> Workflow::changes() const {
  auto run = launch_->changes();
  if (!run) return std::nullopt;
  std::lock_guard<std::mutex> g(mu_);
  return *run + changes_;
}

bool Workflow::finished() const {
  std::lock_guard<std::mutex> g(mu_);
  return finished_;
}

void Workflow::enter(RunStage s) {
  {
    CountedLock g(mu_, changes_);
    stage_ = s;
  }
  if (hooks_.onStage) hooks_.onStage(s);
  if (hooks_.changed) hooks_.changed();
}

void Workflow::end(RunOutcome o, std::string notStarted) {
  {
    CountedLock g(mu_, changes_);
    stage_ = RunStage::Finished;
    outcome_ = o;
    notStarted_ = std::move(notStarted);
  }
  if (hooks_.onStage) hooks_.onStage(RunStage::Finished);
  if (hooks_.changed) hooks_.changed();
}

bool Workflow::adopt(const LiveRun& live) {
  if (!launch_->adopt(live)) return false;
  opts_.kind = live.info.kind;
  CountedLock g(mu_, changes_);
  adopted_ = true;
  stage_ = RunStage::Running;
  return true;
}

void Workflow::run() {
  bool adopted;
  {
    CountedLock g(mu_, changes_);
    adopted = adopted_;
  }
  if (adopted)
    followToEnd();
  else
    runSteps();
  {
    CountedLock g(mu_, changes_);
    finished_ = true;
  }
  if (hooks_.changed) hooks_.changed();
}

void Workflow::runSteps() {
  if (hooks_.beforeRun)
    if (auto s = hooks_.beforeRun(); !s) return end(RunOutcome::NotStarted, s.error().msg);
  if (!claimSlot()) return;
  if (opts_.kind == RunKind::Uninstall)
    runUninstall();
  else
    runInstall();
  releaseSlot();
}

bool Workflow::claimSlot() {
  // A file a killed client left (say while its dialog was open) goes before
  // the next run can leave one of its own.
  (void)sweepStaleCreds(os_);
  auto slot = claimRunSlot(os_, opts_.kind);
  if (!slot) {
    {
      CountedLock g(mu_, changes_);
      busy_ = slot.error().busy;
      live_ = slot.error().live;
    }
    // A state folder unfit for any run says so in its own words.
    std::string why = slot.error().text;
    if (!slot.error().busy)
      if (auto fit = stateDirFitForRun(os_, stateDir(os_)); !fit) why = fit.error().msg;
    end(RunOutcome::NotStarted, why);
    return false;
  }
  slot_.emplace(std::move(*slot));
  launch_->holdRunLock(slot_->handle());
  return true;
}

void Workflow::releaseSlot() {
  // Recorded as ended, so whatever the run left holding the lock cannot
  // block the next one.
  if (slot_) slot_->finished();
  slot_.reset();
}

void Workflow::followToEnd() {
  enter(RunStage::Running);
  launch_->follow(hooks_.changed);
  LaunchView v = launch_->view();
  if (slot_) slot_->finished();
  end(v.ok ? RunOutcome::Succeeded : v.canceled ? RunOutcome::Canceled : RunOutcome::Failed);
}

Status Workflow::authoriseOnly() {
  auto s = launch_->authorise(opts_);
  if (!s) {
    bool canceled = s.error().kind == ErrorKind::Canceled;
    end(canceled ? RunOutcome::Canceled : RunOutcome::NotStarted, canceled ? "" : s.error().msg);
  }
  return s;
}

void Workflow::runUninstall() {
  enter(RunStage::Checking);
  if (auto s = launch_->ready(); !s) return end(RunOutcome::NotStarted, s.error().msg);
  enter(RunStage::Authorising);
  if (auto s = authoriseOnly(); !s) return;
  if (auto s = launch_->begin(""); !s) return end(RunOutcome::NotStarted, s.error().msg);
  followToEnd();
}

void Workflow::runInstall() {
  enter(RunStage::Checking);
  if (!opts_.credsPath.empty()) {
    // Already redeemed (a batch file's second run): nothing to spend.
    if (auto s = launch_->ready(); !s) return end(RunOutcome::NotStarted, s.error().msg);
    enter(RunStage::Authorising);
    if (auto s = authoriseOnly(); !s) return;
    if (auto s = launch_->begin(opts_.credsPath); !s)
      return end(RunOutcome::NotStarted, s.error().msg);
    return followToEnd();
  }
  bool authorised = false;
  // The last check before the code is spent is the authorisation itself.
  auto authorise = [&]() -> Status {
    if (auto s = launch_->ready(); !s) return s;
    enter(RunStage::Authorising);
    auto s = launch_->authorise(opts_);
    authorised = s.has_value();
    if (authorised) enter(RunStage::Redeeming);
    return s;
  };
  // Keyed by the address the redeem goes to, so "" and the default it
  // stands for find the same entry.
  const std::string center = CenterBase(opts_.center);
  const CredsOverrides over{opts_.model, opts_.context};
  std::expected<Redeemed, RedeemFailure> red;
  if (auto kept =
          trimSpace(opts_.code).empty() ? std::nullopt : findRedeemed(os_, center, opts_.code)) {
    // Redeemed by an earlier run that did not succeed: the code is not
    // spent again (a second redeem of it would be refused).
    red = redeemKept(*kept, authorise, over);
    CountedLock g(mu_, changes_);
    reused_ = true;
  } else {
    auto keep = [&](const RedeemResult& r) {
      // At once, before anything else can fail: the code is spent now.
      (void)keepRedeemed(os_, center, opts_.code, r);
      if (hooks_.afterRedeem) hooks_.afterRedeem(r);
    };
    red =
        redeemClaim(os_, opts_.center, opts_.code, opts_.deviceName, texts_, keep, authorise, over);
  }
  if (!red) {
    if (authorised) launch_->abandon();
    if (red.error().kind == ErrorKind::Canceled) return end(RunOutcome::Canceled);
    return end(RunOutcome::NotStarted, red.error().text);
  }
  // The file goes on every way out from here.
  CleanupFn clean = red->creds.cleanup;
  if (slot_) (void)slot_->setCreds(red->creds.path);
  enter(RunStage::Launching);
  if (auto s = launch_->begin(red->creds.path); !s) {
    if (clean) clean();
    return end(RunOutcome::NotStarted, s.error().msg);
  }
  followToEnd();
  if (clean) clean();
  // Kept for the next try after a reboot, a failure or a cancel.
  if (snapshot().outcome == RunOutcome::Succeeded) (void)forgetRedeemed(os_, center, opts_.code);
}

std::expected<Redeemed, RedeemFailure> Workflow::redeemKept(
    const RedeemResult& kept, const std::function<Status()>& authorise,
    const CredsOverrides& over) {
  if (auto s = checkBeforeRedeem(os_, opts_.deviceName, authorise); !s)
    return std::unexpected(RedeemFailure{RedeemStage::Check, s.error().kind, s.error().msg});
  if (hooks_.afterRedeem) hooks_.afterRedeem(kept);
  auto f = writeCreds(os_, kept, opts_.deviceName, {}, over);
  if (!f)
    return std::unexpected(
        RedeemFailure{RedeemStage::Creds, {}, texts_.credsPrefix + f.error().msg});
  return Redeemed{kept, std::move(*f)};
}

}  // namespace kestrune
