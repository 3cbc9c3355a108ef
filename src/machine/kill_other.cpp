// Process helper of the agent's take-over of an older agent (Unix systems).
#include <signal.h>

#include "machine/probes.h"

namespace kestrune {

void killPID(int pid) {
  // 0 and negative IDs address process groups (-1: every process we may signal).
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
}

}  // namespace kestrune
