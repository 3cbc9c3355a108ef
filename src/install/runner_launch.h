// The workflow's background launch (window, agent): the runner starts the
// privileged launcher, which asks for the credentials once it runs as root,
// and the run's log is followed here, once, every 500 ms.
#pragma once

#include <memory>

#include "install/runner.h"
#include "install/workflow.h"

namespace kestrune {

// `runner` must not be running; the launch drives its one run.
std::shared_ptr<Launch> backgroundLaunch(Os& os, std::shared_ptr<Runner> runner);

}  // namespace kestrune
