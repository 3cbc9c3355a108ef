// The agent's checkup record and run: the window's six items plus the two
// graphics items "显存" and "驱动温度", which share one nvidia-smi reading per
// run where it answers (real memory, driver version and temperature) and
// otherwise give their fixed texts. The agent's endpoints (start, status)
// serve it as JSON.
//
// Thread-safety: `mu` guards every other field. `run` takes `mu` only to
// publish and never holds it while probing, so the status endpoint may hold
// `mu` for its whole answer (a step that wants to publish then waits).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "checkup/checkup.h"

namespace kestrune {

// One item as sent: {"name", "status", "detail"}.
struct agentCheckItem {
  std::string Name;
  int64_t Status = kItemWaiting;
  std::string Detail;

  template <class V>
  void visit(V& v) {
    v("name", Name);
    v("status", Status);
    v("detail", Detail);
  }
  bool operator==(const agentCheckItem&) const = default;
};

// One per agent process.
struct agentCheckup : checkupFigures {
  std::mutex mu;
  bool started = false;
  bool running = false;
  std::vector<agentCheckItem> items;
  int gpuMemMiB = 0;      // 0: not read
  std::string gpuDriver;  // empty: not read
  int gpuTempC = 0;       // 0: not read

  // The start endpoint's step, under `mu`: when a run is in progress returns
  // false and changes nothing; otherwise sets started and running, resets the
  // eight items to waiting, clears the verdict and returns true (the caller
  // then starts `run` on a background task).
  bool begin();

  // The whole run, on a background task, after `begin` returned true: each
  // item in order (status 1, probe without the lock, the pause, the result),
  // then the verdict; clears `running` at the end. Takes `mu` itself.
  void run(const CheckupProbes& probes);
};

}  // namespace kestrune
