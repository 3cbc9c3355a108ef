// The code block with its copy button.
#include "window/kit/code_block.h"

#include <algorithm>

namespace kestrune {

// Draws code on a dark panel with a copy button over its top right corner, whose label confirms a
// copy for two seconds. The button is laid out twice from one closure: first into a recording that
// is discarded, to learn its height, then on top of the block. The caller owns the button and both
// times, so the label changes back at the next layout after the two seconds.
bool copiedRecently(ui::Time copiedAt, ui::Time now) {
  return copiedAt != ui::Time{} && secondsBetween(copiedAt, now) < 2;
}

Dims codeBlock(Gtx& gtx, Button& copyBtn, const std::string& code, ui::Time copiedAt, ui::Time now,
               float insetDp) {
  std::string copyLabel = copiedRecently(copiedAt, now) ? "已复制 ✓" : "复制";
  Color copyFill = ui::rgba(0xFFFFFF, copyBtn.area.hovered() ? 0x3D : 0x26);
  auto copyWidget = [&](Gtx& g) {
    return ui::Control(g, copyBtn.area,
                       {ui::Role::Button, copyLabel, 0, -1, nullptr, 6.f * g.metric.pxPerDp},
                       [&](Gtx& g1) {
                         return panel(
                             g1,
                             [&](Gtx& g2) {
                               return ui::Inset{4, 4, 10, 10}.layout(g2, [&](Gtx& g3) {
                                 return txtW(g3, 500, 11, colOnAccent, copyLabel, kSingle);
                               });
                             },
                             6, 0, copyFill, colNone);
                       });
  };
  ui::Inset place{insetDp, 0, 0, insetDp};
  // Measure the button first so the block is at least as tall.
  auto m = gtx.ops->record();
  // Clearing the minimum lets the button report its natural size plus inset.
  Gtx probe = gtx;
  probe.cs.min = {0, 0};
  Dims bd = place.layout(probe, copyWidget);
  (void)m.stop();
  return ui::Stack{ui::Direction::NE}.layout(
      gtx, {ui::Stacked([&](Gtx& g) {
              // Fills the width and takes at least the measured height, so one short line of code
              // cannot leave the button hanging over the edge.
              g.cs.min.w = std::max(g.cs.min.w, g.cs.max.w);
              g.cs.min.h = std::max(g.cs.min.h, bd.size.h);
              return panel(
                  g, [&](Gtx& g1) { return txtMono(g1, 11, colCodeText, code); }, 10, 14, colCodeBg,
                  colNone);
            }),
            ui::Stacked([&](Gtx& g) { return place.layout(g, copyWidget); })});
}

}  // namespace kestrune
