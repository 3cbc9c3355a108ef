// The visual kit: formatters, colour mixing, boxes, buttons, the animation
// curves (on a hand-set clock) and the font candidates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/fake_os.h"
#include "window/kit/anim.h"
#include "window/kit/button.h"
#include "window/kit/style.h"
#include "window_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// The unit is chosen from the raw count before rounding, so 999999 stays in the K range and
// 999.999 prints as "1000.0K" instead of moving up to "1.0M"; 999999999 does the same at the step
// from M to B.
TEST(WindowKitFormat, HumanTokens) {
  struct {
    int64_t n;
    const char* want;
  } cases[] = {{999, "999"},      {1000, "1.0K"},         {999999, "1000.0K"},
               {1000000, "1.0M"}, {999999999, "1000.0M"}, {1000000000, "1.0B"},
               {-5, "-5"},        {1234567, "1.2M"},      {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(humanTokens(c.n), c.want) << c.n;
}

// The rows sit on both sides of each step. 89 seconds is still "just now" and 90 is one minute,
// because 90 / 60 truncates to 1. Hours start at 3600 seconds and run to just under 48 hours, then
// days take over: 71 / 24 gives 2, 72 / 24 gives 3. A zero time yields the dash rather than a huge
// age.
TEST(WindowKitFormat, Ago) {
  const int64_t now = 1'800'000'000;
  struct {
    int64_t t;
    const char* want;
  } cases[] = {
      {0, "—"},
      {now - 89, "刚刚"},
      {now + 500, "刚刚"},  // the future
      {now - 90, "1 分钟前"},
      {now - (59 * 60 + 59), "59 分钟前"},
      {now - 3600, "1 小时前"},
      {now - (47 * 3600 + 59 * 60), "47 小时前"},
      {now - 48 * 3600, "2 天前"},
      {now - 71 * 3600, "2 天前"},
      {now - 72 * 3600, "3 天前"},
  };
  for (const auto& c : cases) EXPECT_EQ(ago(c.t, now), c.want) << now - c.t;
}

TEST(WindowKitFormat, OrDash) {
  EXPECT_EQ(orDash(""), "—");
  EXPECT_EQ(orDash("  \t "), "—");
  EXPECT_EQ(orDash("  a b "), "  a b ");
}

TEST(WindowKitColour, MixAndFadeTruncate) {
  // Half of 255 is 127.5, which truncates to 127, or 0x7F; rounding would give 0x80.
  EXPECT_EQ(mixColor(ui::rgb(0x000000), ui::rgb(0xFFFFFF), 0.5), ui::rgb(0x7F7F7F));
  EXPECT_EQ(mixColor(colNone, colSoft, 1), colSoft);
  EXPECT_EQ(mixColor(colNone, colSoft, 0.5), (ui::Color{0x77, 0x78, 0x7B, 0x7F}));
  EXPECT_EQ(fade(colAccent, 0), ui::rgb(0xFFFFFF));
  EXPECT_EQ(fade(colAccent, 1), colAccent);
  // The result is opaque although the input has an alpha of 10: fading moves toward white and does
  // not make a colour transparent.
  EXPECT_EQ(fade(ui::rgba(0x000000, 10), 0.5).a, 255);
}

// g points at the ops member beside it, so a context has to stay where it was built: a copy would
// still draw into the first one's list. No shaper is set, so it suits only widgets that draw no
// text.
struct KitCtx {
  ui::Ops ops;
  Gtx g;
  explicit KitCtx(int w, float dpr = 1) {
    ensureQt();
    g.cs = ui::Constraints::loose({w, 1000});
    g.metric = {dpr, dpr};
    g.ops = &ops;
  }
  std::vector<ui::Item> fills() const {
    std::vector<ui::Item> out;
    for (auto& it : ui::flatten(ops.list())) {
      if (it.kind == ui::OpKind::Fill) out.push_back(it);
    }
    return out;
  }
};

TEST(WindowKitBoxes, ProgressBarClampsAndTruncates) {
  // The track is one fill and the bar a second, left out when its width truncates to zero: 0.004
  // of 200 is 0.8 px, so 0. In the same way 0.999 gives 199.8 and so 199, while 1.7 is clamped to
  // the full 200. Rows that expect one fill do not compare the width.
  struct {
    double f;
    size_t fills;
    int width;
  } cases[] = {{1.7, 2, 200}, {-0.2, 1, 0}, {0.004, 1, 0}, {0.5, 2, 100}, {0.999, 2, 199}};
  for (const auto& c : cases) {
    KitCtx k(200);
    Dims d = progressBar(k.g, c.f, colGreen);
    EXPECT_EQ(d.size, (ui::Size{200, 8}));
    auto f = k.fills();
    ASSERT_EQ(f.size(), c.fills) << c.f;
    EXPECT_EQ(f[0].color, colSoft);
    if (c.fills == 2) {
      EXPECT_EQ(f[1].rect.w, c.width) << c.f;
    }
  }
  KitCtx none(0);
  EXPECT_EQ(progressBar(none.g, 0.5, colGreen).size.w, 320);
}

// The ends are half circles at every scale: an odd bar height (8 dp at
// 1.125 is 9 px) must not round the radius down half a pixel.
TEST(WindowKitBoxes, ProgressBarEndsAreHalfTheHeight) {
  for (float dpr : {1.0f, 1.125f, 1.5f, 2.0f}) {
    KitCtx k(200, dpr);
    // Half full, so that both the track and the bar are drawn and checked. At 1.125 the expected
    // radius is 9 / 2.0f = 4.5, where an integer division would give 4.
    Dims d = progressBar(k.g, 0.5, colGreen);
    auto f = k.fills();
    ASSERT_EQ(f.size(), 2u) << dpr;
    for (const auto& it : f) {
      EXPECT_FLOAT_EQ(it.radii.tl, d.size.h / 2.0f) << dpr;
      EXPECT_FLOAT_EQ(it.radii.br, d.size.h / 2.0f) << dpr;
    }
  }
}

TEST(WindowKitBoxes, ShadowOffsetsStayInDevicePixels) {
  KitCtx k(1000, 2);
  // Only the radius is scaled by the density of 2: 14 becomes 28, while 100 by 50 is taken as
  // pixels. The layer that spreads 2 px to each side has x = -2, width 100 + 2 × 2 = 104 and
  // radius 28 + 2 = 30; the one that spreads 6 px has x = -6, width 112 and radius 34.
  shadow(k.g, 100, 50, 14);
  auto f = k.fills();
  ASSERT_EQ(f.size(), 3u);
  struct {
    ui::Rect r;
    float radius;
    uint8_t alpha;
  } want[] = {{{0, 1, 100, 50}, 28, 20}, {{-2, 3, 104, 53}, 30, 13}, {{-6, 6, 112, 59}, 34, 8}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i].rect, want[i].r) << i;
    EXPECT_EQ(f[i].radii.tl, want[i].radius) << i;
    EXPECT_EQ(f[i].color, ui::rgba(0x0B1832, want[i].alpha)) << i;
  }
  // Painted once per size as an image: the cached group holds every layer.
  const auto& raw = k.ops.list();
  ASSERT_EQ(raw.front().kind, ui::OpKind::CacheBegin);
  EXPECT_EQ(raw.back().kind, ui::OpKind::CacheEnd);
  for (const auto& l : f) {
    // The intersection equals the layer only if the group's rectangle contains it whole, including
    // the part at negative x.
    EXPECT_EQ(raw.front().rect.intersect(l.rect), l.rect);
  }
}

TEST(WindowKitBoxes, CardDrawsShadowThenPanelWithBorder) {
  KitCtx k(400);
  Dims d = card(k.g, [](Gtx& g) { return ui::Spacer(g, 100, 40); });
  EXPECT_EQ(d.size, (ui::Size{140, 80}));  // inset 20 on each side
  // Once flattened, the three shadow layers hold places 0 to 2, the panel 3 and its border 4. The
  // border has to follow the panel, which would otherwise paint over it.
  auto items = ui::flatten(k.ops.list());
  std::vector<ui::OpKind> kinds;
  for (auto& it : items) kinds.push_back(it.kind);
  ASSERT_GE(kinds.size(), 5u);
  EXPECT_EQ(items[3].kind, ui::OpKind::Fill);
  EXPECT_EQ(items[3].color, colCard);
  EXPECT_EQ(items[4].kind, ui::OpKind::Stroke);
  EXPECT_EQ(items[4].color, colBorder);
}

TEST(WindowKitRows, KeyValueRowsWrapLongValues) {
  Harness h;
  ui::Ops ops;
  Gtx g;
  g.cs = ui::Constraints::loose({220, 400});
  g.metric = {1, 1};
  g.ops = &ops;
  g.shaper = h.app->theme().shaper.get();
  Dims d = kv(g, "显卡", "未检测到 NVIDIA 显卡（装上也只会跑 CPU，很慢）");
  int lines = 0;
  for (const auto& it : ui::flatten(ops.list())) {
    if (it.kind != ui::OpKind::Text || it.text == "显卡") continue;
    ++lines;
    EXPECT_LE(it.rect.x + it.rect.w, 220) << it.text;
    EXPECT_EQ(it.text.find("…"), std::string::npos) << it.text;  // wrapped, not cut
  }
  EXPECT_GE(lines, 2);
  EXPECT_LE(d.size.w, 220);
}

// --- animation curves --------------------------------------------------------

TEST(WindowKitAnim, HoverEasesOutOver120msAndJumpsOnReversal) {
  Harness h;
  App& a = *h.app;
  Button c;
  // The button is polled: a change of hover is noticed, and its curve started, when hover() is
  // called and not when the flag is set. Each change below therefore needs a call before the clock
  // moves on.
  auto hoverT = [&](Button& b) { return b.hover(a.anim()); };
  EXPECT_EQ(hoverT(c), 0);
  c.area.setHovered(true);
  EXPECT_EQ(hoverT(c), 0);  // the change is seen now; p = 0
  h.clock->advance(60ms);
  EXPECT_NEAR(hoverT(c), 1 - 0.125, 1e-9);  // p = 0.5, ease-out cubic
  h.clock->advance(60ms);
  EXPECT_EQ(hoverT(c), 1);
  h.clock->advance(10ms);
  c.area.setHovered(false);
  EXPECT_EQ(hoverT(c), 1);  // the leave curve starts from its far end
  h.clock->advance(30ms);
  // Leaving runs the same curve downward: at p = 30 / 120 = 0.25 the eased part is 1 - 0.75³ =
  // 0.578125, which leaves 0.421875.
  EXPECT_NEAR(hoverT(c), 1 - (1 - 0.421875), 1e-9);  // p = 0.25
  // Re-entering mid-way jumps to the start of the enter curve.
  c.area.setHovered(true);
  EXPECT_EQ(hoverT(c), 0);
}

// The value shown is remembered under the key "k". A key seen for the first time has nothing to
// count from and shows its target; a new target starts a 600 ms ease-out cubic from the old one.
// The formatter truncates, so 3.84 at 0.1 s still reads "3".
TEST(WindowKitAnim, CountUpShowsTheFirstValueAtOnceThenAnimates) {
  Harness h;
  App& a = *h.app;
  auto fmt = [](double x) { return std::to_string(static_cast<int64_t>(x)); };
  EXPECT_EQ(a.anim().countUp("k", fmt, 3), "3");
  EXPECT_EQ(a.anim().countUp("k", fmt, 5), "3");  // starts at the old value
  std::vector<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    h.clock->advance(100ms);
    seen.push_back(a.anim().countUp("k", fmt, 5));
  }
  EXPECT_EQ(seen[0], "3");  // 0.1 s: 3 + 2 × 0.42
  EXPECT_EQ(seen[1], "4");  // 0.2 s: 3 + 2 × 0.70
  EXPECT_EQ(seen[5], "5");  // 0.6 s: done
  EXPECT_EQ(seen.back(), "5");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  CountAnim c{0, 10, h.clock->now()};
  EXPECT_DOUBLE_EQ(c.value(h.clock->now() + 600ms), 10);
  EXPECT_NEAR(c.value(h.clock->now() + 300ms), 10 * 0.875, 1e-9);
}

TEST(WindowKitAnim, PageFadeCoversThenClears) {
  Harness h;
  App& a = *h.app;
  ui::Time since{};
  // Gives the alpha of the first thing painted, or -1 when nothing was, which tells a finished
  // fade from one drawn with alpha 0. since is captured by reference, so the assignment below
  // reaches the next call.
  auto fadeAlpha = [&]() -> int {
    ui::Ops ops;
    Gtx g;
    g.cs = ui::Constraints::exact({200, 100});
    g.ops = &ops;
    a.anim().pageFade(g, since);
    auto it = ui::flatten(ops.list());
    return it.empty() ? -1 : it[0].color.a;
  };
  EXPECT_EQ(fadeAlpha(), -1);  // the page never changed
  since = h.clock->now();
  EXPECT_EQ(fadeAlpha(), 255);
  h.clock->advance(110ms);
  EXPECT_EQ(fadeAlpha(), 31);  // ⌊255 × 0.5³⌋
  h.clock->advance(110ms);
  EXPECT_EQ(fadeAlpha(), -1);
}

TEST(WindowKitButtons, KindColoursHoverAndPress) {
  Harness h;
  App& a = *h.app;
  auto fillOf = [&](Button& c, ButtonKind kind) {
    ui::Ops ops;
    Gtx g;
    g.cs = ui::Constraints::loose({400, 100});
    g.ops = &ops;
    g.shaper = a.theme().shaper.get();
    c.layout(g, a.anim(), "刷新", kind);
    // The first fill is the button's background. The odd colour after the loop equals none of the
    // expected ones, so a button that emits no fill fails the comparison, the transparent ghost
    // kind included.
    for (auto& it : ui::flatten(ops.list())) {
      if (it.kind == ui::OpKind::Fill) return it.color;
    }
    return ui::Color{1, 2, 3, 4};
  };
  struct {
    ButtonKind kind;
    ui::Color base, pressed;
  } cases[] = {{ButtonKind::Primary, colAccent, colAccentPressed},
               {ButtonKind::Secondary, colCard, colSoft},
               {ButtonKind::Danger, colRedSoft, ui::rgb(0xF5CFCF)},
               {ButtonKind::Ghost, colNone, ui::rgb(0xE2E7F0)}};
  for (const auto& c : cases) {
    Button b;
    EXPECT_EQ(fillOf(b, c.kind), c.base) << static_cast<int>(c.kind);
    b.area.setPressed(true);
    EXPECT_EQ(fillOf(b, c.kind), c.pressed) << static_cast<int>(c.kind);
  }
  Button hov;
  hov.area.setHovered(true);
  // This layout makes the button notice the hover. The 200 ms that follow outlast the 120 ms
  // curve, so the next fill is the full hover colour.
  fillOf(hov, ButtonKind::Secondary);
  h.clock->advance(200ms);
  EXPECT_EQ(fillOf(hov, ButtonKind::Secondary), colSoftHover);
}

// sweep() opens a frame and drops the buttons not asked for in the frame before; at() finds or
// creates a button and marks its row as used. Pointers to the surviving buttons must hold across
// both calls.
TEST(WindowKitButtons, RowButtonsKeepTheirAddressWhileTheRowIsLaidOut) {
  RowButtons rows;
  rows.sweep();
  Button* a = &rows.at("n1");
  Button* b = &rows.at("n2");
  EXPECT_NE(a, b);
  // Rows come and go around them: the others keep their buttons.
  for (int frame = 0; frame < 5; ++frame) {
    rows.sweep();
    EXPECT_EQ(&rows.at("n1"), a);
    if (frame == 0) rows.at("n2");
    rows.at("row" + std::to_string(frame));
  }
  // n2 and the older temporary rows are gone; the row of the frame before
  // stays while the canvas may still route to its area.
  EXPECT_EQ(rows.size(), 3u);
  Button* last = &rows.at("row3");
  rows.sweep();
  EXPECT_EQ(&rows.at("row3"), last);
  rows.at("n1").area.queueClick();
  EXPECT_EQ(rows.takeClicked(), "n1");
  EXPECT_EQ(rows.takeClicked(), "");
}

// --- fonts ---------------------------------------------------------------------

TEST(WindowKitFonts, CandidateTablesAndTheLinuxOrder) {
  const auto& lin = fontCandidates("linux");
  ASSERT_EQ(lin.cjk.size(), 7u);
  EXPECT_EQ(lin.cjk[0], "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_EQ(lin.emoji.size(), 2u);
  EXPECT_EQ(fontCandidates("darwin").cjk[0], "/System/Library/Fonts/PingFang.ttc");
  EXPECT_EQ(fontCandidates("windows").emoji[0], "C:\\Windows\\Fonts\\seguiemj.ttf");
  EXPECT_TRUE(fontCandidates("plan9").cjk.empty());
  // Every face listed here is at least 4096 bytes and comes once, in table order.
  auto files = cjkFontFiles(*platformOs(), "linux");
  size_t last = 0;
  std::vector<std::string> all = lin.cjk;
  all.insert(all.end(), lin.emoji.begin(), lin.emoji.end());
  for (const auto& f : files) {
    EXPECT_GE(std::filesystem::file_size(f.path), kFontHeadBytes);
    auto pos = std::find(all.begin(), all.end(), f.path) - all.begin();
    EXPECT_GE(static_cast<size_t>(pos), last);
    // Each position found becomes the floor for the next one, so a face out of table order fails.
    last = static_cast<size_t>(pos);
  }
  if (std::filesystem::exists(lin.cjk[0])) {
    ASSERT_FALSE(files.empty());
    EXPECT_EQ(files[0].path, lin.cjk[0]);
  }
}

// The faces are looked at through the Os the window was given: what it
// answers decides what gets registered, and a stub too short to be a font is
// skipped.
TEST(WindowKitFonts, FacesAreReadThroughTheGivenOs) {
  const FontCandidates& lin = fontCandidates("linux");
  testing::FakeOs os;
  os.file(lin.cjk[0], std::string(5000, 'f'));
  os.file(lin.cjk[1], "tiny");
  auto files = cjkFontFiles(os, "linux");
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].path, lin.cjk[0]);
  for (const auto& f : files) EXPECT_NE(f.path, lin.cjk[1]);
  // The recorded read shows that the short file was opened and turned down, not merely passed
  // over.
  EXPECT_FALSE(os.callsOf("readFile " + lin.cjk[1]).empty());
}

// The faces with "SC" in their names move to the front, and both groups keep their own order. A
// list without such a face comes back unchanged.
TEST(WindowKitFonts, SimplifiedChineseFaceLeadsWithinACollection) {
  EXPECT_EQ(
      simplifiedFirst({"Noto Sans CJK JP", "Noto Sans CJK KR", "Noto Sans CJK SC",
                       "Noto Sans Mono CJK JP", "Noto Sans Mono CJK SC"}),
      (std::vector<std::string>{"Noto Sans CJK SC", "Noto Sans Mono CJK SC", "Noto Sans CJK JP",
                                "Noto Sans CJK KR", "Noto Sans Mono CJK JP"}));
  EXPECT_EQ(simplifiedFirst({"WenQuanYi Micro Hei"}),
            (std::vector<std::string>{"WenQuanYi Micro Hei"}));
}

TEST(WindowKitFonts, ThemeFallsBackFromTheLatinFamilyToChineseFaces) {
  Harness h;
  const Theme& th = h.app->theme();
  ASSERT_FALSE(th.families.empty());
  EXPECT_EQ(th.families[0], kLatinFamily);
  if (!cjkFontFiles(*platformOs(), "linux").empty()) {
    EXPECT_GT(th.families.size(), 1u);
    // A Chinese text measures wider than nothing with these faces.
    ui::Shaped s = th.shaper->shape("总览", {13, 400, false}, -1, 0, true);
    EXPECT_GT(s.size.w, 20);
  }
}

TEST(WindowKitFonts, MonospacedChineseTakesExactlyTwoColumns) {
  // The Chinese monospaced family is taken only if it is among the families given; otherwise, as
  // with an empty list, the default one is used.
  EXPECT_EQ(monoFamilyOf({kLatinFamily, "Noto Sans CJK SC", kCjkMonoFamily}), kCjkMonoFamily);
  EXPECT_EQ(monoFamilyOf({kLatinFamily, "WenQuanYi Micro Hei"}), kMonoFamily);
  EXPECT_EQ(monoFamilyOf({}), kMonoFamily);
  Harness h;
  const Theme& th = h.app->theme();
  if (std::find(th.families.begin(), th.families.end(), kCjkMonoFamily) == th.families.end()) {
    GTEST_SKIP() << "fonts-noto-cjk is not installed";
  }
  EXPECT_EQ(th.mono, kCjkMonoFamily);
  // Each pair must measure the same in the monospaced face (log lines with
  // Chinese stages, code blocks with Chinese comments).
  struct {
    const char* cjk;
    const char* latin;
  } cases[] = {
      {"中文", "abcd"},
      {"第1步：装驱动", "abcdefghijklm"},
      {"[12:00:01] 拉取镜像", "[12:00:01] 12345678"},
  };
  for (float px : {11.f, 22.f}) {
    for (const auto& c : cases) {
      int a = th.shaper->shape(c.cjk, {px, 400, true}, -1, 0, true).size.w;
      int b = th.shaper->shape(c.latin, {px, 400, true}, -1, 0, true).size.w;
      EXPECT_NEAR(a, b, 1) << c.cjk << " @" << px;
    }
  }
}

}  // namespace
}  // namespace kestrune::testing
