// The visual kit: boxes, labels, rows, colours and formatters.
#include "window/kit/style.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "build_info.h"
#include "os/base/textfmt.h"

namespace kestrune {

using ui::Radii;
using ui::Rect;

// --- Fonts ------------------------------------------------------------------

const FontCandidates& fontCandidates(const std::string& os) {
  // Built once; keyed by the system's short name.
  static const std::map<std::string, FontCandidates> table = {
      {"darwin",
       {{"/System/Library/Fonts/PingFang.ttc", "/System/Library/Fonts/Hiragino Sans GB.ttc",
         "/System/Library/Fonts/STHeiti Light.ttc", "/System/Library/Fonts/STHeiti Medium.ttc",
         "/System/Library/Fonts/Supplemental/Songti.ttc"},
        {"/System/Library/Fonts/Apple Color Emoji.ttc"}}},
      {"windows",
       {{"C:\\Windows\\Fonts\\msyh.ttc", "C:\\Windows\\Fonts\\msyh.ttf",
         "C:\\Windows\\Fonts\\msyhl.ttc", "C:\\Windows\\Fonts\\simhei.ttf",
         "C:\\Windows\\Fonts\\Deng.ttf", "C:\\Windows\\Fonts\\simsun.ttc"},
        {"C:\\Windows\\Fonts\\seguiemj.ttf"}}},
      {"linux",
       {{"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
         "/usr/share/fonts/opentype/noto/NotoSansCJKsc-Regular.otf",
         "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
         "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
         "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
         "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
         "/usr/share/fonts/truetype/arphic/uming.ttc"},
        {"/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
         "/usr/share/fonts/opentype/noto/NotoColorEmoji.ttf"}}},
  };
  // Returned by reference for an unknown system name, so it needs static storage like the table.
  static const FontCandidates none;
  auto it = table.find(os);
  return it == table.end() ? none : it->second;
}

// Keeps the candidates' order, text fonts before emoji. newTheme appends families in this order,
// so it decides which family comes earlier in the theme.
std::vector<FontFile> cjkFontFiles(Os& os, const std::string& platform) {
  const FontCandidates& c = fontCandidates(platform);
  std::vector<std::string> paths = c.cjk;
  paths.insert(paths.end(), c.emoji.begin(), c.emoji.end());
  std::vector<FontFile> out;
  std::set<std::string> seen;
  for (const auto& p : paths) {
    // A path listed twice is read once, at its first position.
    if (!seen.insert(p).second) continue;
    // Only the head is read: the toolkit maps the file itself and touches
    // the glyphs it draws, where a copy of the bytes would stay resident
    // whole (a pan-CJK collection is 20 MB). Links are followed.
    auto head = os.readFile(p, kFontHeadBytes);
    // A file that cannot be read is skipped without an error. If none can be read the list is
    // empty and the theme is left with the Latin family.
    if (!head) continue;
    if (head->size() < kFontHeadBytes) continue;  // too short to be a font; not even parsed
    out.push_back({p});
  }
  return out;
}

std::vector<std::string> simplifiedFirst(std::vector<std::string> faces) {
  // The partition is stable, so both groups keep their order: "A JP", "A SC", "B SC" becomes "A
  // SC", "B SC", "A JP".
  std::stable_partition(faces.begin(), faces.end(), [](const std::string& f) {
    // The size test comes first because size() - 3 would wrap around for shorter names.
    return f.size() >= 3 && f.compare(f.size() - 3, 3, " SC") == 0;
  });
  return faces;
}

std::string monoFamilyOf(const std::vector<std::string>& families) {
  // The CJK monospace family is chosen just when it was registered; otherwise the default one is
  // used.
  bool cjk = std::find(families.begin(), families.end(), kCjkMonoFamily) != families.end();
  return cjk ? kCjkMonoFamily : kMonoFamily;
}

// The first call's os decides the families for the whole process, and a different os passed later
// does not change them. The shaper is made anew for each theme.
Theme newTheme(Os& os) {
  // The files are read and registered once per process; later themes (tools
  // and tests make several windows) reuse the families.
  static const std::vector<std::string> families = [&os] {
    // The Latin family is put in before the font files, so it leads the list even when none of
    // them loads.
    std::vector<std::string> f{kLatinFamily};
    for (auto& file : cjkFontFiles(os, buildOS())) {
      // A pan-CJK collection lists its Japanese face first; our texts are
      // Simplified Chinese, so its SC face leads within the file.
      for (auto& fam : simplifiedFirst(ui::registerFontFile(file.path))) {
        // A family found in several files keeps its first place in the list.
        if (std::find(f.begin(), f.end(), fam) == f.end()) f.push_back(fam);
      }
    }
    return f;
  }();
  Theme th;
  th.families = families;
  th.mono = monoFamilyOf(families);
  th.shaper = ui::newShaper(th.families, th.mono);
  return th;
}

// --- Boxes ------------------------------------------------------------------

Dims panel(Gtx& gtx, const Widget& child, float radiusDp, float insetDp, Color fill, Color border) {
  // The box can be painted only once the child's size is known, yet it must lie beneath the child.
  // So the child is recorded first and replayed after the fill and the border.
  auto m = gtx.ops->record();
  Dims d = ui::Inset::all(insetDp).layout(gtx, child);
  ui::Call c = m.stop();
  Rect box{0, 0, d.size.w, d.size.h};
  Radii r = Radii::all(static_cast<float>(gtx.dp(radiusDp)));
  gtx.ops->fill(box, r, fill);
  // A border colour with zero alpha means no outline.
  if (border.a != 0) gtx.ops->stroke(box, r, static_cast<float>(gtx.dp(1)), border);
  // The replayed child is cut to the rounded corners. The clip has to be popped again, or it would
  // go on applying to whatever is drawn next.
  gtx.ops->pushClip(box, r);
  c.add(*gtx.ops);
  gtx.ops->popClip();
  return d;
}

void shadow(Gtx& gtx, int w, int h, float radiusDp) {
  struct Layer {
    int offset, spread;
    uint8_t alpha;
  };
  // Going outward the layers are lower, wider and fainter, which together look like a soft blur.
  static constexpr Layer layers[] = {{1, 0, 20}, {4, 2, 13}, {9, 6, 8}};
  const int r = gtx.dp(radiusDp);
  // The same layers for every card of a size: painted once, then reused.
  int bx0 = 0, by0 = 0, bx1 = w, by1 = h;
  // Finds the box that encloses the layers and the card: the last layer reaches 6 px out at the
  // sides and 15 px below, giving w + 12 by h + 15. These formulas repeat those of the painting
  // loop, so change both together.
  for (const Layer& l : layers) {
    bx0 = std::min(bx0, -l.spread);
    by0 = std::min(by0, l.offset - l.spread / 2);
    bx1 = std::max(bx1, w + l.spread);
    by1 = std::max(by1, h + l.offset + l.spread);
  }
  gtx.ops->beginCache({bx0, by0, bx1 - bx0, by1 - by0});
  for (const Layer& l : layers) {
    int x0 = -l.spread, y0 = l.offset - l.spread / 2;
    int x1 = w + l.spread, y1 = h + l.offset + l.spread;
    gtx.ops->fill({x0, y0, x1 - x0, y1 - y0}, Radii::all(static_cast<float>(r + l.spread)),
                  ui::rgba(0x0B1832, l.alpha));
  }
  gtx.ops->endCache();
}

Dims card(Gtx& gtx, const Widget& child) {
  // Recorded for the same reason as in panel: the shadow needs the card's size but has to be
  // painted under it.
  auto m = gtx.ops->record();
  Dims d = panel(gtx, child, 14, 20, colCard, colBorder);
  ui::Call c = m.stop();
  shadow(gtx, d.size.w, d.size.h, 14);
  c.add(*gtx.ops);
  return d;
}

void modalCard(Gtx& gtx, ui::Clickable& scrim, int widthDp, const std::string& name,
               const Widget& body) {
  // The order matters: the dimming fill, then the scrim's click area over the full size, then the
  // dialog on top of both.
  ui::Size full = gtx.cs.max;
  gtx.ops->fill({0, 0, full.w, full.h}, {}, ui::rgba(0x000000, 136));
  gtx.ops->block({0, 0, full.w, full.h});
  {
    Gtx g = gtx;
    // With exact constraints the minimum equals the full size, so the scrim's empty body reports
    // the whole window as clickable.
    g.cs = ui::Constraints::exact(full);
    scrim.layout(g, [](Gtx& g1) { return Dims{g1.cs.min, 0}; });
  }
  Gtx g = gtx;
  g.cs = ui::Constraints::exact(full);
  ui::Centered(g, [&](Gtx& g1) {
    // A window narrower than the dialog shrinks it. Setting minimum and maximum alike fixes the
    // width and leaves the height to the body.
    int w = std::min(g1.cs.max.w, g1.dp(widthDp));
    g1.cs.min.w = g1.cs.max.w = w;
    return ui::Semantics(g1, {ui::Role::Dialog, name, 0, -1, nullptr, 0},
                         [&](Gtx& g2) { return card(g2, body); });
  });
}

Dims boxFor(Gtx& gtx, const ui::Editor& ed, const Widget& child) {
  // A disabled form shows no focus border, even if its editor still holds the focus.
  bool focus = !gtx.disabled && ed.focused();
  return panel(gtx, child, 9, 11, colCard, focus ? colAccent : colBorder);
}

Dims progressBar(Gtx& gtx, double fraction, Color c, const std::string& name) {
  // Wraps itself in a semantics node and calls itself again for the drawing. This ends because the
  // body is expected to get a context with access switched off; with access still on it would
  // recurse without end.
  if (gtx.access) {
    return ui::Semantics(gtx,
                         {ui::Role::ProgressBar, name, 0,
                          static_cast<float>(std::clamp(fraction, 0.0, 1.0)), nullptr, 0},
                         [&](Gtx& g) { return progressBar(g, fraction, c, name); });
  }
  int W = gtx.cs.max.w;
  // Without a usable maximum width the bar falls back to 320 dp.
  if (W <= 0) W = gtx.dp(320);
  int H = gtx.dp(8);
  // Half the height exactly: an odd height keeps its ends fully round.
  float r = static_cast<float>(H) / 2.0f;
  // Clamped before the width is computed, so a fraction of 1.2 fills the track exactly and a
  // negative one draws nothing.
  fraction = std::clamp(fraction, 0.0, 1.0);
  gtx.ops->fill({0, 0, W, H}, Radii::all(r), colSoft);
  // Rounded down: half of 321 px is 160. A fill of zero width is skipped.
  int F = static_cast<int>(fraction * W);
  if (F > 0) gtx.ops->fill({0, 0, F, H}, Radii::all(r), c);
  return {{W, H}, 0};
}

Dims dot(Gtx& gtx, float diaDp, Color c) {
  int d = gtx.dp(diaDp);
  gtx.ops->circle({0, 0, d, d}, c);
  return {{d, d}, 0};
}

// The radius is in pixels, unlike the width and height, which are in dp.
Dims filledBox(Gtx& gtx, float wDp, float hDp, Color c, float radiusPx) {
  int w = gtx.dp(wDp), h = gtx.dp(hDp);
  gtx.ops->fill({0, 0, w, h}, Radii::all(radiusPx), c);
  return {{w, h}, 0};
}

// --- Labels -----------------------------------------------------------------

Dims label(Gtx& gtx, const TextStyle& st, Color c, const std::string& s, TextOpts o) {
  ui::Label l;
  // The size is converted from sp to pixels here, so callers pass plain sp values.
  l.font = {gtx.sp(st.sp), st.weight, st.mono};
  l.color = c;
  l.singleLine = o.single;
  l.maxLines = o.maxLines;
  l.align = o.align;
  return l.layout(gtx, s);
}

Dims txt(Gtx& gtx, float sp, Color c, const std::string& s, TextOpts o) {
  return label(gtx, {sp, 400, false}, c, s, o);
}
Dims txtW(Gtx& gtx, int weight, float sp, Color c, const std::string& s, TextOpts o) {
  return label(gtx, {sp, weight, false}, c, s, o);
}
Dims txtMono(Gtx& gtx, float sp, Color c, const std::string& s, TextOpts o) {
  return label(gtx, {sp, 400, true}, c, s, o);
}

Dims pill(Gtx& gtx, const std::string& text, Color textCol, Color fill) {
  return panel(
      gtx, [&](Gtx& g) { return txtW(g, 500, 11, textCol, text, kSingle); }, 20, 6, fill, colNone);
}

Dims statusDotPill(Gtx& gtx, const std::string& text, Color col, Color fill) {
  return panel(
      gtx,
      [&](Gtx& g) {
        // Adds 3 dp at the left and right to the panel's 6 dp, so the pill has 9 dp at its sides
        // and 6 dp above and below.
        return ui::Inset{0, 0, 3, 3}.layout(g, [&](Gtx& g2) {
          return ui::Flex{ui::Axis::Horizontal, ui::Align::Middle}.layout(
              g2, {ui::Rigid([&](Gtx& g3) { return dot(g3, 6, col); }), gap(5),
                   ui::Rigid([&](Gtx& g3) { return txtW(g3, 500, 11, col, text, kSingle); })});
        });
      },
      20, 6, fill, colNone);
}

Dims statePill(Gtx& gtx, const std::string& state) {
  if (state == "online") return statusDotPill(gtx, "在线", colGreen, colGreenSoft);
  if (state == "draining") return statusDotPill(gtx, "停止接入", colAmber, colAmberSoft);
  // An unknown or empty state word is shown as offline too.
  return statusDotPill(gtx, "离线", colTextSub, colSoft);
}

// --- Rows -------------------------------------------------------------------

ui::FlexChild gap(float dp) {
  // The space is set in both directions, so one gap works in rows and in columns. The value is
  // copied since the closure runs after gap has returned.
  return ui::Rigid([dp](Gtx& g) { return ui::Spacer(g, dp, dp); });
}

Dims kv(Gtx& gtx, const std::string& key, const std::string& value) {
  // Uses the same self-call as progressBar: the outer pass names the pair, the inner one draws it.
  if (gtx.access) {
    // One label for the pair: the key alone says nothing.
    return ui::Semantics(gtx, {ui::Role::Label, key + "：" + value},
                         [&](Gtx& g) { return kv(g, key, value); });
  }
  // A long value wraps under itself, its first line on the key's baseline.
  return ui::Flex{ui::Axis::Horizontal, ui::Align::Baseline}.layout(
      gtx, {ui::Rigid([&](Gtx& g) {
              return ui::Inset{0, 0, 0, 16}.layout(
                  g, [&](Gtx& g2) { return label(g2, kBody, colTextMuted, key, kSingle); });
            }),
            ui::Flexed(1, [&](Gtx& g) { return label(g, kBodyStrong, colText, value); })});
}

Dims sectionTitle(Gtx& gtx, const std::string& title, const std::string& subtitle) {
  std::vector<ui::FlexChild> ch;
  ch.push_back(ui::Rigid([&](Gtx& g) { return txtW(g, 600, 15, colText, title, kSingle); }));
  // The subtitle takes the width the title leaves over; without one the row holds the title alone.
  if (!subtitle.empty()) {
    ch.push_back(ui::Flexed(1, [&](Gtx& g) {
      return ui::Inset{2, 0, 10, 0}.layout(
          g, [&](Gtx& g2) { return txt(g2, 11, colTextMuted, subtitle, kSingle); });
    }));
  }
  return ui::Flex{ui::Axis::Horizontal, ui::Align::Middle}.layout(gtx, ch);
}

Dims divider(Gtx& gtx) {
  return ui::Inset{12, 12, 0, 0}.layout(gtx, [](Gtx& g) {
    int w = g.cs.max.w, h = g.dp(1);
    g.ops->fill({0, 0, w, h}, {}, colBorder);
    return Dims{{w, h}, 0};
  });
}

ui::FlexChild flexDivider() {
  return ui::Rigid([](Gtx& g) { return divider(g); });
}

// --- Colours ----------------------------------------------------------------

Color mixColor(Color a, Color b, double t) {
  // Channels are cut to whole numbers: from 100 to 200 at t 0.25 gives 125. Keep t between 0 and
  // 1, since a result outside 0 to 255 does not fit the byte.
  auto mix = [t](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>(static_cast<int>(x * (1 - t) + y * t));
  };
  return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), mix(a.a, b.a)};
}

// Mixes towards white, with t = 1 giving the colour itself: a channel of 55 at t 0.5 becomes 155.
// The result is opaque and the input's alpha is dropped.
Color fade(Color c, double t) {
  auto mix = [t](uint8_t x) {
    return static_cast<uint8_t>(static_cast<int>(255 * (1 - t) + x * t));
  };
  return {mix(c.r), mix(c.g), mix(c.b), 255};
}

// --- Formatters -------------------------------------------------------------

std::string humanTokens(int64_t n) {
  // Tested from the largest unit down: 2500000 gives "2.5M" and 1500 gives "1.5K". Numbers below
  // 1000, negative ones included, are printed whole.
  if (n > 999999999) return fmtFixed(static_cast<double>(n) / 1e9, 1) + "B";
  if (n > 999999) return fmtFixed(static_cast<double>(n) / 1e6, 1) + "M";
  if (n < 1000) return std::to_string(n);
  return fmtFixed(static_cast<double>(n) / 1000, 1) + "K";
}

// The cast drops the fraction, so 12.9 becomes "12"; tokText cuts the same way before it picks a
// unit.
std::string intText(double x) { return std::to_string(static_cast<int64_t>(x)); }
std::string tokText(double x) { return humanTokens(static_cast<int64_t>(x)); }

std::string ago(int64_t t, int64_t now) {
  // Zero stands for a time that was not set.
  if (t == 0) return "—";
  int64_t d = now - t;
  // Times later than now give a negative difference and land here as well. At 90 seconds the text
  // changes to one minute.
  if (d < 90) return "刚刚";
  if (d < 3600) return std::to_string(d / 60) + " 分钟前";
  int64_t hours = d / 3600;
  // Hours are kept up to 47; from 48 on whole days are shown, so 71 hours still read as 2 days.
  if (hours >= 48) return std::to_string(hours / 24) + " 天前";
  return std::to_string(hours) + " 小时前";
}

std::string orDash(const std::string& s) {
  // Text of nothing but white space counts as empty, while other text is returned with its own
  // spaces intact.
  if (trimSpace(s).empty()) return "—";
  return s;
}

// --- Time -------------------------------------------------------------------

double secondsBetween(ui::Time from, ui::Time to) {
  // Negative when the second time is the earlier one, which is why BarChart::progress clamps the
  // result at zero.
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace kestrune
