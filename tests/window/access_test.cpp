// What assistive technology and the keyboard meet: the node each widget kind
// records, the tree and its Tab order, keyboard focus and activation on a
// real canvas, the focus ring and its repaint, the toolkit's accessibility
// interfaces with their actions and live-region events, and every control
// of every page named and reachable.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "window/kit/button.h"
#include "window/kit/code_block.h"
#include "window/kit/stat_card.h"
#include "window/kit/style.h"
#include "window/kit/table.h"
#include "window/ui/ui.h"
#include "window_fixture.h"

namespace kestrune::testing {
namespace {

using namespace ui;

constexpr int kKeyTab = 0x01000001, kKeyBacktab = 0x01000002, kKeyReturn = 0x01000004,
              kKeyEscape = 0x01000000, kKeySpace = 0x20, kKeyLeft = 0x01000012,
              kKeyRight = 0x01000014;  // Qt's key codes

// Gives one line per node, indented two spaces a level, so a whole tree can be compared as one
// string and printed when a check fails. States, values and rects are left out: trees that differ
// in those alone give the same text.
std::string treeText(const AccessNode& n, int depth = 0) {
  std::string out =
      std::string(static_cast<size_t>(depth) * 2, ' ') + roleName(n.role) + " '" + n.name + "'\n";
  for (const AccessNode& c : n.children) out += treeText(c, depth + 1);
  return out;
}

// Searches depth first, parent before children, so the first match in recording order wins when a
// role and name occur twice. The result points into the tree passed in and must not outlive it;
// nullptr means no match.
const AccessNode* findNode(const AccessNode& root, Role role, const std::string& name) {
  if (root.role == role && root.name == name) return &root;
  for (const AccessNode& c : root.children) {
    if (const AccessNode* f = findNode(c, role, name)) return f;
  }
  return nullptr;
}

// A frame context over an offscreen shaper, recording the tree.
struct Ctx {
  // g.ops holds this member's address, so a Ctx has to stay where it was built: after a move, g
  // would still point at the old list.
  Ops ops;
  Gtx g;
  std::unique_ptr<Shaper> shaper;
  Ctx() {
    ensureQt();
    shaper = newShaper({kLatinFamily}, kMonoFamily);
    g.cs = Constraints::loose({600, 400});
    // With both factors at 1, dp sizes and pixel sizes agree, so the cases can give plain numbers.
    g.metric = {1, 1};
    g.ops = &ops;
    g.shaper = shaper.get();
    // Widgets record nodes when this is set; without it tree() would have no widget nodes to find.
    g.access = true;
  }
  AccessNode tree() const { return accessTree(flatten(ops.list())); }
};

// Draws one widget per case into its own context and compares the first node of the expected role
// with the table. The widgets and theme are shared by the cases, so a case that changes one has to
// put it back.
TEST(WindowAccessKit, EachWidgetKindRecordsItsRoleNameStateAndValue) {
  Button button;
  ui::Editor plain, secret;
  plain.setHint("11 位手机号");
  secret.setMask("•");
  secret.setAccessibleName("密码");
  Theme th;
  th.shaper = newShaper({kLatinFamily}, kMonoFamily);
  auto relay = std::make_shared<FrameRelay>();
  Animations anim{WindowClock{}, newTicker(relay)};
  struct Case {
    const char* what;
    std::function<void(Gtx&)> draw;
    Role role;
    std::string name;
    uint16_t states;
    // -1 means the node has no value. It can't be 0, since 0 is a real reading: the bar drawn at
    // -0.2 expects it.
    float value;
    // The widget the node acts on, compared by address. It is nullptr for plain text and also for
    // the busy and greyed buttons, which can't be operated.
    void* target;
    std::vector<std::string> children;  // "role name" of each child
  } cases[] = {
      {"button",
       [&](Gtx& g) { button.layout(g, anim, "刷新", ButtonKind::Secondary); },
       Role::Button,
       "刷新",
       0,
       -1,
       &button.area,
       {}},
      {"pressed small button",
       [&](Gtx& g) {
         // Pressed is set just around the layout call, because the code block case lays out this
         // same button later and expects no states on it.
         button.area.setPressed(true);
         button.layout(g, anim, "重试", ButtonKind::Danger, ButtonSize::Small);
         button.area.setPressed(false);
       },
       Role::Button,
       "重试",
       state::kPressed,
       -1,
       &button.area,
       {}},
      {"wide button while busy",
       [&](Gtx& g) { button.layoutWide(g, anim, "登录中…", false); },
       Role::Button,
       "登录中…",
       state::kDisabled | state::kBusy,
       -1,
       nullptr,
       {}},
      {"greyed button",
       [&](Gtx& g) { disabledButton(g, "已接入（先卸载才能重装）"); },
       Role::Button,
       "已接入（先卸载才能重装）",
       state::kDisabled,
       -1,
       nullptr,
       {}},
      {"progress over 1",
       [&](Gtx& g) { progressBar(g, 1.7, colAccent, "安装进度"); },
       Role::ProgressBar,
       "安装进度",
       0,
       1,
       nullptr,
       {}},
      {"progress below 0",
       [&](Gtx& g) { progressBar(g, -0.2, colAccent, "安装进度"); },
       Role::ProgressBar,
       "安装进度",
       0,
       0,
       nullptr,
       {}},
      {"key and value",
       [&](Gtx& g) { kv(g, "主机名", "testbox"); },
       Role::Label,
       "主机名：testbox",
       0,
       -1,
       nullptr,
       {}},
      {"stat card",
       [&](Gtx& g) { statCard(g, colGreen, "在线设备", "3", "台"); },
       Role::Group,
       "在线设备",
       0,
       -1,
       nullptr,
       {"label 在线设备", "label 3 台"}},
      {"pill",
       [&](Gtx& g) { pill(g, "运维通道", colAccentText, colAccentSoft); },
       Role::Label,
       "运维通道",
       0,
       -1,
       nullptr,
       {}},
      {"table head",
       [&](Gtx& g) {
         tableHead(g, {{"日期"}, {"收益", 1, true}});
       },
       Role::Row,
       "表头",
       0,
       -1,
       nullptr,
       {"cell 日期", "cell 收益"}},
      {"table row",
       [&](Gtx& g) {
         // A data row is named by its cells joined with a space, so it reads as one line, while
         // the head in the case before has the fixed name 表头.
         tableRow(g, {{"2026-12-18"}, {"¥1.50", 1, true}});
       },
       Role::Row,
       "2026-12-18 ¥1.50",
       0,
       -1,
       nullptr,
       {"cell 2026-12-18", "cell ¥1.50"}},
      {"cut label keeps its whole text",
       [&](Gtx& g) {
         // Eleven characters at size 12 need roughly 130 px, so at 40 the painted text is cut. The
         // node must still carry the whole string, since a listener has no other way to get the
         // rest.
         g.cs.max.w = 40;
         txt(g, 12, colText, "一段很长很长的说明文字", kSingle);
       },
       Role::Label,
       "一段很长很长的说明文字",
       0,
       -1,
       nullptr,
       {}},
      {"field named by its hint",
       [&](Gtx& g) { editorField(g, th, plain, "11 位手机号"); },
       Role::TextField,
       "11 位手机号",
       0,
       -1,
       &plain,
       {}},
      {"password field named by its label",
       [&](Gtx& g) { editorField(g, th, secret, "请输入"); },
       Role::PasswordField,
       "密码",
       0,
       -1,
       &secret,
       {}},
      {"code block's copy button",
       [&](Gtx& g) { codeBlock(g, button, "curl x", {}, {}, 6); },
       Role::Button,
       "复制",
       0,
       -1,
       &button.area,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A context per case keeps the widgets of earlier cases out of the op list; the search by role
    // below would otherwise stop at one of theirs.
    Ctx x;
    c.draw(x.g);
    AccessNode root = x.tree();
    const AccessNode* n = nullptr;
    // Takes the first node with the role and ignores the later ones, so a widget may wrap that
    // node in others of a different role.
    forEachNode(root, [&](const AccessNode& m) {
      if (!n && m.role == c.role) n = &m;
    });
    ASSERT_NE(n, nullptr) << treeText(root);
    EXPECT_EQ(n->name, c.name);
    EXPECT_EQ(n->states, c.states);
    // The bars drawn at 1.7 and -0.2 expect 1 and 0 here: the recorded value is clamped to the
    // range 0 to 1.
    EXPECT_FLOAT_EQ(n->value, c.value);
    EXPECT_EQ(n->target, c.target);
    EXPECT_FALSE(n->rect.empty());
    std::vector<std::string> kids;
    for (const AccessNode& k : n->children)
      kids.push_back(std::string(roleName(k.role)) + " " + k.name);
    EXPECT_EQ(kids, c.children);
  }
}

// Draws each of three pages twice in the same state, first without recording and then with it, and
// compares what is left once the access markers are taken out.
TEST(WindowAccessKit, RecordingTheTreeChangesNothingThatIsPainted) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  for (PageId p : {PageId::Overview, PageId::Earnings, PageId::Install}) {
    h.app->testView().pg = p;
    h.recordAccess = false;
    Frame plain = h.draw();
    h.recordAccess = true;
    Frame rec = h.draw();
    // Turns a frame into strings of kind, rect and text so two frames compare with ==. The markers
    // are skipped because just the recorded frame has them, and they would shift all items after
    // them. Colours, fonts and clips take no part in the comparison.
    auto painted = [](const Frame& f) {
      std::vector<std::string> out;
      for (const Item& it : f.items) {
        if (it.kind == OpKind::AccessBegin || it.kind == OpKind::AccessEnd) continue;
        out.push_back(std::to_string(static_cast<int>(it.kind)) + " " + std::to_string(it.rect.x) +
                      "," + std::to_string(it.rect.y) + "," + std::to_string(it.rect.w) + "," +
                      std::to_string(it.rect.h) + " " + it.text);
      }
      return out;
    };
    EXPECT_EQ(painted(plain), painted(rec));
    size_t nodes = 0;
    // Adds each comparison as 0 or 1 and so counts the opening markers; with recording off there
    // must be none.
    for (const Item& it : plain.items) nodes += it.kind == OpKind::AccessBegin;
    EXPECT_EQ(nodes, 0u);
    // Guards against a hollow pass: had nothing been recorded, the two frames would be equal as
    // well.
    EXPECT_GT(accessTree(rec.items).children.size(), 10u);
  }
}

// Places leaves at fixed rects to show two separate rules: which nodes stay in the tree, and which
// of those Tab visits. Both follow the order of recording, not the position on screen.
TEST(WindowAccessTree, NestingOverlaysAndTheTabOrder) {
  Clickable a, b, c, under, hidden, off;
  Ctx x;
  Gtx& g = x.g;
  // Records through the outer g even when called inside the group. The leaves still land under 卡片,
  // because nesting follows the markers in the shared op list and not the context in hand.
  auto control = [&](Clickable& k, const char* name, uint16_t st, Rect r) {
    SemanticLeaf(g, r, {Role::Button, name, st, -1, &k, 0});
  };
  control(under, "底下", 0, {0, 300, 50, 20});
  Semantics(g, {Role::Group, "卡片"}, [&](Gtx& g1) {
    control(b, "乙", 0, {0, 40, 50, 20});
    control(a, "甲", 0, {0, 0, 50, 20});  // recorded after 乙: read after it
    // A disabled control stays in the tree, where it can be read, but is missing from the Tab
    // order below.
    control(hidden, "停用", state::kDisabled, {0, 80, 50, 20});
    SemanticLeaf(g1, {0, 120, 50, 20}, {Role::Label, "说明"});
    return Dims{{100, 200}, 0};
  });
  // The clip ends at y 250 and 裁掉 starts at 260, so no part of it shows. It keeps its node in the
  // tree, yet Tab passes over it.
  g.ops->pushClip({0, 0, 600, 250}, {});
  control(off, "裁掉", 0, {0, 260, 50, 20});  // outside its clip
  g.ops->popClip();
  // The block spans y 280 to 380 and covers 底下 at 300 to 320, which therefore leaves the tree
  // altogether and not just the Tab order. 丙 lies in the same area but is recorded after the
  // block, hence above it, and stays.
  g.ops->block({0, 280, 600, 100});  // an overlay over 底下
  control(c, "丙", 0, {10, 290, 50, 20});
  AccessNode root = x.tree();
  EXPECT_EQ(treeText(root),
            "window ''\n  group '卡片'\n    button '乙'\n    button '甲'\n    button '停用'\n"
            "    label '说明'\n  button '裁掉'\n  button '丙'\n");
  std::vector<std::string> order;
  for (const AccessNode* n : focusOrder(root)) order.push_back(n->name);
  EXPECT_EQ(order, (std::vector<std::string>{"乙", "甲", "丙"}));
}

// A real canvas: an editor, two buttons, a group of three tabs, and a list
// whose last button lies far below its view.
struct KeyScene {
  Clickable one, two, deep;
  std::array<Clickable, 3> tabs;
  Editor ed;
  ListState list;
  // These change inside draw, which polls the widgets, so a key or click shows here after the next
  // frame and not at once.
  int tab = 0, clicksOne = 0, clicksTwo = 0, clicksDeep = 0, escapes = 0;
  std::unique_ptr<Shaper> shaper;
  // Declared last so that it is destroyed first: its draw callback uses the widgets and its config
  // holds a raw pointer to the shaper, and all of these must outlive it.
  std::unique_ptr<Window> win;

  KeyScene() {
    ensureQt();
    shaper = newShaper({kLatinFamily}, kMonoFamily);
    ed.setHint("名称");
    WindowConfig cfg;
    cfg.title = "keys";
    cfg.sizeDp = {500, 400};
    cfg.shaper = shaper.get();
    // Captures this, so a scene must not be moved or copied once it is built.
    cfg.draw = [this](Gtx& g) { draw(g); };
    win = newWindow(cfg);
    win->show();
    processEvents(30);
    // The editor is laid out by this first frame before it is given the focus. The second frame,
    // drawn after the events are handled, then records a tree with the focus in place.
    win->frameNow();
    // The window starts with the keyboard in its editor, as a form does.
    ed.focus();
    processEvents(30);
    win->frameNow();
  }

  // The description leaves the target nullptr, yet focusName finds these nodes by their target:
  // Control fills it in from the Clickable it is given.
  Dims button(Gtx& g, Clickable& c, const char* name) {
    return Control(g, c, {Role::Button, name, 0, -1, nullptr, 4}, [](Gtx& g1) {
      Size s = g1.cs.constrain({80, 24});
      g1.ops->fill({0, 0, s.w, s.h}, {}, rgb(0xDDDDDD));
      return Dims{s, 0};
    });
  }

  // Clicks are taken before the layout, so a tab chosen by a click or an arrow is already marked
  // as selected in the tree of that same frame.
  void draw(Gtx& g) {
    if (one.clicked()) ++clicksOne;
    if (two.clicked()) ++clicksTwo;
    if (deep.clicked()) ++clicksDeep;
    for (int i = 0; i < 3; ++i) {
      if (tabs[static_cast<size_t>(i)].clicked()) tab = i;
    }
    if (g.escape) ++escapes;
    g.ops->fill({0, 0, g.cs.max.w, g.cs.max.h}, {}, rgb(0xFFFFFF));
    Gtx gg = g;
    // Drops the minimum size for the column and its children, while the fill above still uses the
    // whole canvas.
    gg.cs = Constraints::loose(g.cs.max);
    Flex{Axis::Vertical}.layout(
        gg, {Rigid([&](Gtx& g1) {
               return Inset::all(4).layout(g1, [&](Gtx& g2) {
                 g2.cs.max.w = 200;
                 return EditorBox(g2, ed, 24);
               });
             }),
             Rigid([&](Gtx& g1) {
               return Inset::all(4).layout(g1, [&](Gtx& g2) { return button(g2, one, "一"); });
             }),
             Rigid([&](Gtx& g1) {
               return Inset::all(4).layout(g1, [&](Gtx& g2) { return button(g2, two, "二"); });
             }),
             Rigid([&](Gtx& g1) {
               // The tabs get a parent node of their own; the bridge test relies on 甲 lying
               // exactly one level below 视图.
               return Semantics(g1, {Role::TabList, "视图"}, [&](Gtx& g2) {
                 std::vector<FlexChild> row;
                 static const char* names[] = {"甲", "乙", "丙"};
                 for (size_t i = 0; i < 3; ++i) {
                   // i is captured by value because the child runs during the Flex layout, after
                   // the loop has ended, when a reference to i would dangle.
                   row.push_back(Rigid([&, i](Gtx& g3) {
                     return Control(
                         g3, tabs[i],
                         {Role::Tab, names[i],
                          static_cast<uint16_t>(tab == static_cast<int>(i) ? state::kSelected : 0),
                          -1, nullptr, 0},
                         [](Gtx& g4) {
                           Size s = g4.cs.constrain({60, 24});
                           g4.ops->fill({0, 0, s.w, s.h}, {}, rgb(0xEEEEEE));
                           return Dims{s, 0};
                         });
                   }));
                 }
                 return Flex{Axis::Horizontal}.layout(g2, row);
               });
             }),
             Rigid([&](Gtx& g1) {
               // Eleven spacers of 40 put the button 440 down in a view 120 high, so it starts far
               // out of sight and the keyboard can reach it only by making the list scroll.
               g1.cs.max.h = g1.dp(120);
               return ui::List(g1, list, 12, [&](Gtx& g2, int i) {
                 if (i < 11) return Spacer(g2, 100, 40);
                 return button(g2, deep, "深处");
               });
             })});
  }

  // Asks the editor first, then looks for the node whose target is the window's focus pointer.
  // Nodes of a role that can't be operated are passed over even if they carry that pointer. ∅
  // means that nothing matched.
  std::string focusName() {
    void* f = win->keyboardFocus();
    if (ed.focused()) return "名称";
    std::string out = "∅";
    forEachNode(win->accessRoot(), [&](const AccessNode& n) {
      if (f && n.target == f && interactive(n.role)) out = n.name;
    });
    return out;
  }
  // Handles events after the key, so that the frame it leads to is drawn before the caller looks
  // at the counters, the tree or the ring.
  void key(int k, bool shift = false) {
    win->injectKey(k, shift);
    processEvents(20);
  }
  // The focus ring of the last frame: the stroke drawn in its colour.
  std::vector<Rect> rings() {
    std::vector<Rect> out;
    for (const Item& it : flatten(win->lastOps())) {
      // The scene's own buttons and tabs paint fills and no strokes, which leaves a stroke of
      // exactly this colour to the ring.
      if (it.kind == OpKind::Stroke && it.color == Color{47, 102, 246, 255}) out.push_back(it.rect);
    }
    return out;
  }
};

TEST(WindowAccessKeys, TabAndShiftTabVisitEveryControlInReadingOrder) {
  KeyScene s;
  // Where the platform withholds the keyboard the Tab order can't be observed at all, so the test
  // is skipped there and not failed.
  if (s.focusName() != "名称") GTEST_SKIP() << "this platform gives no keyboard focus";
  std::vector<std::string> forward;
  // Six controls follow the editor, so the seventh press comes round to it again.
  for (int i = 0; i < 7; ++i) {
    s.key(kKeyTab);
    forward.push_back(s.focusName());
  }
  // Into the list: it scrolls until its button, far below, is in view; then
  // round to the start.
  EXPECT_EQ(forward, (std::vector<std::string>{"一", "二", "甲", "乙", "丙", "深处", "名称"}));
  // Nothing but Tab was pressed, so the move to 深处 itself scrolled the list.
  EXPECT_GT(s.list.pos, 0);
  std::vector<std::string> back;
  // Starts at the editor, where the forward round ended, and so wraps backwards to the last
  // control first.
  for (int i = 0; i < 3; ++i) {
    s.key(kKeyBacktab);
    back.push_back(s.focusName());
  }
  EXPECT_EQ(back, (std::vector<std::string>{"深处", "丙", "乙"}));
  s.key(kKeyTab, true);  // Shift held with Tab: backwards too
  EXPECT_EQ(s.focusName(), "甲");
}

TEST(WindowAccessKeys, SpaceAndEnterActivateArrowsChooseTabsEscapeReachesTheFrame) {
  KeyScene s;
  s.key(kKeyTab);
  ASSERT_EQ(s.focusName(), "一");
  s.key(kKeySpace);
  s.key(kKeyReturn);
  // Space and Enter each act as one click on the focused button, and neither reaches its
  // neighbour.
  EXPECT_EQ(s.clicksOne, 2);
  EXPECT_EQ(s.clicksTwo, 0);
  s.key(kKeyTab);
  s.key(kKeyTab);
  ASSERT_EQ(s.focusName(), "甲");
  s.key(kKeyRight);
  EXPECT_EQ(s.focusName(), "乙");
  // An arrow moves the focus and chooses the tab in one step; no Space is needed.
  EXPECT_EQ(s.tab, 1);
  s.key(kKeyLeft);
  // From 乙 the first press goes to 甲, index 0, and this one wraps to 丙, index 2.
  s.key(kKeyLeft);  // round to the last
  EXPECT_EQ(s.focusName(), "丙");
  EXPECT_EQ(s.tab, 2);
  // The arrows leave a plain button alone.
  s.key(kKeyTab, true);
  s.key(kKeyTab, true);
  s.key(kKeyTab, true);
  // Three steps back from 丙 pass 乙 and 甲 and end here: each tab is a Tab stop of its own, although
  // the arrows move between them too.
  ASSERT_EQ(s.focusName(), "二");
  s.key(kKeyRight);
  EXPECT_EQ(s.focusName(), "二");
  EXPECT_EQ(s.escapes, 0);
  s.key(kKeyEscape);
  s.key(kKeySpace);  // another frame: Escape is seen once
  EXPECT_EQ(s.escapes, 1);
}

TEST(WindowAccessKeys, TheRingFollowsTheFocusAndItsOldAndNewPlacesArePainted) {
  KeyScene s;
  EXPECT_TRUE(s.rings().empty());  // the editor: its box shows the focus, no ring
  s.key(kKeyTab);
  // The frame with the ring on 一, kept to be compared with the one after the next Tab.
  std::vector<Item> before = flatten(s.win->lastOps());
  std::vector<Rect> r1 = s.rings();
  ASSERT_EQ(r1.size(), 1u);
  // Points into the window's current tree, so it is read before the next key, which leads to a new
  // frame.
  const AccessNode* one = findNode(s.win->accessRoot(), Role::Button, "一");
  ASSERT_NE(one, nullptr);
  // The ring lies outside the control: it starts to the left of it and ends to the right.
  EXPECT_TRUE(r1[0].x < one->rect.x && r1[0].x + r1[0].w > one->rect.x + one->rect.w);
  EXPECT_TRUE(one->states & state::kFocused);
  s.key(kKeyTab);
  std::vector<Rect> r2 = s.rings();
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_GT(r2[0].y, r1[0].y);
  auto areas = changedAreas(before, flatten(s.win->lastOps()));
  ASSERT_TRUE(areas.has_value());
  // A ring counts as covered when one single area holds the whole of it; pieces spread over two
  // areas would not do.
  auto covered = [&](const Rect& r) {
    for (const Rect& a : *areas) {
      if (a.intersect(r) == r) return true;
    }
    return false;
  };
  // Both places matter: without the old one the ring would stay visible around 一, and without the
  // new one it would not appear around 二.
  EXPECT_TRUE(covered(r1[0]));
  EXPECT_TRUE(covered(r2[0]));
  // The pointer hides the ring; Tab goes on from where it clicked.
  const AccessNode* two = findNode(s.win->accessRoot(), Role::Button, "二");
  s.win->injectClick(two->rect.x + 5, two->rect.y + 5);
  processEvents(20);
  s.win->frameNow();
  EXPECT_TRUE(s.rings().empty());
}

TEST(WindowAccessBridge, InterfacesNameTheTreeAndPressActsAsAClick) {
  KeyScene s;
  std::vector<Exposed> ex = exposedTree(*s.win);
  ASSERT_FALSE(ex.empty());
  // The values point into ex, which must stay alive and unchanged while the map is used. A name
  // that occurs twice keeps its last entry.
  std::map<std::string, const Exposed*> byName;
  for (const Exposed& e : ex) byName[e.name] = &e;
  ASSERT_TRUE(byName.count("一"));
  ASSERT_TRUE(byName.count("甲"));
  EXPECT_EQ(byName["甲"]->depth, byName["视图"]->depth + 1);
  EXPECT_NE(std::find(byName["一"]->actions.begin(), byName["一"]->actions.end(), "Press"),
            byName["一"]->actions.end());
  EXPECT_TRUE(exposedAction(*s.win, "二", "Press"));
  // The press is counted by draw, so a frame has to pass before the counter is read.
  processEvents(30);
  EXPECT_EQ(s.clicksTwo, 1);
  // An action on a name that isn't in the tree reports false.
  EXPECT_FALSE(exposedAction(*s.win, "不存在", "Press"));
}

TEST(WindowAccessBridge, ALiveRegionIsAnnouncedWhenItsTextChangesOnly) {
  ensureQt();
  auto shaper = newShaper({kLatinFamily}, kMonoFamily);
  std::string stage = "当前：准备";
  // Just its address is used, as the target of the live node. It stays the same from frame to
  // frame while the node's name changes.
  int identity = 0;
  WindowConfig cfg;
  cfg.title = "live";
  cfg.sizeDp = {300, 200};
  cfg.shaper = shaper.get();
  cfg.draw = [&](Gtx& g) {
    Semantics(g, {Role::Label, stage, state::kLive, -1, &identity}, [&](Gtx& g1) {
      return Label{{13, 400, false}, rgb(0)}.layout(g1, stage);
    });
    // Shows the same text without the live state. If the flag were ignored, a change would give
    // two alerts where exactly one is expected.
    SemanticLeaf(g, {0, 50, 10, 10}, {Role::Label, stage});  // not live
  };
  auto win = newWindow(cfg);
  win->show();
  win->frameNow();
  std::vector<AccessEvent> events;
  recordAccessEvents(&events);
  (void)exposedTree(*win);  // a reader asks for the tree
  win->frameNow();
  // Drops what the first frames with a reader produced, so the checks below see just the events of
  // the frame that follows.
  events.clear();
  win->frameNow();  // nothing changed
  auto alerts = [&] {
    std::vector<std::string> out;
    for (const AccessEvent& e : events) {
      if (e.kind == "alert") out.push_back(e.name);
    }
    return out;
  };
  EXPECT_TRUE(alerts().empty());
  // The draw callback holds stage by reference, so the next frame shows and records the new text.
  stage = "当前：拉取镜像";
  win->frameNow();
  EXPECT_EQ(alerts(), (std::vector<std::string>{"当前：拉取镜像"}));
  events.clear();
  win->frameNow();
  EXPECT_TRUE(alerts().empty());
  // The recorder keeps a pointer to the local vector; it is cleared before that vector goes out of
  // scope.
  recordAccessEvents(nullptr);
}

// --- the pages ---------------------------------------------------------------------

TEST(WindowAccessPages, EveryControlOfEveryPageIsNamedAndInTheTabOrder) {
  Harness h;
  h.recordAccess = true;
  struct PageCase {
    const char* what;
    // The cases share one Harness and build on each other: the second one signs in and the later
    // ones rely on it, so their order matters.
    std::function<void()> setUp;
    std::set<std::string> mustHave;  // controls by name
    size_t unnamedAllowed;           // hit areas without a control (backdrop, chart columns)
  };
  kestrune::Node n;
  n.NodeID = "n1";
  n.Name = "工作室";
  // A failed device is what the nodes case needs to expect 重试 beside 停用.
  n.State = "failed";
  Key k;
  k.ID = 7;
  k.Kind = "call";
  k.Name = "脚本";
  k.Prefix = "ks-ab";
  std::vector<PageCase> cases = {
      {"sign-in",
       [&] {},
       {"账号 / 用户名", "密码", "显示", "密码登录", "手机验证码", "记住我（7 天内免登录）", "登录",
        "不登录，直接装这台机器 →"},
       0},
      {"overview",
       [&] {
         h.signIn("http://127.0.0.1:1");
         h.app->testView().pg = PageId::Overview;
       },
       {"总览", "我的收益", "我的设备", "我的钥匙", "装机", "退出", "刷新", "去装机 →", "复制"},
       0},
      {"earnings",
       [&] {
         h.app->testView().pg = PageId::Earnings;
         h.app->testView().dash.earn = Earnings{};
       },
       {"最近 14 天", "按机器", "价目表"},
       0},
      {"nodes",
       [&] {
         h.app->testView().pg = PageId::Nodes;
         h.app->testView().dash.nodes = {n};
         h.app->testView().dash.accountAt = h.clock->now();
       },
       {"停用", "重试"},
       0},
      {"keys",
       [&] {
         h.app->testView().pg = PageId::Keys;
         h.app->testView().dash.keys = {k};
       },
       {"钥匙名称", "生成钥匙", "吊销"},
       0},
      {"install",
       [&] { h.app->testView().pg = PageId::Install; },
       {"设备名", "装机码", "生成装机码", "开始安装", "开始体检"},
       0},
      {"requirements dialog",
       [&] {
         h.app->testView().pg = PageId::Install;
         h.app->testView().install.showModelReq = true;
       },
       {"关闭"},
       1},
  };
  std::string lacking;
  for (PageCase& c : cases) {
    SCOPED_TRACE(c.what);
    c.setUp();
    Frame f = h.draw();
    AccessNode root = accessTree(f.items);
    // Targets of the controls that Tab reaches. The hit areas are checked against them below,
    // which finds anything that takes clicks but has no control behind it.
    std::set<void*> controls;
    std::set<std::string> named;
    for (const AccessNode* x : focusOrder(root)) {
      controls.insert(x->target);
      EXPECT_FALSE(x->name.empty()) << treeText(root);
      named.insert(x->name);
    }
    // The list is a minimum: a page may have further controls, as long as each of them has a name.
    for (const std::string& want : c.mustHave) {
      EXPECT_TRUE(named.count(want)) << want << "\n" << treeText(root);
    }
    // Hit areas a dialog covers are out of reach, as their nodes are.
    size_t unnamed = 0;
    for (size_t i = 0; i < f.items.size(); ++i) {
      const Item& it = f.items[i];
      if (it.kind != OpKind::Hit || controls.count(it.target)) continue;
      bool covered = false;
      // Later items lie on top, so only a block recorded after the hit area can cover it.
      // Overlapping its visible part, the rect cut by its clip, is enough; a block need not hide
      // it whole.
      for (size_t j = i + 1; j < f.items.size(); ++j) {
        covered = covered || (f.items[j].kind == OpKind::Block &&
                              !f.items[j].rect.intersect(it.rect.intersect(it.clip)).empty());
      }
      if (!covered) ++unnamed;
    }
    EXPECT_EQ(unnamed, c.unnamedAllowed) << treeText(root);
  }
  h.app->testView().install.showModelReq = false;
}

TEST(WindowAccessPages, EscapeClosesTheRequirementsDialogAndTheNewKeyCard) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  // Draws one frame with the escape flag set, through the app directly. The ops are thrown away,
  // since the state the frame leaves behind is what counts.
  auto escape = [&] {
    ui::Ops ops;
    ui::Gtx g;
    g.cs = ui::Constraints::exact({1100, 760});
    g.metric = {1, 1};
    g.now = h.app->now();
    g.ops = &ops;
    g.shaper = h.app->theme().shaper.get();
    g.escape = true;
    h.app->draw(g);
  };
  h.app->testView().pg = PageId::Install;
  h.app->testView().install.showModelReq = true;
  escape();
  EXPECT_FALSE(h.app->testView().install.showModelReq);
  h.app->testView().pg = PageId::Keys;
  (void)h.draw();  // the page has met this session
  NewKey nk;
  nk.Key = "ks-0123456789abcdef";
  h.app->testView().keys.created = nk;
  // Makes sure the card is really on screen first; otherwise its absence after Escape would prove
  // nothing.
  ASSERT_TRUE(h.draw().has("ks-0123456789abcdef"));
  escape();
  EXPECT_FALSE(h.app->testView().keys.created.has_value());
  // Clearing the state is not enough: the key's text must be gone from the page as well.
  EXPECT_FALSE(h.draw().has("ks-0123456789abcdef"));
}

}  // namespace
}  // namespace kestrune::testing
