// The devices page: the account's devices as a table (name and GPU, state
// pill, model and current operation, engine, free disk, last heartbeat) with
// the per-row stop/resume and retry buttons.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "window/kit/table.h"
#include "window/pages/page.h"

namespace kestrune {

// The devices in display order: by state rank (online; busy; failed; the
// rest), then by name in byte order; equal ones keep the center's order.
std::vector<Node> displayOrder(const std::vector<Node>& nodes);
int stateRank(const std::string& state);

// What the state pill of a device says, and in which colours: "已停用" for a
// stopped device, the booting state of one that has not reported yet,
// "离线" for one whose heartbeat went stale.
struct NodePill {
  std::string text;
  Color dot, fill;
};
NodePill nodePillOf(const Node& n, int64_t nowUnix);

// A phase the center reports, in words; one the window does not know reads
// "处理中（<phase>）", so it is never shown as a bare identifier.
std::string phaseText(const std::string& phase);

// The second line of the model column: the error, or the phase in words
// with its progress ("下载中 42%"); empty without a detail.
std::string operationText(const Node& n);

// Whether a device in this state can be told to retry.
bool canRetry(const std::string& state);

class NodesPage final : public Page {
 public:
  explicit NodesPage(PageContext& ctx);

  void handleClicks() override;
  Dims layout(Gtx& gtx) override;

  // The center requests of the buttons (`doStopNode`, `doSelfRetry`): on a
  // task, the failure text to the window's refresh error line, then a
  // refresh.
  void doStopNode(const std::string& nodeID, bool stop);
  void doSelfRetry(const std::string& nodeID);

  // How often the display order was worked out, and how many rows the last
  // frame laid out.
  long sorts() const { return sorts_; }
  int rowsLaidOut() const { return rowsLaid_; }

  // --- state (GUI thread) ---
  RowButtons stopBtns, retryBtns;  // keyed by the device's ID
  ui::ListState scroll;

 private:
  // What the order and a row's height depend on, per stored device.
  struct RowKey {
    std::string id, name, state;
    bool stopped = false, debug = false, opLine = false;
    bool same(const Node& n) const;
    // Rows of one shape (maintenance pill or not, operation line or not)
    // are equally tall.
    int shape() const { return (debug ? 1 : 0) | (opLine ? 2 : 0); }
  };
  static RowKey keyOf(const Node& n);
  // A device in display order: its index in the stored list and its row's
  // height as last measured at rowWidth_ (-1: not yet).
  struct Shown {
    size_t index = 0;
    int h = -1;
  };
  // Re-sorts only when the stored list differs from the one sorted last.
  void syncOrder(const std::vector<Node>& stored);
  // The height of a row, measured once per shape and width.
  int rowHeight(Gtx& gtx, Shown& s, const Node& n, int64_t nowUnix, float act);
  Dims rows(Gtx& gtx, const std::vector<Node>& stored, int64_t nowUnix, float act,
            const std::function<std::pair<int, int>(int)>& band);

  // One row; the actions column has the given weight (of 8.7 + it).
  Dims nodeRow(Gtx& gtx, const Node& n, int64_t nowUnix, float actionsWeight);
  // The actions column's weight: 0.9, or more when its buttons need more.
  float actionsWeight(Gtx& gtx);
  Dims actions(Gtx& gtx, const Node& n);
  // What each stop/resume button meant when it was last drawn (true: stop),
  // so a click means what the user saw even if a refresh came in between.
  std::map<std::string, bool> stopMeant_;

  std::vector<RowKey> keys_;  // the stored list as last sorted
  std::vector<Shown> shown_;  // display order
  bool anyRetry_ = false, anyResume_ = false, anyStop_ = false;
  int rowWidth_ = -1;
  float rowScale_ = 0;
  std::map<int, int> shapeH_;  // row height by shape, at rowWidth_
  long sorts_ = 0;
  int rowsLaid_ = 0;
};

}  // namespace kestrune
