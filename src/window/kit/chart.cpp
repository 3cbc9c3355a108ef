// The earnings bar chart.
#include "window/kit/chart.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "window/kit/table.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Rigid;

namespace {

// Turns earnings records into a column chart of fixed length with a growth animation. padDays
// first produces one record per date, so a single index serves the record, its hover button and
// its date label. layout then finds the peak, reads the growth progress and stacks caption, plot,
// rule and dates. start stamps shownAt, progress turns the time since then into an eased fraction,
// and barHeight scales the bars by it. While that fraction is below one, layout keeps requesting
// frames.
constexpr float kPlotDp = 130;  // the plot's height
constexpr float kValueDp = 16;  // the value row above a bar
constexpr Color kTodayBand = ui::rgb(0xECF2FE);
constexpr Color kGridLine = ui::rgba(0xE0E5EE, 0xC0);

}  // namespace

// Looks days up by their date text, so Day must be spelled the way localDate spells it. The map
// points into the input, which outlives it. Counting k down to 0 puts today last, and an n of zero
// or less gives an empty list.
std::vector<EarningsDay> padDays(const std::vector<EarningsDay>& days, int n, ui::Time now) {
  std::map<std::string, const EarningsDay*> byDay;
  for (const EarningsDay& d : days) byDay[d.Day] = &d;  // a later record wins
  std::vector<EarningsDay> out;
  // A negative n cast to size_t would become a huge reservation.
  out.reserve(static_cast<size_t>(std::max(0, n)));
  for (int k = n - 1; k >= 0; --k) {
    std::string date = localDate(now, k);
    auto it = byDay.find(date);
    if (it != byDay.end()) {
      out.push_back(*it->second);
    } else {
      EarningsDay z;
      z.Day = date;
      out.push_back(std::move(z));
    }
  }
  return out;
}

int barHeight(double yuan, double peak, int fullPx, double p) {
  // Written as a negated test so that NaN also ends up as a stub. The stub ignores p and does not
  // grow.
  if (!(yuan > 0)) return 4;
  // For 50 of a peak of 100, 114 px and p 0.5 this is 28.5, cut to 28. An amount of 1 gives 0 and
  // is raised to 6, which keeps it taller than the stub.
  int h = static_cast<int>(yuan / peak * fullPx * p);
  return std::max(h, 6);
}

void BarChart::start(Animations& anim) {
  if (shownAt != ui::Time{}) return;
  shownAt = anim.now();
  // Slightly longer than the half second of growth, so the last frames are covered.
  anim.kick(std::chrono::milliseconds(600));
}

double BarChart::progress(Animations& anim) const {
  if (shownAt == ui::Time{}) return 1;
  // Doubling the seconds makes u reach 1 after 0.5 s. At 0.25 s u is 0.5 and the cubic ease gives
  // 1 - 0.125 = 0.875.
  double u = std::min(1.0, 2 * std::max(0.0, secondsBetween(shownAt, anim.now())));
  return 1 - std::pow(1 - u, 3);
}

Dims BarChart::layout(Gtx& gtx, Animations& anim, const std::vector<EarningsDay>& input) {
  const std::vector<EarningsDay> days = padDays(input, kChartDays, anim.now());
  // The floor keeps tiny amounts small: 0.001 against 0.01 fills a tenth of the height.
  double peak = 0.01;
  for (const EarningsDay& d : days) peak = std::max(peak, d.Yuan);
  const double p = progress(anim);
  if (p < 1) anim.kick(std::chrono::milliseconds(200));
  const int n = static_cast<int>(days.size());

  auto column = [&](Gtx& g, int i) {
    const EarningsDay& d = days[static_cast<size_t>(i)];
    Button& b = bars[static_cast<size_t>(i)];
    const double t = b.hover(anim);
    const bool stub = !(d.Yuan > 0);
    const bool today = i == n - 1;
    Color bar = stub    ? colBrandMuted
                : today ? mixColor(colAccentHover, colAccent, t)
                        : mixColor(colAccent, colAccentPressed, t);
    // A peak still at its floor marks no column. The 0.999 factor lets near ties share the mark:
    // with a peak of 100, 99.95 counts too.
    bool atPeak = peak > 0.01 && d.Yuan >= peak * 0.999;
    return b.area.layout(g, [&](Gtx& g1) {
      const int W = g1.cs.max.w, H = g1.dp(kPlotDp), valueH = g1.dp(kValueDp);
      // Bars get the plot height less the value row, so a full bar leaves exactly that row free
      // above it.
      const int h = barHeight(d.Yuan, peak, H - valueH, p);
      // The value row sits right above the bar.
      int rowTop = std::max(0, H - h - valueH);
      if (atPeak || t > 0.05) {
        // Away from the peak the value fades in by mixing from the page background as the hover
        // value rises.
        Color vc = atPeak ? colAccentPressed : mixColor(colPageBg, colText, t);
        ui::Ops& ops = *g1.ops;
        ops.pushOffset({0, rowTop});
        Gtx gv = g1;
        gv.cs = ui::Constraints::exact({W, valueH});
        ui::Centered(gv, [&](Gtx& g2) { return label(g2, {10, 500}, vc, yuan(d.Yuan), kSingle); });
        ops.popOffset();
      }
      const int inset = g1.dp(3);
      const int bw = std::max(0, W - 2 * inset);
      // The radius is held to the bar's height and half its width, so short or narrow bars do not
      // get corners larger than themselves.
      float r = std::min(
          {static_cast<float>(g1.dp(4)), static_cast<float>(h), static_cast<float>(bw) / 2});
      g1.ops->fill({inset, H - h, bw, h}, {r, r, 0, 0}, bar);
      // Reports the full column whatever the bar's height, so the hover area also covers the empty
      // space above a short bar.
      return Dims{{W, H}, 0};
    });
  };

  auto plot = [&](Gtx& g) {
    const int W = g.cs.max.w, H = g.dp(kPlotDp);
    const int band = W / kChartDays;
    g.ops->fill({W - band, 0, band, H}, {}, kTodayBand);
    g.ops->fill({0, H / 2, W, 1}, {}, kGridLine);
    g.ops->fill({0, H, W, 1}, {}, kGridLine);
    std::vector<ui::FlexChild> cols;
    cols.reserve(days.size());
    // The index is copied into the closures because they run after this loop has ended.
    for (int i = 0; i < n; ++i)
      cols.push_back(Flexed(1, [&, i](Gtx& g1) { return column(g1, i); }));
    Gtx gr = g;
    gr.cs.min.h = gr.cs.max.h = H;
    Flex{Axis::Horizontal, Align::End}.layout(gr, cols);
    return Dims{{W, H}, 0};
  };

  auto dates = [&](Gtx& g) {
    // With fourteen columns the step is 2: columns 0, 2 and so on to 12 get a date, and column 13
    // is labelled as the last one.
    const int step = n <= 7 ? 1 : 2;
    std::vector<ui::FlexChild> cols;
    for (int i = 0; i < n; ++i) {
      cols.push_back(Flexed(1, [&, i, step](Gtx& g1) {
        const bool last = i == n - 1;
        // An unlabelled day still takes its width, which keeps the other dates under their bars.
        if (i % step != 0 && !last) return Dims{{g1.cs.max.w, 0}, 0};
        const std::string& day = days[static_cast<size_t>(i)].Day;
        // Drops the first five characters, so a ten-character date shows its last five. Shorter
        // text is kept whole, as substr would throw past the end.
        std::string text = last ? "今天" : (day.size() > 5 ? day.substr(5) : day);
        Gtx gl = g1;
        gl.cs.min.w = gl.cs.max.w;
        return label(gl, {10, last ? 500 : 400}, last ? colAccent : colTextSub, text,
                     {true, 0, ui::TextAlign::Middle});
      }));
    }
    return Flex{Axis::Horizontal, Align::Start}.layout(g, cols);
  };

  Gtx g = gtx;
  g.cs.min.w = g.cs.max.w;
  return Flex{Axis::Vertical}.layout(
      g, {Rigid([&](Gtx& g1) {
            return ui::Inset{0, 2, 0, 0}.layout(
                g1, [&](Gtx& g2) { return label(g2, {10}, colTextMuted, "峰值 " + yuan(peak)); });
          }),
          Rigid(plot), Rigid([](Gtx& g1) {
            int w = g1.cs.max.w, h = g1.dp(1);
            g1.ops->fill({0, 0, w, h}, {}, colBorder);
            return Dims{{w, h}, 0};
          }),
          Rigid([&](Gtx& g1) {
            return ui::Inset{4, 0, 0, 0}.layout(g1, dates);
          })});
}

}  // namespace kestrune
