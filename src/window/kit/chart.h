// The earnings bar chart: the last 14 local dates, one column per day, the
// peak caption, today's band, gridlines, hover easing, value labels, date
// labels, and the growth animation played once when first shown.
//
// GUI thread only (layout under the window state lock).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "center/records.h"
#include "window/kit/anim.h"
#include "window/kit/button.h"
#include "window/kit/style.h"
#include "window/ui/ui.h"

namespace kestrune {

inline constexpr int kChartDays = 14;

// `n` records for the local dates from n−1 days ago up to today, oldest
// first: the input's record for each date (the later one when a date comes
// twice), or a record of zeros. Records outside those dates are dropped.
std::vector<EarningsDay> padDays(const std::vector<EarningsDay>& days, int n, ui::Time now);

// The bar height in device pixels of an amount, for a peak, the bars' full
// height in pixels and the growth progress p (0 to 1): a 4 px stub for
// nothing earned, otherwise at least 6 px.
int barHeight(double yuan, double peak, int fullPx, double p);

class BarChart {
 public:
  // When the chart was first shown ({} = not yet): the growth runs 0.5 s from
  // then. Set by `start`; never cleared.
  ui::Time shownAt{};
  // One hover area per column, oldest day first; kept for the window's life.
  std::array<Button, kChartDays> bars;

  // Starts the growth animation the first time (frames for 600 ms).
  void start(Animations& anim);
  // The growth progress now (1 before `start` and once grown).
  double progress(Animations& anim) const;

  Dims layout(Gtx& gtx, Animations& anim, const std::vector<EarningsDay>& days);
};

}  // namespace kestrune
