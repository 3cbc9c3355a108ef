// The window's desktop settings: one small file in the state directory
// (desktop.json, 0600, replaced atomically), read at start and written when
// the user changes a setting.
//
// A file that cannot be read as settings is never rewritten behind the
// user's back: the window runs on defaults, a note goes to the crash log, and
// the file stays as it is until the user changes a setting; then it is first
// kept beside the new one as desktop.json.bad. Keys this version does not know
// (a newer client's) are carried over unchanged on every write.
//
// Thread-safety: a DesktopSettingsStore is used from one thread (the GUI
// thread); the file functions themselves are safe from any.
#pragma once

#include <string>

#include "center/jsoncodec.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

struct DesktopSettings {
  bool notifications = true;   // desktop notifications of the account's events
  bool trayHintShown = false;  // "still running in the tray" was said once
  bool operator==(const DesktopSettings&) const = default;
};

// What reading the file gave.
struct SettingsRead {
  DesktopSettings settings;
  Json unknown = Json::object();  // keys of other versions, kept as they were
  // Why (some of) the file was not used; empty when it was read whole or
  // was missing.
  std::string problem;
  // Some of the file was not used: keep it aside before the first write.
  bool keepAside = false;
};

// desktop.json in the state directory.
std::string desktopSettingsPath(Os& os);
// Reads the file; a missing file gives the defaults without a problem.
SettingsRead readDesktopSettings(Os& os);
// The file's text for `s`, with `unknown` after the known keys.
std::string desktopSettingsText(const DesktopSettings& s, const Json& unknown);

class DesktopSettingsStore {
 public:
  // Reads the file; a problem is noted in the crash log once, here.
  explicit DesktopSettingsStore(Os& os);

  const DesktopSettings& get() const { return read_.settings; }
  // Stores `s` (moving an unusable file aside first, once). On failure the
  // setting still holds for this run and the error is returned.
  Status set(const DesktopSettings& s);

 private:
  Os& os_;
  SettingsRead read_;
};

}  // namespace kestrune
