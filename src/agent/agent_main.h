// The `agent` command's entry, apart from the service's declarations so that
// the command line of a build without the agent (Windows) needs no more.
#pragma once

#include <ostream>

#include "center/options.h"
#include "os/os.h"

namespace kestrune {

// The `agent` command: runs the service until the parent process ends.
// Returns 0 on a normal end (also when an agent of this version already runs)
// and 1 when it cannot listen, cannot write its port file or the server fails.
// In a build without the agent: prints why and returns 2.
int agentMain(Os& os, std::ostream& out, std::ostream& err, const Options& opts = {});

}  // namespace kestrune
