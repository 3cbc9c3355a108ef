// The probe of one checkup item, shared by the window's and the agent's
// records (internal to the checkup). The probe runs without the lock, stores
// its raw values in the record under `mu` and returns the item's result.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "checkup/checkup.h"

namespace kestrune::checkup_detail {

template <class Rec>
ItemResult probeItem(CheckupItem item, Rec& rec, std::mutex& mu, const CheckupProbes& p) {
  switch (item) {
    case CheckupItem::Cpu: {
      CPUInfo c = p.cpu();
      std::lock_guard lk(mu);
      rec.cpuModel = c.model;
      rec.cpuCores = c.cores;
      return cpuItem(c);
    }
    case CheckupItem::Memory: {
      double g = p.memGiB();
      std::lock_guard lk(mu);
      rec.memGiB = g;
      return memItem(g);
    }
    case CheckupItem::Gpu: {
      GPUInfo g = p.gpu();
      std::lock_guard lk(mu);
      rec.gpuName = g.name;
      rec.gpuIsNV = g.isNV;
      return gpuItem(g);
    }
    case CheckupItem::GpuMemory:
    case CheckupItem::DriverTemp:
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
        // Only an NVIDIA card has nvidia-smi to ask.
        NvidiaSMIInfo smi = isNV ? p.nvidia() : NvidiaSMIInfo{};
        std::lock_guard lk(mu);
        if (item == CheckupItem::GpuMemory) {
          rec.gpuMemMiB = smi.ok ? smi.memMiB : 0;
          return gpuMemItem(isNV, smi);
        }
        rec.gpuDriver = smi.ok ? smi.driver : "";
        rec.gpuTempC = smi.ok ? smi.tempC.value_or(0) : 0;
        return driverTempItem(isNV, smi);
      }
      break;
    case CheckupItem::Disk: {
      diskSurvey d = p.disk();
      std::lock_guard lk(mu);
      rec.diskFreeG = d.Best;
      return diskItem(d.Best);
    }
    case CheckupItem::Docker: {
      std::string state = p.nodeState();
      std::lock_guard lk(mu);
      rec.dockerOK = state != "no-docker";
      return dockerItem(state);
    }
    case CheckupItem::Network: {
      LatencyResult l = p.latency();
      std::lock_guard lk(mu);
      rec.latencyMs = l.latencyMs;
      rec.netOK = l.netOK;
      return netItem(l);
    }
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
  for (size_t i = 0; i < items.size(); ++i) {
    {
      std::lock_guard lk(mu);
      mark(i);
    }
    marked();
    ItemResult r = probeItem(items[i], rec, mu, probes);
    probes.sleep(kStepPause);
    std::lock_guard lk(mu);
    publish(i, r);
  }
}

}  // namespace kestrune::checkup_detail
