// Ops, flattening and the layouts: pure code, no toolkit.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "window/ui/ui.h"

namespace kestrune::ui {

// Leaves the alpha out when it is 255 and otherwise puts it last: 255, 0, 0 with alpha 128 gives
// #FF000080. The longest result, nine characters and the terminator, fits the buffer.
std::string hex(Color c) {
  char buf[16];
  if (c.a == 255) {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X", c.r, c.g, c.b);
  } else {
    std::snprintf(buf, sizeof buf, "#%02X%02X%02X%02X", c.r, c.g, c.b, c.a);
  }
  return buf;
}

Rect Rect::intersect(const Rect& o) const {
  int x0 = std::max(x, o.x), y0 = std::max(y, o.y);
  int x1 = std::min(x + w, o.x + o.w), y1 = std::min(y + h, o.y + o.h);
  // Rects that only touch do not overlap: {0,0,10,10} and {10,0,5,5} give {10,0,0,0}. Sizes never
  // come out negative, so callers can test for empty.
  if (x1 <= x0 || y1 <= y0) return {x0, y0, 0, 0};
  return {x0, y0, x1 - x0, y1 - y0};
}

// Rounds to the nearest pixel, halves away from zero: 5 dp at 1.5 pixels per dp is 7.5, hence 8.
int Metric::dp(float v) const { return static_cast<int>(std::lround(v * pxPerDp)); }

Size Constraints::constrain(Size s) const {
  // The minimum wins when it exceeds the maximum. The inner max also keeps std::clamp defined, as
  // its lower bound must not be above its upper one.
  return {std::clamp(s.w, min.w, std::max(min.w, max.w)),
          std::clamp(s.h, min.h, std::max(min.h, max.h))};
}

// --- Ops --------------------------------------------------------------------

void Ops::fill(Rect r, Radii rad, Color c) {
  Op op;
  op.kind = OpKind::Fill;
  op.rect = r;
  op.radii = rad;
  op.color = c;
  ops_.push_back(std::move(op));
}

void Ops::stroke(Rect r, Radii rad, float width, Color c) {
  Op op;
  op.kind = OpKind::Stroke;
  op.rect = r;
  op.radii = rad;
  op.width = width;
  op.color = c;
  ops_.push_back(std::move(op));
}

void Ops::circle(Rect box, Color c) {
  Op op;
  op.kind = OpKind::Circle;
  op.rect = box;
  op.color = c;
  ops_.push_back(std::move(op));
}

// Sets no rect; reach() works out the bounds from the points.
void Ops::polyline(std::vector<PointF> pts, float width, Color c) {
  Op op;
  op.kind = OpKind::Polyline;
  op.points = std::move(pts);
  op.width = width;
  op.color = c;
  ops_.push_back(std::move(op));
}

// The baseline counts from the top of the line's rect. flatten() moves the rect but leaves the
// baseline alone, so an absolute value would end up in the wrong place.
void Ops::text(Rect line, int baseline, const FontSpec& f, Color c, std::string s) {
  Op op;
  op.kind = OpKind::Text;
  op.rect = line;
  op.baseline = baseline;
  op.font = f;
  op.color = c;
  op.text = std::move(s);
  ops_.push_back(std::move(op));
}

// Clips nest: the rect is read under the offset in force here and cut with the clip around it.
// Each push needs its popClip(), or the clip stays on for the ops that follow.
void Ops::pushClip(Rect r, Radii rad) {
  Op op;
  op.kind = OpKind::PushClip;
  op.rect = r;
  op.radii = rad;
  ops_.push_back(std::move(op));
}

void Ops::popClip() {
  Op op;
  op.kind = OpKind::PopClip;
  ops_.push_back(std::move(op));
}

// Moves everything recorded up to the matching popOffset(). Nested offsets add up.
void Ops::pushOffset(Point p) {
  Op op;
  op.kind = OpKind::PushOffset;
  op.offset = p;
  ops_.push_back(std::move(op));
}

void Ops::popOffset() {
  Op op;
  op.kind = OpKind::PopOffset;
  ops_.push_back(std::move(op));
}

// Shared by the ops that refer back to a widget's state. The pointer is not owned, so the state
// has to live as long as the ops and the items made from them.
static Op targetOp(OpKind k, Rect r, void* t) {
  Op op;
  op.kind = k;
  op.rect = r;
  op.target = t;
  return op;
}

void Ops::hit(Rect r, void* clickable) { ops_.push_back(targetOp(OpKind::Hit, r, clickable)); }
void Ops::editorBox(Rect r, void* editor) {
  ops_.push_back(targetOp(OpKind::EditorBox, r, editor));
}
// The pair concerns painting alone; flatten() drops both ends.
void Ops::beginCache(Rect bounds) {
  Op op;
  op.kind = OpKind::CacheBegin;
  op.rect = bounds;
  ops_.push_back(op);
}

void Ops::endCache() {
  Op op;
  op.kind = OpKind::CacheEnd;
  ops_.push_back(op);
}

// Marks an overlay's area: accessTree() leaves out nodes recorded earlier that overlap it.
void Ops::block(Rect r) {
  Op op;
  op.kind = OpKind::Block;
  op.rect = r;
  ops_.push_back(op);
}

// Returns the op's index so that the rect can be filled in once the size is known, as Semantics()
// does. The index holds only until a macro cuts the op out of the list.
size_t Ops::accessBegin(Rect r, Role role, const std::string& name, uint16_t states, float value,
                        void* target, Radii rad) {
  Op op;
  op.kind = OpKind::AccessBegin;
  op.rect = r;
  op.role = role;
  op.text = name;
  op.states = states;
  op.value = value;
  op.target = target;
  op.radii = rad;
  ops_.push_back(std::move(op));
  return ops_.size() - 1;
}

void Ops::accessEnd() {
  Op op;
  op.kind = OpKind::AccessEnd;
  ops_.push_back(op);
}

void Ops::scroll(Rect r, void* list) { ops_.push_back(targetOp(OpKind::Scroll, r, list)); }

// Moves everything recorded since record() out of the list and cuts the list back to where it was.
// Nothing of it is drawn unless the Call is added again. Nested macros have to stop innermost
// first, since an outer stop() takes the inner one's ops along.
Call Ops::Macro::stop() {
  Call c;
  auto& v = ops_->ops_;
  c.ops.assign(std::make_move_iterator(v.begin() + static_cast<long>(start_)),
               std::make_move_iterator(v.end()));
  v.resize(start_);
  return c;
}

// Copies the ops, so the same Call can be added more than once.
void Call::add(Ops& into) const { into.ops_.insert(into.ops_.end(), ops.begin(), ops.end()); }

// A zero move is added without the offset pair, which keeps the op list shorter.
void Offset(Gtx& gtx, Point p, const Call& c) {
  if (c.ops.empty()) return;
  bool moved = p.x != 0 || p.y != 0;
  if (moved) gtx.ops->pushOffset(p);
  c.add(*gtx.ops);
  if (moved) gtx.ops->popOffset();
}

// Turns the nested op list into items with absolute positions. Two stacks carry the current offset
// and clip; the state ops only change the stacks, and the remaining ones each yield an item, in
// order.
std::vector<Item> flatten(const std::vector<Op>& ops) {
  std::vector<Item> out;
  std::vector<Point> offs{{0, 0}};
  // A practically endless clip. Its edges lie at plus and minus 1 << 28, so x + w does not
  // overflow an int in intersect().
  const Rect kAll{-(1 << 28), -(1 << 28), 1 << 29, 1 << 29};
  std::vector<Rect> clips{kAll};
  for (const Op& op : ops) {
    Point o = offs.back();
    switch (op.kind) {
      case OpKind::PushOffset:
        // Stored as a sum, so the top of the stack is the absolute offset: {3,4} inside {10,5}
        // gives {13,9}.
        offs.push_back({o.x + op.offset.x, o.y + op.offset.y});
        continue;
      case OpKind::PopOffset:
        // The bottom entry stays even if there are more pops than pushes, since back() needs one.
        if (offs.size() > 1) offs.pop_back();
        continue;
      case OpKind::PushClip: {
        // Made absolute when pushed, so offsets pushed later move the content but not the clip.
        // Only the rect takes part; the radii do not reach the items' clip.
        Rect r{op.rect.x + o.x, op.rect.y + o.y, op.rect.w, op.rect.h};
        clips.push_back(clips.back().intersect(r));
        continue;
      }
      case OpKind::PopClip:
        if (clips.size() > 1) clips.pop_back();
        continue;
      case OpKind::CacheBegin:
      case OpKind::CacheEnd:
        continue;  // painting only
      default:
        break;
    }
    Item it;
    it.kind = op.kind;
    // The rect is not cut here. The clip travels beside it, and users intersect the two where they
    // need the visible part.
    it.rect = {op.rect.x + o.x, op.rect.y + o.y, op.rect.w, op.rect.h};
    it.clip = clips.back();
    it.radii = op.radii;
    it.color = op.color;
    it.width = op.width;
    it.baseline = op.baseline;
    it.font = op.font;
    it.text = op.text;
    it.target = op.target;
    it.role = op.role;
    it.states = op.states;
    it.value = op.value;
    for (const PointF& p : op.points) {
      it.points.push_back({p.x + static_cast<float>(o.x), p.y + static_cast<float>(o.y)});
    }
    out.push_back(std::move(it));
  }
  return out;
}

namespace {

// The kinds that leave pixels. The others, such as hit areas and access nodes, can change without
// a repaint.
bool paints(OpKind k) {
  return k == OpKind::Fill || k == OpKind::Stroke || k == OpKind::Circle || k == OpKind::Polyline ||
         k == OpKind::Text;
}

// Compares what affects the picture; target, role, states and value are left out on purpose.
bool samePaint(const Item& a, const Item& b) {
  auto sameRadii = [](const Radii& x, const Radii& y) {
    return x.tl == y.tl && x.tr == y.tr && x.br == y.br && x.bl == y.bl;
  };
  if (a.kind != b.kind || !(a.rect == b.rect) || !(a.clip == b.clip) ||
      !sameRadii(a.radii, b.radii) || !(a.color == b.color) || a.width != b.width ||
      a.baseline != b.baseline || !(a.font == b.font) || a.text != b.text ||
      a.points.size() != b.points.size()) {
    return false;
  }
  for (size_t i = 0; i < a.points.size(); ++i) {
    if (a.points[i].x != b.points[i].x || a.points[i].y != b.points[i].y) return false;
  }
  return true;
}

// Where an item can leave pixels: its rect (a polyline: its points) grown by
// the antialiased edge, a pen's half width, and a glyph's overhang.
Rect reach(const Item& it) {
  Rect r = it.rect;
  if (it.kind == OpKind::Polyline && !it.points.empty()) {
    float x0 = it.points[0].x, y0 = it.points[0].y, x1 = x0, y1 = y0;
    for (const PointF& p : it.points) {
      x0 = std::min(x0, p.x), y0 = std::min(y0, p.y);
      x1 = std::max(x1, p.x), y1 = std::max(y1, p.y);
    }
    // The size is taken from the floored origin, so the far edge is still covered: x from 1.5 to
    // 4.2 gives x = 1 and w = ceil(3.2) = 4, reaching 5.
    r = {static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
         static_cast<int>(std::ceil(x1 - std::floor(x0))),
         static_cast<int>(std::ceil(y1 - std::floor(y0)))};
  }
  // Generous rather than exact: a stroke 1.5 wide gets 2 + 2 = 4 on each side, and text of 14 px
  // gets 7 more.
  int pad = 2 + static_cast<int>(std::ceil(it.width));
  if (it.kind == OpKind::Text) pad += static_cast<int>(std::ceil(it.font.px / 2));
  r = {r.x - pad, r.y - pad, r.w + 2 * pad, r.h + 2 * pad};
  return r.intersect(it.clip);
}

}  // namespace

// Pairs the painted items of two frames by position and returns the areas of those that differ. No
// value means that the counts differ and nothing can be paired; an empty list means that nothing
// visible changed.
std::optional<std::vector<Rect>> changedAreas(const std::vector<Item>& before,
                                              const std::vector<Item>& after) {
  std::vector<const Item*> a, b;
  for (const Item& it : before) {
    if (paints(it.kind)) a.push_back(&it);
  }
  for (const Item& it : after) {
    if (paints(it.kind)) b.push_back(&it);
  }
  if (a.size() != b.size()) return std::nullopt;
  std::vector<Rect> out;
  for (size_t i = 0; i < a.size(); ++i) {
    if (samePaint(*a[i], *b[i])) continue;
    // Both areas count: the old one has to be erased, the new one drawn.
    for (const Item* it : {a[i], b[i]}) {
      Rect r = reach(*it);
      if (!r.empty()) out.push_back(r);
    }
  }
  return out;
}

// --- Accessibility ----------------------------------------------------------

const char* roleName(Role r) {
  switch (r) {
    case Role::None:
      return "none";
    case Role::Window:
      return "window";
    case Role::Button:
      return "button";
    case Role::TextField:
      return "text field";
    case Role::PasswordField:
      return "password field";
    case Role::Label:
      return "label";
    case Role::Table:
      return "table";
    case Role::Row:
      return "row";
    case Role::Cell:
      return "cell";
    case Role::ProgressBar:
      return "progress bar";
    case Role::Tab:
      return "tab";
    case Role::TabList:
      return "tab list";
    case Role::Link:
      return "link";
    case Role::CheckBox:
      return "check box";
    case Role::Group:
      return "group";
    case Role::Dialog:
      return "dialog";
    case Role::Alert:
      return "alert";
  }
  // Reached only by a value outside the enumeration. Having no default case lets compilers warn
  // when a new role is missing above.
  return "none";
}

// The roles that collectFocus() accepts as focus stops.
bool interactive(Role r) {
  return r == Role::Button || r == Role::TextField || r == Role::PasswordField || r == Role::Tab ||
         r == Role::Link || r == Role::CheckBox;
}

// Rebuilds the tree from the flat begin and end items. Blocks are gathered in a first pass because
// an overlay comes after the nodes it hides.
AccessNode accessTree(const std::vector<Item>& items) {
  AccessNode root;
  root.role = Role::Window;
  // Where the overlays begin: a node recorded before a Block it overlaps is
  // under the overlay.
  std::vector<std::pair<size_t, Rect>> blocks;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind == OpKind::Block)
      blocks.push_back({i, items[i].rect.intersect(items[i].clip)});
  }
  auto covered = [&](size_t i, const Rect& r) {
    for (const auto& [at, b] : blocks) {
      // Any overlap is enough, even a partial one. Nodes recorded after the block, the overlay's
      // own among them, are not affected.
      if (at > i && !b.intersect(r).empty()) return true;
    }
    return false;
  };
  // Pointers into the children vectors stay valid: a vector grows only while its owner is on top,
  // and by then the pointers to its earlier children have been popped.
  std::vector<AccessNode*> stack{&root};
  // A covered node's subtree is skipped: depth of the skipped part.
  int skipping = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const Item& it = items[i];
    if (it.kind == OpKind::AccessBegin) {
      if (skipping > 0 || covered(i, it.rect.intersect(it.clip))) {
        // Begins inside a skipped node are counted too, so that the matching ends bring the count
        // back to 0 exactly at the end of that node.
        ++skipping;
        continue;
      }
      AccessNode n;
      n.role = it.role;
      n.name = it.text;
      n.states = it.states;
      n.value = it.value;
      n.target = it.target;
      n.rect = it.rect;
      n.clip = it.clip;
      n.radii = it.radii;
      n.order = i;
      stack.back()->children.push_back(std::move(n));
      stack.push_back(&stack.back()->children.back());
    } else if (it.kind == OpKind::AccessEnd) {
      if (skipping > 0) {
        --skipping;
      } else if (stack.size() > 1) {
        // The root is never popped, so a surplus end does no harm.
        stack.pop_back();
      }
    }
  }
  return root;
}

namespace {

void collectFocus(const AccessNode& n, std::vector<const AccessNode*>& out) {
  // A focus stop needs an interactive role, a target, no disabled state and some part inside its
  // clip. A node that fails is passed over, but its children are still visited.
  if (interactive(n.role) && n.target && !(n.states & state::kDisabled) &&
      !n.rect.intersect(n.clip).empty()) {
    out.push_back(&n);
  }
  for (const AccessNode& c : n.children) collectFocus(c, out);
}

}  // namespace

// Order is that of recording, parents before children. The pointers lead into the tree passed in
// and are valid only while it lives unchanged.
std::vector<const AccessNode*> focusOrder(const AccessNode& root) {
  std::vector<const AccessNode*> out;
  collectFocus(root, out);
  return out;
}

void forEachNode(const AccessNode& root, const std::function<void(const AccessNode&)>& f) {
  f(root);
  for (const AccessNode& c : root.children) forEachNode(c, f);
}

// Tells whether a node's name stands for its contents, in which case Semantics() keeps nodes
// within it out of the tree.
bool speaksForChildren(const Access& n) {
  switch (n.role) {
    case Role::Button:
    case Role::Tab:
    case Role::Link:
    case Role::CheckBox:
    case Role::Label:
    case Role::ProgressBar:
    case Role::TextField:
    case Role::PasswordField:
      return true;
    case Role::Cell:
      // A cell with no name lets its contents speak instead.
      return !n.name.empty();
    default:
      return false;
  }
}

Dims Semantics(Gtx& gtx, const Access& n, const Widget& w) {
  if (!gtx.access) return w(gtx);
  // Opened with an empty rect, as the size is known only after the child's layout. Macros within
  // the child are stopped by then, so the index still points at this op.
  size_t at =
      gtx.ops->accessBegin({}, n.role, n.name, n.states, n.value, n.target, Radii::all(n.radius));
  Dims d;
  if (speaksForChildren(n)) {
    // A button's caption is its name, not a label inside it.
    Gtx g = gtx;
    g.access = false;
    d = w(g);
  } else {
    d = w(gtx);
  }
  // At the origin because the enclosing offsets are applied later, by flatten().
  gtx.ops->setRect(at, {0, 0, d.size.w, d.size.h});
  gtx.ops->accessEnd();
  return d;
}

// Takes the node by value and fills in target and pressed state, so callers give only role, name
// and other states. The hit area lands inside the access node.
Dims Control(Gtx& gtx, Clickable& c, Access n, const Widget& w) {
  n.target = &c;
  if (c.pressed()) n.states |= state::kPressed;
  return Semantics(gtx, n, [&](Gtx& g) { return c.layout(g, w); });
}

// For a node without children whose rect is already known, so begin and end follow at once.
void SemanticLeaf(Gtx& gtx, Rect r, const Access& n) {
  if (!gtx.access) return;
  gtx.ops->accessBegin(r, n.role, n.name, n.states, n.value, n.target, Radii::all(n.radius));
  gtx.ops->accessEnd();
}

// --- Flex -------------------------------------------------------------------

namespace {

// Stands for "no limit" in a constraint: List() gives it to its elements as height, and Label
// drops its wrapping width when the room is this large.
constexpr int kUnbounded = 1 << 24;

// Lets Flex do its sums in main and cross terms; for a row main is the width, for a column the
// height.
struct AxisView {
  Axis axis;
  int main(Size s) const { return axis == Axis::Horizontal ? s.w : s.h; }
  int cross(Size s) const { return axis == Axis::Horizontal ? s.h : s.w; }
  Size make(int m, int c) const { return axis == Axis::Horizontal ? Size{m, c} : Size{c, m}; }
  Point at(int m, int c) const { return axis == Axis::Horizontal ? Point{m, c} : Point{c, m}; }
};

}  // namespace

// Works in steps: children without a weight are laid out first, in order; flexed ones share what
// is left; oversized results are cut; then all are placed in their given order. Each child's ops
// are recorded aside, because positions are known only at the end.
Dims Flex::layout(Gtx& gtx, const std::vector<FlexChild>& children) const {
  AxisView ax{axis};
  const Constraints cs = gtx.cs;
  const int mainMax = ax.main(cs.max);
  const int crossMax = ax.cross(cs.max);
  // Stretch makes the cross minimum equal to the maximum, which forces children to the full cross
  // size.
  const int crossMin = align == Align::Stretch ? crossMax : 0;

  struct Laid {
    Call call;
    Dims dims;
    int room = 0;  // the main-axis space the child was given
  };
  std::vector<Laid> laid(children.size());
  int remaining = mainMax;
  float totalWeight = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    const FlexChild& ch = children[i];
    if (ch.flexed) {
      totalWeight += ch.weight;
      continue;
    }
    // Each of these children may take up to what its predecessors left, so with little room the
    // later ones get 0.
    gtx.cs = {ax.make(0, crossMin), ax.make(std::max(0, remaining), crossMax)};
    laid[i].room = std::max(0, remaining);
    auto m = gtx.ops->record();
    laid[i].dims = ch.w ? ch.w(gtx) : Dims{};
    laid[i].call = m.stop();
    remaining = std::max(0, remaining - ax.main(laid[i].dims.size));
  }
  if (totalWeight > 0) {
    const int flexSpace = remaining;
    int given = 0;
    float weightSeen = 0;
    for (size_t i = 0; i < children.size(); ++i) {
      const FlexChild& ch = children[i];
      if (!ch.flexed) continue;
      weightSeen += ch.weight;
      // Rounds the running total instead of each share, so no pixel is lost: 100 over three equal
      // weights gives totals of 33, 67 and 100, thus shares of 33, 34 and 33.
      int upto = static_cast<int>(std::lround(flexSpace * (weightSeen / totalWeight)));
      int share = std::max(0, upto - given);
      given += share;
      // Minimum equals maximum, so a flexed child has to fill its share exactly.
      gtx.cs = {ax.make(share, crossMin), ax.make(share, crossMax)};
      laid[i].room = share;
      auto m = gtx.ops->record();
      // A flexed child without a widget serves as empty space of that size.
      laid[i].dims = ch.w ? ch.w(gtx) : Dims{ax.make(share, 0), 0};
      laid[i].call = m.stop();
    }
  }
  // Children were given their own constraints through gtx, so the caller's are put back before
  // they are needed again.
  gtx.cs = cs;

  int mainSize = 0, crossSize = 0, maxAbove = 0, maxBelow = 0;
  // A child larger than the room it was given (one that ignores its
  // constraints, or got none) is cut to that room: what does not fit is
  // clipped, never stacked over its neighbours.
  for (Laid& l : laid) {
    int m = std::min(ax.main(l.dims.size), l.room);
    int c = std::min(ax.cross(l.dims.size), crossMax);
    if (m != ax.main(l.dims.size) || c != ax.cross(l.dims.size)) {
      Size cut = ax.make(m, c);
      if (cut.w > 0 && cut.h > 0) {
        // Records the ops anew inside a clip. They have to be moved out first, as l.call receives
        // the new recording.
        Call inner = std::move(l.call);
        auto rec = gtx.ops->record();
        gtx.ops->pushClip({0, 0, cut.w, cut.h}, {});
        inner.add(*gtx.ops);
        gtx.ops->popClip();
        l.call = rec.stop();
      } else {
        // With no area left its ops are dropped, hit areas and access nodes included.
        l.call = {};
      }
      l.dims.size = cut;
      l.dims.baseline = std::min(l.dims.baseline, cut.h);
    }
  }
  for (const Laid& l : laid) {
    mainSize += ax.main(l.dims.size);
    crossSize = std::max(crossSize, ax.cross(l.dims.size));
    if (align == Align::Baseline && axis == Axis::Horizontal) {
      // A baseline is counted from the bottom of a box, so the height minus the baseline lies
      // above it. Boxes of height 20 with baseline 5 and height 30 with baseline 10 give 20 above,
      // 10 below and a cross size of 30.
      maxAbove = std::max(maxAbove, l.dims.size.h - l.dims.baseline);
      maxBelow = std::max(maxBelow, l.dims.baseline);
    }
  }
  if (align == Align::Baseline && axis == Axis::Horizontal) {
    crossSize = std::max(crossSize, maxAbove + maxBelow);
  }
  // Grows to the caller's minimum if the children need less; the inner max keeps the clamp bounds
  // in order.
  mainSize = std::clamp(mainSize, ax.main(cs.min), std::max(ax.main(cs.min), mainMax));
  crossSize = std::clamp(crossSize, ax.cross(cs.min), std::max(ax.cross(cs.min), crossMax));

  int pos = 0;
  int baseline = 0;
  bool haveBaseline = false;
  for (Laid& l : laid) {
    int c = ax.cross(l.dims.size);
    int cp = 0;
    switch (align) {
      case Align::Middle:
        cp = (crossSize - c) / 2;
        break;
      case Align::End:
        cp = crossSize - c;
        break;
      case Align::Baseline:
        // Puts all baselines on one line: in the example above, the 20 high box moves down by 20 -
        // 15 = 5 and the other stays at 0.
        if (axis == Axis::Horizontal) cp = maxAbove - (l.dims.size.h - l.dims.baseline);
        break;
      default:
        break;
    }
    Point at = ax.at(pos, cp);
    Offset(gtx, at, l.call);
    // The first child with a baseline decides for the whole row or column; 0 means that a child
    // has none.
    if (!haveBaseline && l.dims.baseline > 0) {
      haveBaseline = true;
      int boxH = axis == Axis::Horizontal ? crossSize : 0;
      if (axis == Axis::Horizontal) {
        baseline = boxH - (at.y + l.dims.size.h - l.dims.baseline);
      } else {
        baseline = at.y + l.dims.size.h - l.dims.baseline;  // fixed up below
      }
    }
    pos += ax.main(l.dims.size);
  }
  Size size = ax.make(mainSize, crossSize);
  // A column's full height is known only now, so the distance from the top noted in the loop is
  // turned into one from the bottom.
  if (haveBaseline && axis == Axis::Vertical) baseline = size.h - baseline;
  return {size, std::max(0, baseline)};
}

// --- Inset, Stack, Spacer, Centered ----------------------------------------

Dims Inset::layout(Gtx& gtx, const Widget& w) const {
  const Constraints cs = gtx.cs;
  int t = gtx.dp(top), b = gtx.dp(bottom), l = gtx.dp(left), r = gtx.dp(right);
  Constraints in;
  // Padding larger than the room leaves 0, never a negative size.
  in.max = {std::max(0, cs.max.w - l - r), std::max(0, cs.max.h - t - b)};
  // The minimum shrinks by the padding as well, so child and padding together meet the caller's
  // minimum. With a width of 50 to 100 and 8 on both sides the child gets 34 to 84.
  in.min = {std::clamp(cs.min.w - l - r, 0, in.max.w), std::clamp(cs.min.h - t - b, 0, in.max.h)};
  gtx.cs = in;
  auto m = gtx.ops->record();
  Dims d = w ? w(gtx) : Dims{};
  Call c = m.stop();
  gtx.cs = cs;
  Offset(gtx, {l, t}, c);
  // Baselines count from the bottom, so the bottom padding is added; 0 stays 0, since it means
  // that there is none.
  return {{d.size.w + l + r, d.size.h + t + b}, d.baseline > 0 ? d.baseline + b : 0};
}

// Finds x and y separately. Directions not listed in a switch keep 0, the left or top edge.
static Point place(Direction dir, Size outer, Size inner) {
  int x = 0, y = 0;
  switch (dir) {
    case Direction::N:
    case Direction::S:
    case Direction::Center:
      x = (outer.w - inner.w) / 2;
      break;
    case Direction::NE:
    case Direction::E:
    case Direction::SE:
      x = outer.w - inner.w;
      break;
    default:
      break;
  }
  switch (dir) {
    case Direction::W:
    case Direction::E:
    case Direction::Center:
      y = (outer.h - inner.h) / 2;
      break;
    case Direction::SW:
    case Direction::S:
    case Direction::SE:
      y = outer.h - inner.h;
      break;
    default:
      break;
  }
  return {x, y};
}

// Measures in two passes but draws in the order of the children, so an expanded background listed
// first still lies beneath. Unlike in Flex, each child must have a widget.
Dims Stack::layout(Gtx& gtx, const std::vector<StackChild>& children) const {
  const Constraints cs = gtx.cs;
  struct Laid {
    Call call;
    Dims dims;
  };
  std::vector<Laid> laid(children.size());
  Size maxSZ = cs.min;
  for (size_t i = 0; i < children.size(); ++i) {
    if (children[i].expanded) continue;
    // The minimum is dropped so that a child keeps its natural size and the alignment has
    // something to act on.
    gtx.cs = {{0, 0}, cs.max};
    auto m = gtx.ops->record();
    laid[i].dims = children[i].w(gtx);
    laid[i].call = m.stop();
    maxSZ.w = std::max(maxSZ.w, laid[i].dims.size.w);
    maxSZ.h = std::max(maxSZ.h, laid[i].dims.size.h);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    if (!children[i].expanded) continue;
    // An expanded child has to be at least as large as the others turned out, but is not asked for
    // more than the caller's maximum.
    gtx.cs = {{std::min(maxSZ.w, cs.max.w), std::min(maxSZ.h, cs.max.h)}, cs.max};
    auto m = gtx.ops->record();
    laid[i].dims = children[i].w(gtx);
    laid[i].call = m.stop();
    maxSZ.w = std::max(maxSZ.w, laid[i].dims.size.w);
    maxSZ.h = std::max(maxSZ.h, laid[i].dims.size.h);
  }
  gtx.cs = cs;
  Size size = cs.constrain(maxSZ);
  int baseline = 0;
  for (Laid& l : laid) {
    Point p = place(alignment, size, l.dims.size);
    Offset(gtx, p, l.call);
    if (baseline == 0 && l.dims.baseline > 0) {
      baseline = size.h - (p.y + l.dims.size.h - l.dims.baseline);
    }
  }
  return {size, std::max(0, baseline)};
}

Dims Spacer(Gtx& gtx, float wDp, float hDp) {
  // The constraints win over the wish: in tight room the gap shrinks, under a minimum it grows.
  return {gtx.cs.constrain({gtx.dp(wDp), gtx.dp(hDp)}), 0};
}

Dims Centered(Gtx& gtx, const Widget& w) {
  const Constraints cs = gtx.cs;
  // The child may be smaller than the minimum; that is the room it is centred in. Without a
  // minimum the result is just the child's size.
  gtx.cs.min = {0, 0};
  auto m = gtx.ops->record();
  Dims d = w(gtx);
  Call c = m.stop();
  gtx.cs = cs;
  Size size{std::max(d.size.w, cs.min.w), std::max(d.size.h, cs.min.h)};
  Point p{(size.w - d.size.w) / 2, (size.h - d.size.h) / 2};
  Offset(gtx, p, c);
  return {size, d.baseline > 0 ? size.h - (p.y + d.size.h - d.baseline) : 0};
}

// --- List -------------------------------------------------------------------

Dims List(Gtx& gtx, ListState& st, int n, const std::function<Dims(Gtx&, int)>& element) {
  // Lays out only what is in view, but needs all heights to know the scroll range. Those are
  // measured once and kept in st.
  const Constraints cs = gtx.cs;
  const int viewH = cs.max.h;
  const int width = cs.max.w;
  n = std::max(0, n);
  const Constraints elemCs{{cs.min.w, 0}, {width, kUnbounded}};
  // Another width can wrap text differently, so the kept heights no longer count.
  if (st.measuredWidth != width) {
    st.heights.clear();
    st.measuredWidth = width;
  }
  // Known heights stay, and added elements start at -1, not measured yet. Heights are kept by
  // index, not by content.
  st.heights.resize(static_cast<size_t>(n), -1);
  // Measure what has no height yet (its ops are dropped).
  for (int i = 0; i < n; ++i) {
    int& h = st.heights[static_cast<size_t>(i)];
    if (h >= 0) continue;
    gtx.cs = elemCs;
    auto m = gtx.ops->record();
    // An element can be laid out twice in one call, here and again below when in view, so the
    // element function must bear being repeated.
    h = element(gtx, i).size.h;
    (void)m.stop();
  }
  gtx.cs = cs;
  int content = 0;
  for (int h : st.heights) content += h;
  const int maxPos = std::max(0, content - viewH);
  // Sticks to the end only if the view was there before and nobody has scrolled or asked for the
  // top since.
  bool follow = st.stickToEnd && st.atEnd && st.pendingDelta == 0 && !st.wantTop;
  int pos = st.pos + st.pendingDelta;
  st.pendingDelta = 0;
  if (st.wantTop) pos = 0;
  // Comes after the wantTop test, so the end wins if both are asked for.
  if (st.wantEnd || follow) pos = maxPos;
  st.wantTop = st.wantEnd = false;
  // Takes back scrolling beyond either end. If the content fits the view, maxPos is 0 and the list
  // counts as being at its end.
  st.pos = std::clamp(pos, 0, maxPos);
  st.atEnd = st.pos >= maxPos;

  // The first element in view, then elements until the view is full, each
  // placed after the real height of the one before.
  int first = 0, y = 0;
  // Skips what lies wholly above the view: with heights of 40 and pos = 50, the first drawn is
  // element 1, with y = 40, placed at -10.
  while (first < n && y + st.heights[static_cast<size_t>(first)] <= st.pos) {
    y += st.heights[static_cast<size_t>(first)];
    ++first;
  }
  struct Laid {
    Call call;
    int y;
  };
  std::vector<Laid> laid;
  int maxW = 0;
  for (int i = first; i < n && y - st.pos < viewH; ++i) {
    gtx.cs = elemCs;
    auto m = gtx.ops->record();
    Dims d = element(gtx, i);
    laid.push_back({m.stop(), y});
    int& h = st.heights[static_cast<size_t>(i)];
    // An element may have changed its height since it was measured. The total and the kept height
    // are corrected, while the scroll position is clamped again on the next call.
    content += d.size.h - h;
    h = d.size.h;
    y += d.size.h;
    maxW = std::max(maxW, d.size.w);
  }
  gtx.cs = cs;
  st.contentHeight = content;
  st.viewHeight = viewH;

  // No taller than its content unless the caller's minimum asks for it.
  Size size = cs.constrain({std::max(maxW, cs.min.w), std::min(content, viewH)});
  Rect view{0, 0, size.w, size.h};
  gtx.ops->pushClip(view, {});
  // The first and last element can stick out of the view, hence the clip around them.
  for (Laid& l : laid) Offset(gtx, {0, l.y - st.pos}, l.call);
  gtx.ops->popClip();
  gtx.ops->scroll(view, &st);
  return {size, 0};
}

// --- Label, Clickable, EditorBox -------------------------------------------

Dims Label::layout(Gtx& gtx, const std::string& text) const {
  // Without a shaper no text can be measured, so the label takes no space.
  if (!gtx.shaper) return {};
  // -1 tells the shaper not to limit the width.
  int maxW = gtx.cs.max.w >= kUnbounded ? -1 : gtx.cs.max.w;
  Shaped sh = gtx.shaper->shape(text, font, maxW, maxLines, singleLine);
  int w = std::max(sh.size.w, gtx.cs.min.w);
  if (maxW >= 0) w = std::min(w, std::max(maxW, gtx.cs.min.w));
  Size size = gtx.cs.constrain({w, sh.size.h});
  if (size.h <= 0 || size.w <= 0) return {size, 0};  // no room: nothing drawn
  // Lines that do not fit the height it was allowed are cut there.
  const bool cut = sh.size.h > size.h;
  if (cut) gtx.ops->pushClip({0, 0, size.w, size.h}, {});
  for (const TextLine& ln : sh.lines) {
    float x = ln.x;
    // Middle and End are worked out from the final width, which can exceed the shaped one when a
    // minimum applies; the shaper's x is kept for the other alignment.
    if (align == TextAlign::Middle) x = (static_cast<float>(size.w) - ln.width) / 2;
    if (align == TextAlign::End) x = static_cast<float>(size.w) - ln.width;
    Rect r{static_cast<int>(std::lround(x)), ln.top, static_cast<int>(std::ceil(ln.width)),
           ln.height};
    // Lines that start below the cut would not show at all, so they are not recorded.
    if (cut && ln.top >= size.h) break;
    gtx.ops->text(r, ln.baseline, font, color, ln.text);
  }
  if (cut) gtx.ops->popClip();
  // The whole text, also where it was cut or elided: a screen reader reads
  // what the eye may not see.
  if (gtx.access && !text.empty()) SemanticLeaf(gtx, {0, 0, size.w, size.h}, {Role::Label, text});
  int baseline = 0;
  // Turned into a distance from the bottom, as the layouts expect: a box 20 high with the first
  // baseline at 15 gives 5. A cut above the baseline would make it negative, so it is limited to
  // 0.
  if (!sh.lines.empty()) baseline = size.h - (sh.lines[0].top + sh.lines[0].baseline);
  return {size, std::max(0, baseline)};
}

// Each call uses up one click, so several clicks between two frames are not lost if the caller
// asks until it gets false.
bool Clickable::clicked() {
  if (clicks_ <= 0) return false;
  --clicks_;
  return true;
}

Dims Clickable::layout(Gtx& gtx, const Widget& w) {
  auto m = gtx.ops->record();
  Dims d = w(gtx);
  Call c = m.stop();
  c.add(*gtx.ops);
  // Recorded after the content because its size is known only then. It stores this, so the
  // Clickable must outlive the ops.
  gtx.ops->hit({0, 0, d.size.w, d.size.h}, this);
  return d;
}

// Takes all the width offered and reserves the place for the native line edit; the text itself is
// not drawn here.
Dims EditorBox(Gtx& gtx, Editor& ed, int height) {
  Size s = gtx.cs.constrain({gtx.cs.max.w, height});
  gtx.ops->editorBox({0, 0, s.w, s.h}, &ed);
  if (gtx.access) {
    std::string name = ed.accessibleName();
    SemanticLeaf(
        gtx, {0, 0, s.w, s.h},
        {ed.mask().empty() ? Role::TextField : Role::PasswordField, name.empty() ? ed.hint() : name,
         static_cast<uint16_t>(ed.focused() ? state::kFocused : 0), -1, &ed, 0});
  }
  return {s, 0};
}

}  // namespace kestrune::ui
