// The agent's parent watchdog asks whether a process still exists.
#include <signal.h>

#include <cerrno>

#include "machine/probes.h"

namespace kestrune {

bool parentAlive(int pid) {
  // kill(0/negative) would ask about process groups and answer for someone else.
  if (pid <= 0) return false;
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;  // it exists but belongs to another user
}

}  // namespace kestrune
