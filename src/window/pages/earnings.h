// The earnings page: the chart and its tables, by tab.
// Not built yet: it shows the not-built card.
#pragma once

#include <optional>
#include <string>

#include "window/pages/page.h"

namespace kestrune {

// The tab a KESTRUNE_ETAB value selects (0 to 2).
std::optional<int> earningsTabFromOverride(const std::string& v);

class EarningsPage final : public Page {
 public:
  explicit EarningsPage(PageContext& ctx);

  Dims layout(Gtx& gtx) override;

  // The tab shown (0 to 2); KESTRUNE_ETAB sets it at start.
  int tab = 0;
};

}  // namespace kestrune
