// The checkup card.
#include "window/pages/checkup_card.h"

#include <cmath>
#include <numbers>

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

namespace {

constexpr Color kEstimateFill = ui::rgb(0xF8FAFE);

struct VerdictLook {
  const char* icon;
  Color col, fill;
};
// Any value other than the two tested gets the green tick, so a new unfavourable verdict needs its
// own line here.
VerdictLook verdictLook(int v) {
  if (v == kVerdictLimited) return {"!", colAmber, colAmberSoft};
  if (v == kVerdictUnusable) return {"✗", colRed, colRedSoft};
  return {"✓", colGreen, colGreenSoft};
}

// A symbol centred in a square of `sideDp`.
Dims symbol(Gtx& gtx, float sideDp, const char* s, Color c) {
  // The exact square gives the symbols the same width whatever the glyph, so the names beside them
  // line up from row to row.
  Gtx g = gtx;
  g.cs = ui::Constraints::exact({g.dp(sideDp), g.dp(sideDp)});
  return ui::Centered(g, [&](Gtx& g1) { return txtW(g1, 700, 12, c, s, kSingle); });
}

Dims miniStat(Gtx& gtx, const std::string& label, const std::string& value) {
  return Flex{Axis::Vertical}.layout(
      gtx, {Rigid([&](Gtx& g) { return txt(g, 11, colTextMuted, label, kSingle); }), gap(4),
            Rigid([&](Gtx& g) { return txtW(g, 500, 13, colText, value, kSingle); })});
}

}  // namespace

std::array<int, 8> spinnerAlphas(int64_t unixMs) {
  // The second modulo keeps the phase in 0 to 1 for times before the epoch as well: -100 becomes
  // 800, not -100.
  double c = static_cast<double>(((unixMs % 900) + 900) % 900) / 900.0;
  std::array<int, 8> a{};
  for (int i = 0; i < 8; ++i) {
    double x = 1.0 + i / 8.0 - c;
    double frac = x - std::floor(x);
    a[static_cast<size_t>(i)] = static_cast<int>(48 + 207 * (1 - frac));
  }
  return a;
}

// `s` is in pixels, while the dot size is in dp. The picture depends only on `now`, with no state
// kept between frames.
Dims spinner(Gtx& gtx, int s, ui::Time now) {
  int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  auto alphas = spinnerAlphas(ms);
  // The 2 px taken off keep the dot centres inside the square: for `s` = 18 the radius is 7, so
  // the top dot is centred at (9, 2).
  float r = static_cast<float>(s) / 2 - 2;
  int d = std::max(1, gtx.dp(3));
  for (int i = 0; i < 8; ++i) {
    // Minus 90 degrees puts dot 0 at the top; as y grows downwards, higher indexes go round
    // clockwise.
    double th = (i * 45.0 - 90.0) * std::numbers::pi / 180.0;
    float cx = static_cast<float>(s) / 2 + r * static_cast<float>(std::cos(th));
    float cy = static_cast<float>(s) / 2 + r * static_cast<float>(std::sin(th));
    ui::Rect box{static_cast<int>(std::lround(cx - d / 2.0f)),
                 static_cast<int>(std::lround(cy - d / 2.0f)), d, d};
    Color col = colAccent;
    col.a = static_cast<uint8_t>(alphas[static_cast<size_t>(i)]);
    gtx.ops->circle(box, col);
  }
  return {gtx.cs.constrain({s, s}), 0};
}

// Returns how far an item's detail text has appeared, from 0 to 1; row() uses it for both the fade
// and the slide. A finished item rises linearly over 260 ms, so 130 ms after `doneAt` gives 0.5.
double detailAppearance(const checkItem& it, std::chrono::steady_clock::time_point now) {
  if (it.status == kItemWaiting) return 0.4;
  // A default `doneAt` means no finish time was recorded, so the text is shown in full without an
  // animation.
  if (it.doneAt == std::chrono::steady_clock::time_point{}) return 1;
  auto m = std::chrono::duration_cast<std::chrono::milliseconds>(now - it.doneAt).count();
  // The clamp holds the value at 1 once the 260 ms are over, and at 0 should `now` be earlier than
  // `doneAt`.
  return std::clamp(static_cast<double>(m) / 260.0, 0.0, 1.0);
}

// --- clicks ----------------------------------------------------------------------

void CheckupCard::handleClicks() {
  // Both buttons are polled before the decision, so a click on one does not keep the other from
  // being read.
  bool start = startBtn.clicked();
  bool again = againBtn.clicked();
  if (!start && !again) return;
  // The state test and the start share one lock, so the run state cannot change between them under
  // another holder. The caller must not already hold this mutex, as std::mutex is not recursive.
  std::lock_guard<std::mutex> l(ctx_.lock());
  const checkupState& st = ctx_.checkup();
  // The start button exists only before the first run; a restart only
  // between runs.
  if ((start && !st.started) || (again && st.started && !st.running)) ctx_.startCheckupLocked();
}

// --- layout ----------------------------------------------------------------------

Dims CheckupCard::layout(Gtx& gtx) {
  // Read once per layout; it picks the introduction before the first run and the item list from
  // then on.
  bool started = ctx_.checkup().started;
  return card(gtx, [&](Gtx& g) {
    return Flex{Axis::Vertical}.layout(
        g, {Rigid([](Gtx& g1) {
              return sectionTitle(g1, "装机前体检",
                                  "30 秒摸清这台机器：配置、功耗、能不能挣回电费");
            }),
            flexDivider(), Rigid([&](Gtx& g1) { return started ? body(g1) : intro(g1); })});
  });
}

Dims CheckupCard::intro(Gtx& gtx) {
  return Flex{Axis::Horizontal, Align::Middle}.layout(
      gtx, {Flexed(1,
                   [](Gtx& g) {
                     return Flex{Axis::Vertical}.layout(
                         g, {Rigid([](Gtx& g1) {
                               return txt(g1, 12, colTextSub,
                                          "装之前先跑一遍：处理器 / 内存 / 显卡 / 磁盘 / Docker / "
                                          "平台连通，");
                             }),
                             Rigid([](Gtx& g1) {
                               return txt(g1, 12, colTextSub,
                                          "再按平台实测价目，算出这台机器的功耗、电费和预计收益。");
                             })});
                   }),
            gap(16), Rigid([this](Gtx& g) {
              Gtx g1 = g;
              // At most 160 dp, or less in a narrow card. Setting the minimum to the same value
              // then fixes the button's width.
              g1.cs.max.w = std::min(g1.cs.max.w, g1.dp(160));
              g1.cs.min.w = g1.cs.max.w;
              return startBtn.layoutWide(g1, ctx_.anim(), "开始体检", true);
            })});
}

Dims CheckupCard::body(Gtx& gtx) {
  const checkupState& st = ctx_.checkup();
  std::vector<ui::FlexChild> rows;
  for (const checkItem& it : st.items) {
    // `it` refers to the element inside `st.items`, not to a loop copy, so the closure stays valid
    // after the loop. The list must not be changed until the Flex layout below has finished.
    rows.push_back(Rigid([this, &it](Gtx& g) { return row(g, it); }));
  }
  // Verdict, estimate and footer are left out during a run, so a restart hides the previous
  // results until the new run ends.
  if (!st.running) {
    rows.push_back(gap(14));
    rows.push_back(Rigid([this](Gtx& g) { return verdict(g); }));
    rows.push_back(gap(12));
    rows.push_back(Rigid([this](Gtx& g) { return estimate(g); }));
    rows.push_back(gap(12));
    rows.push_back(Rigid([this](Gtx& g) { return footer(g); }));
  }
  return Flex{Axis::Vertical}.layout(gtx, rows);
}

Dims CheckupCard::row(Gtx& gtx, const checkItem& it) {
  ui::Time now = ctx_.anim().now();
  // The icon follows the status alone; any status not listed is drawn as passed.
  auto icon = [&](Gtx& g) -> Dims {
    switch (it.status) {
      case kItemWaiting: {
        Gtx g1 = g;
        g1.cs.min = {0, 0};
        return dot(g1, 18, colSoft);
      }
      case kItemChecking: {
        Gtx g1 = g;
        // spinner() constrains its size to the limits it is given, so a leftover minimum could
        // make the icon wider or taller than 18 dp.
        g1.cs.min = {0, 0};
        return spinner(g1, g.dp(18), now);
      }
      case kItemWarning:
        return symbol(g, 18, "!", colAmber);
      case kItemFailed:
        return symbol(g, 18, "✗", colRed);
      default:
        return symbol(g, 18, "✓", colGreen);
    }
  };
  Color base = it.status == kItemWarning  ? colAmber
               : it.status == kItemFailed ? colRed
                                          : colTextSub;
  // `doneAt` is a steady-clock time, so it is compared with the steady clock; `now` above is a
  // ui::Time and serves only the spinner.
  double f = detailAppearance(it, ctx_.anim().clock().steadyNow());
  std::vector<ui::FlexChild> kids{
      Rigid(icon), gap(10),
      Rigid([&](Gtx& g) { return txtW(g, 500, 12, colText, it.name, kSingle); }), gap(12)};
  // Without a detail text there is no flexible child, and the row ends after the name.
  if (!it.detail.empty()) {
    kids.push_back(Flexed(1, [&](Gtx& g) {
      // The text slides in from the right while it fades: the left inset shrinks from 10 dp to 0,
      // and is 5 dp at `f` = 0.5. A waiting item stays at 0.4, so its inset is 6 dp.
      return Inset{0, 0, static_cast<float>(10 * (1 - f)), 0}.layout(g, [&](Gtx& g1) {
        return txt(g1, 12, fade(base, f), it.detail, {false, 2});
      });
    }));
  }
  return Inset{5, 5, 0, 0}.layout(gtx, [&](Gtx& g) {
    return Flex{Axis::Horizontal, Align::Middle}.layout(g, kids);
  });
}

Dims CheckupCard::verdict(Gtx& gtx) {
  // A reference to the context's own state, since the node below keeps the address of
  // `st.verdict`; the address of a local copy would not outlast this call.
  checkupState& st = ctx_.checkup();
  VerdictLook v = verdictLook(st.verdict);
  // The verdict is announced when the checkup reaches it (a live region).
  ui::Access node{ui::Role::Alert, st.verdictText, ui::state::kLive, -1, &st.verdict};
  return ui::Semantics(gtx, node, [&](Gtx& gs) {
    return panel(
        gs,
        [&](Gtx& g) {
          return Flex{Axis::Horizontal, Align::Middle}.layout(
              g, {Rigid([&](Gtx& g1) { return txtW(g1, 700, 13, v.col, v.icon, kSingle); }),
                  gap(10), Flexed(1, [&](Gtx& g1) {
                    // The text takes the width left beside the icon and may wrap to a second line.
                    return txtW(g1, 500, 12, v.col, st.verdictText, {false, 2});
                  })});
        },
        9, 12, v.fill, colNone);
  });
}

Dims CheckupCard::estimate(Gtx& gtx) {
  const checkupState& st = ctx_.checkup();
  // Computed once, so the figures and the colour of the net amount come from the same estimate.
  // The missing graphics card is tested before the sign, so a negative amount without a card is
  // grey, not red.
  estimateView e = st.estimateShown();
  // Without any graphics card the figures are only a reference: not shown
  // as money this machine would make.
  Color net = st.gpuName.empty() ? colTextSub : e.netNegative ? colRed : colGreen;
  return panel(
      gtx,
      [&](Gtx& g) {
        return Flex{Axis::Vertical}.layout(
            g,
            {Rigid([&](Gtx& g1) {
               return Flex{Axis::Horizontal, Align::Middle}.layout(
                   g1,
                   {Rigid([&](Gtx& g2) { return txtW(g2, 600, 12, colText, e.title, kSingle); }),
                    gap(8), Flexed(1, [&](Gtx& g2) {
                      return txt(g2, 11, colTextMuted, e.subtitle, kSingle);
                    })});
             }),
             gap(14), Rigid([&](Gtx& g1) {
               // Baseline alignment puts the 12 sp label and the 34 sp amount on one line of
               // writing; centring would leave the label floating beside the figure.
               return Flex{Axis::Horizontal, Align::Baseline}.layout(
                   g1, {Rigid([](Gtx& g2) {
                          return txt(g2, 12, colTextSub, kEstimateNetLabel, kSingle);
                        }),
                        gap(12), Rigid([&](Gtx& g2) {
                          return txtW(g2, 600, 34, net, e.netText, kSingle);
                        })});
             }),
             gap(14), Rigid([&](Gtx& g1) {
               // Equal weights give the three figures a third of the width each, whatever the
               // length of their texts.
               return Flex{Axis::Horizontal, Align::Start}.layout(
                   g1,
                   {Flexed(1,
                           [&](Gtx& g2) { return miniStat(g2, kEstimateDailyLabel, e.dailyText); }),
                    Flexed(1,
                           [&](Gtx& g2) { return miniStat(g2, kEstimatePowerLabel, e.powerText); }),
                    Flexed(1, [&](Gtx& g2) {
                      return miniStat(g2, kEstimateShareLabel, e.shareText);
                    })});
             })});
      },
      14, 16, kEstimateFill, colBorder);
}

// The footnote gets the width the button leaves and may wrap, as it has no line limit. body() lays
// this row out only between runs, which matches the condition handleClicks() sets for a restart.
Dims CheckupCard::footer(Gtx& gtx) {
  return Flex{Axis::Horizontal, Align::Middle}.layout(
      gtx, {Flexed(1, [](Gtx& g) { return txt(g, 10, colTextMuted, kEstimateFootnote); }), gap(10),
            Rigid([this](Gtx& g) {
              return againBtn.layout(g, ctx_.anim(), "重新体检", ButtonKind::Secondary,
                                     ButtonSize::Small);
            })});
}

}  // namespace kestrune
