// runUI for builds made without the window (KESTRUNE_WITH_WINDOW=OFF).
#include <fmt/ostream.h>

#include "window/window.h"

namespace kestrune {

int runUI(Os&, std::ostream& out) {
  fmt::print(out,
             "这个版本编译时没有带窗口界面（KESTRUNE_WITH_WINDOW=OFF）。"
             "请用命令行：install / uninstall / status / version，或 agent。\n");
  return 2;
}

}  // namespace kestrune
