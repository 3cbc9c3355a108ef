// What a page is and what it may reach: the page context.
//
// How a page plugs in
// -------------------
// - A page is a class deriving from `Page`, in its own file pair under
//   window/pages/. It keeps all of its own state as members (editors, tabs,
//   `Button`s, scroll states, results of its own requests) and is made once
//   with the window, with the `PageContext&` it will use for its whole life.
// - It registers with the shell by being a member of `App` (shell/app.h,
//   "the pages") and having a line in `App::page(PageId)`. Navigation pages
//   also have an entry in `PageId` and `pageInfo` below (sidebar and top bar).
// - Each frame the shell calls, for the current page only and in this order:
//   `handleClicks(ctx)` without the window state lock, then `layout(gtx)`
//   under it. Layout only reads state and records ops; what a click changes
//   is changed in `handleClicks`, so it is drawn in the same frame.
// - Shared data (the dashboard, the machine, the session) is read through the
//   context under the window state lock (`ctx.lock()`); layout already holds
//   it. Pages never write shared data: they ask the shell through the typed
//   actions below (`open`, `refresh`, `nodeAction`, ...), which take the lock
//   themselves unless their comment says the caller holds it.
// - Background work goes through `ctx.go` (counted, waited for on close);
//   it publishes its results into the page's own members under
//   `ctx.lock()`, releases the lock, then calls `ctx.requestFrame()`.
//   Native editors are touched on the GUI thread only (`ctx.onGui`).
// - Buttons: a page holds a `Button` (kit/button.h) per fixed button; for
//   per-row buttons (devices, disk choices) it holds a `RowButtons` keyed by
//   the row's ID, calls `sweep()` once at the start of its layout and
//   `at(id)` for each row it lays out; `takeClicked()` in `handleClicks`
//   gives the row whose button was pressed. Rows that come and go never leave
//   the canvas with a dangling area.
// - A modal dialog is drawn by `overlay(gtx)`, over the whole window, after
//   the main layout; its areas are the last laid out, so they take the clicks.
// - Time: `ctx.anim().now()` is the window's one clock (tests set it);
//   `ctx.anim().kick(d)` keeps frames coming while something moves.
// - No page includes another page's header.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "center/api.h"
#include "center/options.h"
#include "center/records.h"
#include "checkup/checkup.h"
#include "install/workflow.h"
#include "window/kit/anim.h"
#include "window/kit/button.h"
#include "window/kit/style.h"
#include "window/ui/ui.h"

namespace kestrune {

// The navigation pages, in sidebar order.
enum class PageId { Overview, Earnings, Nodes, Keys, Install };
inline constexpr int kPageCount = 5;
inline constexpr PageId pageAt(int i) { return static_cast<PageId>(i); }
inline constexpr int pageIndex(PageId p) { return static_cast<int>(p); }

struct PageInfo {
  const char* name;      // sidebar label and top-bar title
  const char* ident;     // accepted by KESTRUNE_PAGE
  const char* subtitle;  // top bar
};
const PageInfo& pageInfo(PageId p);
// The page a KESTRUNE_PAGE value selects: display name, identifier or number.
std::optional<PageId> pageFromOverride(const std::string& v);

// The account's data from the last refreshes. Replaced whole under the window
// state lock, never edited in place.
struct Dashboard {
  Json account = Json::object();
  std::vector<Node> nodes;
  std::vector<Key> keys;
  std::optional<PublicInfo> pub;
  std::string model;
  std::optional<Earnings> earn;
  std::string earnErr;
  double balance = 0;
  double balanceUsed = 0;
  bool balanceOK = false;
  // The center's last account reply (devices, keys) for this session: zero
  // until it first answers, so an empty list is told from one not yet loaded.
  ui::Time accountAt{};
  // Why the last account fetch failed; cleared when one succeeds.
  std::string accountErr;
  // The last good earnings reply (zero: none yet).
  ui::Time earnAt{};

  // The display name, else the user name.
  std::string accountName() const;
  // Devices with a fresh heartbeat at `nowUnix`.
  int onlineCount(int64_t nowUnix) const;
};

// The state of the last refresh (for the top bar).
struct RefreshState {
  bool loading = false;
  std::string loadErr;  // the last failure; cleared by a success
  // loadErr is a device action's failure: the refresh that follows the action
  // keeps it on screen (the next one clears it).
  bool actionErr = false;
  ui::Time loadedAt{};  // the last good refresh
  int publicLoads = 0;  // public-figure reloads under way (signed out)
  // Whether the top bar shows "刷新中…".
  bool busy() const { return loading || publicLoads > 0; }
};

// This computer, from the machine probes.
struct Machine {
  std::string hostname;
  std::string gpu;
  std::string arch;
  std::string nodeState;
};

// What a device's action button asks the center for.
enum class NodeCommand { Stop, Start, Retry };

// The shell's side of a page (implemented by App).
class PageContext {
 public:
  virtual ~PageContext() = default;

  // --- shared state (read under lock()) ---
  virtual std::mutex& lock() = 0;
  virtual const Dashboard& dashboard() const = 0;
  virtual const RefreshState& refreshState() const = 0;
  virtual const Machine& machine() const = 0;
  virtual bool signedIn() const = 0;
  // The session's token ("" signed out).
  virtual std::string token() const = 0;
  virtual const Theme& theme() const = 0;
  virtual Animations& anim() = 0;
  // The install run the window shows, through its workflow alone: the last
  // one started or adopted (an idle snapshot before any). Any thread, with or
  // without lock().
  virtual WorkflowSnapshot installRun() const = 0;
  // Starts a workflow of `o` on a task and shows it, unless a run is under
  // way (false). Without the lock. `ended` runs on that task once the
  // workflow has finished, with its last snapshot and whether a live run of
  // another process, which refused this one, is shown (and followed) instead.
  virtual bool startInstallRun(
      RunOptions o, std::function<void(const WorkflowSnapshot&, bool adopted)> ended) = 0;
  // The checkup record (its fields under lock()).
  // The operating-system seam the window was given.
  virtual Os& system() = 0;
  virtual checkupState& checkup() = 0;
  // Starts (or restarts) the checkup on the window's clock; the caller holds
  // lock().
  virtual void startCheckupLocked() = 0;

  // --- work and frames (any thread, without the lock) ---
  virtual void go(std::function<void()> f) = 0;
  virtual void onGui(std::function<void()> f) = 0;
  virtual void requestFrame() = 0;
  // Whether the window is closing (long tasks end early).
  virtual bool closing() const = 0;
  // A fresh center client on CenterBase() without a token, pausing between
  // attempts on the window's Os.
  virtual Client centerClient() = 0;
  // The command line's options (center address, device name, tier, …).
  virtual const Options& opts() const = 0;

  // --- typed actions (without the lock unless said) ---
  // Shows a page. Signed out, the install page opens in the signed-out main
  // layout and the overview leads back to the sign-in page.
  virtual void open(PageId p) = 0;
  // Reloads the account's data (or the public figures signed out).
  virtual void refresh() = 0;
  // Sends a device's action to the center on a task; a failure is shown as
  // the refresh error; then refreshes.
  virtual void nodeAction(const std::string& nodeID, NodeCommand c) = 0;
  // A sign-in finished: takes the session, shows the overview, saves the
  // session when `remember`, starts the refreshes. The caller holds lock();
  // the refreshes start once it is released (on a task).
  virtual void signedInLocked(const Session& s, const std::string& wrenlyKey, bool remember) = 0;
};

// A code block's copy (kit/code_block.h): puts `text` on the clipboard and
// asks for a frame now and one when the "已复制 ✓" label goes back, 2 s on.
// The page records the copy time itself. Without the lock.
void copyForCodeBlock(PageContext& ctx, const std::string& text);

// The local wall-clock time "hh:mm:ss", as the top bar shows it.
std::string clockOf(ui::Time t);

// A list page's face while the center has not answered for this session:
// "正在加载…" during the first fetch, else the failure and what to do.
Dims listLoadingFace(Gtx& gtx, const Dashboard& d);
// Over a list the center gave earlier, the failure of the latest fetch and
// the time of the last good one; nothing (zero size) while fetches succeed.
Dims listStaleNotice(Gtx& gtx, const Dashboard& d);

// A page: its own state, its click handling and its layout.
class Page {
 public:
  explicit Page(PageContext& ctx) : ctx_(ctx) {}
  virtual ~Page() = default;
  Page(const Page&) = delete;
  Page& operator=(const Page&) = delete;

  // This frame's clicks, before layout, without the window state lock.
  virtual void handleClicks() {}
  // Escape was pressed: closes what the page has open, as its close button
  // would (the click is taken by this frame's handleClicks). Runs before
  // handleClicks, without the window state lock; nothing by default.
  virtual void escape() {}
  // Lays the page out in the content area, under the window state lock.
  virtual Dims layout(Gtx& gtx) = 0;
  // Draws over the whole window after the main layout (a modal dialog), under
  // the window state lock; nothing by default.
  virtual void overlay(Gtx& gtx) { (void)gtx; }

 protected:
  PageContext& ctx_;
};

}  // namespace kestrune
