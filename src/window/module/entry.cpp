// The entry point of kestrune-window.so, called by the core's runUI
// (loader.cpp) with its one Os, its output stream and the command line's
// options.
#include "build_info.h"
#include "os/modules.h"
#include "window/window.h"

KESTRUNE_MODULE_VERSION_DEFINITION

KESTRUNE_MODULE_EXPORT int kestrune_window_run(kestrune::Os* os, std::ostream* out,
                                               const kestrune::Options* options) {
  return kestrune::runUI(*os, *out, *options);
}
