// The desktop around the window: the application's identity (desktop entry
// id, icon), the system tray icon with its menu, desktop notifications over
// D-Bus, and a repeating timer. No Qt header here.
//
// Thread-safety: GUI thread only, like the rest of this layer.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "window/ui/ui.h"

namespace kestrune::ui {

// Names the application to the desktop (call once after initApplication,
// before the first window): the desktop entry id, so docks and Wayland
// compositors match the window to its entry and icon, and the window icon,
// the hicolor theme's `iconName` where it is installed, else the icon built
// into the program.
void setDesktopIdentity(const std::string& desktopId, const std::string& iconName);

// Shows a hidden or minimised window and brings it to the front.
void raiseWindow(Window& w);
bool windowVisible(Window& w);

// The tray icon's face: the dot on the icon tells the local node's state.
enum class TrayDot { Running, Busy, Failed, Absent };

struct TrayView {
  std::string tooltip;
  TrayDot dot = TrayDot::Absent;
  std::string stateLine;      // a disabled menu line
  std::string heartbeatLine;  // a disabled menu line (hidden when empty)
  std::string onlineLine;     // a disabled menu line (hidden when empty)
  bool autostart = false;
  bool autostartSupported = true;
  bool notifications = true;
  bool operator==(const TrayView&) const = default;
};

struct TrayActions {
  std::function<void()> open;
  std::function<void(bool)> setAutostart;
  std::function<void(bool)> setNotifications;
  std::function<void()> quit;
};

// Menu texts, for the tests that read the menu over D-Bus.
inline constexpr const char* kTrayOpen = "打开窗口";
inline constexpr const char* kTrayAutostart = "开机时启动";
inline constexpr const char* kTrayNotifications = "桌面通知";
inline constexpr const char* kTrayQuit = "退出";

class Tray {
 public:
  virtual ~Tray() = default;
  virtual void update(const TrayView& v) = 0;
  // A short balloon from the tray icon (the desktop's notification).
  virtual void message(const std::string& title, const std::string& body) = 0;
  virtual void* native() = 0;  // the QSystemTrayIcon
};

// Whether the desktop has a tray now (a StatusNotifierItem host on the
// session bus, or an XEmbed tray).
bool trayAvailable();
// The tray icon, shown; its menu calls `a`.
std::unique_ptr<Tray> newTray(TrayActions a);

// Desktop notifications: org.freedesktop.Notifications.Notify on the session
// bus, sent without waiting for the answer. Without a session bus nothing is
// sent and `notify` says false.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual bool notify(const std::string& summary, const std::string& body) = 0;
};
std::unique_ptr<Notifier> newDbusNotifier(const std::string& appName, const std::string& iconName,
                                          const std::string& desktopId);

// Calls `f` every `ms` milliseconds on the GUI thread until the returned
// handle goes.
class Repeating {
 public:
  virtual ~Repeating() = default;
};
std::unique_ptr<Repeating> every(int ms, std::function<void()> f);

// Pictures for the documentation: the tray's icon with its dot (`px`
// pixels), its menu for `v` under a panel strip, and a notification's text in
// a plain bubble (`scale` device pixels per pixel).
bool saveIconPng(TrayDot dot, int px, const std::string& path);
bool saveTrayMenuPng(const TrayView& v, float scale, const std::string& path);
bool saveNoticePng(const std::string& summary, const std::string& body, float scale,
                   const std::string& path);

}  // namespace kestrune::ui
