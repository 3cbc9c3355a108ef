// The card of a page without content yet.
#include "window/pages/not_built.h"

#include <algorithm>

namespace kestrune {

Dims notBuiltCard(Gtx& gtx, PageId p) {
  // Say so plainly instead of showing made-up content.
  Gtx g = gtx;
  g.cs.min = {0, 0};
  g.cs.max.w = std::min(g.cs.max.w, g.dp(480));
  std::string name = pageInfo(p).name;
  return card(g, [&](Gtx& g2) {
    return ui::Flex{ui::Axis::Vertical}.layout(
        g2,
        {ui::Rigid(
             [&](Gtx& g3) { return label(g3, kHeading, colText, "「" + name + "」页还没做好"); }),
         gap(6), ui::Rigid([&](Gtx& g3) {
           return label(g3, kBody, colTextSub, "这个版本还没有这一页的内容，以后的版本会补上。");
         })});
  });
}

}  // namespace kestrune
