// The earnings page: the running total, four summary figures, the token
// billing line and three detail views (the last 14 days as a bar chart and a
// day table, earnings per machine, the price list).
#pragma once

#include <array>
#include <optional>
#include <string>

#include "window/kit/chart.h"
#include "window/pages/page.h"

namespace kestrune {

// The tab a KESTRUNE_ETAB value selects (0 to 2).
std::optional<int> earningsTabFromOverride(const std::string& v);

// The billing line: tokens in and out, calls, and the share of estimated
// figures when it is above 0.1 %.
std::string billingLine(const EarningsSummary& s);
// The two price columns of a price row ("¥0.0200 / 次" and "—" for a price
// per call, else "¥1.5/M" and "¥6/M").
std::array<std::string, 2> priceColumns(const PriceRow& r);

class EarningsPage final : public Page {
 public:
  explicit EarningsPage(PageContext& ctx);

  void handleClicks() override;
  Dims layout(Gtx& gtx) override;
  // Shows detail view `t` (KESTRUNE_ETAB at start).
  void showTab(int t) { tab = t; }

  // --- state (GUI thread) ---
  // The detail view shown (0 last 14 days, 1 per machine, 2 price list);
  // KESTRUNE_ETAB sets it at start. Kept when the page is left.
  int tab = 0;
  std::array<Button, 3> tabBtns;
  BarChart chart;
  ui::ListState scroll;

 private:
  Dims body(Gtx& gtx, const Earnings& e);
  Dims tabs(Gtx& gtx);
  Dims tabButton(Gtx& gtx, int index, const char* text);
  Dims detail(Gtx& gtx, const Earnings& e);
};

}  // namespace kestrune
