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

#include "center/error.h"
#include "install/elevate.h"

namespace kestrune {

// Sentinel markers: a marker followed directly by its value.
inline constexpr std::string_view kDoneMarker = "__KESTRUNE_DONE__=";
inline constexpr std::string_view kNeedRebootMarker = "__KESTRUNE_NEED_REBOOT__=";
inline constexpr std::string_view kEnvOnlyMarker = "__KESTRUNE_ENV_ONLY__=";

inline constexpr const char* kTitleInstall = "正在安装节点";
inline constexpr const char* kTitleUninstall = "正在卸载节点";
inline constexpr const char* kCanceledText = "已取消授权（没有拿到管理员权限），什么都没改";
inline constexpr size_t kMaxLines = 400;

// ---- pure helpers (no state, any thread) ----

// Removes every "\033[" + digits/semicolons + one ASCII letter.
std::string stripColour(std::string_view s);
// The same through a regular expression (the reference form; slow).
std::string stripColourRegex(std::string_view s);

// 'text' in single quotes, each ' written as '\''.
std::string shellQuote(std::string_view s);
// An AppleScript string literal: backslashes doubled, then quotes escaped.
std::string appleQuote(std::string_view s);

// The first non-blank line, trimmed; longer than 300 bytes: its first 300
// bytes and "…". None: "".
std::string firstLine(std::string_view s);

struct Stage {
  std::string name;
  double progress = 0;  // 0..1
};
// Stage from the last matching line; progress from a "NN%]" among the last 12.
Stage stageOf(const std::vector<std::string>& lines);

// The reason of the diagnosis row matching the line nearest the end; "".
std::string diagnose(const std::vector<std::string>& lines);

// The wrapper's ten lines. `installer` and `logPath` are quoted here;
// `argText` is inserted as it stands. `logPath` empty: the wrapper's output is
// its own standard output (the log descriptor handed over by the launcher).
std::string wrapScript(const std::string& installer, const std::string& argText,
                       const std::string& logPath);
// " --uninstall" or " --creds 'path'" (nothing without a path), then
// " --no-idle-detect" when asked, then " --data-dir 'folder'" for an install
// with a chosen folder.
std::string wrapperArgs(bool uninstall, const std::string& credsPath, bool noIdleDetect,
                        const std::string& dataDir = "");

// What the sentinels and lines of a log text say (poll steps 3-7).
struct LogView {
  std::optional<std::string> needReboot;  // first reboot sentinel's value, when not empty
  std::optional<std::string> envOnly;     // first environment-only sentinel's value, when not empty
  std::optional<std::string> doneCode;    // the end sentinel's value, when present
  std::vector<std::string> lines;         // last 400, without colour and sentinels
  bool operator==(const LogView&) const = default;
};
// The whole-text algorithm; `regex` picks the colour stripper.
LogView parseLogWhole(std::string_view content, bool regex = true);

// The same view, fed in chunks: colour sequences and sentinels may straddle
// chunk borders. Cost per chunk: the chunk plus the last 400 lines.
class LogFollower {
 public:
  void clear();
  void append(std::string_view raw);
  LogView view() const;
  size_t rawSize() const { return rawSize_; }

 private:
  std::string text_;     // colour-stripped text of every byte but `pending_`
  std::string pending_;  // raw tail that may still become a colour sequence
  size_t rawSize_ = 0;
  size_t searched_ = 0;  // marker search covered text_[0, searched_)
  size_t firstDone_ = std::string::npos, firstReboot_ = std::string::npos,
         firstEnv_ = std::string::npos;
};

// Writes the embedded node-install.sh into the state directory (0700,
// replacing an older copy); returns its path.
Result<std::string> installerFile();
// The text installerFile writes (and the launcher checks the copy against).
Result<std::string> installerText();
// Replaces the embedded installer with a stand-in for this process (tests,
// which must never run the real one); none: back to the embedded file.
void setInstallerForTest(std::optional<std::string> text);

// The state directory must belong to the current user and must not be
// writable by group or others before anything runs as root from it.
Status checkStateDirSafe(const std::string& dir);

// The fixed privileged launcher (a constant bash program; data only through
// its positional parameters): make the fresh root-owned directory, copy and
// check the files, run, remove. Shared with the command line.
extern const char* const kLauncherScript;
// The launcher's exit status when it refused to run anything.
inline constexpr int kLauncherRefused = 125;

struct LaunchFiles {
  std::string privDir;       // fresh directory root creates (must not exist)
  std::string installer;     // installer file the client wrote
  std::string installerSha;  // its SHA-256 (hex)
  std::string creds;         // credentials file; "" none
  std::string credsSha;      // its SHA-256; "" = pass `creds` through uncopied (unreadable here)
  std::string wrapper;       // "" = run the installer copy directly with `extra`
  std::string wrapperSha;
  std::vector<std::string> extra;  // installer arguments (direct mode)
};
// /bin/bash -c kLauncherScript kestrune-launch <positional parameters>.
std::vector<std::string> launcherArgv(const LaunchFiles& f);
// A fresh, unguessable directory name under the system's temporary directory.
std::string newPrivDir();
// Where the installer copy / credentials copy live inside privDir.
std::string privInstaller(const std::string& privDir);
std::string privCreds(const std::string& privDir);

struct RunnerSnapshot {
  std::string title;
  std::vector<std::string> lines;
  bool running = false, done = false, ok = false;
};

class Runner : public std::enable_shared_from_this<Runner> {
 public:
  // Use newRunner.
  Runner(std::function<void()> onInvalidate, std::shared_ptr<AdminRunner> admin);
  ~Runner();

  // Starts a run in the background and returns at once. Errors: state
  // directory unsafe or installer not writable (runner unchanged); wrapper
  // or launch preparation failed (the run is marked failed with that error
  // as its reason). Only a successful Start is followed by `watch`.
  // `dataDir`: the folder for the model weights on the chosen disk, passed to
  // the installer as --data-dir ("" lets the installer choose).
  Status Start(bool uninstall, const std::string& credsPath, const std::string& dataDrive,
               bool noIdleDetect = false, const std::string& dataDir = "");

  RunnerSnapshot snapshot() const;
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
  Status startPrivileged(bool uninstall, const std::string& installer,
                         const std::string& installerContent, const std::string& credsPath);
  void applyView(LogView v);  // poll step 8; mu held

  mutable std::mutex mu;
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
  uint64_t gen_ = 0;  // bumped by reset; a poll that raced a reset drops its read
  std::function<void()> onInvalidate;

  std::shared_ptr<AdminRunner> admin_;
  std::string logPath_;
  std::condition_variable finishedCv_;
  int tasks_ = 0;  // background tasks not yet finished (under mu)
};

// An idle runner whose log is install.log in the state directory (removed
// here). `onInvalidate` asks the window for a frame (none in the agent);
// `admin` replaces the platform's run-as-administrator (tests).
std::shared_ptr<Runner> newRunner(std::function<void()> onInvalidate = {},
                                  std::shared_ptr<AdminRunner> admin = nullptr);

}  // namespace kestrune
