// Machine probes on macOS: sysctl for processor and memory, system_profiler
// for the graphics chip (never an NVIDIA card there).
#include "machine/parsers.h"
#include "machine/probes.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {

// system_profiler takes seconds on a cold start.
constexpr std::chrono::milliseconds kProfilerTimeout{30000};

}  // namespace

CPUInfo detectCPU(Os& os) {
  auto brand = runProbe(os, {"sysctl", "-n", "machdep.cpu.brand_string"});
  int cores = 0;
  if (auto n = parseDecimal(mustCmd(os, {"sysctl", "-n", "hw.ncpu"}))) cores = static_cast<int>(*n);
  if (!brand.ok()) return {std::string(buildOS()) + "/" + buildArch(), os.processorCount()};
  return {trimSpace(brand.out), cores};
}

double detectMemGiB(Os& os) {
  auto n = parseDecimal(mustCmd(os, {"sysctl", "-n", "hw.memsize"}));
  if (!n || *n < 0) return 0;
  return static_cast<double>(*n) / (1024.0 * 1024.0 * 1024.0);
}

NvidiaSMIInfo detectNvidiaSMI(Os&) { return {}; }

GPUInfo detectGPUInfo(Os& os) {
  return {chipsetModelOf(mustCmd(os, {"system_profiler", "SPDisplaysDataType"}, kProfilerTimeout)),
          false};
}

std::string localGPU(Os& os) {
  auto r = runProbe(os, {"system_profiler", "SPDisplaysDataType"}, kProfilerTimeout);
  if (!r.ok()) return "";
  return chipsetModelOf(r.out);
}

}  // namespace kestrune
