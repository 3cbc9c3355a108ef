// The desktop window front end's entry point.
#pragma once

#include <ostream>

#include "center/options.h"
#include "os/os.h"

namespace kestrune {

// Opens the window and runs it for the life of the process. In a window build
// it does not return: the process ends with 0 (window closed), 1 (the window
// could not be made or drawn) or 2 (a failure caught on the window task). In a
// window-less build it says so on `out` and returns 2.
int runUI(Os& os, std::ostream& out, const Options& opts = {});

}  // namespace kestrune
