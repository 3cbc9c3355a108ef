// Start at login on XDG desktops: the autostart entry.
#include <sstream>

#include "os/fspath.h"
#include "window/shell/autostart.h"

namespace kestrune {

bool autostartSupported() { return true; }

std::string autostartPath(Os& os) {
  // A relative XDG_CONFIG_HOME is invalid and ignored, as the base
  // directory rules say.
  std::string base = envOr(os, "XDG_CONFIG_HOME");
  if (base.empty() || base[0] != '/') base = utf8Path(fsPath(os.homeDir()) / ".config");
  return utf8Path(fsPath(base) / "autostart" / (std::string(kDesktopId) + ".desktop"));
}

bool autostartEnabled(Os& os) {
  auto text = os.readFile(autostartPath(os), 64u << 10);
  if (!text) return false;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

Status setAutostart(Os& os, bool on) {
  std::string path = autostartPath(os);
  if (!on) return os.remove(path);
  auto text = autostartEntry(os.selfExe());
  if (!text) return std::unexpected(text.error());
  if (auto st = os.makeDirs(utf8Path(fsPath(path).parent_path()), 0700); !st) return st;
  return os.writeFileAtomic(path, *text, 0644);
}

}  // namespace kestrune
