// Machine probes: what the rest of the client needs to know about the
// machine it runs on (processor, memory, free disk space, graphics card, the
// local node container, host name, operating system) and two process helpers
// for the agent.
//
// Probes never fail loudly: each returns a fallback value (0, "", "no-docker",
// "absent") instead of an error; only `diskOptions` and `hostName` report one.
// Every external command runs through the injectable `ProcessRunner` with a
// time-out, so no probe can hang its caller for long; file-system questions
// and the clock go through `FileSystem` and `Clock` for the same reason
// tests never depend on the machine they run on.
//
// Thread-safety: every probe may be called from any task. External commands
// run synchronously in the caller's task and can take seconds (nvidia-smi,
// docker, system_profiler): call them from background tasks. The disk survey
// has a process-wide 30 s cache guarded by its own small lock, which is never
// held while the file system is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "center/error.h"

namespace kestrune {

// ---------------------------------------------------------------------------
// Platform seams (abstract so they can be replaced in tests).

// The outcome of one external command.
struct ProcResult {
  bool started = false;   // the program was found and ran
  bool timedOut = false;  // killed at the time-out
  int exitCode = -1;      // exit status; -1 when not started, killed or signalled
  std::string out;        // standard output (standard error is discarded), possibly partial

  // Ran to the end and exited with 0.
  bool ok() const { return started && !timedOut && exitCode == 0; }
};

// Runs programs. The real one searches PATH, gives the child /dev/null as
// input, discards its standard error and kills its whole process group at the
// time-out.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcResult run(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) = 0;
  // Full path of `program` on PATH (or `program` itself when it holds a '/'
  // and is executable); nullopt when there is none.
  virtual std::optional<std::string> lookPath(const std::string& program) = 0;
};

// File-system statistics of the file system holding a path.
struct FsStat {
  uint64_t availBlocks = 0;  // blocks available to an unprivileged user
  uint64_t blockSize = 0;    // fundamental block (fragment) size in bytes
  uint64_t device = 0;       // identifies the file system (st_dev of the path)
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // nullopt when the path cannot be asked (missing, no permission, ...).
  virtual std::optional<FsStat> statfs(const std::string& path) = 0;
  // Whole content of a small file (such as /proc/cpuinfo); nullopt on error.
  virtual std::optional<std::string> readFile(const std::string& path) = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
};

// The seams one probe call uses. Pointers are never null.
struct ProbeEnv {
  ProcessRunner* proc;
  FileSystem* fs;
  Clock* clock;
};

// The process-wide environment: the real machine unless a test replaced it.
ProbeEnv probeEnv();
// The real implementations (process-wide singletons).
ProcessRunner& realProcessRunner();
FileSystem& realFileSystem();
Clock& realClock();

// Replaces the process-wide environment for its lifetime (tests of other
// modules that call probes without arguments). Not for concurrent use: set it
// before the tasks that probe start and drop it after they ended.
class ScopedProbeEnv {
 public:
  explicit ScopedProbeEnv(ProbeEnv env);
  ~ScopedProbeEnv();
  ScopedProbeEnv(const ScopedProbeEnv&) = delete;
  ScopedProbeEnv& operator=(const ScopedProbeEnv&) = delete;

 private:
  ProbeEnv old_;
};

// Time-out of every probe's external command unless stated otherwise.
inline constexpr std::chrono::milliseconds kProbeTimeout{10000};

// The command's standard output as text; every error ignored (empty or
// partial output).
std::string mustCmd(const std::string& program, const std::vector<std::string>& args,
                    const ProbeEnv& env = probeEnv(),
                    std::chrono::milliseconds timeout = kProbeTimeout);

// ---------------------------------------------------------------------------
// Records.

// One disk the user can choose to hold the node's data.
struct diskOpt {
  std::string Drive;  // name as shown: "系统盘" for the root file system, else its path
  double Free = 0;    // free GiB as parsed from the label (a whole number)
  std::string Label;  // the survey text it was parsed from, "系统盘 剩 513G"

  // JSON keys are the field names ({"Drive", "Free", "Label"}).
  template <class V>
  void visit(V& v) {
    v("Drive", Drive);
    v("Free", Free);
    v("Label", Label);
  }
  bool operator==(const diskOpt&) const = default;
};

// The result of one disk survey.
struct diskSurvey {
  double Best = 0;               // free GiB of the disk with most free space (unrounded)
  std::string BestDrv;           // its name
  std::vector<std::string> All;  // one label per disk: name, " 剩 ", whole GiB, "G"
  bool operator==(const diskSurvey&) const = default;
};

// detectCPU's answer; `auto [model, cores] = detectCPU();` works.
struct CPUInfo {
  std::string model;  // processor model; the build's "os/arch" words when unknown
  int cores = 0;      // logical processors; 0 when unknown
};

// What nvidia-smi says about the first GPU.
struct NvidiaSMIInfo {
  bool ok = false;           // nvidia-smi ran, exited 0 and printed a parsable line
  std::string name;          // "NVIDIA GeForce RTX 4090"
  int memMiB = 0;            // total memory; 0 when not reported
  std::string driver;        // "550.54.14"; empty when not reported
  std::optional<int> tempC;  // core temperature; none when "[N/A]" or not reported
};

// detectGPUInfo's answer.
struct GPUInfo {
  std::string name;   // model; empty when no GPU was found
  bool isNV = false;  // an NVIDIA card
};

// ---------------------------------------------------------------------------
// Probes.

// Free GiB (2^30 bytes) of the file system holding `path`: available blocks ×
// block size as unsigned 64-bit, then divided as a real number; 0 on error.
double statfsFreeGiB(const std::string& path, const ProbeEnv& env = probeEnv());

// Processor model and logical processor count. Linux: "model name" of
// /proc/cpuinfo (else "Hardware"/"Processor"/"cpu model" lines) and the online
// processors; macOS: sysctl. Unknown model: the build's "os/arch" words with
// the processors this process may use.
CPUInfo detectCPU(const ProbeEnv& env = probeEnv());

// Physical memory in GiB; 0 when unknown. Linux: MemTotal of /proc/meminfo.
double detectMemGiB(const ProbeEnv& env = probeEnv());

// The process-wide disk survey cache (time of the last survey and its
// result). Separate instances exist only for tests.
class DiskSurveyCache {
 public:
  // The cached survey when it is younger than 30 s at `now`.
  std::optional<diskSurvey> fresh(std::chrono::steady_clock::time_point now);
  void store(std::chrono::steady_clock::time_point at, diskSurvey s);

 private:
  std::mutex mu_;
  bool have_ = false;
  std::chrono::steady_clock::time_point at_{};
  diskSurvey last_;
};
DiskSurveyCache& diskSurveyCache();

// The disks that may hold the node's data. Linux: of the installer script's
// weight-storage candidates (/data, /home, /mnt/data, /opt, /var/lib/docker,
// /) those that exist, one per file system, in that order; "/" is named
// "系统盘" (and a candidate on the same file system as "/" is dropped), the
// others by their path. macOS: the system disk only. `Best` is the largest
// free space (a later equal one does not replace an earlier one). Cached for
// 30 s in `cache`.
diskSurvey detectDiskAll(const ProbeEnv& env = probeEnv(),
                         DiskSurveyCache& cache = diskSurveyCache());

// Disk choices scanned from a survey's labels ("%s 剩 %fG"), in survey order.
// Errors: "没枚举到固定磁盘" (no label), "磁盘信息解析失败" (no label scanned).
Result<std::vector<diskOpt>> diskOptionsOf(const diskSurvey& s);
// diskOptionsOf(detectDiskAll()).
Result<std::vector<diskOpt>> diskOptions(const ProbeEnv& env = probeEnv(),
                                         DiskSurveyCache& cache = diskSurveyCache());

// nvidia-smi's view of the first GPU (Linux; on macOS never ok).
NvidiaSMIInfo detectNvidiaSMI(const ProbeEnv& env = probeEnv());

// GPU model and whether it is an NVIDIA card. Linux: nvidia-smi's first GPU
// (NVIDIA); else the first NVIDIA display controller lspci lists, else its
// first display controller (NVIDIA when it names NVIDIA); else empty. macOS:
// the first "Chipset Model:" of system_profiler, never NVIDIA.
GPUInfo detectGPUInfo(const ProbeEnv& env = probeEnv());

// GPU model for the window's start; empty when none is found.
std::string localGPU(const ProbeEnv& env = probeEnv());

// State word of the node container "kestrune-node": "no-docker" without a
// docker executable on PATH, "absent" when the inspection fails (no such
// container, no daemon, time-out), else the engine's word ("running",
// "exited", "created", ...).
std::string localNodeState(const ProbeEnv& env = probeEnv());

// Sends SIGKILL to the process; errors ignored. Non-positive IDs are ignored
// (they would address process groups).
void killPID(int pid);

// Whether the process exists: signal 0 succeeds, or fails with EPERM (it
// belongs to someone else). Non-positive IDs: false.
bool parentAlive(int pid);

// The operating system's host name; callers use it only when there is no error.
Result<std::string> hostName();

// The operating system word of the build: "linux", "darwin".
std::string goOS();

}  // namespace kestrune
