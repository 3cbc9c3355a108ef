// Machine probes on Linux (and other non-Apple Unix builds): /proc and /sys
// for processor and memory, nvidia-smi and lspci for the graphics card.
#include "machine/parsers.h"
#include "machine/probes.h"
#include "os/base/textfmt.h"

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

int onlineProcessors(Os& os) {
  if (auto text = os.readFile("/sys/devices/system/cpu/online"))
    if (auto n = countCPUList(*text)) return *n;
  return os.processorCount();
}

}  // namespace

CPUInfo detectCPU(Os& os) {
  CPUInfo c;
  c.cores = onlineProcessors(os);
  if (auto text = os.readFile("/proc/cpuinfo")) c.model = cpuModelFromCpuinfo(*text);
  if (c.model.empty()) c.model = std::string(buildOS()) + "/" + buildArch();
  return c;
}

double detectMemGiB(Os& os) {
  auto text = os.readFile("/proc/meminfo");
  if (!text) return 0;
  auto bytes = memTotalFromMeminfo(*text);
  return bytes ? static_cast<double>(*bytes) / (1024.0 * 1024.0 * 1024.0) : 0;
}

NvidiaSMIInfo detectNvidiaSMI(Os& os) {
  auto r =
      runProbe(os, {"nvidia-smi", "--query-gpu=name,memory.total,driver_version,temperature.gpu",
                    "--format=csv,noheader,nounits"});
  // A driver that cannot talk to its card exits non-zero with a message on
  // standard output: that is no reading.
  if (!r.ok()) return {};
  return nvidiaFromCSV(r.out);
}

GPUInfo detectGPUInfo(Os& os) {
  if (auto smi = detectNvidiaSMI(os); smi.ok) return {smi.name, true};
  return gpuFromLspci(mustCmd(os, {"lspci"}, kLspciTimeout));
}

std::string localGPU(Os& os) { return detectGPUInfo(os).name; }

}  // namespace kestrune
