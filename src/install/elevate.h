// "Run as administrator": the one platform operation the installer runner
// needs. Abstract so tests can swap in fakes and force either path.
//
// Linux: already root → run the argument vector directly; otherwise through
// pkexec with the same vector (no shell string). A dismissed or refused
// pkexec dialog (exit statuses 126 and 127) comes back as an error of kind
// Canceled whose text contains "user canceled"; the command did not run.
// macOS: osascript "do shell script … with administrator privileges"; a
// dismissed dialog comes back as kind Canceled (osascriptCanceled).
//
// Thread-safety: `run` blocks until the command ended; implementations keep
// no state between calls, so one instance may serve several tasks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// The outcome of one privileged run, as the runner's `wait` takes it.
struct AdminOutcome {
  std::optional<Error> err;  // none: the command exited with status 0
  std::string out;           // what the mechanism itself printed (not the command's output)
};

class AdminRunner {
 public:
  virtual ~AdminRunner() = default;

  // True when `run` can hand `logFd` to the command as its standard output
  // (Linux). False: the command must open its log itself (macOS).
  virtual bool handsDescriptors() const = 0;

  // Runs `argv` as root with a limit of 36,000 seconds. With handsDescriptors,
  // `log` (a descriptor of the log file) becomes the command's standard
  // output; its standard error is captured into `out`. Without, argv is
  // joined shell-quoted into one command line.
  virtual AdminOutcome run(const std::vector<std::string>& argv, NativeHandle log) = 0;

  // True when `runWith` can also hand the command a standard input: the
  // channel over which the launcher, once it runs as root, asks for the
  // credentials (so a claim code is spent only after the dialog was accepted).
  virtual bool takesInput() const { return false; }
  // `run` with `in` as the command's standard input (kNoHandle: none).
  virtual AdminOutcome runWith(const std::vector<std::string>& argv, NativeHandle log,
                               NativeHandle /*in*/) {
    return run(argv, log);
  }

  // `runWith`, and `hold` (kNoHandle: none) stays open in the command for
  // its whole life: the run slot's lock, so that the run keeps its slot when
  // the starter is gone. Where the platform cannot hand it over the command
  // runs without it (the slot then lives as long as the starter).
  virtual AdminOutcome runHolding(const std::vector<std::string>& argv, NativeHandle log,
                                  NativeHandle in, NativeHandle /*hold*/) {
    return runWith(argv, log, in);
  }

  // Whether `run` can start at all (the elevation program is there), asked
  // before a claim code is spent. The error is the text `run` would fail with.
  virtual Status ready() { return {}; }
};

// The text of a cancelled authorisation returned by the Linux runner.
inline constexpr const char* kPkexecCanceled = "pkexec: user canceled";

// Whether osascript's standard error says the authentication dialog was
// dismissed: its own error number -128 closes the message ("execution error:
// User canceled. (-128)"); the command's texts come before it, the command's
// exit status would stand there instead.
inline bool osascriptCanceled(std::string_view err) {
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r' || err.back() == ' '))
    err.remove_suffix(1);
  return err.ends_with("(-128)");
}

// The platform's runner over `os` (which must outlive it). On Linux
// `os.isAdmin()` decides direct run vs pkexec; pkexec is looked up on PATH at
// each run.
std::shared_ptr<AdminRunner> platformAdminRunner(Os& os);

}  // namespace kestrune
