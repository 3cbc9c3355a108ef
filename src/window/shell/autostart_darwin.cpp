// Start at login on macOS would be a login item (SMAppService); this build
// has none yet, and says so.
#include "window/shell/autostart.h"

namespace kestrune {

bool autostartSupported() { return false; }

std::string autostartPath(Os&) { return ""; }

bool autostartEnabled(Os&) { return false; }

Status setAutostart(Os&, bool) { return fail("这个平台上还不支持开机时启动"); }

}  // namespace kestrune
