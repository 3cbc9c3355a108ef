// The window's whole state (App) and its shell: frame composition, central
// click routing, the dashboard refresh, sign-out, and the pages' methods.
//
// Threads: the frame loop runs on the GUI thread (Qt's main loop): click
// handling, then layout under `mu`. Background tasks (refreshes, sign-in,
// SMS, balance, timers) do their work without locks, take `mu` only to
// publish, release it, then ask for a frame. Lock order: `mu` may be held
// while taking the animation lock or the runner's lock, never the reverse.
//
// No Qt header here: widgets come from window/ui.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "center/api.h"
#include "center/error.h"
#include "center/records.h"
#include "checkup/checkup.h"
#include "install/runner.h"
#include "machine/probes.h"
#include "os/tasks.h"
#include "window/gui_theme.h"
#include "window/ui/ui.h"

namespace kestrune {

// Page numbers in navigation order.
using pageID = int;
inline constexpr pageID kPageOverview = 0;
inline constexpr pageID kPageEarnings = 1;
inline constexpr pageID kPageNodes = 2;
inline constexpr pageID kPageKeys = 3;
inline constexpr pageID kPageInstall = 4;
inline constexpr int kPageCount = 5;

struct PageInfo {
  const char* name;      // sidebar label and top-bar title
  const char* ident;     // accepted by KESTRUNE_PAGE
  const char* subtitle;  // top bar
};
const PageInfo& pageInfo(pageID p);

// The page a KESTRUNE_PAGE value selects: display name, identifier or number.
std::optional<pageID> pageFromOverride(const std::string& v);
// The tab a KESTRUNE_ETAB value selects (0 to 2).
std::optional<int> earnTabFromOverride(const std::string& v);

// Sign-in page state (made once with the window, never reset).
struct loginState {
  int mode = 0;  // 0 password, 1 SMS
  std::array<ui::Clickable, 2> tabBtn;
  ui::Clickable sendBtn;
  ui::Editor userEd, passEd, phoneEd, codeEd;
  bool showPass = false;
  ui::Clickable eyeBtn;
  bool imeWasFocused = false;
  std::string errMsg;
  bool busy = false;
  bool smsBusy = false;
  ui::Time smsSent{};
  std::string smsTip;
  bool remember = true;
  ui::Clickable remChk;

  struct Resend {
    bool ok;
    int left;  // whole seconds to wait when !ok
  };
  Resend canResend(ui::Time now) const;
};

struct AppButtons {
  ui::Clickable login, logout, refresh, gen, copyCmd, copyCmd2, install, uninstall, jumpInstallA,
      jumpInstallB, modelReq, modelReqClose, logToggle;
};

// The machine probes the window runs at start and every 5 s; replaceable in
// tests.
struct AppProbes {
  std::function<Result<std::string>()> hostName;
  std::function<std::string()> localGPU;
  std::function<std::string()> localNodeState;
  static AppProbes of(Os& os);
};

// Asks the window for frames; safe from any thread, also after the window is
// gone (then it only counts). Background tasks hold it by shared_ptr.
class FrameRelay {
 public:
  void request();
  void attach(ui::FrameSink* sink);
  long requests() const { return requests_.load(); }

 private:
  std::mutex m_;
  ui::FrameSink* sink_ = nullptr;
  std::atomic<long> requests_{0};
};

// The one animation ticker: while a deadline lies ahead it asks for a frame
// every 33 ms; then it stops. Its lock is the animation lock.
class Ticker {
 public:
  explicit Ticker(std::shared_ptr<FrameRelay> relay) : relay_(std::move(relay)) {}
  void kick(std::chrono::steady_clock::duration d);
  bool running() const;
  // Blocks until the ticker task has ended (tests, benchmarks).
  void waitStopped();

 private:
  static void loop(std::shared_ptr<Ticker> self);
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::chrono::steady_clock::time_point deadline_{};
  bool running_ = false;
  std::shared_ptr<FrameRelay> relay_;
  std::weak_ptr<Ticker> self_;
  friend std::shared_ptr<Ticker> newTicker(std::shared_ptr<FrameRelay> relay);
};
std::shared_ptr<Ticker> newTicker(std::shared_ptr<FrameRelay> relay);

struct btnSpec {
  ui::Clickable* c = nullptr;
  std::string text;
  int kind = 0;  // 0 primary, 1 secondary, 2 danger, 3 ghost
  bool small = false;
};

struct AppOptions {
  Os* os = nullptr;                    // required; outlives the App
  AppProbes probes;                    // an empty member: AppProbes::of(*os)
  std::function<ui::Time()> clock;     // empty: the system clock
  bool startPeriodic = true;           // the 5 s task (off in tests)
  std::shared_ptr<AdminRunner> admin;  // the runner's elevation (tests)
};

struct App {
  // --- fields in the documented order ---
  Os* os = nullptr;  // every outside effect; never null after newApp
  ui::Window* win = nullptr;
  Theme th;
  Client cl;
  std::optional<Session> sess;
  bool loggedIn = false;
  pageID pg = kPageOverview;
  std::array<ui::Clickable, kPageCount> navBtns;
  Json account = Json::object();
  std::vector<Node> nodes;
  std::vector<Key> keys;
  std::optional<PublicInfo> pub;
  std::string model;
  bool loading = false;
  std::string loadErr;
  ui::Time loadedAt{};
  std::string hostname;
  std::string gpu;
  std::string arch;
  std::string nodeState;
  loginState login;
  checkupState checkup;
  std::map<const ui::Clickable*, hoverAnim> hoverMap;
  std::map<std::string, countAnim> countMap;
  std::map<int, ui::Clickable> barBtns;
  pageID pgPrev = kPageOverview;
  ui::Time pgAt{};
  ui::Time chartShownAt{};
  std::map<std::string, ui::Clickable> retryBtns;
  std::map<std::string, ui::Clickable> stopBtns;
  std::string pendingStop;
  std::string pendingRetry;
  std::string wrenlyKey;
  double balance = 0;
  double balanceUsed = 0;
  bool balanceOK = false;
  std::optional<Earnings> earn;
  std::string earnErr;
  int earnTab = 0;
  std::array<ui::Clickable, 3> earnTabBtns;
  std::string claimCode;
  int64_t claimTTL = 0;
  std::string claimErr;
  bool claimBusy = false;
  ui::Editor installCode;
  ui::Editor nameEd;
  std::shared_ptr<Runner> runner;
  ui::ListState logList;
  ui::ListState installList;
  bool installJumpEnd = false;
  bool wasRunning = false;
  ui::Time doneAt{};
  bool wasDone = false;
  std::vector<diskOpt> diskOpts;
  std::string diskChoice;
  std::string diskErr;
  std::array<ui::Clickable, 8> diskBtns;
  bool diskScanned = false;
  ui::Time checkupScrollAt{};
  ui::Time copied{};
  AppButtons btns;
  ui::Clickable overlayScrim;
  ui::Time copiedCmd2{};
  bool showModelReq = false;
  bool logCollapsed = false;
  bool logExpandInit = false;
  std::optional<Error> runErr;
  mutable std::mutex mu;

  // --- seams and helpers (not part of the documented record) ---
  // Signed out, the user took the sign-in page's link to the install page:
  // the main layout is shown in its signed-out form until "总览" is chosen.
  bool guest = false;
  AppProbes probes;
  std::function<ui::Time()> clock;
  std::shared_ptr<FrameRelay> relay = std::make_shared<FrameRelay>();
  std::shared_ptr<Ticker> ticker = newTicker(relay);
  TaskGroup tasks;
  std::atomic<bool> closing{false};
  std::atomic<int> refreshesStarted{0};

  ~App();

  ui::Time now() const { return clock ? clock() : ui::Clock::now(); }
  void requestFrame() { relay->request(); }
  void go(std::function<void()> f) { tasks.start(std::move(f)); }
  // Runs `f` later on the GUI thread (native editors live there), unless the
  // App is gone by then.
  void onGui(std::function<void()> f);
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  // Attaches the window (frame requests go to it from now on).
  void attach(ui::Window* w);

  // --- shell (5.1) ---
  void asyncInit();
  void startPeriodic();
  void periodicStep();
  void frame(Gtx& gtx);  // runner poll, then draw
  Dims draw(Gtx& gtx);
  Dims content(Gtx& gtx);
  void handleClicks(Gtx& gtx);
  void refresh();
  void refreshPublic();
  void refreshBalance();
  void logout();
  int onlineCount() const;
  // The devices page's node actions (retry; stop or resume), each on a
  // background task that records a failure in loadErr and then refreshes.
  void doSelfRetry(const std::string& nodeID);
  void doStopNode(const std::string& nodeID, bool stop);
  Dims pageNotBuilt(Gtx& gtx, pageID p);

  // --- kit (5.2) ---
  Dims btn(Gtx& gtx, ui::Clickable& c, const std::string& text, int kind);
  Dims btnSmall(Gtx& gtx, ui::Clickable& c, const std::string& text, int kind);
  Dims btnDisabled(Gtx& gtx, const std::string& text);
  Dims btnAnimated(Gtx& gtx, const btnSpec& b);
  Dims bigButton(Gtx& gtx, ui::Clickable& c, const std::string& text, bool enabled);
  Dims editor(Gtx& gtx, ui::Editor& ed, const std::string& hint);
  void kick(std::chrono::steady_clock::duration d);
  double hoverT(const ui::Clickable& c);
  std::string countUp(const std::string& key, const std::function<std::string(double)>& format,
                      double target);
  Dims pageFade(Gtx& gtx);

  // --- sidebar, top bar, overview (5.3) ---
  Dims sidebar(Gtx& gtx);
  Dims navItem(Gtx& gtx, int index);
  Dims topbar(Gtx& gtx);
  Dims greeting(Gtx& gtx);
  Dims pageOverview(Gtx& gtx);
  Dims localPill(Gtx& gtx);
  Dims quickstartCard(Gtx& gtx);
  Dims needLogin(Gtx& gtx);
  Dims statCard(Gtx& gtx, Color accent, const std::string& label, const std::string& value,
                const std::string& unit);
  Dims accountCard(Gtx& gtx);
  Dims localCard(Gtx& gtx);
  std::string accountName() const;

  // --- sign-in (5.4) ---
  Dims loginPage(Gtx& gtx);
  void handleLoginClicks(Gtx& gtx);
  void doLogin();
  void doSendSms();
};

// Builds the state: theme, runner, sign-in and checkup state, probes, session.
std::unique_ptr<App> newApp(AppOptions opt = {});

// An App with its window: the window draws the App's frames and the App's
// frame requests go to the window. `wrapDraw` may wrap each frame (runUI
// catches failures there).
struct WindowHost {
  std::unique_ptr<App> app;
  std::unique_ptr<ui::Window> win;

  WindowHost() = default;
  WindowHost(WindowHost&&) = default;
  WindowHost& operator=(WindowHost&&) = default;
  ~WindowHost();  // detaches the window from the App's frame requests first
};
WindowHost openWindow(AppOptions opt = {},
                      std::function<void(const std::function<void()>&)> wrapDraw = {},
                      std::function<void()> onClose = {});

// The greeting word for a local hour.
std::string greetingWord(int hour);
// The overview's call example for a model ID ("kestrune" when empty).
std::string quickstartCommand(const std::string& model);

// The input-method guard (macOS: switches the keyboard to ABC while a sign-in
// field has the focus; elsewhere the editors refuse input methods themselves
// and these do nothing). Both return at once.
void engageASCII();
void releaseASCII();
std::string currentInputSource();
void imeDebug(const std::string& msg);
// The self-test of KESTRUNE_IME_TEST: waits, times one engage and one release.
void imeSelfTest();
// A duration in its short form with a unit ("850ns", "12.5µs", "1.2ms", "2s").
std::string shortDuration(std::chrono::nanoseconds d);

}  // namespace kestrune
