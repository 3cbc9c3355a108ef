// Machine probes: what the rest of the client needs to know about the
// machine it runs on (processor, memory, free disk space, graphics card, the
// local node container).
//
// Probes never fail loudly: each returns a fallback value (0, "", "no-docker",
// "absent") instead of an error; only `diskOptions` reports one. Everything
// outside the process (external commands with a time limit, files, the clock)
// is asked through the `Os` given, so no probe can hang its caller for long
// and tests never depend on the machine they run on.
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

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// Time limit of every probe's external command unless stated otherwise.
inline constexpr std::chrono::milliseconds kProbeTimeout{10000};

// Runs a probe's command: standard input and error on the null device,
// output captured, own process group killed at `timeout`.
SpawnResult runProbe(Os& os, std::vector<std::string> argv,
                     std::chrono::milliseconds timeout = kProbeTimeout);

// The command's standard output as text; every error ignored (empty or
// partial output).
std::string mustCmd(Os& os, std::vector<std::string> argv,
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
double statfsFreeGiB(Os& os, const std::string& path);

// Processor model and logical processor count. Linux: "model name" of
// /proc/cpuinfo (else "Hardware"/"Processor"/"cpu model" lines) and the online
// processors; macOS: sysctl. Unknown model: the build's "os/arch" words with
// the processors this process may use.
CPUInfo detectCPU(Os& os);

// Physical memory in GiB; 0 when unknown. Linux: MemTotal of /proc/meminfo.
double detectMemGiB(Os& os);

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
diskSurvey detectDiskAll(Os& os, DiskSurveyCache& cache = diskSurveyCache());

// Disk choices scanned from a survey's labels ("%s 剩 %fG"), in survey order.
// Errors: "没枚举到固定磁盘" (no label), "磁盘信息解析失败" (no label scanned).
Result<std::vector<diskOpt>> diskOptionsOf(const diskSurvey& s);
// diskOptionsOf(detectDiskAll()).
Result<std::vector<diskOpt>> diskOptions(Os& os, DiskSurveyCache& cache = diskSurveyCache());

// nvidia-smi's view of the first GPU (Linux; on macOS never ok).
NvidiaSMIInfo detectNvidiaSMI(Os& os);

// GPU model and whether it is an NVIDIA card. Linux: nvidia-smi's first GPU
// (NVIDIA); else the first NVIDIA display controller lspci lists, else its
// first display controller (NVIDIA when it names NVIDIA); else empty. macOS:
// the first "Chipset Model:" of system_profiler, never NVIDIA.
GPUInfo detectGPUInfo(Os& os);

// GPU model for the window's start; empty when none is found.
std::string localGPU(Os& os);

// State word of the node container "kestrune-node": "no-docker" without a
// docker executable on PATH, "absent" when there is no such container or the
// engine cannot tell (unreachable, access denied, time-out; the installer's
// marker answers first then), else the engine's word ("running", "exited",
// "created", ...). Asks the engine's socket (engine_socket.h) and runs the
// docker program only where that socket is not there.
std::string localNodeState(Os& os);

}  // namespace kestrune
