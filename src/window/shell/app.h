// The window's shell (App): the session and the dashboard data, the machine
// probes' results, the one installer runner with the workflow of the run it
// shows, the checkup record, the task group, the frame loop, the sidebar and
// the top bar, the refreshes, and one object per page (window/pages/). App is
// the pages' PageContext.
//
// Threads: the frame loop runs on the GUI thread (Qt's main loop): the
// current page's click handling, then layout under `mu`. Background tasks
// (refreshes, sign-in, SMS, balance, timers) do their work without locks,
// take `mu` only to publish, release it, then ask for a frame. Lock order:
// `mu` may be held while taking the animation lock, the shown run's lock
// (`runMu`) or, one after the other, the workflow's and the runner's lock,
// never the reverse.
//
// No Qt header here: widgets come from window/ui.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "center/api.h"
#include "center/options.h"
#include "center/records.h"
#include "checkup/checkup.h"
#include "install/runner.h"
#include "machine/probes.h"
#include "os/base/error.h"
#include "os/tasks.h"
#include "window/kit/anim.h"
#include "window/kit/button.h"
#include "window/kit/style.h"
#include "window/pages/earnings.h"
#include "window/pages/install.h"
#include "window/pages/keys.h"
#include "window/pages/nodes.h"
#include "window/pages/overview.h"
#include "window/pages/page.h"
#include "window/pages/signin.h"
#include "window/ui/ui.h"

namespace kestrune {

// The machine probes the window runs at start and every 5 s; replaceable in
// tests.
struct AppProbes {
  std::function<Result<std::string>()> hostName;
  std::function<std::string()> localGPU;
  std::function<std::string()> localNodeState;
  static AppProbes of(Os& os);
};

struct AppOptions {
  Os* os = nullptr;                      // required; outlives the App
  AppProbes probes;                      // an empty member: AppProbes::of(*os)
  std::function<ui::Time()> clock;       // empty: the system clock
  bool startPeriodic = true;             // the 5 s task (off in tests)
  std::shared_ptr<AdminRunner> admin;    // the runner's elevation (tests)
  std::optional<std::string> installer;  // the runner's installer text (tests)
  Options options;                       // the command line's options
  ui::Size windowSizeDp{1100, 760};      // the window's first size (openWindow)
  // The checkup's probes (tests); empty: the machine's. Their clock is
  // always the window's.
  std::function<CheckupProbes()> checkupProbes;
};

// The shell's own buttons.
struct ShellButtons {
  std::array<Button, kPageCount> nav;
  Button logout, refresh;
};

class App final : public PageContext {
 public:
  explicit App(AppOptions opt);
  ~App() override;

  Page& page(PageId p);

  ui::Time now() const { return clock.now(); }
  // Attaches the window (frame requests go to it from now on).
  void attach(ui::Window* w);
  // Frame requests go nowhere from now on (the window is going).
  void detach();

  // --- shell ---
  void asyncInit();
  // At start-up, on a task: stale credentials files and expired kept redeem
  // results go; a live run of another process (a killed window's, the
  // agent's, the command line's) shows on the install page, followed to its
  // end. Blocks while it follows.
  void adoptLiveRun();
  void startPeriodic();
  // One round of the periodic task: the local node state, and a dashboard
  // refresh (signed in) when it changed or a run has ended since the last.
  void periodicStep();
  // Whether a run ended that periodicStep has not taken up yet.
  bool runEndPending() const;
  void frame(Gtx& gtx);  // runner poll, then draw
  Dims draw(Gtx& gtx);
  void refreshPublic();
  void refreshBalance();
  void logout();
  int onlineCount() const;

  // --- PageContext ---
  std::mutex& lock() override { return mu; }
  const Dashboard& dashboard() const override { return dash; }
  const RefreshState& refreshState() const override { return load; }
  const Machine& machine() const override { return mach; }
  bool signedIn() const override { return loggedIn; }
  std::string token() const override { return sess ? sess->Token : std::string(); }
  const Theme& theme() const override { return th; }
  Animations& anim() override { return animations; }
  WorkflowSnapshot installRun() const override;
  bool startInstallRun(RunOptions o,
                       std::function<void(const WorkflowSnapshot&, bool adopted)> ended) override;
  Os& system() override { return *os; }
  checkupState& checkup() override { return checkupRec; }
  void startCheckupLocked() override;
  void go(std::function<void()> f) override { tasks.start(std::move(f)); }
  void onGui(std::function<void()> f) override;
  void requestFrame() override { relay->request(); }
  bool closing() const override { return closingFlag.load(); }
  Client centerClient() override { return NewClient(CenterBase(options.center), *os); }
  const Options& opts() const override { return options; }
  void open(PageId p) override;
  void refresh() override;
  void nodeAction(const std::string& nodeID, NodeCommand c) override;
  void signedInLocked(const Session& s, const std::string& wrenlyKey, bool remember) override;

  // --- for tests, benchmarks and the screenshot tool only ---
  // The one runner under the window's workflows (the pages see only those).
  Runner& runner() { return *runnerPtr; }
  // The private state, for fixtures that set up or inspect what no operation
  // above offers. The window itself never uses it; the lock rules hold.
  struct TestView {
    Client& cl;
    std::optional<Session>& sess;
    bool& loggedIn;
    bool& guest;
    PageId& pg;
    PageId& pgShown;
    ui::Time& pgAt;
    Dashboard& dash;
    RefreshState& load;
    Machine& mach;
    std::string& wrenlyKey;
    ShellButtons& btns;
    WindowClock& clock;
    std::shared_ptr<FrameRelay>& relay;
    std::shared_ptr<Ticker>& ticker;
    TaskGroup& tasks;
    std::atomic<int>& refreshesStarted;
    SignInPage& signIn;
    OverviewPage& overview;
    EarningsPage& earnings;
    NodesPage& nodes;
    KeysPage& keys;
    InstallPage& install;
    Options& options;
  };
  TestView testView();

 private:
  friend std::unique_ptr<App> newApp(AppOptions opt);

  // --- state (under mu unless said) ---
  Theme th;
  Client cl;
  std::optional<Session> sess;
  bool loggedIn = false;
  // Signed out, the user took the sign-in page's link to the install page:
  // the main layout is shown in its signed-out form until "总览" is chosen.
  bool guest = false;
  PageId pg = PageId::Overview;
  PageId pgShown = PageId::Overview;  // the page the fade last started for
  ui::Time pgAt{};                    // when the shown page changed ({} = no fade)
  Dashboard dash;
  RefreshState load;
  Machine mach;
  std::string wrenlyKey;  // the account center's key of this sign-in
  ShellButtons btns;
  mutable std::mutex mu;

  Os* os;           // from AppOptions; outlives the App
  Options options;  // from AppOptions
  AppProbes probes;
  WindowClock clock;
  std::shared_ptr<FrameRelay> relay = std::make_shared<FrameRelay>();
  std::shared_ptr<Ticker> ticker = newTicker(relay);
  Animations animations{clock, ticker};
  std::shared_ptr<Runner> runnerPtr;
  checkupState checkupRec;
  TaskGroup tasks;
  std::atomic<bool> closingFlag{false};
  std::atomic<int> refreshesStarted{0};
  std::atomic<uint64_t> refreshedRun{0};  // the workflow (its id) last refreshed after
  // The workflow the window shows (installRun), under its own lock, which
  // may be taken while `mu` is held and takes no other.
  mutable std::mutex runMu;
  std::shared_ptr<Workflow> shownRun;
  // A workflow over the window's runner.
  std::shared_ptr<Workflow> newWorkflow(RunOptions o);
  // Shows `live` (another process's run) as the window's run, unless one of
  // ours is under way or the runner cannot show it (null); the caller runs it.
  std::shared_ptr<Workflow> adoptShown(const LiveRun& live);

  // --- the pages (each made once, with this App as its context) ---
  SignInPage signIn{*this};
  OverviewPage overview{*this};
  EarningsPage earnings{*this};
  NodesPage nodes{*this};
  KeysPage keys{*this};
  InstallPage install{*this};

  void handleClicks();
  void startPageFadeLocked();
  Dims content(Gtx& gtx);
  Dims sidebar(Gtx& gtx);
  Dims navItem(Gtx& gtx, int index);
  Dims topbar(Gtx& gtx);
  Dims needSignIn(Gtx& gtx);
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::function<CheckupProbes()> checkupProbes_;
};

// Below this size (dp) texts would collide and buttons collapse.
inline constexpr ui::Size kMinWindowDp{1000, 700};

// Builds the state: theme, runner, pages, probes, session.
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

}  // namespace kestrune
