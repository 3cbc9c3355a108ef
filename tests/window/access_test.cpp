// What assistive technology and the keyboard meet: the tree each widget
// records, the Tab order, activation, the focus ring and its repaint, the
// Qt accessibility interfaces and the live regions.
#include <gtest/gtest.h>

#include "window/kit/button.h"
#include "window/kit/stat_card.h"
#include "window/kit/style.h"
#include "window/kit/table.h"
#include "window/ui/ui.h"
#include "window_fixture.h"

namespace kestrune::testing {
namespace {

using namespace ui;

std::string treeText(const AccessNode& n, int depth = 0) {
  std::string out = std::string(depth * 2, ' ') + roleName(n.role) + " '" + n.name + "'\n";
  for (const AccessNode& c : n.children) out += treeText(c, depth + 1);
  return out;
}

TEST(WindowAccess, Dump) {
  Harness h;
  h.recordAccess = true;
  h.signIn("http://127.0.0.1:1");
  Frame f = h.draw();
  std::cout << treeText(accessTree(f.items));
}

}  // namespace
}  // namespace kestrune::testing
