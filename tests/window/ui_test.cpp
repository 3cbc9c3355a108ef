// The immediate-mode layer: ops and macros, layouts, text, clickables,
// editors, lists and the canvas's frame handling.
#include <gtest/gtest.h>

#include "window/kit/style.h"
#include "window/ui/ui.h"
#include "window_fixture.h"

namespace kestrune::testing {
namespace {

using namespace ui;

// A drawing context without a window: widgets lay out against g and record into ops, and items()
// flattens the record into absolute rectangles to check. Ops pile up across layouts until
// ops.reset(). g points into this object's own ops, so a Ctx must stay where it was built.
struct Ctx {
  Ops ops;
  Gtx g;
  std::unique_ptr<Shaper> shaper;
  explicit Ctx(Size s, float dpr = 1) {
    ensureQt();
    shaper = newShaper({kLatinFamily}, kMonoFamily);
    // The size is an upper bound only: box(30, 20) in a 200 × 200 context stays 30 × 20.
    g.cs = Constraints::loose(s);
    g.metric = {dpr, dpr};
    g.ops = &ops;
    g.shaper = shaper.get();
  }
  std::vector<Item> items() const { return flatten(ops.list()); }
};

// Fills exactly the size that the constraints leave it, so the rectangle read back shows the room
// its parent gave. box(0, 10) given an exact width of 75 draws 75 × 10. The captures are copies,
// so the widget can outlive this call.
Widget box(int w, int h, Color c = rgb(0x112233)) {
  return [=](Gtx& g) {
    Size s = g.cs.constrain({w, h});
    g.ops->fill({0, 0, s.w, s.h}, {}, c);
    return Dims{s, 0};
  };
}

// Keeps the paint order, so an index in the result tells what was drawn before what. The
// rectangles are not cut by their clips; a test that cares intersects it.rect with it.clip itself.
std::vector<Rect> fills(const std::vector<Item>& items) {
  std::vector<Rect> out;
  for (const auto& it : items) {
    if (it.kind == OpKind::Fill) out.push_back(it.rect);
  }
  return out;
}

TEST(WindowUiOps, MacroRecordsThenReplaysAtAnOffset) {
  Ctx c({100, 100});
  auto m = c.ops.record();
  c.ops.fill({1, 2, 3, 4}, {}, rgb(0xFF0000));
  Call call = m.stop();
  EXPECT_EQ(c.ops.size(), 0u);  // recorded, not drawn
  c.ops.fill({0, 0, 10, 10}, {}, rgb(0x00FF00));
  // The replay adds the offset to the recorded position, 1 + 5 and 2 + 7, and leaves the 3 × 4
  // size alone.
  Offset(c.g, {5, 7}, call);
  auto f = fills(c.items());
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Rect{0, 0, 10, 10}));
  EXPECT_EQ(f[1], (Rect{6, 9, 3, 4}));  // drawn after the background
}

TEST(WindowUiOps, ClipsIntersectAndPopWithTheirOffsets) {
  Ctx c({100, 100});
  c.ops.pushOffset({10, 10});
  c.ops.pushClip({0, 0, 50, 50}, {});
  c.ops.pushOffset({20, 0});
  // Offsets add up, so this clip starts at x 30 and would reach 80. The outer clip ends at 60,
  // which leaves 30 of its 50 px. Pops then mirror the pushes in reverse: clip first, then its
  // offset.
  c.ops.pushClip({0, 0, 50, 10}, Radii::all(3));
  c.ops.hit({0, 0, 5, 5}, nullptr);
  c.ops.popClip();
  c.ops.popOffset();
  c.ops.hit({0, 0, 5, 5}, nullptr);
  c.ops.popClip();
  c.ops.popOffset();
  c.ops.hit({0, 0, 5, 5}, nullptr);
  auto it = c.items();
  ASSERT_EQ(it.size(), 3u);
  EXPECT_EQ(it[0].rect, (Rect{30, 10, 5, 5}));
  EXPECT_EQ(it[0].clip, (Rect{30, 10, 30, 10}));
  EXPECT_EQ(it[1].rect, (Rect{10, 10, 5, 5}));
  EXPECT_EQ(it[1].clip, (Rect{10, 10, 50, 50}));
  EXPECT_EQ(it[2].rect, (Rect{0, 0, 5, 5}));
  // With nothing pushed an item still carries a clip, a very wide one, so intersecting with it
  // leaves the item whole.
  EXPECT_GT(it[2].clip.w, 1000);
}

// A frame changed in one way repaints where that change is, and only there.
TEST(WindowUiOps, ChangedAreasCoverWhatChangedAndNothingElse) {
  // The defaults are the "before" frame, and each case names just the field it changes. All fields
  // but extraFill keep the number and order of items, which pairing the two frames depends on.
  struct Look {
    int circleX = 10, clipW = 200, hitX = 0;
    Color textColor = rgb(0x333333);
    bool extraFill = false;
  };
  auto frame = [](const Look& l) {
    Ctx c({400, 300});
    c.ops.fill({0, 0, 400, 300}, {}, rgb(0xFFFFFF));
    c.ops.pushClip({0, 0, l.clipW, 300}, {});
    c.ops.circle({l.circleX, 10, 50, 50}, rgba(0x2F66F6, 40));
    c.ops.popClip();
    c.ops.text({250, 200, 100, 20}, 15, {13, 400, false}, l.textColor, "总览");
    c.ops.hit({l.hitX, 250, 40, 40}, nullptr);
    if (l.extraFill) c.ops.fill({300, 10, 20, 20}, {}, rgb(0xFF0000));
    return c.items();
  };
  const Rect circleAt10{10, 10, 50, 50}, circleAt30{30, 10, 50, 50}, text{250, 200, 100, 20};
  // One area has to hold the whole rectangle; two areas that cover it only together do not count.
  auto covers = [](const std::vector<Rect>& areas, Rect r) {
    for (const Rect& a : areas) {
      if (a.intersect(r) == r) return true;
    }
    return false;
  };
  auto touches = [](const std::vector<Rect>& areas, Rect r) {
    for (const Rect& a : areas) {
      if (!a.intersect(r).empty()) return true;
    }
    return false;
  };
  // An empty covered list is a stronger demand than it looks: the loop below then requires that no
  // area at all is reported.
  struct Case {
    const char* name;
    Look after;
    std::vector<Rect> covered, untouched;
  };
  // A click area paints nothing, so moving it must repaint nothing. Its untouched rectangle, x 0
  // to 140, spans both the old place (0 to 40) and the new one (100 to 140).
  const std::vector<Case> cases = {
      {"nothing changed", {}, {}, {circleAt10, text}},
      {"the circle moved", {.circleX = 30}, {circleAt10, circleAt30}, {text}},
      {"the text changed colour", {.textColor = rgb(0xFF0000)}, {text}, {circleAt10}},
      {"only a click area moved", {.hitX = 100}, {}, {circleAt10, text, {0, 250, 140, 40}}},
  };
  const std::vector<Item> before = frame({});
  for (const Case& c : cases) {
    // The result has three meanings: no value means repaint everything, an empty list means
    // repaint nothing, and otherwise the list holds the areas to repaint.
    auto areas = changedAreas(before, frame(c.after));
    ASSERT_TRUE(areas) << c.name;
    for (const Rect& r : c.covered) EXPECT_TRUE(covers(*areas, r)) << c.name;
    for (const Rect& r : c.untouched) EXPECT_FALSE(touches(*areas, r)) << c.name;
    if (c.covered.empty()) {
      EXPECT_TRUE(areas->empty()) << c.name;
    }
  }
  // A moving circle cut by a narrow clip repaints inside the clip only.
  auto clipped = changedAreas(frame({.clipW = 40}), frame({.circleX = 30, .clipW = 40}));
  ASSERT_TRUE(clipped && !clipped->empty());
  // Without the clip the circle would span x 10 to 60 before and 30 to 80 after, so an area
  // reaching past 40 would show that the clip was ignored.
  for (const Rect& a : *clipped) EXPECT_LE(a.x + a.w, 40);
  // One more thing painted: no way to pair the items, so all of it.
  EXPECT_FALSE(changedAreas(before, frame({.extraFill = true})));
}

TEST(WindowUiFlex, RigidFirstThenFlexedShareTheRestByWeight) {
  Ctx c({400, 50});
  // The flexed boxes ask for no width of their own, so the widths they draw come purely from the
  // share Flex imposes on them.
  Dims d = Flex{Axis::Horizontal}.layout(
      c.g, {Rigid(box(100, 20)), Flexed(1, box(0, 10)), Flexed(3, box(0, 10))});
  // The width is used up by the flexed children, while the height is that of the tallest child,
  // not the 50 px on offer.
  EXPECT_EQ(d.size, (Size{400, 20}));
  auto f = fills(c.items());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], (Rect{0, 0, 100, 20}));
  EXPECT_EQ(f[1], (Rect{100, 0, 75, 10}));   // 300 × 1/4, laid out exactly at its share
  EXPECT_EQ(f[2], (Rect{175, 0, 225, 10}));  // the rest
}

TEST(WindowUiFlex, CrossAxisAlignment) {
  struct Case {
    Align align;
    int y;
  } cases[] = {{Align::Start, 0}, {Align::Middle, 15}, {Align::End, 30}};
  for (const auto& cs : cases) {
    Ctx c({200, 100});
    // The row is as high as its tallest child, 40, not the 100 available. The second box is 10
    // high, so it has 30 px to spare: 0, 15 or 30 above it.
    Flex{Axis::Horizontal, cs.align}.layout(c.g, {Rigid(box(10, 40)), Rigid(box(10, 10))});
    auto f = fills(c.items());
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[1].y, cs.y) << static_cast<int>(cs.align);
  }
}

TEST(WindowUiFlex, BaselineAlignmentLinesUpText) {
  Ctx c({600, 200});
  Label big{{40, 600, false}, rgb(0), 0, true};
  Label small{{12, 400, false}, rgb(0), 0, true};
  Flex{Axis::Horizontal, Align::Baseline}.layout(
      c.g, {Rigid([&](Gtx& g) { return big.layout(g, "24"); }),
            Rigid([&](Gtx& g) { return small.layout(g, "tokens"); })});
  std::vector<Item> t;
  for (auto& it : c.items()) {
    if (it.kind == OpKind::Text) t.push_back(it);
  }
  ASSERT_EQ(t.size(), 2u);
  // An item's baseline counts down from the top of its rectangle, unlike the one in Dims, which
  // counts up from the bottom.
  EXPECT_EQ(t[0].rect.y + t[0].baseline, t[1].rect.y + t[1].baseline);
  EXPECT_GT(t[1].rect.y, t[0].rect.y);  // the small text sits lower
}

TEST(WindowUiInsetStack, InsetScalesByDpAndStackAligns) {
  Ctx c({300, 300}, 2);
  // The order is top, bottom, left, right, in dp. At a scale of 2 the left 3 and right 4 add 14
  // px, the top 1 and bottom 2 add 6, and the box lands at (6, 2). The box itself is given in px
  // and does not scale.
  Dims d = Inset{1, 2, 3, 4}.layout(c.g, box(10, 10));
  EXPECT_EQ(d.size, (Size{10 + 14, 10 + 6}));
  EXPECT_EQ(fills(c.items())[0], (Rect{6, 2, 10, 10}));

  Ctx s({300, 300});
  // The expanded box asks for 0 × 0, so its final 100 × 50 can only come from the stacked layers,
  // which have to be measured before it.
  Dims sd = Stack{Direction::SE}.layout(
      s.g, {Stacked(box(100, 50)), Stacked(box(20, 10)), Expanded(box(0, 0))});
  EXPECT_EQ(sd.size, (Size{100, 50}));
  auto f = fills(s.items());
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[1], (Rect{80, 40, 20, 10}));  // anchored bottom right
  EXPECT_EQ(f[2], (Rect{0, 0, 100, 50}));   // expanded to the largest stacked layer
}

TEST(WindowUiText, SingleLineElidesAndWrappedRespectsTheLineLimit) {
  Ctx c({120, 500});
  std::string longText = "这是一段很长很长的文字，会被截断或者折行显示出来看看效果";
  Label one{{13, 400, false}, rgb(0), 0, true};
  Dims d1 = one.layout(c.g, longText);
  EXPECT_LE(d1.size.w, 120);
  auto items = c.items();
  ASSERT_EQ(items.size(), 1u);
  // The item holds the shortened text itself, not the full text behind a clip, so the ellipsis can
  // be searched for.
  EXPECT_NE(items[0].text, longText);
  EXPECT_NE(items[0].text.find("…"), std::string::npos);

  Ctx w({120, 500});
  Label wrapped{{13, 400, false}, rgb(0), 2, false};
  Dims d2 = wrapped.layout(w.g, longText);
  auto lines = w.items();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rect.y, lines[0].rect.y + lines[0].rect.h);
  EXPECT_NE(lines[1].text.find("…"), std::string::npos);
  EXPECT_EQ(d2.size.h, lines[0].rect.h * 2);
  EXPECT_GT(d2.baseline, lines[0].rect.h);  // first line's baseline, measured from the bottom

  Ctx n({1000, 500});
  Label free{{13, 400, false}, rgb(0), 0, false};
  free.layout(n.g, "a\nb\nc");
  EXPECT_EQ(n.items().size(), 3u);  // line feeds break lines
}

TEST(WindowUiClickable, QueuedClicksAreConsumedOnePerCall) {
  Clickable c;
  EXPECT_FALSE(c.clicked());
  c.queueClick();
  c.queueClick();
  EXPECT_TRUE(c.clicked());
  EXPECT_TRUE(c.clicked());
  EXPECT_FALSE(c.clicked());

  Ctx x({200, 200});
  Inset::all(10).layout(x.g, [&](Gtx& g) { return c.layout(g, box(30, 20)); });
  auto it = x.items();
  // The hit area is recorded after the content and has the content's size. Its target is the
  // Clickable's own address, so the Clickable must stay in place while the items are in use.
  ASSERT_EQ(it.back().kind, OpKind::Hit);
  EXPECT_EQ(it.back().rect, (Rect{10, 10, 30, 20}));
  EXPECT_EQ(it.back().target, &c);
}

TEST(WindowUiList, StickToEndFollowsNewContentUntilScrolledAway) {
  Ctx c({100, 100});
  ListState st;
  st.stickToEnd = true;
  auto row = [](Gtx& g, int) { return box(100, 30)(g); };
  ui::List(c.g, st, 10, row);  // 300 high in a 100 view
  // The end position is content less view: 300 - 100 = 200. With 12 rows it becomes 360 - 100 =
  // 260.
  EXPECT_EQ(st.pos, 200);
  EXPECT_TRUE(st.atEnd);
  ui::List(c.g, st, 12, row);
  EXPECT_EQ(st.pos, 260);  // followed the end
  st.scrollBy(-100);
  ui::List(c.g, st, 12, row);
  EXPECT_EQ(st.pos, 160);
  EXPECT_FALSE(st.atEnd);
  // The end is now at 420 - 100 = 320, but the list was scrolled away from it, so new rows must
  // not move what is being read.
  ui::List(c.g, st, 14, row);
  EXPECT_EQ(st.pos, 160);  // kept its place
  st.scrollToTop();
  ui::List(c.g, st, 14, row);
  EXPECT_EQ(st.pos, 0);
  st.scrollBy(-5000);
  ui::List(c.g, st, 14, row);
  EXPECT_EQ(st.pos, 0);  // clamped at the top
  ListState plain;
  ui::List(c.g, plain, 14, row);
  EXPECT_EQ(plain.pos, 0);  // without stick-to-end a new list starts at the top
}

TEST(WindowUiFlex, WhatDoesNotFitIsClippedNeverStacked) {
  Ctx c({100, 80});
  Flex{Axis::Vertical}.layout(c.g, {Rigid(box(100, 50)), Rigid(box(100, 50)), Rigid(box(100, 50)),
                                    Flexed(1, box(100, 50))});
  auto items = c.items();
  // The first fits; the second is cut to the 30 px left; the rest get no
  // room and draw nothing.
  std::vector<Rect> drawn;
  // An item keeps the rectangle it was asked to draw, with its clip beside it. Only the
  // intersection tells what can be seen.
  for (const auto& it : items) {
    Rect r = it.rect.intersect(it.clip);
    if (it.kind == OpKind::Fill && !r.empty()) drawn.push_back(r);
  }
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_EQ(drawn[0], (Rect{0, 0, 100, 50}));
  EXPECT_EQ(drawn[1], (Rect{0, 50, 100, 30}));
  // A child that ignores its constraints is cut to its room as well.
  Ctx w({100, 40});
  Flex{Axis::Horizontal}.layout(w.g, {Rigid([](Gtx& g) {
                                        // Draws and reports 300 px while ignoring g.cs, so only a
                                        // clip set by Flex can hold it to 100. It also uses up the
                                        // row, which leaves the second child no width.
                                        g.ops->fill({0, 0, 300, 40}, {}, rgb(0x123456));
                                        return Dims{{300, 40}, 0};
                                      }),
                                      Rigid(box(20, 40))});
  std::vector<Rect> wide;
  for (const auto& it : w.items()) {
    Rect r = it.rect.intersect(it.clip);
    if (it.kind == OpKind::Fill && !r.empty()) wide.push_back(r);
  }
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0], (Rect{0, 0, 100, 40}));
}

TEST(WindowUiText, ALabelWithoutRoomDrawsNothingAndACutOneIsClipped) {
  Ctx c({200, 0});
  Label{{13, 400, false}, rgb(0)}.layout(c.g, "hello");
  EXPECT_TRUE(c.items().empty());
  Ctx two({60, 20});
  Label l{{13, 400, false}, rgb(0)};
  Dims d = l.layout(two.g, "hello world again and again");  // wraps to several lines
  EXPECT_LE(d.size.h, 20);
  for (const auto& it : two.items()) {
    if (it.kind != OpKind::Text) continue;
    // The last line may start above 20 and run past it, provided its clip cuts it there. A line
    // starting at 20 or lower must not be recorded at all.
    EXPECT_LE(it.clip.y + it.clip.h, 20);
    EXPECT_LT(it.rect.y, 20);
  }
}

TEST(WindowUiList, LaysOutOnlyWhatIsInView) {
  Ctx c({100, 100});
  for (int n : {20, 400}) {
    ListState st;
    int calls = 0;
    auto row = [&](Gtx& g, int) {
      ++calls;
      return box(100, 30)(g);
    };
    ui::List(c.g, st, n, row);  // measures every row once
    calls = 0;
    ui::List(c.g, st, n, row);
    // The same bound holds for 20 and for 400 rows: once heights are known, the cost depends on
    // the view and not on the length of the list.
    EXPECT_LE(calls, 5) << n;  // four rows of 30 px fill a 100 px view
    EXPECT_EQ(st.contentHeight, 30 * n);
    // Jumps to the middle, 300 px down for 20 rows and 6000 for 400, where placing the view must
    // rely on remembered heights instead of laying out the rows above.
    st.scrollBy(30 * n / 2);
    calls = 0;
    ui::List(c.g, st, n + 1, row);  // one new row is measured, then the view
    EXPECT_LE(calls, 6) << n;
    EXPECT_EQ(st.pos, 30 * n / 2);
  }
  // Rows are placed after their real heights even when one changed unseen.
  ListState st;
  int tall = 30;
  auto row = [&](Gtx& g, int i) { return box(100, i == 0 ? tall : 30)(g); };
  ui::List(c.g, st, 10, row);
  tall = 50;
  // Drops the first pass; otherwise f[1] would be its second row, still at y 30.
  c.ops.reset();
  ui::List(c.g, st, 10, row);
  auto f = fills(c.items());
  ASSERT_GE(f.size(), 2u);
  EXPECT_EQ(f[1].y, 50);
}

TEST(WindowUiEditor, MaskHintTextAndLatinOnly) {
  ensureQt();
  Editor e;
  // These values are set before the native widget exists, so the editor has to hold them and carry
  // them over. text() must return the real characters, spaces included, whatever the mask shows.
  e.setText(" pa ss");
  e.setMask("•");
  e.setHint("请输入登录密码");
  e.setLatinOnly(true);
  EXPECT_EQ(e.text(), " pa ss");  // before and after the native widget exists
  ASSERT_NE(e.native(), nullptr);
  EXPECT_EQ(e.text(), " pa ss");
  EXPECT_EQ(e.hint(), "请输入登录密码");
  EXPECT_EQ(e.mask(), "•");
  EXPECT_TRUE(e.latinOnly());
  e.setText("");
  EXPECT_EQ(e.text(), "");
}

// A canvas over a tiny scene: one button; counts the frames drawn.
struct Scene {
  Clickable button;
  // When false, a plain box of the same size takes the button's place: the hit area goes away but
  // the list below does not shift.
  bool showButton = true;
  // Scroll positions live here because draw rebuilds the widgets on every frame and would lose
  // them.
  ListState list, inner;
  bool nested = false;
  int clicksSeen = 0;
  int draws = 0;
  bool closed = false;
  std::unique_ptr<Shaper> shaper = newShaper({kLatinFamily}, kMonoFamily);
  // Declared last so that it is destroyed first: the window uses the raw shaper pointer, and its
  // callbacks reach into the other members.
  std::unique_ptr<Window> win;
  Scene() {
    ensureQt();
    WindowConfig cfg;
    cfg.title = "test";
    cfg.sizeDp = {300, 200};
    cfg.shaper = shaper.get();
    cfg.draw = [this](Gtx& g) {
      ++draws;
      while (button.clicked()) ++clicksSeen;
      g.cs.min = {0, 0};
      Flex{Axis::Vertical}.layout(
          g, {Rigid([&](Gtx& g1) {
                // The inset puts the button at x 20 to 120, y 20 to 60, and leaves the list y 60
                // to 200. The injected pointer positions in the tests rely on these numbers.
                return Inset{20, 0, 20, 0}.layout(g1, [&](Gtx& g2) {
                  if (!showButton) return box(100, 40)(g2);
                  return button.layout(g2, box(100, 40));
                });
              }),
              Flexed(1, [&](Gtx& g1) {
                return ui::List(g1, list, 20, [&](Gtx& g2, int i) {
                  if (!nested || i != 1) return box(300, 30)(g2);
                  // A list of its own, 60 px high, inside the outer one.
                  g2.cs.max.h = 60;
                  return ui::List(g2, inner, 10, [](Gtx& g3, int) { return box(300, 30)(g3); });
                });
              })});
    };
    cfg.destroyed = [this] { closed = true; };
    win = newWindow(cfg);
  }
};

TEST(WindowUiCanvas, ClickOnTheLastFramesAreaReachesTheNextFrame) {
  Scene s;
  s.win->frameNow();
  s.win->injectClick(5, 5);  // outside
  s.win->injectClick(30, 30);
  EXPECT_EQ(s.clicksSeen, 0);  // nothing happens until the next frame
  // A click is only queued on the button; the loop at the start of draw counts it once the event
  // loop has run the next frame.
  processEvents(50);
  EXPECT_EQ(s.clicksSeen, 1);
  s.win->injectMove(50, 40);
  // Hover changes with the move itself, with no frame in between, unlike clicks.
  EXPECT_TRUE(s.button.hovered());
  s.win->injectMove(250, 150);
  EXPECT_FALSE(s.button.hovered());
}

TEST(WindowUiCanvas, AnAreaThatGoesAwayLeavesNoHoverAndNoHandCursor) {
  Scene s;
  s.win->frameNow();
  s.win->injectMove(50, 40);
  EXPECT_TRUE(s.button.hovered());
  EXPECT_TRUE(s.win->pointingHand());
  s.showButton = false;  // e.g. the sign-in button after signing in
  // The pointer has not moved, so the frame itself has to notice that the area under it is gone.
  s.win->frameNow();
  EXPECT_FALSE(s.button.hovered());
  EXPECT_FALSE(s.win->pointingHand());
  s.showButton = true;  // back, with the pointer elsewhere
  s.win->injectMove(250, 150);
  s.win->frameNow();
  EXPECT_FALSE(s.button.hovered());
  EXPECT_FALSE(s.win->pointingHand());
}

TEST(WindowUiCanvas, TheInnermostListUnderThePointerTakesTheWheel) {
  Scene s;
  s.nested = true;
  s.win->frameNow();
  // The inner list is the outer list's second element: y 60 + 30 .. 60 + 90.
  s.win->injectWheel(100, 110, 30);
  processEvents(50);
  // The inner list has 300 px of rows in a 60 px view, so it can take all 30 px and nothing is
  // left over for the outer list.
  EXPECT_EQ(s.inner.pos, 30);
  EXPECT_EQ(s.list.pos, 0);
  s.win->injectWheel(100, 70, 30);  // the outer list's first element
  processEvents(50);
  EXPECT_EQ(s.list.pos, 30);
  EXPECT_EQ(s.inner.pos, 30);
}

// One editor in a scrolled list below a header, and an overlay that may
// cover it.
struct EditorScene {
  Editor ed;
  ListState list;
  bool overlay = false;
  std::unique_ptr<Shaper> shaper = newShaper({kLatinFamily}, kMonoFamily);
  std::unique_ptr<Window> win;
  EditorScene() {
    ensureQt();
    WindowConfig cfg;
    cfg.title = "editors";
    cfg.sizeDp = {300, 200};
    cfg.shaper = shaper.get();
    cfg.draw = [this](Gtx& g) {
      // The header ends at y 50, so the editor, as the list's first row, starts at y 50 to 90 and
      // slides under the header when scrolled.
      Flex{Axis::Vertical}.layout(g, {Rigid(box(300, 50)), Flexed(1, [&](Gtx& g1) {
                                        return ui::List(g1, list, 10, [&](Gtx& g2, int i) {
                                          if (i != 0) return box(300, 40)(g2);
                                          return EditorBox(g2, ed, 40);
                                        });
                                      })});
      // Comes after the list so that it lies on top. The fill only dims the page; the block is
      // what covers the areas below.
      if (overlay) {
        g.ops->fill({0, 0, g.cs.max.w, g.cs.max.h}, {}, rgba(0x000000, 80));
        g.ops->block({0, 0, g.cs.max.w, g.cs.max.h});
      }
    };
    win = newWindow(cfg);
    win->show();
  }
};

TEST(WindowUiCanvas, EditorsAreCutByTheirClipAndHiddenUnderAnOverlay) {
  EditorScene s;
  s.win->frameNow();
  EXPECT_TRUE(s.ed.visible());
  EXPECT_EQ(s.ed.visiblePart(), (Rect{0, 0, 300, 40}));
  s.list.scrollBy(25);  // 15 px of it stay below the header
  s.win->frameNow();
  EXPECT_TRUE(s.ed.visible());
  // The visible part is given in the editor's own coordinates: its top 25 px are cut, leaving 25
  // to 40.
  EXPECT_EQ(s.ed.visiblePart(), (Rect{0, 25, 300, 15}));
  s.list.scrollBy(30);  // all of it under the header
  s.win->frameNow();
  EXPECT_FALSE(s.ed.visible());
  // Brings the editor back into view first, so that only the overlay can be what hides it next.
  s.list.scrollToTop();
  s.overlay = true;
  s.win->frameNow();
  EXPECT_FALSE(s.ed.visible());
  s.overlay = false;
  s.win->frameNow();
  EXPECT_TRUE(s.ed.visible());
}

TEST(WindowUiCanvas, WheelOverAListScrollsItAndClosingReportsDestruction) {
  Scene s;
  s.win->frameNow();
  EXPECT_EQ(s.list.pos, 0);
  s.win->injectWheel(100, 150, 90);
  processEvents(50);
  EXPECT_EQ(s.list.pos, 90);
  // At y 30 the pointer is above the list, which starts at y 60, so the wheel has nothing to
  // scroll.
  s.win->injectWheel(100, 30, 90);  // over the button, not the list
  processEvents(50);
  EXPECT_EQ(s.list.pos, 90);
  EXPECT_FALSE(s.closed);
  s.win->show();
  s.win->close();
  EXPECT_TRUE(s.closed);
}

TEST(WindowUiCanvas, FrameRequestsFromAnyThreadAreCoalesced) {
  Scene s;
  s.win->frameNow();
  int before = s.draws;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) s.win->requestFrame();
    });
  }
  // Frames are drawn by the event loop on this thread, which does not run during the join. The
  // requests therefore pile up before processEvents, and draws needs no lock.
  for (auto& t : ts) t.join();
  processEvents(100);
  EXPECT_GE(s.draws, before + 1);
  EXPECT_LE(s.draws, before + 5);  // 200 requests, a handful of frames
  int idle = s.draws;
  processEvents(300);
  EXPECT_EQ(s.draws, idle);  // nothing redraws an idle canvas
}

}  // namespace
}  // namespace kestrune::testing
