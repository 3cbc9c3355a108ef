// The probe of one checkup item, shared by the window's and the agent's
// records (internal to the checkup). The probe runs without the lock, stores
// its raw values in the record under `mu` and returns the item's result.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checkup/checkup.h"

namespace kestrune::checkup_detail {

// One item's probe, then its store: `probe()` runs without `mu`, `store(value)`
// under it, writing the raw values into the record and making the result.
template <class Probe, class Store>
ItemResult probeThenStore(std::mutex& mu, const Probe& probe, Store store) {
  auto value = probe();
  std::lock_guard lk(mu);
  return store(value);
}

// `smi` is the run's nvidia-smi reading: the first graphics item takes it and
// the second reuses it, so one checkup asks the tool at most once.
template <class Rec>
ItemResult probeItem(CheckupItem item, Rec& rec, std::mutex& mu, const CheckupProbes& p,
                     std::optional<NvidiaSMIInfo>& smi) {
  using enum CheckupItem;
  switch (item) {
    case Cpu:
      return probeThenStore(mu, p.cpu, [&](const CPUInfo& c) {
        rec.cpuModel = c.model;
        rec.cpuCores = c.cores;
        return cpuItem(c);
      });
    case Memory:
      return probeThenStore(mu, p.memGiB, [&](double g) {
        rec.memGiB = g;
        return memItem(g);
      });
    case Gpu:
      return probeThenStore(mu, p.gpu, [&](const GPUInfo& g) {
        rec.gpuName = g.name;
        rec.gpuIsNV = g.isNV;
        return gpuItem(g);
      });
    case GpuMemory:
    case DriverTemp:
      // Only the agent's record keeps what nvidia-smi tells.
      if constexpr (requires {
                      rec.gpuMemMiB;
                      rec.gpuDriver;
                      rec.gpuTempC;
                    }) {
        bool isNV;
        {
          std::lock_guard lk(mu);
          isNV = rec.gpuIsNV;
        }
        auto reading = [&] {
          // Only an NVIDIA card has nvidia-smi to ask.
          if (!isNV) return NvidiaSMIInfo{};
          if (!smi) smi = p.nvidia();
          return *smi;
        };
        if (item == GpuMemory)
          return probeThenStore(mu, reading, [&](const NvidiaSMIInfo& s) {
            rec.gpuMemMiB = s.ok ? s.memMiB : 0;
            return gpuMemItem(isNV, s);
          });
        return probeThenStore(mu, reading, [&](const NvidiaSMIInfo& s) {
          rec.gpuDriver = s.ok ? s.driver : "";
          rec.gpuTempC = s.ok ? s.tempC.value_or(0) : 0;
          return driverTempItem(isNV, s);
        });
      }
      break;
    case Disk:
      return probeThenStore(mu, p.disk, [&](const diskSurvey& d) {
        rec.diskFreeG = d.Best;
        return diskItem(d.Best);
      });
    case Docker:
      return probeThenStore(mu, p.nodeState, [&](const std::string& state) {
        rec.dockerOK = state != "no-docker";
        return dockerItem(state);
      });
    case Network:
      return probeThenStore(mu, p.latency, [&](const LatencyResult& l) {
        rec.latencyMs = l.latencyMs;
        rec.netOK = l.netOK;
        return netItem(l);
      });
  }
  return {kItemFailed, "未知检查项"};
}

// The step protocol both checkups follow: each item is marked checking under
// `mu`, probed without it, followed by the pause, then published under `mu`.
// `mark(i)` and `publish(i, result)` run with `mu` held; `marked()` runs
// after the mark is out, without it (the window asks for a frame there).
template <class Rec, class Mark, class Marked, class Publish>
void runSteps(const std::vector<CheckupItem>& items, Rec& rec, std::mutex& mu,
              const CheckupProbes& probes, Mark mark, Marked marked, Publish publish) {
  std::optional<NvidiaSMIInfo> smi;  // this run's reading, once taken
  for (size_t i = 0; i < items.size(); ++i) {
    {
      std::lock_guard lk(mu);
      mark(i);
    }
    marked();
    ItemResult r = probeItem(items[i], rec, mu, probes, smi);
    probes.sleep(kStepPause);
    std::lock_guard lk(mu);
    publish(i, r);
  }
}

}  // namespace kestrune::checkup_detail
