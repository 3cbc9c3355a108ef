// runUI of the core: the window and its Qt libraries live in the module
// kestrune-window.so (entry.cpp), opened only when the window is asked for, so
// that the window-less commands start without mapping Qt.
#include <fmt/ostream.h>

#include "os/modules.h"
#include "window/window.h"

namespace kestrune {

int runUI(Os& os, std::ostream& out, const Options& options) {
  using WindowRun = int (*)(Os*, std::ostream*, const Options*);
  auto sym = moduleSymbol("kestrune-window.so", "kestrune_window_run");
  if (!sym) {
    fmt::print(out,
               "打不开窗口界面：{}\n"
               "命令行仍然可用：install / uninstall / status / version，或 agent。\n",
               sym.error());
    return 2;
  }
  out.flush();
  return reinterpret_cast<WindowRun>(*sym)(&os, &out, &options);
}

}  // namespace kestrune
