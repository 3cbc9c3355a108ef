// The window shell: App, start-up, the frame loop, frame composition, central
// click routing and the background refreshes.
#include "window/gui_app.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "center/session_policy.h"
#include "center/state.h"
#include "center/textfmt.h"
#include "center/wrenly.h"
#include "window/window.h"

namespace kestrune {

using ui::Flex;
using ui::Flexed;
using ui::Rigid;

// --- pages -------------------------------------------------------------------

const PageInfo& pageInfo(pageID p) {
  // Rows are indexed by page number, so their order must match kPageOverview to kPageInstall. The
  // array size lets a missing row compile as null pointers, so a new page needs its row here as
  // well as a new count.
  static const PageInfo pages[kPageCount] = {
      {"总览", "overview", "全平台实时 · 你的账号与本机概况"},
      {"我的收益", "earnings", "机器替平台跑模型赚到的钱，中心统一记账"},
      {"我的设备", "nodes", "接进来的机器，在线状态与配置"},
      {"我的钥匙", "keys", "调用钥匙 / 供给钥匙"},
      {"装机", "install", "把本机接进来，或者批量装别的机器"},
  };
  // A number outside 0 to 4 falls back to the overview row, so callers always get a valid
  // reference.
  if (p < 0 || p >= kPageCount) return pages[0];
  return pages[p];
}

std::optional<pageID> pageFromOverride(const std::string& v) {
  if (v.empty()) return std::nullopt;
  for (int i = 0; i < kPageCount; ++i) {
    const PageInfo& pi = pageInfo(i);
    // The match is exact: "nodes", "我的设备" and "2" all give 2, while "02" or "Nodes" give no page.
    if (v == pi.name || v == pi.ident || v == std::to_string(i)) return i;
  }
  return std::nullopt;
}

// Parses an optionally signed decimal by hand and accepts only 0 to 2: "+1" gives 1 and "02" gives
// 2, while "3", "-1", "1x" and a lone sign give nothing.
std::optional<int> earnTabFromOverride(const std::string& v) {
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  if (i >= v.size()) return std::nullopt;
  long n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
    // Stopping here keeps a long digit string from overflowing: n is at most 1000 before the next
    // step, so it can't pass 10009.
    if (n > 1000) return std::nullopt;
  }
  if (neg) n = -n;
  if (n < 0 || n > 2) return std::nullopt;
  return static_cast<int>(n);
}

// Unset and empty variables both come back as an empty string. The null test matters because a
// std::string can't be built from a null pointer.
static std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// --- FrameRelay, Ticker, TaskGroup -------------------------------------------

void FrameRelay::request() {
  ++requests_;
  // The lock stays held during the sink call, so attach(nullptr) waits for a request in progress,
  // and no later one can reach the old window.
  std::lock_guard<std::mutex> l(m_);
  if (sink_) sink_->requestFrame();
}

void FrameRelay::attach(ui::FrameSink* sink) {
  std::lock_guard<std::mutex> l(m_);
  sink_ = sink;
}

std::shared_ptr<Ticker> newTicker(std::shared_ptr<FrameRelay> relay) {
  auto t = std::make_shared<Ticker>(std::move(relay));
  // The weak self-reference lets kick hand its thread an owning pointer without a cycle that would
  // keep the ticker alive forever. A Ticker must therefore be created here, not directly.
  t->self_ = t;
  return t;
}

void Ticker::kick(std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> l(m_);
  auto until = std::chrono::steady_clock::now() + d;
  // A kick can only lengthen the animation: with 200 ms left, a kick of 300 ms moves the end, and
  // one of 50 ms changes nothing.
  if (until > deadline_) deadline_ = until;
  if (running_) return;
  running_ = true;
  l.unlock();
  // The detached thread owns a reference to the ticker, so the ticker's lock and relay outlive
  // whoever kicked it.
  std::thread(loop, self_.lock()).detach();
}

void Ticker::loop(std::shared_ptr<Ticker> self) {
  std::unique_lock<std::mutex> l(self->m_);
  for (;;) {
    // The deadline test and the clearing of running_ happen under one hold of the lock. A
    // concurrent kick therefore either extends this loop or sees it stopped and starts a new one;
    // no kick is lost.
    if (std::chrono::steady_clock::now() >= self->deadline_) break;
    l.unlock();
    self->relay_->request();
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
    l.lock();
  }
  self->running_ = false;
  l.unlock();
  self->cv_.notify_all();
  // One more request after the deadline lets the window draw the animation's final state.
  self->relay_->request();
}

bool Ticker::running() const {
  std::lock_guard<std::mutex> l(m_);
  return running_;
}

void Ticker::waitStopped() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return !running_; });
}

// --- newApp --------------------------------------------------------------------

AppProbes AppProbes::of(Os& os) {
  AppProbes p;
  // The probes keep a reference to the Os, so it must outlive them.
  p.hostName = [&os] { return os.hostName(); };
  p.localGPU = [&os] { return kestrune::localGPU(os); };
  p.localNodeState = [&os] { return kestrune::localNodeState(os); };
  return p;
}

loginState::Resend loginState::canResend(ui::Time now) const {
  // A zero time means no code has been sent yet. Otherwise a 60 s wait applies: 12 s after
  // sending, the result is {false, 48}.
  if (smsSent == ui::Time{}) return {true, 0};
  int left = 60 - static_cast<int>(secondsBetween(smsSent, now));
  if (left > 0) return {false, left};
  return {true, 0};
}

App::~App() {
  // Set first, so that sleeping tasks notice it and leave before the waits below. Those waits come
  // before any member is destroyed, because the tasks use this App through a raw pointer.
  closing = true;
  relay->attach(nullptr);
  tasks.waitFor(std::chrono::seconds(60));
  ticker->waitStopped();
  checkup.waitTasks();
  if (runner) runner->waitFinished(10000);
  alive.reset();  // GUI-thread jobs still queued for this App do nothing now
}

void App::onGui(std::function<void()> f) {
  std::weak_ptr<int> token = alive;
  ui::postToGui([token, f = std::move(f)] {
    // The token is only tested, not held while f runs, so the App must be destroyed on the GUI
    // thread for this check to protect f.
    if (token.lock()) f();
  });
}

void App::attach(ui::Window* w) {
  win = w;
  relay->attach(w);
}

std::unique_ptr<App> newApp(AppOptions opt) {
  auto a = std::make_unique<App>();
  a->os = opt.os;
  AppProbes real = AppProbes::of(*opt.os);
  a->probes = opt.probes;
  // Each probe falls back separately, so a caller can replace one and keep the real versions of
  // the others.
  if (!a->probes.hostName) a->probes.hostName = real.hostName;
  if (!a->probes.localGPU) a->probes.localGPU = real.localGPU;
  if (!a->probes.localNodeState) a->probes.localNodeState = real.localNodeState;
  a->clock = opt.clock;
  // Without a UI application the theme stays default-constructed, which lets an App be built with
  // no window.
  if (ui::applicationExists()) a->th = newTheme();
  auto relay = a->relay;
  // The callback captures its own relay pointer, not the App, so it stays valid even if the runner
  // calls it after the App is gone.
  a->runner = newRunner(
      *opt.os, [relay] { relay->request(); }, opt.admin);
  // Sign-in state.
  a->login.remember = true;
  a->login.passEd.setMask("•");
  for (ui::Editor* e : {&a->login.userEd, &a->login.passEd, &a->login.phoneEd, &a->login.codeEd}) {
    e->setSingleLine(true);
    e->setLatinOnly(true);
  }
  a->installCode.setSingleLine(true);
  a->installCode.setText("");
  a->nameEd.setSingleLine(true);
  a->logList.stickToEnd = true;
  if (envOr("KESTRUNE_SCROLL") == "end") a->installJumpEnd = true;
  if (a->probes.hostName) {
    // If the host name can't be read, both the stored name and the name field stay empty.
    if (auto h = a->probes.hostName()) {
      a->hostname = *h;
      a->nameEd.setText(*h);
    }
  }
  a->gpu = a->probes.localGPU ? a->probes.localGPU() : "";
  a->arch = buildArch();
  a->nodeState = a->probes.localNodeState ? a->probes.localNodeState() : "";
  auto s = loadSession();
  // A saved session without a token counts as signed out. The client takes its address and token
  // before the session is moved from.
  if (s && !s->Token.empty()) {
    a->cl = NewClient(s->Center);
    a->cl.Token = s->Token;
    a->sess = std::move(*s);
    a->loggedIn = true;
  } else {
    a->cl = NewClient(CenterBase());
  }
  // Started last, because the periodic task reads the probes, the runner and the node state set up
  // above.
  if (opt.startPeriodic) a->startPeriodic();
  return a;
}

// --- start-up and periodic tasks -------------------------------------------------

void App::asyncInit() {
  bool withSession = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (auto p = pageFromOverride(envOr("KESTRUNE_PAGE"))) pg = *p;
    if (auto t = earnTabFromOverride(envOr("KESTRUNE_ETAB"))) earnTab = *t;
    if (envOr("KESTRUNE_CHECKUP") == "1") {
      auto r = relay;
      // mu is already held here and isn't recursive, so start must not lock it on this thread.
      checkup.start(
          mu, [r] { r->request(); }, CheckupProbes::of(*os));
    }
    withSession = sess.has_value();
  }
  std::string claim = envOr("KESTRUNE_CLAIM");
  if (!claim.empty()) {
    // Editors are native widgets: write them on the GUI thread.
    onGui([this, claim] { installCode.setText(claim); });
  }
  if (envOr("KESTRUNE_AUTOINSTALL") == "1") {
    go([this] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      // closing is tested after each sleep, so the task doesn't go on using an App that is being
      // destroyed.
      if (closing) return;
      {
        std::lock_guard<std::mutex> l(mu);
        auto r = relay;
        checkup.start(
            mu, [r] { r->request(); }, CheckupProbes::of(*os));
      }
      std::this_thread::sleep_for(std::chrono::seconds(3));
      if (closing) return;
      std::string code = envOr("KESTRUNE_CLAIM");
      onGui([this, code] { installCode.setText(code); });
      requestFrame();
      // Starting the install itself belongs to the install page, which this
      // build does not have yet.
    });
  }
  if (envOr("KESTRUNE_IME_TEST") == "1") go([] { imeSelfTest(); });
  requestFrame();
  // With a session, the account data and balance are fetched; without one, only the public
  // figures.
  if (withSession) {
    refresh();
    refreshBalance();
  } else {
    refreshPublic();
  }
}

void App::startPeriodic() {
  go([this] {
    while (!closing) {
      // The 5 s pause is cut into 50 slices of 100 ms, so the destructor waits about one slice for
      // this loop, not a full period.
      for (int i = 0; i < 50 && !closing; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (closing) return;
      periodicStep();
    }
  });
}

void App::periodicStep() {
  // The probe runs before mu is taken, so a slow one doesn't hold up the frame being drawn.
  std::string ns = probes.localNodeState ? probes.localNodeState() : "";
  bool changed = false;
  {
    std::lock_guard<std::mutex> l(mu);
    if (ns != nodeState) {
      nodeState = ns;
      changed = true;
    }
  }
  if (changed) requestFrame();
  RunnerSnapshot snap = runner->snapshot();
  // No refresh starts while an installer run is in progress. Otherwise one follows a changed node
  // state, and also each step for which the runner reports done.
  if (!snap.running && (changed || snap.done)) refresh();
}

// --- frames ------------------------------------------------------------------------

void App::frame(Gtx& gtx) {
  runner->poll();
  draw(gtx);
}

Dims App::draw(Gtx& gtx) {
  {
    std::lock_guard<std::mutex> l(mu);
    // This runs before the clicks are handled, so a page chosen by a click in this frame gets its
    // start time and its 300 ms of animation frames in the next one.
    if (pg != pgPrev) {
      pgPrev = pg;
      pgAt = now();
      kick(std::chrono::milliseconds(300));
    }
  }
  // Must run before mu is taken below, because the click handlers lock it themselves.
  handleClicks(gtx);
  // Held for the whole layout, so background tasks can't publish halfway through a frame. Code
  // called from here on must not lock mu again.
  std::lock_guard<std::mutex> l(mu);
  gtx.now = now();
  ui::Size full = gtx.cs.max;
  if (loggedIn || guest) {
    gtx.ops->fill({0, 0, full.w, full.h}, {}, colPageBg);
    Flex{ui::Axis::Horizontal, ui::Align::Start}.layout(
        gtx, {Rigid([this](Gtx& g) { return sidebar(g); }),
              Flexed(1, [this](Gtx& g) { return content(g); })});
    // The model-requirements overlay belongs to the install page (not built).
  } else {
    loginPage(gtx);
  }
  return {full, 0};
}

Dims App::content(Gtx& gtx) {
  return ui::Inset::all(22).layout(gtx, [this](Gtx& g) {
    return ui::Stack{ui::Direction::NW}.layout(
        g, {ui::Stacked([this](Gtx& g2) {
              return Flex{ui::Axis::Vertical}.layout(
                  g2, {Rigid([this](Gtx& g3) { return topbar(g3); }), gap(16),
                       Flexed(1, [this](Gtx& g3) {
                         // The order of these tests decides what a signed-out guest sees: the
                         // overview and the install page pass, every other page shows the sign-in
                         // notice.
                         if (pg == kPageOverview) return pageOverview(g3);
                         if (!loggedIn && pg != kPageInstall) return needLogin(g3);
                         return pageNotBuilt(g3, pg);
                       })});
            }),
            ui::Expanded([this](Gtx& g2) { return pageFade(g2); })});
  });
}

Dims App::pageNotBuilt(Gtx& gtx, pageID p) {
  // The earnings, devices, keys and install pages are not part of this build
  // yet; say so plainly instead of showing made-up content.
  Gtx g = gtx;
  // Changing the copied constraints lets the card shrink to its text and caps it at 480 dp,
  // without affecting the caller's layout.
  g.cs.min = {0, 0};
  g.cs.max.w = std::min(g.cs.max.w, g.dp(480));
  std::string name = pageInfo(p).name;
  return card(g, [&](Gtx& g2) {
    return Flex{ui::Axis::Vertical}.layout(
        g2,
        {Rigid([&](Gtx& g3) { return txtW(g3, 600, 15, colText, "「" + name + "」页还没做好"); }),
         gap(6), Rigid([&](Gtx& g3) {
           return txt(g3, 12, colTextSub, "这个版本还没有这一页的内容，以后的版本会补上。");
         })});
  });
}

// --- click routing -----------------------------------------------------------------

void App::handleClicks(Gtx& gtx) {
  // Called without mu held. Each step locks it briefly and releases it before calling anything
  // that locks it again, such as logout or refresh.
  for (int i = 0; i < kPageCount; ++i) {
    if (navBtns[i].clicked()) {
      std::lock_guard<std::mutex> l(mu);
      pg = i;
      if (!loggedIn && i == kPageOverview) guest = false;  // the overview signs in
    }
  }
  bool busy;
  {
    std::lock_guard<std::mutex> l(mu);
    busy = login.busy;
  }
  if (!busy && btns.login.clicked()) doLogin();
  handleLoginClicks(gtx);
  if (btns.logout.clicked()) {
    logout();
    requestFrame();
  }
  if (btns.refresh.clicked()) {
    bool in;
    {
      std::lock_guard<std::mutex> l(mu);
      in = loggedIn;
    }
    if (in) {
      refresh();
    } else {
      refreshPublic();
    }
  }
  if (btns.modelReq.clicked()) {
    std::lock_guard<std::mutex> l(mu);
    showModelReq = true;
  }
  if (btns.logToggle.clicked()) {
    std::lock_guard<std::mutex> l(mu);
    logCollapsed = !logCollapsed;
  }
  // btns.gen, install and uninstall start the install page's actions, which
  // this build does not have yet.

  // The devices page's request slots, filled while it was drawn.
  std::string retry, stop;
  {
    std::lock_guard<std::mutex> l(mu);
    // Swapping with empty strings takes and clears each request in one step, so one request starts
    // one action.
    retry.swap(pendingRetry);
    stop.swap(pendingStop);
  }
  if (!retry.empty()) doSelfRetry(retry);
  if (!stop.empty()) {
    // The slot holds "id|verb", split at the first bar: "n7|stop" stops n7, and another verb after
    // the bar resumes it. Without a bar, or with an empty id, the request is ignored.
    size_t bar = stop.find('|');
    if (bar != std::string::npos && bar != 0) {
      doStopNode(stop.substr(0, bar), stop.substr(bar + 1) == "stop");
    }
  }
}

static void nodeAction(App* a, const std::string& id, const std::string& action,
                       const std::string& failPrefix) {
  // The strings are captured by value because the caller's copies are gone before the task runs.
  // The network call is made without mu, which is held only to read the token and to store the
  // result.
  a->go([a, id, action, failPrefix] {
    std::string token;
    {
      std::lock_guard<std::mutex> l(a->mu);
      if (a->sess) token = a->sess->Token;
    }
    Client c = NewClient(CenterBase());
    c.Token = token;
    auto st = c.NodeAction(id, action);
    {
      std::lock_guard<std::mutex> l(a->mu);
      a->loadErr = st ? std::string() : failPrefix + st.error().msg;
    }
    a->refresh();
  });
}

void App::doSelfRetry(const std::string& nodeID) {
  nodeAction(this, nodeID, "retry", "重试失败：");
}

void App::doStopNode(const std::string& nodeID, bool stop) {
  nodeAction(this, nodeID, stop ? "stop" : "start", "操作失败：");
}

// --- refreshes -------------------------------------------------------------------

void App::refresh() {
  std::string base, token;
  {
    std::lock_guard<std::mutex> l(mu);
    // The flag is tested and set under the same lock, so two callers can't both start a refresh.
    if (loading) return;  // one at a time; this request is dropped
    loading = true;
    if (sess) {
      base = sess->Center;
      token = sess->Token;
    } else {
      base = CenterBase();
    }
  }
  ++refreshesStarted;
  // The address and token are fixed at the start. The token later tells whether the reply still
  // belongs to the session then held.
  go([this, base, token] {
    Client c = NewClient(base);
    c.Token = token;
    auto me = c.Me();
    auto pubR = c.Public();
    std::optional<Earnings> er;
    std::string eerr;
    bool again = false;
    // Earnings need an account, so they are skipped when signed out. Their failure is kept apart
    // from the main error and doesn't stop the rest.
    if (!token.empty()) {
      auto e = c.GetEarnings();
      if (e) {
        er = std::move(*e);
      } else {
        eerr = e.error().msg;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu);
      loading = false;
      // A reply for a session that was replaced meanwhile (sign-out, another
      // sign-in) must not touch the new one.
      bool current = replyIsCurrent(sess ? std::optional(sess->Token) : std::nullopt, token);
      // Public figures belong to no account, so they are stored even when the session has changed.
      if (pubR) pub = *pubR;
      if (current) {
        earn = std::move(er);
        earnErr = eerr;
      }
      if (!me) {
        if (current) {
          loadErr = me.error().msg;
          const std::string& m = me.error().msg;
          // Only a reply that says the sign-in is invalid ends the session. Other errors, such as
          // a lost connection, just set loadErr and keep the user signed in with the earlier data.
          bool rejected = m.find("未登录") != std::string::npos ||
                          m.find("401") != std::string::npos || me.error().isAuth();
          if (rejected && sess) {
            forgetRejectedSessionFile(token);
            if (heldSessionRejected(sess->Token, token)) {
              sess.reset();
              loggedIn = false;
            }
          }
        }
      } else if (current) {
        // Anything but a JSON object is replaced with an empty one, so account stays an object for
        // its readers.
        account = me->Account.is_object() ? me->Account : Json::object();
        nodes = me->Nodes;
        keys = me->Keys;
        model = me->Model;
        loadErr.clear();
        loadedAt = now();
      }
      if (pubR) loadedAt = now();
      // The session that took over meanwhile had its own refresh dropped by
      // this one: load its data now instead of leaving it empty.
      again = !current && sess.has_value();
    }
    requestFrame();
    // Called after mu is released, since refresh locks it, and with loading already false, so this
    // call isn't dropped by its own predecessor. Example: B signs in while A's reply is pending;
    // B's refresh is dropped, then made up for here.
    if (again) refresh();
  });
}

// Doesn't use the loading flag, so it can overlap a full refresh. On failure the previous figures
// stay.
void App::refreshPublic() {
  go([this] {
    Client c = NewClient(CenterBase());
    auto p = c.Public();
    {
      std::lock_guard<std::mutex> l(mu);
      if (p) pub = std::move(*p);
    }
    requestFrame();
  });
}

void App::refreshBalance() {
  std::string key;
  {
    std::lock_guard<std::mutex> l(mu);
    // A key in wrenlyKey takes precedence over the one saved with the session. The same choice is
    // repeated after the call to detect a change.
    key = !wrenlyKey.empty() ? wrenlyKey : (sess ? sess->WrenlyAPIKey : std::string());
  }
  if (key.empty()) return;
  go([this, key] {
    auto u = WrenlyUsageByKey(key);
    {
      std::lock_guard<std::mutex> l(mu);
      std::string still =
          !wrenlyKey.empty() ? wrenlyKey : (sess ? sess->WrenlyAPIKey : std::string());
      if (u && still == key) {  // not for an account signed out meanwhile
        balance = u->Balance;
        balanceUsed = u->Used;
        balanceOK = true;
        if (!u->DisplayName.empty()) {
          if (!account.is_object()) account = Json::object();
          Json a = account;  // replaced whole, never edited in place
          a["name"] = u->DisplayName;
          account = std::move(a);
        }
      }
    }
    requestFrame();  // after the lock: a frame request never waits under it
  });
}

void App::logout() {
  // Everything is cleared under one lock, so a frame can't show a half signed-out state. A refresh
  // still in flight later finds its token no longer matches. The caller must ask for the new
  // frame.
  std::lock_guard<std::mutex> l(mu);
  loggedIn = false;
  sess.reset();
  wrenlyKey.clear();
  balance = 0;
  balanceUsed = 0;
  balanceOK = false;
  account = Json::object();
  nodes.clear();
  keys.clear();
  clearSession();
  cl = NewClient(CenterBase());
}

// Reads nodes without locking, so the caller must hold mu, as the layout code does.
int App::onlineCount() const {
  int n = 0;
  for (const Node& nd : nodes) {
    if (Alive(nd,
              std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count())) {
      ++n;
    }
  }
  return n;
}

// --- runUI -------------------------------------------------------------------------

namespace {

// _Exit skips destructors and exit handlers, so a failing process can't hang waiting for its
// tasks. The standard streams are flushed by hand for the same reason.
[[noreturn]] void panicExit(const std::string& what) {
  writeCrashLog(fmt::format("panic: {}", what));
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(2);
}

[[noreturn]] void windowFailed(const std::string& msg) {
  // The log is written before the dialog, so the reason is recorded even if the dialog can't be
  // shown. Exit code 1 marks a window failure, 2 a panic.
  writeCrashLog("窗口初始化失败: " + msg);
  showFatalError("窗口初始化失败", msg);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

WindowHost::~WindowHost() {
  // The window goes before the App because its draw and clock callbacks hold a raw App pointer. A
  // moved-from or released host has null pointers here and does nothing.
  if (app) app->relay->attach(nullptr);
  win.reset();
  app.reset();
}

WindowHost openWindow(AppOptions opt, std::function<void(const std::function<void()>&)> wrapDraw,
                      std::function<void()> onClose) {
  WindowHost h;
  h.app = newApp(std::move(opt));
  App* app = h.app.get();
  ui::WindowConfig cfg;
  cfg.title = std::string("青穹 客户端 v") + kVersion;
  cfg.sizeDp = {1100, 760};
  // The shaper belongs to the App's theme, which newApp builds only when the UI application
  // exists, so that must be initialised first.
  cfg.shaper = app->th.shaper.get();
  cfg.draw = [app, wrapDraw](Gtx& g) {
    if (wrapDraw) {
      // The inner function captures the frame context by reference, so wrapDraw must call it
      // before returning.
      wrapDraw([&] { app->frame(g); });
    } else {
      app->frame(g);
    }
  };
  cfg.clock = [app] { return app->now(); };
  cfg.destroyed = std::move(onClose);
  h.win = ui::newWindow(std::move(cfg));
  // Frame requests made before this point are only counted, since the relay has no window yet.
  app->attach(h.win.get());
  return h;
}

int runUI(Os& os, std::ostream&) {
  // Catches what the try block below can't, such as an exception escaping a background thread, and
  // logs its message before exiting.
  std::set_terminate([] {
    std::string what = "terminate called";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        what = ex.what();
      } catch (...) {
      }
    }
    panicExit(what);
  });
  App* app = nullptr;
  try {
    ui::initApplication([](const std::string& msg) { windowFailed(msg); });
    // Stops an exception inside the frame callback, before it could travel through the event loop
    // that called it.
    auto guard = [](const std::function<void()>& f) {
      try {
        f();
      } catch (const std::exception& e) {
        panicExit(e.what());
      } catch (...) {
        panicExit("unknown failure");
      }
    };
    AppOptions opt;
    opt.os = &os;
    WindowHost h = openWindow(std::move(opt), guard, [] { ui::quit(0); });
    app = h.app.release();  // one per process, never freed
    ui::Window* win = h.win.release();
    win->show();
    // Runs as a background task, so its start-up work doesn't delay the first frame; this is why
    // asyncInit passes editor changes to onGui.
    app->go([app] { app->asyncInit(); });
    ui::exec();
  } catch (const std::exception& e) {
    panicExit(e.what());
  } catch (...) {
    panicExit("unknown failure");
  }
  if (app && app->runErr) windowFailed(app->runErr->msg);
  // Closed by the user: end at once, also while an installer run goes on
  // (the run itself continues under the system's elevation tool).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace kestrune
