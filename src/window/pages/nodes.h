// The devices page: the account's devices as a table (name and GPU, state
// pill, model and current operation, engine, free disk, last heartbeat) with
// the per-row stop/resume and retry buttons.
#pragma once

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

// What the state pill of a device says, and in which colours.
struct NodePill {
  std::string text;
  Color dot, fill;
};
NodePill nodePillOf(const Node& n, int64_t nowUnix);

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

  // --- state (GUI thread) ---
  RowButtons stopBtns, retryBtns;  // keyed by the device's ID
  ui::ListState scroll;

 private:
  // One row; the actions column has the given weight (of 8.7 + it).
  Dims nodeRow(Gtx& gtx, const Node& n, int64_t nowUnix, float actionsWeight);
  // The actions column's weight: 0.9, or more when its buttons need more.
  float actionsWeight(Gtx& gtx, const std::vector<Node>& nodes);
  Dims actions(Gtx& gtx, const Node& n);
  // What each stop/resume button meant when it was last drawn (true: stop),
  // so a click means what the user saw even if a refresh came in between.
  std::map<std::string, bool> stopMeant_;
};

}  // namespace kestrune
