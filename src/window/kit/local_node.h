// The local node container's state as the window shows it: the pill and the
// sentence of each state word (machine probes: "running", "absent",
// "no-docker" or another container status).
#pragma once

#include <string>

#include "window/kit/style.h"

namespace kestrune {

struct LocalState {
  const char* pill;
  Color col, fill;
  const char* sentence;
  bool highlighted;  // the overview puts the sentence on an amber panel
  bool jump;         // the overview offers "去装机 →"
};
LocalState localStateOf(const std::string& nodeState);

// The state's pill (a status dot pill).
Dims localPill(Gtx& gtx, const std::string& nodeState);

}  // namespace kestrune
