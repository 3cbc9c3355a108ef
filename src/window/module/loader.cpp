// runUI of the core: the window and its Qt libraries live in the module
// kestrune-window.so (entry.cpp), opened only when the window is asked for, so
// that the window-less commands start without mapping Qt.
#include <fmt/ostream.h>

#include "os/modules.h"
#include "window/module/window_flags.h"
#include "window/window.h"

namespace kestrune {

int runUI(Os& os, std::ostream& out) {
  using WindowRun = int (*)(Os*, std::ostream*, const WindowFlags*);
  auto sym = moduleSymbol("kestrune-window.so", "kestrune_window_run");
  if (!sym) {
    fmt::print(out,
               "打不开窗口界面：{}\n"
               "命令行仍然可用：install / uninstall / status / version，或 agent。\n",
               sym.error());
    return 2;
  }
  out.flush();
  WindowFlags flags = currentWindowFlags();
  return reinterpret_cast<WindowRun>(*sym)(&os, &out, &flags);
}

}  // namespace kestrune
