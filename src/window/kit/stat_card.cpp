// The stat card.
#include "window/kit/stat_card.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Inset;
using ui::Rigid;

// Lays out a card with an accent dot and label above a large figure, nesting semantics nodes so
// that the label names the group and the figure is read together with its unit.
Dims statCard(Gtx& gtx, Color accent, const std::string& label, const std::string& value,
              const std::string& unit) {
  // To a screen reader: a group named by the label holding the figure.
  return ui::Semantics(gtx, {ui::Role::Group, label}, [&](Gtx& gs) {
    return card(gs, [&](Gtx& g) {
      return Flex{Axis::Vertical}.layout(
          g, {Rigid([&](Gtx& g1) {
                return Flex{Axis::Horizontal, Align::Middle}.layout(
                    g1, {Rigid([&](Gtx& g2) { return dot(g2, 7, accent); }), gap(7),
                         Rigid([&](Gtx& g2) { return txt(g2, 12, colTextSub, label, kSingle); })});
              }),
              gap(6), Rigid([&](Gtx& g1) {
                std::vector<ui::FlexChild> row;
                row.push_back(Rigid([&](Gtx& g2) {
                  // The node's text joins both parts: value 12 with unit h is read as "12 h", and
                  // an empty unit adds no trailing space.
                  return ui::Semantics(
                      g2, {ui::Role::Label, unit.empty() ? value : value + " " + unit},
                      [&](Gtx& g3) { return txtW(g3, 600, 24, colText, value, kSingle); });
                }));
                if (!unit.empty()) {
                  row.push_back(Rigid([&](Gtx& g2) {
                    // Access is switched off on a copy, so just the unit's own text is silenced.
                    Gtx quiet = g2;
                    quiet.access = false;  // said with the value
                    return Inset{0, 0, 5, 0}.layout(
                        quiet, [&](Gtx& g3) { return txt(g3, 11, colTextMuted, unit, kSingle); });
                  }));
                }
                // Baseline alignment sets the small unit on the same line as the much larger
                // figure.
                return Flex{Axis::Horizontal, Align::Baseline}.layout(g1, row);
              })});
    });
  });
}

}  // namespace kestrune
