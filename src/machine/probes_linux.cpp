// Machine probes on Linux (and other non-Apple Unix builds): /proc and /sys
// for processor and memory, nvidia-smi and lspci for the graphics card.
#if !defined(__APPLE__)

#include <unistd.h>

#include <thread>

#include "center/textfmt.h"
#include "machine/probes.h"
#include "machine/parsers.h"

namespace kestrune {

namespace {

constexpr std::chrono::milliseconds kLspciTimeout{5000};

// The count of a kernel CPU list such as "0-3,8-11" or "0"; nullopt when it does not parse.
std::optional<int> countCPUList(std::string_view list) {
  std::string t = trimSpace(list);
  if (t.empty()) return std::nullopt;
  int count = 0;
  size_t pos = 0;
  while (pos <= t.size()) {
    size_t comma = t.find(',', pos);
    std::string part = t.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    size_t dash = part.find('-');
    auto lo = parseDecimal(part.substr(0, dash));
    auto hi = dash == std::string::npos ? lo : parseDecimal(part.substr(dash + 1));
    if (!lo || !hi || *lo < 0 || *hi < *lo || *hi > 1 << 20) return std::nullopt;
    count += static_cast<int>(*hi - *lo + 1);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return count;
}

int onlineProcessors(const ProbeEnv& env) {
  if (auto text = env.fs->readFile("/sys/devices/system/cpu/online"))
    if (auto n = countCPUList(*text)) return *n;
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<int>(n);
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

CPUInfo detectCPU(const ProbeEnv& env) {
  CPUInfo c;
  c.cores = onlineProcessors(env);
  if (auto text = env.fs->readFile("/proc/cpuinfo")) c.model = cpuModelFromCpuinfo(*text);
  if (c.model.empty()) c.model = std::string(buildOS()) + "/" + buildArch();
  return c;
}

double detectMemGiB(const ProbeEnv& env) {
  auto text = env.fs->readFile("/proc/meminfo");
  if (!text) return 0;
  auto bytes = memTotalFromMeminfo(*text);
  return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0) : 0;
}

NvidiaSMIInfo detectNvidiaSMI(const ProbeEnv& env) {
  auto r = env.proc->run("nvidia-smi",
                         {"--query-gpu=name,memory.total,driver_version,temperature.gpu",
                          "--format=csv,noheader,nounits"},
                         kProbeTimeout);
  // A driver that cannot talk to its card exits non-zero with a message on
  // standard output: that is no reading.
  if (!r.ok()) return {};
  return nvidiaFromCSV(r.out);
}

GPUInfo detectGPUInfo(const ProbeEnv& env) {
  if (auto smi = detectNvidiaSMI(env); smi.ok) return {smi.name, true};
  return gpuFromLspci(mustCmd("lspci", {}, env, kLspciTimeout));
}

std::string localGPU(const ProbeEnv& env) { return detectGPUInfo(env).name; }

}  // namespace kestrune

#endif  // !__APPLE__
