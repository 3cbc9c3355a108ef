// The installer runner: runs the embedded node installer with administrator
// rights in the background and turns its log into state a front end shows
// (title, last 400 lines, running/done/ok, failure reason, the reboot and
// environment-only outcomes, stage and progress).
//
// The installer never talks to the runner. A generated wrapper runs it with
// all output going to install.log and appends the end sentinel with the exit
// status; the runner follows the log (`poll`) and decides the outcome from
// its text, or from the privileged run's own result when no sentinel came.
//
// Root never runs a file the user's processes could change after the client
// wrote it: the privileged command copies wrapper, installer and credentials
// into a fresh root-owned 0700 directory, checks their SHA-256 against the
// values computed here, runs the copies and removes the directory. The log is
// opened here (O_NOFOLLOW) and handed to it as standard output.
//
// Thread-safety: one mutex guards every field; every public member may be
// called from any thread. The lock is never held while a file is read or
// written or while the invalidate action runs. Keep runners in a shared_ptr
// (newRunner): the background task of a run holds one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "install/elevate.h"
#include "install/launcher.h"
#include "install/live_run.h"
#include "install/log_follower.h"
#include "install/log_texts.h"
#include "os/base/counted_lock.h"
#include "os/base/error.h"
#include "os/os.h"
#include "os/tasks.h"

namespace kestrune {

inline constexpr const char* kTitleInstall = "正在安装节点";
inline constexpr const char* kTitleUninstall = "正在卸载节点";
inline constexpr const char* kCanceledText = "已取消授权（没有拿到管理员权限），什么都没改";

// What one privileged run is asked to do.
struct RunSpec {
  bool uninstall = false;
  std::string credsPath;  // a credentials file ready now ("" none)
  // Install: the credentials follow through handOver once the launcher runs
  // as root (only with an AdminRunner that takesInput).
  bool credsLater = false;
  std::string dataDrive;  // the chosen disk ("" automatic)
  std::string dataDir;    // its folder for the weights, --data-dir ("" the installer chooses)
  bool noIdleDetect = false;
  // The run slot's lock, kept open by the privileged command where the
  // elevation can hand it over (kNoHandle: none; the caller keeps it).
  NativeHandle runLock = kNoHandle;
};

struct RunnerSnapshot {
  std::string title;
  std::vector<std::string> lines;
  bool running = false, done = false, ok = false;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Use newRunner.
  Runner(Os& os, std::function<void()> onInvalidate, std::shared_ptr<AdminRunner> admin,
         std::optional<std::string> installer);
  ~Runner();

  // Starts a run in the background and returns at once. Errors: state
  // directory unsafe or installer not writable (runner unchanged); wrapper
  // or launch preparation failed (the run is marked failed with that error
  // as its reason). Only a successful Start is followed by `watch`.
  Status Start(const RunSpec& req);

  // Whether Start can take credsLater (the elevation hands over standard input).
  bool handsCredsLater() const;
  // After a Start with credsLater: blocks until the launcher runs as root and
  // asks for the credentials (then a claim code may be spent), or the
  // privileged run ended first (a dismissed dialog: kind Canceled, the
  // runner in its canceled state).
  Status awaitAuthorised();
  // Hands the credentials text to the waiting launcher; the run goes on.
  Status handOver(const std::string& credsText);
  // No credentials will come (the redeem failed): the launcher ends without
  // running anything and the runner is idle again, as if never started.
  void abandon();

  // Whether this runner's run-as-administrator can start at all
  // (AdminRunner::ready), asked before a claim code is spent.
  Status elevationReady();

  RunnerSnapshot snapshot() const;
  // Grows with every change of what snapshot() and the *Of() readers show
  // (and at times without one): equal counts, the same state, so a reader can
  // skip the copy of the lines.
  uint64_t changes() const;
  std::string reasonOf() const;
  std::string envOnlyOf() const;
  std::string needRebootOf() const;
  std::string dataDriveOf() const;
  bool noIdleDetectOf() const;

  // Re-reads the log; true when its content changed (and the state was
  // updated). One stat when unchanged; only appended bytes after growth; a
  // shrunk or replaced file is read whole. Never started: false.
  bool poll();

  // Every 500 ms: stop when not running; redraw after a changed poll.
  // Run on a background task after a successful Start, then clean up.
  void watch();

  void invalidate();

  // Shows `live`, a run another process started (one that was killed, or
  // another front end), as this runner's: running with its title, its log
  // followed by watchAdopted. Only an idle runner adopts (false otherwise);
  // nothing is removed or started.
  bool adopt(const LiveRun& live);
  // After adopt, on a background task: follows the log until its end
  // sentinel, or until the run's slot is free without one (then the run
  // ended unseen: failed, saying so); then sweeps the credentials files the
  // run left. Returns at once when nothing was adopted.
  void watchAdopted();
  bool adopted() const;

  // Back to a fresh running state with `title` (outcome, lines and log
  // cleared, install.log removed). Start's own step; public for replays.
  void reset(const std::string& title);

  // The step after the privileged run ended (err none: exit status 0; out:
  // the mechanism's own output): canceled, or the outcome when the log held
  // no end sentinel.
  // `gen` names the run the outcome belongs to (from `generation()` at its
  // start); an outcome that arrives after a newer run began changes nothing.
  void wait(const std::optional<Error>& err, const std::string& out,
            std::optional<uint64_t> gen = std::nullopt);
  void markCanceled(const std::string& message, std::optional<uint64_t> gen = std::nullopt);
  uint64_t generation() const;
  // Appends "[time] text\n" to runner.log (0600).
  void trace(const std::string& text);

  // Blocks until the background task of the last Start has fully finished
  // (tests and orderly shutdown); true when it did within the time.
  bool waitFinished(int timeoutMs);

  std::string logPath() const { return logPath_; }

 private:
  void failStart(const std::string& why);
  Status startPrivileged(const RunSpec& req, const std::string& installer,
                         const std::string& installerContent);
  void closeHandover();
  // A fresh running state with `t` (outcome, lines and follower cleared); mu held.
  void beginRunLocked(const std::string& t, bool adopted);
  // The sentinels and end of a view whose lines are already in `lines`; mu held.
  void applyView(const LogView& v);

  mutable std::mutex mu;
  uint64_t changes_ = 0;  // every change of the state under mu takes a CountedLock
  bool running = false;
  bool done = false;
  bool ok = false;
  std::string title;
  std::string reason;
  std::string envOnly;
  std::string needReboot;
  std::string dataDrive;
  std::string dataDir;
  bool noIdleDetect = false;
  std::vector<std::string> lines;
  // `last` of the log, kept incrementally: which file and how much of it.
  LogFollower follower_;
  uint64_t lastDev_ = 0, lastIno_ = 0;
  int64_t lastMtimeNs_ = -1;
  bool haveLast_ = false;
  uint64_t gen_ = 0;      // bumped by reset; a poll that raced a reset drops its read
  bool adopted_ = false;  // the run shown is another process's (adopt)
  std::function<void()> onInvalidate;

  Os& os_;
  std::shared_ptr<AdminRunner> admin_;
  std::optional<std::string> installer_;  // none: the embedded installer
  std::string logPath_;
  // Our end of the credentials channel and whether the privileged run's task
  // has ended (then no "ready" can come any more).
  NativeHandle handover_ = kNoHandle;
  bool runEnded_ = false;
  TaskGroup tasks_;  // the privileged run's task
};

// An idle runner whose log is install.log in the state directory (removed
// here, unless a run is live: that log is the live run's). `os` must outlive it. `onInvalidate`
// asks the window for a frame (none in the agent); `admin` replaces the platform's
// run-as-administrator and `installer` the embedded installer's text (tests).
std::shared_ptr<Runner> newRunner(Os& os, std::function<void()> onInvalidate = {},
                                  std::shared_ptr<AdminRunner> admin = nullptr,
                                  std::optional<std::string> installer = std::nullopt);

}  // namespace kestrune
