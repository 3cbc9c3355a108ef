/*
 * Runs the agent's checkup in two calls: begin claims the record and resets its rows, then run
 * probes each item through runSteps and sets the verdict.
 */
#include "checkup/agent_checkup.h"

#include "checkup/steps.h"

namespace kestrune {

bool agentCheckup::begin() {
  std::lock_guard lk(mu);
  if (running) return false;
  started = true;
  running = true;
  items.clear();
  for (CheckupItem i : agentItems()) items.push_back(agentCheckItem{itemName(i), kItemWaiting, ""});
  verdict = kVerdictNone;
  verdictText.clear();
  return true;
}

void agentCheckup::run(const CheckupProbes& probes) {
  checkup_detail::runSteps(
      agentItems(), *this, mu, probes,
      [&](size_t i) {
        if (i < items.size()) items[i].Status = kItemChecking;
      },
      [] {},
      [&](size_t i, const ItemResult& r) {
        if (i < items.size()) {
          items[i].Status = r.status;
          items[i].Detail = r.detail;
        }
      });
  // The verdict and running change under one lock, so a reader holding mu finds the verdict set
  // whenever a begun run is over.
  std::lock_guard lk(mu);
  Verdict v = verdictOf(netOK, diskFreeG, gpuIsNV, gpuMemMiB, !gpuName.empty());
  verdict = v.code;
  verdictText = v.text;
  running = false;
}

}  // namespace kestrune
