/*
 * Runs the agent's check items one after another and publishes their progress in fields guarded by
 * mu. A caller first claims the run with begin, which refuses while another is going, and calls
 * run only if that returned true.
 */
#include "install/agent_checkup.h"

#include "install/checkup_steps.h"

namespace kestrune {

bool agentCheckup::begin() {
  std::lock_guard lk(mu);
  if (running) return false;
  started = true;
  running = true;
  items.clear();
  for (const auto& n : agentItemNames()) items.push_back(agentCheckItem{n, kItemWaiting, ""});
  verdict = kVerdictNone;
  verdictText.clear();
  return true;
}

void agentCheckup::run(const CheckupProbes& probes) {
  const auto& names = agentItemNames();
  for (size_t i = 0; i < names.size(); ++i) {
    {
      std::lock_guard lk(mu);
      if (i < items.size()) items[i].Status = kItemChecking;
    }
    // mu is released before the probe and the pause, so that readers can see the item being
    // checked meanwhile.
    ItemResult r = checkup_detail::probeItem(names[i], *this, mu, probes);
    probes.sleep(kStepPause);
    std::lock_guard lk(mu);
    if (i < items.size()) {
      items[i].Status = r.status;
      items[i].Detail = r.detail;
    }
  }
  std::lock_guard lk(mu);
  Verdict v = verdictOf(netOK, diskFreeG, gpuIsNV, gpuMemMiB);
  verdict = v.code;
  verdictText = v.text;
  // Cleared under the same lock that sets the verdict, so a reader that sees the run ended also
  // sees its verdict.
  running = false;
}

}  // namespace kestrune
