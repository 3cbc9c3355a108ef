// The disk survey behind detectDiskAll, without its cache.
#pragma once

#include <string>
#include <vector>

#include "machine/probes.h"

namespace kestrune {

// The paths a survey asks, in order: Linux the installer script's weight
// storage candidates (/data, /home, /mnt/data, /opt, /var/lib/docker, /);
// macOS only "/".
const std::vector<std::string>& diskCandidates();

// One survey of `candidates` (which should hold "/"): "/" is always listed, as
// "系统盘" (0 GiB when it cannot be asked); another candidate only when it
// can be asked and lies on a file system not listed yet, named by its path.
// `Best` is the largest free space, an equal later one not replacing it.
diskSurvey surveyDisks(Os& os, const std::vector<std::string>& candidates);

}  // namespace kestrune
