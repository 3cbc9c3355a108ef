// The devices page: the account's devices with their per-row actions.
// Not built yet: it shows the not-built card.
#pragma once

#include "window/pages/page.h"

namespace kestrune {

class NodesPage final : public Page {
 public:
  explicit NodesPage(PageContext& ctx);

  Dims layout(Gtx& gtx) override;
};

}  // namespace kestrune
