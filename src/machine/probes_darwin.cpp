// Machine probes on macOS: sysctl for processor and memory, system_profiler
// for the graphics chip (never an NVIDIA card there).
#include <thread>

#include "center/textfmt.h"
#include "machine/probes.h"
#include "machine/parsers.h"

namespace kestrune {

namespace {

// system_profiler takes seconds on a cold start.
constexpr std::chrono::milliseconds kProfilerTimeout{30000};

}  // namespace

CPUInfo detectCPU(const ProbeEnv& env) {
  auto brand = env.proc->run("sysctl", {"-n", "machdep.cpu.brand_string"}, kProbeTimeout);
  int cores = 0;
  if (auto n = parseDecimal(mustCmd("sysctl", {"-n", "hw.ncpu"}, env)))
    cores = static_cast<int>(*n);
  if (!brand.ok())
    return {std::string(buildOS()) + "/" + buildArch(),
            static_cast<int>(std::thread::hardware_concurrency())};
  return {trimSpace(brand.out), cores};
}

double detectMemGiB(const ProbeEnv& env) {
  auto n = parseDecimal(mustCmd("sysctl", {"-n", "hw.memsize"}, env));
  if (!n || *n < 0) return 0;
  return static_cast<double>(*n) / (1024.0 * 1024.0 * 1024.0);
}

NvidiaSMIInfo detectNvidiaSMI(const ProbeEnv&) { return {}; }

GPUInfo detectGPUInfo(const ProbeEnv& env) {
  return {chipsetModelOf(mustCmd("system_profiler", {"SPDisplaysDataType"}, env, kProfilerTimeout)),
          false};
}

std::string localGPU(const ProbeEnv& env) {
  auto r = env.proc->run("system_profiler", {"SPDisplaysDataType"}, kProfilerTimeout);
  if (!r.ok()) return "";
  return chipsetModelOf(r.out);
}

}  // namespace kestrune
