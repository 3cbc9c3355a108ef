// A stand-in for the privileged step of an install: instead of running the
// launcher as root it writes one of the installer's reference logs into the
// log descriptor, line by line at a chosen pace, then the wrapper's end
// sentinel with the run's status, as the wrapper would. Nothing runs as root
// and nothing on the machine changes. The window's tests use it in process;
// `kestrune-devcenter --replay-install` (scripts/demo's pkexec) runs it as a
// program; kestrune-snap-install takes its screenshots with it.
//
// Thread-safety: `run` may be called from any thread; `hold`, `written` and
// `runs` are atomics, the wrapper text is guarded.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "install/elevate.h"
#include "install/log_follower.h"
#include "os/base/error.h"

namespace kestrune::devcenter {

// The whole file, "" when it cannot be read.
std::string readWholeFile(const std::string& path);

class ReplayAdmin : public AdminRunner {
 public:
  ReplayAdmin(std::string log, int status, std::chrono::milliseconds perLine = {})
      : log_(std::move(log)), status_(status), perLine_(perLine) {}

  // The text of the wrapper script an argument vector names (the runner's
  // install-run.sh, whose last line carries the installer's arguments); ""
  // when it names none.
  static std::string wrapperOf(const std::vector<std::string>& argv) {
    const std::string tail = "/install-run.sh";
    for (const auto& a : argv)
      if (a.size() > tail.size() && a.compare(a.size() - tail.size(), tail.size(), tail) == 0)
        return readWholeFile(a);
    return "";
  }

  // Whether a launcher argument vector asks for the credentials on standard
  // input; if so, answers "ready" on `in` as the launcher does and reads them
  // to the end. False: they were asked for and none came (the launcher would
  // end without running anything).
  static bool takeCredentials(const std::vector<std::string>& argv, int in) {
    // /bin/bash -c <script> kestrune-launch <dir> <installer> <sha> <creds> …
    if (argv.size() < 8 || argv[3] != "kestrune-launch" || argv[7] != "-") return true;
    if (::write(in, "ready\n", 6) != 6) return false;
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return !got.empty();
  }

  bool handsDescriptors() const override { return true; }
  bool takesInput() const override { return true; }
  AdminOutcome runWith(const std::vector<std::string>& argv, NativeHandle log,
                       NativeHandle in) override {
    if (dismiss.load()) return {Error(kPkexecCanceled, ErrorKind::Canceled), ""};
    if (in != kNoHandle && !takeCredentials(argv, static_cast<int>(in)))
      return {Error("exit status 125"), "kestrune-launch: 没有收到凭据"};
    return run(argv, log);
  }
  // Writes the log into `log`; while `hold` is set it waits before the
  // sentinel (a run in progress).
  AdminOutcome run(const std::vector<std::string>& argv, NativeHandle log) override {
    int logFd = static_cast<int>(log);
    if (std::string w = wrapperOf(argv); !w.empty()) {
      std::lock_guard<std::mutex> l(m_);
      wrapper_ = std::move(w);
    }
    std::istringstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      line += "\n";
      put(logFd, line);
      if (perLine_.count() > 0) std::this_thread::sleep_for(perLine_);
      ++written;
    }
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    put(logFd, "\n" + std::string(kDoneMarker) + std::to_string(status_) + "\n");
    ++runs;
    return {};
  }
  // The wrapper text of the last run (its installer arguments).
  std::string wrapper() const {
    std::lock_guard<std::mutex> l(m_);
    return wrapper_;
  }
  std::atomic<bool> hold{false};
  std::atomic<bool> dismiss{false};  // answer like a dismissed dialog: nothing runs
  std::atomic<int> written{0}, runs{0};

 private:
  static void put(int fd, const std::string& s) {
    if (fd < 0) return;
    ssize_t n = ::write(fd, s.data(), s.size());
    (void)n;
  }
  std::string log_;
  int status_;
  std::chrono::milliseconds perLine_;
  mutable std::mutex m_;
  std::string wrapper_;
};

// What a replay shows: the log the stand-in writes and the status it ends with.
struct ReplayRun {
  std::string log;
  int status = 0;
};

// The replay of one outcome, from the reference logs in `logDir`
// (tests/data/installer-out): "success", "failure" (no NVIDIA card),
// "reboot" (status 0 with the reboot sentinel), "env-only" (a success that
// cannot run a model) or "uninstall". The Linux installer itself prints
// neither sentinel, so those two add the sentinel line to one of its logs.
// Errors: an unknown outcome, a log that cannot be read.
Result<ReplayRun> replayRun(const std::string& outcome, const std::string& logDir);

// The outcome names replayRun knows, for help texts.
inline constexpr const char* kReplayOutcomes = "success、failure、reboot、env-only";

}  // namespace kestrune::devcenter
