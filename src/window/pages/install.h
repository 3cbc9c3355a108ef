// The install page: checkup, claim code, the installer's live log.
// Not built yet: it shows the not-built card.
#pragma once

#include "window/pages/page.h"

namespace kestrune {

class InstallPage final : public Page {
 public:
  explicit InstallPage(PageContext& ctx);

  Dims layout(Gtx& gtx) override;

  // The claim-code field (KESTRUNE_CLAIM fills it at start) and whether the
  // page opens scrolled to its end (KESTRUNE_SCROLL=end).
  ui::Editor claimCode;
  bool scrollToEnd = false;
};

}  // namespace kestrune
