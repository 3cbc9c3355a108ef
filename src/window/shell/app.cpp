// The window shell: App, start-up, the periodic probe, the frame loop and the
// shell's click handling. The pages are in window/pages/.
#include <algorithm>

#include "window/shell/app.h"

#include "center/state.h"
#include "install/creds_sweep.h"
#include "install/live_run.h"
#include "install/redeemed.h"
#include "install/runner_launch.h"
#include "window/ime.h"

namespace kestrune {

using ui::Flex;
using ui::Flexed;
using ui::Rigid;

// --- App -------------------------------------------------------------------------

AppProbes AppProbes::of(Os& os) {
  AppProbes p;
  p.hostName = [&os] { return os.hostName(); };
  p.localGPU = [&os] { return kestrune::localGPU(os); };
  p.localNodeState = [&os] { return kestrune::localNodeState(os); };
  return p;
}

App::App(AppOptions opt)
    : os(opt.os),
      options(std::move(opt.options)),
      probes(std::move(opt.probes)),
      clock(std::move(opt.clock)),
      checkupProbes_(std::move(opt.checkupProbes)) {
  if (ui::applicationExists()) th = newTheme(*os);
  AppProbes real = AppProbes::of(*os);
  if (!probes.hostName) probes.hostName = real.hostName;
  if (!probes.localGPU) probes.localGPU = real.localGPU;
  if (!probes.localNodeState) probes.localNodeState = real.localNodeState;
  auto r = relay;
  runnerPtr = newRunner(
      *os, [r] { r->request(); }, opt.admin, opt.installer);
}

App::~App() {
  closingFlag = true;
  relay->attach(nullptr);
  tasks.waitFor(std::chrono::seconds(60));
  ticker->waitStopped();
  checkupRec.waitTasks();
  if (runnerPtr) runnerPtr->waitFinished(10000);
  alive_.reset();  // GUI-thread jobs still queued for this App do nothing now
}

Page& App::page(PageId p) {
  switch (p) {
    case PageId::Overview:
      return overview;
    case PageId::Earnings:
      return earnings;
    case PageId::Nodes:
      return nodes;
    case PageId::Keys:
      return keys;
    case PageId::Install:
      return install;
  }
  return overview;
}

void App::onGui(std::function<void()> f) {
  std::weak_ptr<int> token = alive_;
  ui::postToGui([token, f = std::move(f)] {
    if (token.lock()) f();
  });
}

void App::attach(ui::Window* w) { relay->attach(w); }

void App::detach() { relay->attach(nullptr); }

App::TestView App::testView() {
  return {cl,
          sess,
          loggedIn,
          guest,
          pg,
          pgShown,
          pgAt,
          dash,
          load,
          mach,
          wrenlyKey,
          btns,
          clock,
          relay,
          ticker,
          tasks,
          refreshesStarted,
          signIn,
          overview,
          earnings,
          nodes,
          keys,
          install,
          options};
}

std::unique_ptr<App> newApp(AppOptions opt) {
  bool periodic = opt.startPeriodic;
  auto a = std::make_unique<App>(std::move(opt));
  if (envOr(*a->os, "KESTRUNE_SCROLL") == "end") a->install.openAtEnd();
  if (a->probes.hostName) {
    if (auto h = a->probes.hostName()) {
      a->mach.hostname = *h;
      a->install.prefillDeviceName(*h);
    }
  }
  Os* os = a->os;
  a->install.setDiskSurvey([os] { return diskOptions(*os); });
  a->mach.gpu = a->probes.localGPU ? a->probes.localGPU() : "";
  a->mach.arch = buildArch();
  a->mach.nodeState = a->probes.localNodeState ? a->probes.localNodeState() : "";
  auto s = loadSession(*a->os);
  if (s && !s->Token.empty()) {
    a->cl = NewClient(s->Center, *a->os);
    a->cl.Token = s->Token;
    a->sess = std::move(*s);
    a->loggedIn = true;
  } else {
    a->cl = NewClient(CenterBase(a->options.center), *a->os);
  }
  if (periodic) a->startPeriodic();
  return a;
}

// --- start-up and periodic tasks -------------------------------------------------

void App::asyncInit() {
  bool withSession = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto p = pageFromOverride(envOr(*os, "KESTRUNE_PAGE"))) pg = *p;
    if (auto t = earningsTabFromOverride(envOr(*os, "KESTRUNE_ETAB"))) earnings.showTab(*t);
    if (envOr(*os, "KESTRUNE_CHECKUP") == "1") startCheckupLocked();
    withSession = sess.has_value();
  }
  std::string claim = envOr(*os, "KESTRUNE_CLAIM");
  if (!claim.empty()) {
    // Editors are native widgets: write them on the GUI thread.
    onGui([this, claim] { install.fillClaimCode(claim); });
  }
  if (envOr(*os, "KESTRUNE_AUTOINSTALL") == "1") {
    go([this] {
      os->sleep(std::chrono::seconds(2));
      if (closing()) return;
      {
        std::lock_guard<std::mutex> l(mu);
        startCheckupLocked();
      }
      os->sleep(std::chrono::seconds(3));
      if (closing()) return;
      std::string code = envOr(*os, "KESTRUNE_CLAIM");
      // The editor is read and written on the GUI thread: start there, as
      // the install button would.
      onGui([this, code] {
        requestFrame();
        install.installWithCode(code);
      });
    });
  }
  if (envOr(*os, "KESTRUNE_IME_TEST") == "1") go([] { imeSelfTest(); });
  go([this] { adoptLiveRun(); });
  requestFrame();
  if (withSession) {
    refresh();
    refreshBalance();
  } else {
    refreshPublic();
  }
}

void App::startCheckupLocked() {
  CheckupProbes p =
      checkupProbes_ ? checkupProbes_() : CheckupProbes::of(*os, CenterBase(options.center));
  // Settle times are compared with frame times: one clock for both.
  // A closing window ends the redraw ticker at once (a far future; its clock may stand
  // still in tests).
  WindowClock c = clock;
  const std::atomic<bool>* closingNow = &closingFlag;
  p.now = [c, closingNow] {
    if (closingNow->load())
      return std::chrono::steady_clock::time_point(std::chrono::hours(24 * 365 * 100));
    return c.steadyNow();
  };
  auto r = relay;
  checkupRec.start(
      mu, [r] { r->request(); }, std::move(p));
}

void App::startPeriodic() {
  go([this] {
    while (!closing()) {
      // An ended run is taken up at once (its node state and one refresh),
      // not at the next 5 s tick.
      for (int i = 0; i < 50 && !closing() && !runEndPending(); ++i) {
        os->sleep(std::chrono::milliseconds(100));
      }
      if (closing()) return;
      periodicStep();
    }
  });
}

void App::periodicStep() {
  std::string ns = probes.localNodeState ? probes.localNodeState() : "";
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (ns != mach.nodeState) {
      Machine m = mach;
      m.nodeState = ns;
      mach = std::move(m);
      changed = true;
    }
  }
  if (changed) requestFrame();
  WorkflowSnapshot snap = installRun();
  // One refresh per ended run: an ended run stays ended until the next one.
  bool ended = !snap.run.running && snap.run.done && snap.id != refreshedRun.load();
  if (ended) refreshedRun = snap.id;
  bool in;
  {
    std::lock_guard<std::mutex> l(mu);
    in = loggedIn;
  }
  // Signed out there is no account to load.
  if (in && !snap.run.running && (changed || ended)) refresh();
}

bool App::runEndPending() const {
  WorkflowSnapshot snap = installRun();
  return !snap.run.running && snap.run.done && snap.id != refreshedRun.load();
}

WorkflowSnapshot App::installRun() const {
  std::shared_ptr<Workflow> wf;
  {
    std::lock_guard<std::mutex> l(runMu);
    wf = shownRun;
  }
  return wf ? wf->snapshot() : WorkflowSnapshot{};
}

std::shared_ptr<Workflow> App::newWorkflow(RunOptions o) {
  return std::make_shared<Workflow>(*os, std::move(o), backgroundLaunch(*os, runnerPtr),
                                    kWindowRedeemTexts);
}

bool App::startInstallRun(RunOptions o,
                          std::function<void(const WorkflowSnapshot&, bool adopted)> ended) {
  auto wf = newWorkflow(std::move(o));
  {
    std::lock_guard<std::mutex> l(runMu);
    if (shownRun && !shownRun->finished()) return false;
    shownRun = wf;
  }
  go([this, wf, ended = std::move(ended)] {
    wf->run();
    WorkflowSnapshot snap = wf->snapshot();
    // Another process's run holds the slot: show that one instead.
    std::shared_ptr<Workflow> live = snap.busy && snap.live ? adoptShown(*snap.live) : nullptr;
    if (ended) ended(snap, live != nullptr);
    requestFrame();
    if (!live) return;
    live->run();
    requestFrame();
  });
  requestFrame();
  return true;
}

std::shared_ptr<Workflow> App::adoptShown(const LiveRun& live) {
  RunOptions o;
  o.center = options.center;
  auto wf = newWorkflow(std::move(o));
  {
    std::lock_guard<std::mutex> l(runMu);
    if (shownRun && !shownRun->finished()) return nullptr;
  }
  // Outside the lock: adopting reads the log. A runner that is running
  // (a run of ours started meanwhile) refuses.
  if (!wf->adopt(live)) return nullptr;
  std::lock_guard<std::mutex> l(runMu);
  shownRun = wf;
  return wf;
}

void App::adoptLiveRun() {
  (void)sweepStaleCreds(*os);
  (void)dropExpiredRedeemed(*os);
  auto live = findLiveRun(*os);
  if (!live) return;
  auto wf = adoptShown(*live);
  if (!wf) return;
  requestFrame();
  wf->run();
  requestFrame();
}

// --- frames ------------------------------------------------------------------------

// The log is followed by the run's workflow, which asks for a frame when it
// changed; a frame only draws.
void App::frame(Gtx& gtx) { draw(gtx); }

void App::startPageFadeLocked() {
  if (pg == pgShown) return;
  pgShown = pg;
  pgAt = now();
  animations.kick(std::chrono::milliseconds(300));
}

Dims App::draw(Gtx& gtx) {
  if (gtx.escape) {
    PageId cur;
    bool main;
    {
      std::lock_guard<std::mutex> l(mu);
      cur = pg;
      main = loggedIn || guest;
    }
    if (main) page(cur).escape();
  }
  // Clicks first, so what they change is drawn in this very frame.
  handleClicks();
  std::lock_guard<std::mutex> l(mu);
  startPageFadeLocked();
  gtx.now = now();
  // Without a window manager nothing holds the minimum size: lay out at no
  // less than it and let the window cut what lies beyond its edges.
  ui::Size full{std::max(gtx.cs.max.w, gtx.dp(kMinWindowDp.w)),
                std::max(gtx.cs.max.h, gtx.dp(kMinWindowDp.h))};
  gtx.cs = ui::Constraints::exact(full);
  if (loggedIn || guest) {
    gtx.ops->fill({0, 0, full.w, full.h}, {}, colPageBg);
    Flex{ui::Axis::Horizontal, ui::Align::Start}.layout(
        gtx, {Rigid([this](Gtx& g) { return sidebar(g); }),
              Flexed(1, [this](Gtx& g) { return content(g); })});
    // A page's modal dialog covers the whole window, sidebar included.
    Gtx g = gtx;
    g.cs = ui::Constraints::exact(full);
    page(pg).overlay(g);
  } else {
    signIn.layout(gtx);
  }
  return {full, 0};
}

Dims App::content(Gtx& gtx) {
  return ui::Inset{22, 22, 22, 22}.layout(gtx, [this](Gtx& g) {
    return ui::Stack{ui::Direction::NW}.layout(
        g, {ui::Stacked([this](Gtx& g2) {
              return Flex{ui::Axis::Vertical}.layout(
                  g2, {Rigid([this](Gtx& g3) { return topbar(g3); }), gap(16),
                       Flexed(1, [this](Gtx& g3) {
                         if (!loggedIn && pg != PageId::Overview && pg != PageId::Install) {
                           return needSignIn(g3);
                         }
                         return page(pg).layout(g3);
                       })});
            }),
            ui::Expanded([this](Gtx& g2) { return animations.pageFade(g2, pgAt); })});
  });
}

// --- clicks --------------------------------------------------------------------------

void App::handleClicks() {
  bool in, main;
  PageId cur;
  {
    std::lock_guard<std::mutex> l(mu);
    in = loggedIn;
    main = loggedIn || guest;
    cur = pg;
  }
  if (!main) {
    signIn.handleClicks();
    return;
  }
  for (int i = 0; i < kPageCount; ++i) {
    if (btns.nav[i].clicked()) open(pageAt(i));
  }
  if (btns.logout.clicked()) logout();
  if (btns.refresh.clicked()) {
    if (in) {
      refresh();
    } else {
      refreshPublic();
    }
  }
  if (in || cur == PageId::Overview || cur == PageId::Install) page(cur).handleClicks();
}

void App::open(PageId p) {
  std::lock_guard<std::mutex> l(mu);
  pg = p;
  if (!loggedIn) guest = p != PageId::Overview;  // the install page works without a session
}

}  // namespace kestrune
