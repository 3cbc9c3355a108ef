// The tray and the notifications on a desktop made for the test: Xvfb, a
// private session bus (dbus-daemon) and the stand-in services of
// bus_standin.cpp (a notification server that records every Notify, a
// StatusNotifierWatcher with a host). Each test starts and ends its own; a
// machine without them skips, saying which is missing. The in-process tests
// tie the one QApplication to their own X server, so each runs in a process
// of its own (as ctest runs them).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "install/runner.h"
#include "support/child.h"
#include "support/temp_home.h"
#include "window/shell/app.h"
#include "window/shell/autostart.h"
#include "window/shell/desktop.h"
#include "window/ui/desktop.h"

namespace kestrune::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls every 50 ms until ok() holds or the limit passes. The last call after the loop counts a
// condition that came true during the final sleep. It blocks the calling thread and runs no Qt
// events, so in-process tests must pump those themselves.
template <class F>
bool waitFor(F ok, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ok();
}

// A file that doesn't exist yet reads as no lines, so callers can poll before the first record is
// written.
std::vector<std::string> lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

// Looks in three fixed directories and not in PATH; an empty string means the program was not
// found.
std::string which(const char* program) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string p = std::string(dir) + program;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// An X server, a session bus and the stand-ins, for one test.
class Desk {
 public:
  // What is missing to make it; empty when it was made.
  std::string start(const std::string& root, bool watcher) {
    // Only what each desktop needs is checked here; the tools that one test uses are checked in
    // that test.
    for (const char* p : {"Xvfb", "dbus-daemon"}) {
      if (which(p).empty()) return std::string(p) + " is not installed";
    }
    // The process id spreads tests that run side by side over displays 200 to 899: process 12345
    // gives 200 + 445 = 645. The loop then steps past numbers whose lock file exists.
    int n = 200 + getpid() % 700;
    while (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) ++n;  // a display in use
    display = ":" + std::to_string(n);
    // The pid is kept before the wait, so the destructor stops the server even when start() gives
    // up below. The same holds for the other two children.
    x_ =
        spawnChild({which("Xvfb"), display, "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {});
    // The socket file shows that the server has begun to listen; clients started earlier could
    // fail to connect.
    if (!waitFor([&] { return fs::exists("/tmp/.X11-unix/X" + std::to_string(n)); }))
      return "Xvfb did not start";
    std::string socket = root + "/bus";
    bus = "unix:path=" + socket;
    // --nofork keeps the daemon in the process that was spawned, so that bus_ is the pid to stop.
    // The socket lies under the test's root, apart from the user's own session bus.
    bus_ = spawnChild(
        {which("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--address=" + bus}, {});
    if (!waitFor([&] { return fs::exists(socket); })) return "dbus-daemon did not start";
    record = root + "/record";
    std::vector<std::string> args{KESTRUNE_BUS_STANDIN, record};
    if (watcher) args.emplace_back("--watcher");
    standin_ = spawnChild(args, {"DBUS_SESSION_BUS_ADDRESS=" + bus, "QT_QPA_PLATFORM=offscreen"});
    // The file appears once the names are taken, so a client started after start() returns finds
    // the services there.
    if (!waitFor([&] { return fs::exists(record + ".ready"); }))
      return "the stand-in services did not start";
    return "";
  }
  ~Desk() {
    stopChild(standin_);
    stopChild(bus_);
    stopChild(x_);
  }
  // Returns the lines of one kind in the order they came, without the kind:
  // "Item\t:1.7\t/StatusNotifierItem" becomes ":1.7\t/StatusNotifierItem". The tab in the prefix
  // keeps a longer kind from matching.
  std::vector<std::string> recorded(const std::string& kind) const {
    std::vector<std::string> out;
    for (const auto& l : lines(record)) {
      if (l.rfind(kind + "\t", 0) == 0) out.push_back(l.substr(kind.size() + 1));
    }
    return out;
  }

  // Filled in by start(), and of use to callers only once it has returned an empty string.
  std::string display, bus, record;

 private:
  pid_t x_ = -1, bus_ = -1, standin_ = -1;
};

// gdbus on the test's bus; its standard output.
std::string gdbus(const Desk& d, const std::vector<std::string>& args) {
  std::vector<std::string> argv{which("gdbus")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runCommand(argv, {"DBUS_SESSION_BUS_ADDRESS=" + d.bus}, true).out;
}

// The menu item ids of a dbusmenu layout by label.
std::map<std::string, std::string> menuIds(const std::string& layout) {
  std::map<std::string, std::string> ids;
  // Finds each "(id, {properties})" in gdbus's text: "(5, {'label': <'Quit'>})" gives ids["Quit"]
  // = "5". An item without a label, such as a separator, is left out, and of two with the same
  // label the later one stays.
  std::regex item(R"(\((\d+), \{([^}]*)\})");
  std::regex label(R"('label': <'([^']*)'>)");
  for (auto it = std::sregex_iterator(layout.begin(), layout.end(), item);
       it != std::sregex_iterator(); ++it) {
    std::string props = (*it)[2];
    std::smatch m;
    if (std::regex_search(props, m, label)) ids[m[1]] = (*it)[1];
  }
  return ids;
}

// Runs the built client as a process of its own and works it from outside, over the bus as a tray
// would and through X tools. The steps build on each other: the registered item leads to the menu,
// the menu to the ids, and the ids to every click.
TEST(DesktopBus, RealClientInTheTrayMenuWindowAndStartAtLogin) {
  TempHome home;
  Desk d;
  if (std::string missing = d.start(home.path(), true); !missing.empty()) GTEST_SKIP() << missing;
  for (const char* p : {"gdbus", "xdotool", "xprop"}) {
    if (which(p).empty()) GTEST_SKIP() << p << " is not installed";
  }
  std::string xdg = home.path() + "/xdg";
  std::string entry = xdg + "/autostart/com.kestrune.Client.desktop";
  // Home, config directory, display and bus all belong to the test, so the settings and the
  // autostart entry it writes land in the temporary home and not in the user's.
  pid_t ui = spawnChild(
      {KESTRUNE_BINARY, "--tray"},
      {"DISPLAY=" + d.display, "DBUS_SESSION_BUS_ADDRESS=" + d.bus, "HOME=" + home.path(),
       "XDG_CONFIG_HOME=" + xdg, "KESTRUNE_CENTER=http://127.0.0.1:9",
       "KESTRUNE_WRENLY_BASE=http://127.0.0.1:9", "NO_PROXY=127.0.0.1"},
      {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP"});
  // A failed ASSERT returns from the test at once, and this still stops the client. Being declared
  // after the Desk, it is destroyed first, while the bus and the X server are still up.
  struct Ender {
    pid_t p;
    ~Ender() { stopChild(p); }
  } ender{ui};
  ASSERT_TRUE(waitFor([&] { return !d.recorded("Item").empty(); }))
      << "no tray item registered with the watcher";
  std::string item = d.recorded("Item")[0];
  std::string service = item.substr(0, item.find('\t'));
  std::string path = item.substr(item.find('\t') + 1);

  // Started for the tray: no window on screen.
  auto visibleWindows = [&] {
    // xdotool prints one window id per line, so empty output means that no matching window is
    // visible.
    return runCommand({which("xdotool"), "search", "--onlyvisible", "--name", "青穹"},
                      {"DISPLAY=" + d.display})
        .out;
  };
  EXPECT_EQ(visibleWindows(), "");

  // The item's Menu property holds the object path of its menu. gdbus prints it in quotes, and the
  // pattern below takes the first quoted text that starts with a slash.
  std::string menuPath =
      gdbus(d, {"call", "--session", "--dest", service, "--object-path", path, "--method",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Menu"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(menuPath, m, std::regex("'(/[^']*)'"))) << menuPath;
  std::string menu = m[1];
  // Asks for the tree from the root item 0, with -1 for unlimited depth and an empty list for all
  // properties. The "--" keeps gdbus from reading -1 as an option.
  auto layout = [&] {
    return gdbus(d, {"call", "--session", "--dest", service, "--object-path", menu, "--method",
                     "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"});
  };
  std::string l = layout();
  // Read once and used by every later click, so the items must keep their ids while the menu's
  // state changes.
  auto ids = menuIds(l);
  for (const char* label : {ui::kTrayOpen, "本机节点：未安装", ui::kTrayAutostart,
                            ui::kTrayNotifications, ui::kTrayQuit}) {
    EXPECT_TRUE(ids.count(label)) << label << " not in " << l << " menu " << menuPath;
  }
  // Sends what a tray host sends for a click: the item's id, the event name, a data value and a
  // timestamp.
  auto click = [&](const char* label) {
    gdbus(d, {"call", "--session", "--dest", service, "--object-path", menu, "--method",
              "com.canonical.dbusmenu.Event", ids[label], "clicked", "<int32 0>", "0"});
  };

  // Start at login: the entry comes with the check mark and goes with it.
  ASSERT_TRUE(ids.count(ui::kTrayAutostart));
  click(ui::kTrayAutostart);
  ASSERT_TRUE(waitFor([&] { return fs::exists(entry); })) << "no autostart entry at " << entry;
  // The entry must name the binary by its canonical path, with symlinks resolved, and pass --tray
  // so that a login starts it without a window.
  EXPECT_NE(readFile(entry).find(std::string("Exec=") + fs::canonical(KESTRUNE_BINARY).string() +
                                 " --tray\n"),
            std::string::npos)
      << readFile(entry);
  // The [^}]* keeps the match within one item's properties, so another item's check mark can't
  // satisfy it. Waiting here also lets the first click take full effect before the second one
  // undoes it.
  EXPECT_TRUE(waitFor([&] {
    return std::regex_search(layout(),
                             std::regex("'label': <'开机时启动'>[^}]*'toggle-state': <1>"));
  })) << layout();
  click(ui::kTrayAutostart);
  EXPECT_TRUE(waitFor([&] { return !fs::exists(entry); })) << "the entry stayed";

  // "桌面通知" off is kept in the settings file.
  click(ui::kTrayNotifications);
  // One click has to give false, so this also shows that notifications are on in a fresh home.
  EXPECT_TRUE(waitFor([&] {
    return home.read(".kestrune/desktop.json").find("\"notifications\": false") !=
           std::string::npos;
  })) << home.read(".kestrune/desktop.json");

  // "打开窗口" shows it, named as the desktop entry says.
  click(ui::kTrayOpen);
  ASSERT_TRUE(waitFor([&] { return !visibleWindows().empty(); })) << "the window did not show";
  std::string win = visibleWindows();
  // Several windows may match; the first line is the one looked at.
  win = win.substr(0, win.find('\n'));
  std::string props =
      runCommand({which("xprop"), "-id", win, "WM_CLASS", "_NET_WM_ICON"}, {"DISPLAY=" + d.display})
          .out;
  std::smatch cls;
  // xprop prints the instance name and then the class. For "a", "B" the second group is "B", the
  // part that a desktop compares with StartupWMClass to tie a window to its entry.
  ASSERT_TRUE(std::regex_search(props, cls,
                                std::regex(R"lit(WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)")lit")))
      << props;
  std::string desktopFile =
      readFile(std::string(KESTRUNE_SOURCE_DIR) + "/packaging/com.kestrune.Client.desktop");
  EXPECT_NE(desktopFile.find("\nStartupWMClass=" + cls[2].str() + "\n"), std::string::npos)
      << "window class " << cls[2] << " is not the desktop entry's StartupWMClass";
  // xprop prints a heading of this form for each icon it can decode, so its absence means that the
  // window carries none.
  EXPECT_NE(props.find("Icon ("), std::string::npos) << "no _NET_WM_ICON: " << props;

  click(ui::kTrayQuit);
  // The value -1 does not read as a normal exit, so if the client never ends, the check on the
  // status fails too.
  int status = -1;
  EXPECT_TRUE(waitFor([&] { return waitpid(ui, &status, WNOHANG) == ui; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The client has been waited for and its pid may be reused, so Ender must not stop that number.
  ender.p = -1;
}

// The window's App and its Desktop in this process, on the test's desktop.
struct InProcess {
  // Declared first and so destroyed last: the App's options and the Desktop are both given this
  // object by pointer or reference.
  std::unique_ptr<Os> os = platformOs();
  // The App's clock stands at this moment until advance() moves it, so ages in the expected texts
  // don't depend on how long the test takes. The mutex tm guards it.
  ui::Time t = ui::Clock::from_time_t(1'800'000'000);
  std::mutex tm;
  WindowHost host;
  std::unique_ptr<Desktop> desk;
  bool quitAsked = false;

  explicit InProcess(const Desk& d, bool hidden = false) {
    // The environment must be set before initApplication(), because Qt picks its platform and
    // connects to the display when the application object is made. Leftover platform or Wayland
    // settings could lead it away from the test's X server.
    setenv("DISPLAY", d.display.c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", d.bus.c_str(), 1);
    unsetenv("QT_QPA_PLATFORM");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_CURRENT_DESKTOP");
    ui::initApplication();
    AppOptions o;
    o.os = os.get();
    // With no periodic work started, the tests decide when the Desktop looks, by calling tick().
    o.startPeriodic = false;
    o.options.center = "http://127.0.0.1:9";
    // Fixed answers keep the results independent of the machine's name, graphics card and
    // installed node.
    o.probes.hostName = [] { return Result<std::string>("testbox"); };
    o.probes.localGPU = [] { return std::string(); };
    o.probes.localNodeState = [] { return std::string("running"); };
    o.clock = [this] {
      std::lock_guard<std::mutex> l(tm);
      return t;
    };
    // The callback uses desk, which is made only after openWindow() returns, so the window must
    // not be closed in between. quitAsked stays false as long as the Desktop wants to keep
    // running.
    host = openWindow(std::move(o), {}, [this] {
      if (!desk->keepRunningOnClose()) quitAsked = true;
    });
    desk = std::make_unique<Desktop>(*host.app, *host.win, *os);
    desk->start(hidden);
  }
  // The Desktop refers to the app, the window and the os, so it goes while all three still exist.
  ~InProcess() { desk.reset(); }
  int64_t now() {
    std::lock_guard<std::mutex> l(tm);
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  void advance(std::chrono::seconds s) {
    std::lock_guard<std::mutex> l(tm);
    t += s;
  }
  // The account's devices as a refresh that just came would leave them.
  void devices(std::vector<Node> nodes, bool signedIn = true) {
    auto v = host.app->testView();
    // The fields reached through the view are the App's own, so they are changed under its lock,
    // as one step for whoever else takes it.
    std::lock_guard<std::mutex> l(host.app->lock());
    v.loggedIn = signedIn;
    if (signedIn) {
      v.sess = Session{};
      v.sess->Token = "tok";
    } else {
      v.sess.reset();
    }
    Dashboard dash;
    dash.nodes = std::move(nodes);
    // Stamped with the App's clock, so call advance() before devices(); the other way round the
    // refresh would already be old.
    dash.accountAt = host.app->now();
    v.dash = std::move(dash);
  }
  Node node(const std::string& name, int64_t heartbeatAgo, const std::string& state = "online") {
    Node n;
    n.NodeID = "id-" + name;
    n.Name = name;
    n.State = state;
    // The age is relative to the test clock: 420 gives a heartbeat seven minutes back.
    n.LastHeartbeat = now() - heartbeatAgo;
    return n;
  }
};

// The list in expected grows through the whole test and is compared with the complete record each
// time, so an extra, missing or reordered notification fails at the step that caused it.
TEST(DesktopBus, EachEventGivesOneNotificationWithItsText) {
  TempHome home;
  Desk d;
  if (std::string missing = d.start(home.path(), true); !missing.empty()) GTEST_SKIP() << missing;
  InProcess p(d);
  ASSERT_TRUE(p.desk->hasTray()) << "the watcher stand-in should give a tray";
  std::vector<std::string> expected;
  auto expectRecorded = [&](const char* after) {
    // Events are pumped first because waitFor() doesn't run them. Once enough lines are there, a
    // further 300 ms gives a surplus one time to arrive before the exact comparison.
    ui::processEvents(50);
    EXPECT_TRUE(waitFor([&] { return d.recorded("Notify").size() >= expected.size(); }, 5s))
        << after;
    ui::processEvents(300);  // and nothing more comes
    EXPECT_EQ(d.recorded("Notify"), expected) << after;
  };
  auto said = [&](const std::string& summary, const std::string& body) {
    // Has the same tab-separated fields as a Notify record without its kind, ending in the
    // desktop-entry hint.
    expected.push_back("青穹 客户端\t" + summary + "\t" + body + "\tcom.kestrune.Client");
  };

  p.devices({p.node("rig-1", 5), p.node("rig-2", 5)});
  // The first look at healthy devices must give no notification; later looks are compared with it.
  p.desk->tick();
  expectRecorded("baseline");

  p.advance(std::chrono::seconds(7 * 60));
  // Only rig-1's heartbeat is 7 * 60 = 420 seconds old, which is the 7 in the text. The second
  // tick sees the same state and must not repeat the message.
  p.devices({p.node("rig-1", 7 * 60), p.node("rig-2", 5)});
  p.desk->tick();
  p.desk->tick();
  said("节点离线", "「rig-1」已经 7 分钟没有心跳了。");
  expectRecorded("rig-1 silent for 7 minutes, looked at twice");

  // Two changes fall into one tick, and the record must hold them in this order, rig-1 before
  // rig-2.
  p.devices({p.node("rig-1", 3), p.node("rig-2", 5, "failed")});
  p.desk->tick();
  said("节点恢复在线", "「rig-1」又上线了。");
  said("节点出故障了", "「rig-2」启动失败。可以在「我的设备」里重试。");
  expectRecorded("rig-1 back, rig-2 failed");

  Runner& r = p.host.app->runner();
  r.reset(kTitleInstall);
  // This tick lets the Desktop see the install before it has ended. The two ticks after the end
  // must together give one notification.
  p.desk->tick();
  uint64_t gen = r.generation();
  r.wait(Error("pkexec: exit 127"), "", gen);
  p.desk->tick();
  p.desk->tick();
  // The body is taken from the runner, so the test doesn't fix the wording of the failure.
  said("节点安装没有完成", r.reasonOf());
  expectRecorded("an install ended");

  // The first close says the client stays in the tray (Qt's tray message,
  // itself a notification); the second says nothing.
  p.host.win->close();
  ui::processEvents(100);
  EXPECT_FALSE(p.quitAsked) << "with a tray, closing keeps the client";
  ASSERT_EQ(d.recorded("Notify").size(), expected.size() + 1);
  EXPECT_NE(d.recorded("Notify").back().find("青穹 客户端还在托盘里运行"), std::string::npos);
  // The tray message is checked only by part of its text, so the expected list is taken over from
  // the record here, and the next comparison shows just what the second close adds.
  expected = d.recorded("Notify");
  // The first close hid the window; it has to be up again for the second close to count as one.
  ui::raiseWindow(*p.host.win);
  p.host.win->close();
  expectRecorded("second close");
  EXPECT_NE(home.read(".kestrune/desktop.json").find("\"tray_hint_shown\": true"),
            std::string::npos);

  // Signed out: nothing.
  p.devices({p.node("rig-1", 3), p.node("rig-2", 5, "disk_full")}, false);
  // rig-2 has also gone from failed to disk_full, so there is a change of state that must stay
  // unreported.
  p.desk->tick();
  expectRecorded("signed out");
}

TEST(DesktopBus, WithoutATrayClosingTheWindowEndsAndAHiddenStartShowsIt) {
  TempHome home;
  Desk d;
  if (std::string missing = d.start(home.path(), false); !missing.empty()) GTEST_SKIP() << missing;
  InProcess p(d, true);  // started as --tray would
  EXPECT_FALSE(p.desk->hasTray());
  EXPECT_FALSE(ui::windowVisible(*p.host.win));
  int rounds = 0;
  // The cap of 20 ends the loop if the window never shows. The test clock is not moved, so the
  // ticks themselves have to bring the window up.
  while (!ui::windowVisible(*p.host.win) && rounds < 20) {
    p.desk->tick();
    ++rounds;
  }
  // Hidden with no tray to bring it back, it is shown after some seconds.
  EXPECT_TRUE(ui::windowVisible(*p.host.win));
  // At least two ticks are required, so showing the window on the first look would fail.
  EXPECT_GT(rounds, 1) << "shown at once: a tray arriving late would have had no chance";
  p.host.win->close();
  ui::processEvents(100);
  // Set by the close callback once keepRunningOnClose() has answered false, the opposite of the
  // test with a tray.
  EXPECT_TRUE(p.quitAsked);
}

}  // namespace
}  // namespace kestrune::testing
