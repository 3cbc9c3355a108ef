// The keys page: call keys and supply keys.
// Not built yet: it shows the not-built card.
#pragma once

#include "window/pages/page.h"

namespace kestrune {

class KeysPage final : public Page {
 public:
  explicit KeysPage(PageContext& ctx);

  Dims layout(Gtx& gtx) override;
};

}  // namespace kestrune
