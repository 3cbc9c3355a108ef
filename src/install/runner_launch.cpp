#include "install/runner_launch.h"

#include <atomic>
#include <chrono>

namespace kestrune {
namespace {

class RunnerLaunch final : public Launch {
 public:
  RunnerLaunch(Os& os, std::shared_ptr<Runner> r) : os_(os), runner_(std::move(r)) {}

  Status ready() override { return runner_->elevationReady(); }

  void holdRunLock(NativeHandle lock) override { req_.runLock = lock; }

  Status authorise(const RunOptions& o) override {
    req_.uninstall = o.kind == RunKind::Uninstall;
    req_.credsPath = o.credsPath;
    req_.dataDrive = o.dataDrive;
    req_.dataDir = o.dataDir;
    req_.noIdleDetect = o.noIdleDetect;
    // Without a channel for the credentials (macOS) the dialog comes with
    // the start, after the redeem.
    later_ = !req_.uninstall && req_.credsPath.empty() && runner_->handsCredsLater();
    if (!req_.uninstall && !later_) return {};
    req_.credsLater = later_;
    used_ = true;
    if (auto s = runner_->Start(req_); !s) return s;
    started_ = true;
    return later_ ? runner_->awaitAuthorised() : Status();
  }

  Status begin(const std::string& credsPath) override {
    if (later_) {
      auto text = os_.readFile(credsPath, 64 << 10);
      if (!text) {
        runner_->abandon();
        return fail(text.error());
      }
      return runner_->handOver(*text);
    }
    if (started_) return {};
    if (!credsPath.empty()) req_.credsPath = credsPath;
    used_ = true;
    if (auto s = runner_->Start(req_); !s) return s;
    started_ = true;
    return {};
  }

  void abandon() override {
    if (later_) runner_->abandon();
  }

  bool adopt(const LiveRun& live) override {
    if (started_ || !runner_->adopt(live)) return false;
    used_ = true;
    adopted_ = true;
    return true;
  }

  bool settled() const override { return runner_->waitFinished(0); }

  void follow(const std::function<void()>& changed) override {
    if (adopted_) {
      // Its end is known from the log's sentinel or from its slot coming free.
      runner_->watchAdopted();
      if (changed) changed();
      return;
    }
    if (!started_) return;
    for (;;) {
      // Wakes as soon as the privileged command has returned, so the run's
      // slot is free by the time its end shows.
      bool ended = runner_->waitFinished(500);
      if (!runner_->snapshot().running) break;
      if (ended) os_.sleep(std::chrono::milliseconds(500));
      if (runner_->poll()) {
        runner_->invalidate();
        if (changed) changed();
      }
    }
    if (changed) changed();
  }

  std::optional<uint64_t> changes() const override {
    // Until this launch has used the runner its view is the empty one.
    return used_ ? runner_->changes() + 1 : 0;
  }

  LaunchView view() const override {
    // The runner outlives its runs (the window keeps one): until this launch
    // has used it, what it shows is an earlier run's, not this one's.
    if (!used_) return {};
    RunnerSnapshot s = runner_->snapshot();
    LaunchView v;
    v.canceled = s.done && !s.ok && runner_->reasonOf().empty() && !s.lines.empty() &&
                 s.lines.back() == std::string("× ") + kCanceledText;
    v.title = std::move(s.title);
    v.lines = std::move(s.lines);
    v.running = s.running;
    v.done = s.done;
    v.ok = s.ok;
    v.reason = runner_->reasonOf();
    v.envOnly = runner_->envOnlyOf();
    v.needReboot = runner_->needRebootOf();
    return v;
  }

 private:
  Os& os_;
  std::shared_ptr<Runner> runner_;
  RunSpec req_;
  bool later_ = false, started_ = false, adopted_ = false;
  std::atomic<bool> used_{false};  // read by view() on any thread
};

}  // namespace

std::shared_ptr<Launch> backgroundLaunch(Os& os, std::shared_ptr<Runner> runner) {
  return std::make_shared<RunnerLaunch>(os, std::move(runner));
}

}  // namespace kestrune
