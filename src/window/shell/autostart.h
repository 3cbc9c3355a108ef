// Start at login: the desktop's autostart entry for this client, which starts
// it hidden in the tray (`kestrune --tray`).
//
// Linux and other XDG desktops: $XDG_CONFIG_HOME/autostart (else
// ~/.config/autostart)/com.kestrune.Client.desktop, the place the desktops'
// own "startup applications" settings edit too; so the entry itself is the
// setting, and one disabled there (Hidden=true) reads as off. macOS (a login
// item) has no implementation yet: the same calls say so.
//
// Thread-safety: the functions keep no state; call them from any thread.
#pragma once

#include <string>

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

inline constexpr const char* kDesktopId = "com.kestrune.Client";

// Whether this platform can start the client at login.
bool autostartSupported();
// The entry's path (XDG); empty where autostartSupported() is false.
std::string autostartPath(Os& os);
// Whether the client starts at login now.
bool autostartEnabled(Os& os);
// Writes (on) or removes (off) the entry; the running executable starts.
Status setAutostart(Os& os, bool on);

// The entry's text for the executable at `exe` (an absolute path). Errors: a
// path the entry format cannot carry (control characters).
Result<std::string> autostartEntry(const std::string& exe);
// One argument of a desktop entry's Exec key, quoted where it must be and
// escaped for the entry's string form.
std::string desktopExecArg(const std::string& arg);

}  // namespace kestrune
