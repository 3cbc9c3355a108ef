// The checkup card of the install page: the intro with its start button,
// the items settling one after another (spinner, sliding and fading detail),
// then the verdict, the earnings estimate and "重新体检".
//
// The card draws the window's checkup record (its fields under the window
// state lock); the run itself is the checkup's (checkup/checkup.h).
#pragma once

#include <array>
#include <chrono>

#include "window/pages/page.h"

namespace kestrune {

class CheckupCard {
 public:
  explicit CheckupCard(PageContext& ctx) : ctx_(ctx) {}

  // Start before the first run; "重新体检" only while no run is in progress.
  // Without the window state lock.
  void handleClicks();
  // Under the window state lock.
  Dims layout(Gtx& gtx);

  Button startBtn, againBtn;

 private:
  Dims intro(Gtx& gtx);
  Dims body(Gtx& gtx);
  Dims row(Gtx& gtx, const checkItem& it);
  Dims verdict(Gtx& gtx);
  Dims estimate(Gtx& gtx);
  Dims footer(Gtx& gtx);
  PageContext& ctx_;
};

// The spinner's eight dot alphas at a Unix time in milliseconds (dot 0 at the
// top, clockwise; the brightest dot steps round once every 0.9 s).
std::array<int, 8> spinnerAlphas(int64_t unixMs);
// The spinner: eight accent dots on a ring, `sizePx` square.
Dims spinner(Gtx& gtx, int sizePx, ui::Time now);

// How far an item's detail has appeared (0.4 waiting; 0 to 1 over the 260 ms
// after it settled; 1 without a settle time).
double detailAppearance(const checkItem& it, std::chrono::steady_clock::time_point now);

}  // namespace kestrune
