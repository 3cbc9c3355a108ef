// The one installer run of this user that may go on at a time, as every
// process of the client can tell from the state directory, including one
// started after the run's starter was killed.
//
// A run is live while someone holds the lock on `install.lock` and its
// record (`install.run`: kind, starter's process ID, log, credentials file)
// shows neither an orderly end nor the end sentinel in its log. The starter
// takes the lock before anything is spent (`claimRunSlot`) and hands the
// locked file to the privileged command as its standard input. pkexec and
// sudo keep the standard streams, so the launcher, the wrapper and the
// installer inherit the open file and hold the lock for the run's whole life,
// also when the starter is gone; background jobs the installer starts get the
// null device as standard input and do not keep it. Standard input rather
// than the log: a file the installer only reads, which no front end removes
// or truncates, and which stays the run's own when a later front end resets
// the log.
//
// Where a platform cannot hand the file over (macOS's osascript, Windows),
// the lock lives as long as the starter.
//
// Thread-safety: the functions keep no state; a RunSlot belongs to one owner
// at a time (move it, don't share it).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "install/run_kind.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

inline constexpr const char* kRunLockName = "install.lock";
inline constexpr const char* kRunRecordName = "install.run";

struct RunInfo {
  RunKind kind = RunKind::Install;
  long pid = 0;                // the process that claimed the slot
  std::string log;             // the run's log file
  std::string creds;           // its credentials file; "" none (yet)
  std::int64_t startedAt = 0;  // Unix seconds
  bool ended = false;          // the starter saw the privileged command end
};

struct LiveRun {
  // As recorded. A record that cannot be read yet (its starter is between
  // taking the lock and writing it) reads as an install with pid 0 and the
  // state directory's install.log.
  RunInfo info;
  // The starter still runs. False: nobody follows the run; adopt it (follow
  // `info.log` until its end sentinel).
  bool starterAlive = false;
};

// The live run, if there is one. Errors read as "none": a slot that cannot
// be inspected cannot be claimed either. While the lock is held this reads
// the run's log for its end sentinel: ask at a start, before a run and on a
// status request, not on every frame.
std::optional<LiveRun> findLiveRun(Os& os);

struct RunSlotRefused {
  // A run is going on (the front end says its own "正在安装中"); `live` is
  // what its record says. Not busy: the slot could not be taken (`text`).
  bool busy = false;
  std::optional<LiveRun> live;
  std::string text;
};

// The claimed slot: holds the lock until released. Pass `handle()` to the
// privileged command as its standard input (Stream::of) so that the run
// holds the lock itself, and call `finished()` once that command has
// returned (or was never started).
class RunSlot {
 public:
  RunSlot(RunSlot&& o) noexcept;
  RunSlot& operator=(RunSlot&& o) noexcept;
  RunSlot(const RunSlot&) = delete;
  RunSlot& operator=(const RunSlot&) = delete;
  ~RunSlot();  // release(): a run still going on stays live

  NativeHandle handle() const { return handle_; }
  const RunInfo& info() const { return info_; }
  // Names the run's credentials file in the record once it exists, so that
  // the stale-file sweep keeps it for as long as the run is live.
  Status setCreds(const std::string& path);
  // The privileged command has returned: records the end (so that whatever
  // it left holding the file cannot block later runs) and releases.
  void finished();
  // Lets go of our handle only; the lock ends once the command's inherited
  // copy is closed too. A front end that quits during the run does this: the
  // run stays live for the next one to adopt. Harmless twice.
  void release();

 private:
  friend std::expected<RunSlot, RunSlotRefused> claimRunSlot(Os&, RunKind, const std::string&);
  RunSlot(Os& os, NativeHandle h, RunInfo info, std::string record);
  Os* os_;
  NativeHandle handle_;
  RunInfo info_;
  std::string record_;
};

// Takes the slot for a run of `kind` logging to `log` (empty: install.log in
// the state directory): the lock, a fresh record, and the previous run's log
// removed (so that its end sentinel cannot end the new run). Refused while a
// run is live. A lock still held by something a finished run left behind is
// broken: such a holder cannot block every later run.
std::expected<RunSlot, RunSlotRefused> claimRunSlot(Os& os, RunKind kind,
                                                    const std::string& log = "");

}  // namespace kestrune
