// The node container's state for a user who may not talk to Docker.
//
// Docker's socket is root's (membership of the docker group would make the
// desktop user root-equivalent), so the installer leaves the container's full
// ID in a root-owned, world-readable marker file. Every process of a running
// container sits in a cgroup whose path names that ID, and /proc/<pid>/cgroup
// is readable by any user: the state follows without any right to Docker.
#pragma once

#include <sys/types.h>

#include <string>

#include "os/os.h"

namespace kestrune {

struct NodeMarkerPaths {
  std::string marker = "/var/lib/kestrune/node.container";
  std::string proc = "/proc";
  uid_t owner = 0;  // the marker and its folder must belong to this user
};

// "running" when some process's cgroup names the recorded container,
// "exited" when the marker is there but no such process is, "absent" when
// there is no marker (nor its folder) to look at. Empty when the answer cannot
// be known: the marker is not a regular file owned by `owner`, it or its
// folder is writable by others, its text is not one 64-digit hexadecimal ID,
// or the process list is hidden (process 1 is not visible). Reads through
// `os` only.
std::string nodeStateFromMarker(Os& os, const NodeMarkerPaths& paths = {});

}  // namespace kestrune
