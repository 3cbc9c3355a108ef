// One install or uninstall run, whatever front end started it: the checks
// before a claim code is spent, the authorisation, the redeem, the
// credentials file, the privileged launch, following it to its end and the
// clean-up on every way out. Front ends render its snapshot.
//
// The order matters: the launch is authorised (the elevation dialog
// accepted, or sudo satisfied) before the code is redeemed, so a dismissed
// dialog leaves the code unspent. How the privileged side runs is a Launch
// strategy: in the background with its log followed (window, agent), or in
// the foreground on the terminal (command line).
//
// One run of this user at a time: `run` tidies stale credentials files and
// claims the run slot (live_run.h) before anything is spent; a live run
// refuses it (snapshot `busy`). A redeemed code's result is kept
// (redeemed.h) until a run with it succeeds, so the run after a reboot, a
// failure or a dismissed dialog goes on with the same code unspent.
//
// Thread-safety: `run` blocks (network, the whole run) and is called once,
// on a background task or the command line's own thread; `snapshot` may be
// called from any thread at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "center/records.h"
#include "install/creds.h"
#include "install/live_run.h"
#include "install/run_kind.h"
#include "os/base/counted_lock.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// Where a run is.
enum class RunStage { Idle, Checking, Authorising, Redeeming, Launching, Running, Finished };

enum class RunOutcome {
  None,        // not ended yet
  Succeeded,   // the installer ended with status 0
  Failed,      // the run started and failed
  Canceled,    // the authorisation was refused: nothing ran, no code spent
  NotStarted,  // a check, the redeem or the credentials file failed: `notStarted` says why
};

// Everything one run is told; nothing is read from process-wide state.
struct RunOptions {
  RunKind kind = RunKind::Install;
  std::string center;      // the --center value ("" the environment or the default)
  std::string code;        // install: the claim code (trimmed here)
  std::string credsPath;   // install: already redeemed credentials; then no code is redeemed
  std::string deviceName;  // "" the host name
  std::string model;       // overrides the redeemed tier ("" keep)
  int64_t context = 0;     // overrides the redeemed context (0 keep)
  bool noIdleDetect = false;
  bool cpu = false;       // CPU-only mode (accepted, no effect on the run yet)
  std::string dataDrive;  // the chosen disk ("" automatic)
  std::string dataDir;    // its folder for the weights ("" the installer chooses)
};

// What the privileged side has shown so far.
struct LaunchView {
  std::string title;
  std::vector<std::string> lines;
  bool running = false, done = false, ok = false;
  bool canceled = false;  // the authorisation was refused
  std::string reason, envOnly, needReboot;
  int exitStatus = 0;  // foreground: the installer's exit status (-1 a signal)
  bool operator==(const LaunchView&) const = default;
};

// How the privileged side runs.
class Launch {
 public:
  virtual ~Launch() = default;
  // Cheap: the elevation program is there. Asked before anything else.
  virtual Status ready() = 0;
  // Starts, or prepares, the privileged side for `o` and returns once it is
  // authorised; kind Canceled when the user refused. Nothing is spent yet.
  virtual Status authorise(const RunOptions& o) = 0;
  // The credentials file for the authorised run ("" none: uninstall, or
  // already given in the options); the run goes on.
  virtual Status begin(const std::string& credsPath) = 0;
  // No credentials will come: the authorised side ends without running.
  virtual void abandon() = 0;
  // Blocks until the run has ended, following it; `changed` after each change.
  virtual void follow(const std::function<void()>& changed) = 0;
  virtual LaunchView view() const = 0;
  // The run slot's locked handle, before `authorise`: handed to the
  // privileged command where the platform can, so that the run holds the
  // slot for its whole life, also when this process is gone. The caller
  // keeps and closes it.
  virtual void holdRunLock(NativeHandle /*lock*/) {}
  // Shows `live`, a run another process started, as this launch's (nothing
  // is started or spent); `follow` then follows it to its end. False when
  // this launch cannot show it (the default).
  virtual bool adopt(const LiveRun& /*live*/) { return false; }
  // Nothing of the run goes on in the background any more: its view is final.
  virtual bool settled() const { return true; }
  // Grows with every change of view() (and at times without one); none when
  // this launch cannot tell (the default): then only a view tells.
  virtual std::optional<uint64_t> changes() const { return std::nullopt; }
};

struct WorkflowSnapshot {
  // This workflow's own number in the process (0: no workflow), so that a
  // front end can tell one run from the next.
  uint64_t id = 0;
  RunKind kind = RunKind::Install;
  RunStage stage = RunStage::Idle;
  RunOutcome outcome = RunOutcome::None;
  LaunchView run;            // title, lines, flags and outcome texts of the privileged side
  std::string stageName;     // from the lines
  double progress = 0;       // 0..1; 1 after a success
  double stageProgress = 0;  // what the lines alone say, also after the end
  std::string notStarted;    // why no run started (the front end's text)
  // Refused because another run of this user is live (notStarted says
  // "正在安装中"); `live` is what its record says, for the front end to adopt.
  bool busy = false;
  std::optional<LiveRun> live;
  bool reusedRedeem = false;  // the code's kept redeem result served, nothing was spent
  bool adopted = false;       // the run shown is another process's (adopt)
  // `run` has returned: the workflow does nothing more for this run.
  bool finished = false;
  // Finished, and the privileged side's background work has ended too: this
  // snapshot does not change any more.
  bool settled = false;
};

struct WorkflowHooks {
  // First of all, before every run (install or uninstall): what must hold or
  // be tidied before anything else happens; an error ends the run unstarted.
  std::function<Status()> beforeRun;
  std::function<void(RunStage)> onStage;                 // entering a stage
  std::function<void(const RedeemResult&)> afterRedeem;  // between redeem and file
  std::function<void()> changed;                         // the snapshot changed
};

class Workflow {
 public:
  Workflow(Os& os, RunOptions opts, std::shared_ptr<Launch> launch, RedeemTexts texts,
           WorkflowHooks hooks = {});

  // All steps, to the end of the run. Call once.
  void run();
  // Instead of the steps: shows `live`, a run another process started (a
  // killed front end's, another front end's), as this workflow's, in the
  // Running stage with the live run's kind; the following `run` follows it
  // to its end. Call before the workflow is shared. False when the launch
  // cannot show it (the workflow stays idle).
  bool adopt(const LiveRun& live);
  WorkflowSnapshot snapshot() const;
  // `run` has returned (cheap: no view of the run is taken).
  bool finished() const;
  // Grows with every change of what snapshot() shows (and at times without
  // one): a reader that saw this count before has seen the state (cheap: no
  // view is taken). None when the launch cannot tell.
  std::optional<uint64_t> changes() const;
  const RunOptions& options() const { return opts_; }

 private:
  void enter(RunStage s);
  void end(RunOutcome o, std::string notStarted = "");
  void runSteps();
  void runInstall();
  void runUninstall();
  void followToEnd();
  Status authoriseOnly();
  // The slot is ours from here to the end of the run.
  bool claimSlot();
  void releaseSlot();
  // The redeem step with a kept result: the same checks and file, no redeem.
  std::expected<Redeemed, RedeemFailure> redeemKept(
      const RedeemResult& kept, const std::function<Status()>& authorise,
      const CredsOverrides& over);  // without a code to spend; ends the run when refused

  Os& os_;
  RunOptions opts_;
  std::shared_ptr<Launch> launch_;
  RedeemTexts texts_;
  WorkflowHooks hooks_;
  mutable std::mutex mu_;
  uint64_t changes_ = 0;  // every change of the state under mu_ takes a CountedLock
  RunStage stage_ = RunStage::Idle;
  RunOutcome outcome_ = RunOutcome::None;
  std::string notStarted_;
  bool busy_ = false, reused_ = false, adopted_ = false, finished_ = false;
  std::optional<LiveRun> live_;
  std::optional<RunSlot> slot_;
  const uint64_t id_;
};

}  // namespace kestrune
