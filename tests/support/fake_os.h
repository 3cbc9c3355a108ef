// The fake of the environment seam: records every call it was asked, answers
// programs from a table, and fails any operation on request. Files and folders
// go to the real file system underneath (tests run in their own temporary
// HOME) unless a fixture or an injected failure answers first, so code under
// test can write, rename and read as it does for real.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "os/os.h"

namespace kestrune::testing {

class FakeOs final : public Os {
 public:
  FakeOs();

  // ---- what the test sets up (before the code under test runs) ----

  // A program on the fake PATH that exits with `exitCode` printing `out` on
  // standard output. Programs without an answer are not found.
  void answer(const std::string& program, int exitCode, std::string out = {});
  // A program whose run the test decides (argv and launch as asked).
  void answerWith(const std::string& program, std::function<SpawnResult(const SpawnSpec&)> fn);
  // A program on PATH that runs, but never ends within its time limit.
  void hang(const std::string& program);

  // Makes every later call of operation `op` ("spawn", "readFile",
  // "writeFileAtomic", "rename", "remove", "removeAll", "makeDirs",
  // "makeTempDir", "openAppend", "hostName", "listDir", "randomBytes", "readFileNoFollow",
  // "createExclusive", "openTruncate", "openRead", "readSome", "readAt", "writeAll",
  // "writeAt", "resizeHandle", "syncHandle", "tryLockFile", "lockTaken", "exchangeLocal",
  // "channelPair", "channelRead", "channelSend") fail with `text`.
  void failOp(const std::string& op, const std::string& text);
  void clearFailure(const std::string& op);
  // Makes only the next call of `op` fail with `text` (before any failOp).
  void failOpOnce(const std::string& op, const std::string& text);

  // readFile and readFileNoFollow (as a regular file of `uid`) answer for
  // these paths without the file system, and listDir
  // lists the folders they make up ("/proc/7/cgroup": "/proc" holds "7").
  // Other paths under /proc and /sys are missing; the rest are read for real.
  void file(const std::string& path, std::string content);
  // Drops a file given with `file` (a process that ended).
  void dropFile(const std::string& path);
  // diskSpace answers: `freeGiB` (to 1/1024 GiB) on volume `dev`; paths
  // without one are not found.
  void disk(const std::string& path, std::uint64_t dev, double freeGiB);
  void diskStat(const std::string& path, FsStat st);

  // Environment variables seen through env(); nullopt removes one.
  void setEnv(const std::string& name, std::optional<std::string> value);

  // Programs without an answer really run (still recorded), with the real
  // PATH rule: for code whose effect is the program's own work.
  bool realSpawn = false;

  std::string home;  // homeDir(); set from $HOME at construction
  std::string temp;  // tempDir() ("" reads as "/tmp"); the real one at construction
  std::string self;  // selfExe(); empty by default
  Result<std::string> host = std::string("fake-host");
  bool admin = false;        // isAdmin(); the real answer at construction
  std::set<long> alive;      // processAlive() answers; killProcess() removes
  std::set<long> ownAgents;  // isOwnAgentProcess() answers yes for these pids, whatever the port
  long pid = 4242, ppid = 4241;
  std::int64_t uid = 0;  // userId(); the real one at construction
  int cpus = 1;          // processorCount(); the real one at construction

  // The clock: manual when true (now() returns `t`, sleep advances it at
  // once), else the real clock and real sleeping.
  bool manualClock = false;
  std::chrono::steady_clock::time_point t =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{};
  // Runs at every sleep, after it is recorded (no lock held): the moment a
  // test changes the world while the code waits.
  std::function<void(std::chrono::milliseconds)> onSleep;

  // ---- what the code asked ----

  // One line per call: "spawn nvidia-smi --query-gpu=…", "rename a b", …
  std::vector<std::string> calls() const;
  // The calls whose line begins with `prefix`.
  std::vector<std::string> callsOf(const std::string& prefix) const;
  // Every spawn as asked, in order.
  std::vector<SpawnSpec> spawns() const;
  std::vector<std::chrono::milliseconds> sleeps() const;
  int diskSpaceCalls() const;

  // ---- the seam ----
  SpawnResult spawn(const SpawnSpec& launch) override;
  std::optional<std::string> findProgram(const std::string& program) override;
  bool processAlive(long pid) override;
  void killProcess(long pid) override;
  bool isOwnAgentProcess(long pid, int port) override;
  long currentPid() override { return pid; }
  long parentPid() override { return ppid; }
  bool isAdmin() override { return admin; }
  std::optional<std::string> env(const std::string& name) override;
  std::string homeDir() override;
  std::string tempDir() override;
  std::string selfExe() override;
  Result<std::string> hostName() override;
  int processorCount() override { return cpus; }
  Result<std::string> randomBytes(std::size_t n) override;
  Result<std::string> readFile(const std::string& path, std::size_t max = 4u << 20) override;
  Status writeFileAtomic(const std::string& path, const std::string& content,
                         unsigned mode = 0600) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Status removeAll(const std::string& path) override;
  Status makeDirs(const std::string& path, unsigned mode = 0700) override;
  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override;
  std::optional<FileInfo> fileInfo(const std::string& path) override;
  Result<std::vector<std::string>> listDir(const std::string& path) override;
  std::optional<FsStat> diskSpace(const std::string& path) override;
  Result<NativeHandle> openAppend(const std::string& path, unsigned mode = 0600) override;
  void closeHandle(NativeHandle h) override;
  std::int64_t userId() override { return uid; }
  Result<FileRead> readFileNoFollow(const std::string& path, std::size_t max = 4u << 20) override;
  Result<NativeHandle> createExclusive(const std::string& path, unsigned mode = 0600) override;
  Result<NativeHandle> openTruncate(const std::string& path, unsigned mode = 0600) override;
  Result<NativeHandle> openRead(const std::string& path) override;
  Result<std::string> readSome(NativeHandle h, std::size_t max) override;
  Result<std::string> readAt(NativeHandle h, std::uint64_t offset, std::size_t max) override;
  Status writeAll(NativeHandle h, std::string_view data) override;
  Status writeAt(NativeHandle h, std::uint64_t offset, std::string_view data) override;
  Status resizeHandle(NativeHandle h, std::uint64_t size) override;
  Status syncHandle(NativeHandle h) override;
  std::optional<FileInfo> handleInfo(NativeHandle h) override;
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  void sleep(std::chrono::milliseconds d) override;

  // ---- run locks ("tryLockFile", "lockTaken": the real lock underneath) ----
  Result<std::optional<NativeHandle>> tryLockFile(const std::string& path,
                                                  unsigned mode = 0600) override;
  Result<bool> lockTaken(const std::string& path) override;

  // ---- local sockets ("exchangeLocal": "exchangeLocal <path>") ----
  // The paths exchangeLocal really connects to (a test's stand-in server;
  // set before the code runs). Every other path has no socket, so no test
  // reaches a service of the machine it runs on.
  std::set<std::string> sockets;
  SocketReply exchangeLocal(const std::string& path, const std::string& request,
                            std::chrono::milliseconds timeout, std::size_t max,
                            const std::function<bool(std::string_view)>& complete) override;

  // ---- local channels ("channelPair", "channelRead", "channelSend": a real
  // socket pair underneath; recorded as "channelPair", "channelSend <bytes>") ----
  Result<std::pair<NativeHandle, NativeHandle>> channelPair() override;
  Result<std::optional<std::string>> channelRead(NativeHandle end, std::size_t max,
                                                 std::chrono::milliseconds wait) override;
  Status channelSend(NativeHandle end, std::string_view data,
                     std::chrono::milliseconds limit) override;
  void channelShutdown(NativeHandle end) override;

 private:
  void record(std::string line);
  std::optional<Error> injected(const std::string& op);

  std::unique_ptr<Os> real_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<SpawnSpec> spawns_;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::map<std::string, std::function<SpawnResult(const SpawnSpec&)>> programs_;
  std::map<std::string, std::string> failures_, onceFailures_;
  std::map<std::string, std::string> files_;
  std::map<std::string, FsStat> disks_;
  std::map<std::string, std::optional<std::string>> env_;
  int diskSpaceCalls_ = 0;
};

}  // namespace kestrune::testing
