// The one seam to the operating system. Every outside effect of the core and
// the front ends (running programs, files and folders, where home and the
// state directory are, the running executable, the host name, the clock and
// sleeping) goes through an `Os` passed by reference, so tests swap in the
// fake of tests/support/fake_os.h that records what was asked and can make any
// call fail. Background work goes through a `TaskGroup` (os/tasks.h).
//
// One real implementation per platform family, chosen in the build files:
// os_posix.cpp (Linux and macOS) and its Windows twin. `platformOs()` makes it;
// `main` owns the one instance and hands it down. There is no process-wide
// default.
//
// The header holds no platform types: descriptors and handles travel as
// `NativeHandle` (a file descriptor on POSIX, a HANDLE on Windows).
//
// Thread-safety: every member may be called from any thread at once; the real
// implementations keep no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/base/error.h"

namespace kestrune {

// A file descriptor (POSIX) or HANDLE (Windows) as an integer; -1: none.
using NativeHandle = std::intptr_t;
inline constexpr NativeHandle kNoHandle = -1;

// ---------------------------------------------------------------------------
// Processes.

// What one standard stream of a child is.
struct Stream {
  enum class Kind {
    Inherit,  // this process's own stream
    Null,     // the null device
    Capture,  // a pipe read into the result, at most `cap` bytes kept (the rest is drained)
    Handle,   // the given descriptor / handle, which the caller keeps and closes
    ToOut,    // standard error only: the same place as standard output
  };
  Kind kind = Kind::Inherit;
  std::size_t cap = 0;
  NativeHandle handle = kNoHandle;

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null, 0, kNoHandle}; }
  static Stream capture(std::size_t cap = 4u << 20) { return {Kind::Capture, cap, kNoHandle}; }
  static Stream of(NativeHandle h) { return {Kind::Handle, 0, h}; }
  static Stream toOut() { return {Kind::ToOut, 0, kNoHandle}; }
};

// One program run: an argument vector, never a shell string.
struct SpawnSpec {
  // argv[0] is the program: with a path separator it is used as it stands,
  // otherwise it is searched for with `findProgram`.
  std::vector<std::string> argv;
  Stream in = Stream::null();
  Stream out = Stream::capture();
  Stream err = Stream::null();
  // Own process group (POSIX) / job (Windows): the time limit then ends the
  // program and everything it started.
  bool ownGroup = true;
  // 0: no limit. At the limit the child (its group with ownGroup) is killed.
  std::chrono::milliseconds timeout{0};
  // A program the user talks to on this terminal (sudo asking for a
  // password, say): while it runs this process ignores the interrupt and
  // quit keys, which the terminal sends to the program too, so that it lives
  // on to clean up after the program ends (the program itself starts with the
  // default handling).
  bool foreground = false;
  // With ownGroup and captured output: the run ends only when the captured
  // streams are closed too (a child the program left behind holding them
  // keeps it running until the limit). Off: the run ends when the program
  // exits, with what was already written.
  bool waitForOutputEnd = true;
};

struct SpawnResult {
  bool started = false;    // the program was found and began running
  std::string startError;  // why not, when !started
  bool timedOut = false;   // killed at the time limit
  bool signaled = false;   // ended by a signal (not the time limit)
  std::string signalName;  // its description, when signaled
  int exitCode = -1;       // exit status; -1 unless it exited on its own
  std::string out;         // captured standard output (and error with ToOut)
  std::string err;         // captured standard error

  // Ran to the end and exited with 0.
  bool ok() const { return started && !timedOut && !signaled && exitCode == 0; }
};

// ---------------------------------------------------------------------------
// Files.

// File-system space of the volume holding a path.
struct FsStat {
  std::uint64_t availBlocks = 0;  // blocks available to an unprivileged user
  std::uint64_t blockSize = 0;    // fundamental block size in bytes
  std::uint64_t device = 0;       // identifies the volume
};

// What a path names (links are not followed).
struct FileInfo {
  enum class Type { Regular, Directory, Link, Other };
  Type type = Type::Other;
  std::uint64_t size = 0;
  std::uint64_t device = 0, inode = 0;  // identity: a replaced file differs
  std::int64_t mtimeNs = 0;
  unsigned mode = 0;        // permission bits (POSIX; Windows: 0700 or 0500)
  bool ownedByUs = false;   // owned by the effective user
  std::int64_t owner = -1;  // the owner's user id (POSIX); -1 where there is none (Windows)
};

// A file's content together with what was read: the identity and owner of
// the file actually opened, not of whatever the name points to a moment later.
struct FileRead {
  std::string content;
  FileInfo info;
};

class Os {
 public:
  virtual ~Os() = default;

  // ---- processes ----

  // Runs the program to its end (blocking). Never throws.
  virtual SpawnResult spawn(const SpawnSpec& launch) = 0;
  // The PATH rule: `program` itself when it holds a path separator and is an
  // executable file; else the first executable file of that name in the
  // PATH entries. Empty and relative entries are skipped: they would name the
  // working directory, and a root process must not run a program from
  // wherever it happens to stand. Nullopt when there is none.
  virtual std::optional<std::string> findProgram(const std::string& program) = 0;
  // Whether the process exists (also when it belongs to someone else).
  // Non-positive IDs: false.
  virtual bool processAlive(long pid) = 0;
  // Ends the process at once; errors ignored; non-positive IDs ignored.
  virtual void killProcess(long pid) = 0;
  // Whether `pid` is verifiably an agent of this product run by this user: it
  // runs as the effective user, its executable is a kestrune program, and it
  // holds the socket listening on loopback TCP `port`. False whenever any of
  // it cannot be told (the default: a platform that cannot tell never
  // signals what a stale file names).
  virtual bool isOwnAgentProcess(long pid, int port) {
    (void)pid;
    (void)port;
    return false;
  }
  virtual long currentPid() = 0;
  virtual long parentPid() = 0;
  // Running with administrator rights (POSIX: effective user id 0).
  virtual bool isAdmin() = 0;

  // ---- environment ----

  // The environment variable; nullopt when unset (an empty value is a value).
  virtual std::optional<std::string> env(const std::string& name) = 0;
  // The home directory ($HOME); empty when there is none.
  virtual std::string homeDir() = 0;
  // Where temporary files go ($TMPDIR when set and not empty, else /tmp).
  virtual std::string tempDir() = 0;
  // The running executable, absolute; empty when unknown.
  virtual std::string selfExe() = 0;
  virtual Result<std::string> hostName() = 0;
  // The processors online as the system counts them; at least 1.
  virtual int processorCount() = 0;
  // `n` bytes from the system's cryptographic random source (for secrets
  // and names nobody may guess).
  virtual Result<std::string> randomBytes(std::size_t n) = 0;

  // ---- files and folders ----

  // Whole content of a file, up to `max` bytes (files under /proc report a
  // size of 0, so this reads to the end). Errors: the system's text.
  virtual Result<std::string> readFile(const std::string& path, std::size_t max = 4u << 20) = 0;
  // Replaces `path` atomically: a temporary file in the same folder (created
  // with `mode`, never following a link), written, flushed to disk, renamed.
  virtual Status writeFileAtomic(const std::string& path, const std::string& content,
                                 unsigned mode = 0600) = 0;
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removes a file or an empty folder; a missing one is no error.
  virtual Status remove(const std::string& path) = 0;
  // Removes a folder and everything in it; a missing one is no error.
  virtual Status removeAll(const std::string& path) = 0;
  // Creates the folder and missing parents with `mode`; an existing one is no error.
  virtual Status makeDirs(const std::string& path, unsigned mode = 0700) = 0;
  // A fresh folder `<parent>/<prefix>XXXXXX` only this user may enter.
  virtual Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) = 0;
  virtual std::optional<FileInfo> fileInfo(const std::string& path) = 0;
  // The names in a folder ("." and ".." left out), in no particular order.
  // Errors: the system's text.
  virtual Result<std::vector<std::string>> listDir(const std::string& path) = 0;
  virtual std::optional<FsStat> diskSpace(const std::string& path) = 0;
  // Opens `path` for appending, creating it with `mode`, never through a
  // link; the caller closes it with closeHandle.
  virtual Result<NativeHandle> openAppend(const std::string& path, unsigned mode = 0600) = 0;
  virtual void closeHandle(NativeHandle h) = 0;
  // The effective user id (POSIX); -1 on Windows, which has none.
  virtual std::int64_t userId() = 0;

  // ---- files: never through a link, created exclusively, by identity ----
  // A regular file's content, up to `max` bytes, never through a link in its
  // last part, with the identity and owner of what was read. Anything else
  // there (a link, a folder, a pipe, a device) is refused unread.
  virtual Result<FileRead> readFileNoFollow(const std::string& path,
                                            std::size_t max = 4u << 20) = 0;
  // Creates `path` for writing with exactly `mode` (whatever the umask),
  // only when nothing of that name exists, a dangling link included; the
  // caller closes it with closeHandle.
  virtual Result<NativeHandle> createExclusive(const std::string& path, unsigned mode = 0600) = 0;
  // Opens `path` for writing, created with `mode` when missing, emptied when
  // not, never through a link.
  virtual Result<NativeHandle> openTruncate(const std::string& path, unsigned mode = 0600) = 0;
  // Opens an existing regular file for reading, never through a link.
  virtual Result<NativeHandle> openRead(const std::string& path) = 0;
  // Up to `max` bytes from where the handle stands; empty at the end.
  virtual Result<std::string> readSome(NativeHandle h, std::size_t max) = 0;
  // Up to `max` bytes from `offset`, whatever the handle's own place (a log
  // followed from where the last read ended); empty at or past the end.
  virtual Result<std::string> readAt(NativeHandle h, std::uint64_t offset, std::size_t max) = 0;
  // Writes all of `data` (short writes are carried on).
  virtual Status writeAll(NativeHandle h, std::string_view data) = 0;
  // Writes all of `data` at `offset`, whatever the handle's own place (an
  // archive written with seeks back into it).
  virtual Status writeAt(NativeHandle /*h*/, std::uint64_t /*offset*/, std::string_view /*data*/) {
    return fail("write: 本平台不支持按位置写");
  }
  // Cuts or extends the file to `size` bytes.
  virtual Status resizeHandle(NativeHandle /*h*/, std::uint64_t /*size*/) {
    return fail("resize: 本平台不支持改文件长度");
  }
  // Flushes what was written through the handle to the disk.
  virtual Status syncHandle(NativeHandle h) = 0;
  // What an open handle names: its identity tells whether the path still
  // names the same file.
  virtual std::optional<FileInfo> handleInfo(NativeHandle h) = 0;

  // ---- time ----

  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;

  // ---- run locks ----
  // An exclusive advisory lock that tells other processes a long operation
  // (an installer run) is going on. It belongs to the open file, not to the
  // process that took it: a child given the handle as one of its standard
  // streams holds it too, also after its starter died, and the lock ends when
  // the last holder closes the file or exits. (Windows: it ends with the
  // process that took it.)

  // Opens `path` (created with `mode` when missing, never through a link) and
  // takes the lock without waiting. The handle on success (close it with
  // closeHandle to let go); nullopt when someone else holds it; an error when
  // the file cannot be opened or locked. POSIX: a taken file is emptied, so
  // what its holder's children write into it is theirs alone.
  virtual Result<std::optional<NativeHandle>> tryLockFile(const std::string& path,
                                                          unsigned mode = 0600) = 0;
  // Whether someone holds the lock on `path`; false when the file is missing.
  // Tests by taking a shared lock for an instant, so a tryLockFile at that
  // very moment may see it held: callers retry.
  virtual Result<bool> lockTaken(const std::string& path) = 0;

  // ---- local sockets ----
  // Services on this machine that answer on a Unix-domain stream socket (the
  // container engine), asked without starting a program.

  // What one exchange came to.
  struct SocketReply {
    enum class Status {
      Answered,  // the peer answered: `data`
      Missing,   // no socket at the path (nothing there, or a link to nothing)
      Denied,    // a socket this user may not connect to
      Failed,    // refused, reset, timed out or longer than allowed: `error`
    };
    Status status = Status::Failed;
    std::string data;   // what the peer sent, up to where `complete` said it was whole
    std::string error;  // the system's text, when not answered
  };
  // Connects to the socket at `path`, sends `request`, and reads until the
  // peer closes or `complete(what came so far)` is true. Gives up (Failed)
  // when `timeout`, counted from the call, passes or more than `max` bytes
  // come. The default answers Missing: platforms without such sockets.
  virtual SocketReply exchangeLocal(const std::string& path, const std::string& request,
                                    std::chrono::milliseconds timeout, std::size_t max,
                                    const std::function<bool(std::string_view)>& complete);

  // ---- local channels ----
  // A connected pair of stream ends within this machine, for talking to a
  // child both ways over one of its standard streams (the credentials handed
  // to an installer only once it runs as root). Both ends are close-on-exec;
  // the caller closes each with closeHandle. POSIX: a Unix-domain socket
  // pair. The default (Windows) says it is not supported.
  virtual Result<std::pair<NativeHandle, NativeHandle>> channelPair();
  // Waits up to `wait` for bytes on a channel end and reads up to `max` of
  // them: the bytes; an empty text when the peer closed its end; nullopt when
  // nothing came in time.
  virtual Result<std::optional<std::string>> channelRead(NativeHandle end, std::size_t max,
                                                         std::chrono::milliseconds wait);
  // Sends all of `data`, giving up (an error) when the peer has not taken it
  // within `limit`. A peer that is gone is an error, never a signal.
  virtual Status channelSend(NativeHandle end, std::string_view data,
                             std::chrono::milliseconds limit);
  // Ends both directions of the channel at once: the peer reads its end
  // even while a child still holds a copy of this end.
  virtual void channelShutdown(NativeHandle end);
};

// The environment variable through `os`; empty when unset.
std::string envOr(Os& os, const std::string& name);
// The same from this process's own environment, for the few readers that have
// no Os to ask (NO_COLOR, debugging switches).
std::string envOr(const std::string& name);

// The state directory, homeDir() + "/.kestrune" (no home: in the working
// directory), created 0700 with any missing parents when it is not there.
std::string stateDir(Os& os);

// Removes the temporary files writeFileAtomic left in `folder` when a writer
// died before its rename (they may hold a session token): ours, regular, and
// their writer process gone. Files being written now are left alone. Runs at
// every atomic write, at sign-out and at start.
void removeStaleTempFiles(Os& os, const std::string& folder);

// The real operating system of this build (os_posix.cpp or its Windows twin).
std::unique_ptr<Os> platformOs();

// The inodes of the sockets in a Linux /proc/net/tcp or /proc/net/tcp6 table
// that listen on TCP `port` (any local address) and belong to user `uid`.
std::vector<std::uint64_t> listeningSocketInodes(std::string_view table, int port,
                                                 std::int64_t uid);

}  // namespace kestrune
