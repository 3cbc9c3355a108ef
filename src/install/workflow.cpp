#include "install/workflow.h"

#include <utility>

#include "install/log_texts.h"

namespace kestrune {

Workflow::Workflow(Os& os, RunOptions opts, std::shared_ptr<Launch> launch, RedeemTexts texts,
                   WorkflowHooks hooks)
    : os_(os),
      opts_(std::move(opts)),
      launch_(std::move(launch)),
      texts_(std::move(texts)),
      hooks_(std::move(hooks)) {}

WorkflowSnapshot Workflow::snapshot() const {
  WorkflowSnapshot s;
  s.kind = opts_.kind;
  {
    std::lock_guard<std::mutex> g(mu_);
    s.stage = stage_;
    s.outcome = outcome_;
    s.notStarted = notStarted_;
  }
  s.run = launch_->view();
  Stage st = stageOf(s.run.lines);
  s.stageName = st.name;
  s.progress = s.run.done && s.run.ok ? 1.0 : st.progress;
  return s;
}

void Workflow::enter(RunStage s) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stage_ = s;
  }
  if (hooks_.onStage) hooks_.onStage(s);
  if (hooks_.changed) hooks_.changed();
}

void Workflow::end(RunOutcome o, std::string notStarted) {
  {
    std::lock_guard<std::mutex> g(mu_);
    stage_ = RunStage::Finished;
    outcome_ = o;
    notStarted_ = std::move(notStarted);
  }
  if (hooks_.onStage) hooks_.onStage(RunStage::Finished);
  if (hooks_.changed) hooks_.changed();
}

void Workflow::run() {
  if (hooks_.beforeRun)
    if (auto s = hooks_.beforeRun(); !s) return end(RunOutcome::NotStarted, s.error().msg);
  if (opts_.kind == RunKind::Uninstall)
    runUninstall();
  else
    runInstall();
}

void Workflow::followToEnd() {
  enter(RunStage::Running);
  launch_->follow(hooks_.changed);
  LaunchView v = launch_->view();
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
  auto red = redeemClaim(os_, opts_.center, opts_.code, opts_.deviceName, texts_,
                         hooks_.afterRedeem, authorise, {opts_.model, opts_.context});
  if (!red) {
    if (authorised) launch_->abandon();
    if (red.error().kind == ErrorKind::Canceled) return end(RunOutcome::Canceled);
    return end(RunOutcome::NotStarted, red.error().text);
  }
  // The file goes on every way out from here.
  CleanupFn clean = red->creds.cleanup;
  enter(RunStage::Launching);
  if (auto s = launch_->begin(red->creds.path); !s) {
    if (clean) clean();
    return end(RunOutcome::NotStarted, s.error().msg);
  }
  followToEnd();
  if (clean) clean();
}

}  // namespace kestrune
