// The window's life on the desktop: the tray icon and its menu, the desktop
// notifications, start at login and the desktop settings, and what closing
// the window means (with a tray the client stays there; without one it ends).
//
// Every 2 s (GUI thread) it reads the App's state under the window state lock
// and the runner's snapshot without it, updates the tray and sends the
// notices the NoticeTracker gives. Signed in, it also refreshes the account
// every minute, so a device that drops is seen while the window is hidden.
//
// Thread-safety: GUI thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "center/records.h"
#include "window/shell/desktop_settings.h"
#include "window/shell/notices.h"
#include "window/ui/desktop.h"

namespace kestrune {

class App;

// What the tray shows, from the state it is built from (pure).
struct TrayInput {
  bool signedIn = false;
  std::string nodeState;  // the local node container's state (machine probes)
  bool runRunning = false, runUninstall = false;
  bool nodesLoaded = false;
  std::vector<Node> nodes;
  std::string hostname;  // this computer's device is the one of this name
  int64_t nowUnix = 0;
  bool autostart = false, autostartSupported = true, notifications = true;
};
ui::TrayView trayViewOf(const TrayInput& in);

class Desktop {
 public:
  Desktop(App& app, ui::Window& win, Os& os);
  ~Desktop();

  // Starts the tray (when the desktop has one) and the 2 s round. `hidden`:
  // started for the tray (--tray), the window stays hidden; with no tray
  // after 10 s it is shown after all.
  void start(bool hidden);
  // The user closed the window: whether the client goes on in the tray (it
  // says so, the first time ever).
  bool keepRunningOnClose();
  // One round (the timer's; tests call it).
  void tick();
  bool hasTray() const { return tray_ != nullptr; }

 private:
  void makeTray();
  void say(const std::string& title, const std::string& body);

  App& app_;
  ui::Window& win_;
  Os& os_;
  DesktopSettingsStore settings_;
  NoticeTracker tracker_;
  std::unique_ptr<ui::Notifier> notifier_;
  std::unique_ptr<ui::Tray> tray_;
  std::unique_ptr<ui::Repeating> timer_;
  int ticks_ = 0;
  bool waitingForTray_ = false;  // started hidden, no tray yet
};

}  // namespace kestrune
