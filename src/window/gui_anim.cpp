// The kit's parts that need the window's state: animated buttons, the editor
// style, the ticker kick, hover values, count-ups and the page fade.
#include <cmath>

#include "window/gui_app.h"

namespace kestrune {

using ui::Flex;
using ui::Rigid;

void App::kick(std::chrono::steady_clock::duration d) { ticker->kick(d); }

// Gives the hover amount of a control, from 0 to 1. State is kept under the control's address, so
// the control must stay in place between frames. The value advances only when this is called,
// hence the kicks while it is moving.
double App::hoverT(const ui::Clickable& c) {
  hoverAnim& h = hoverMap[&c];
  ui::Time t = now();
  bool hov = c.hovered();
  if (hov != h.hover) {
    h.hover = hov;
    h.mark = t;
    kick(std::chrono::milliseconds(200));
  }
  double target = hov ? 1 : 0;
  if (h.v == target) return h.v;
  double p = secondsBetween(h.mark, t) / 0.12;
  if (p >= 1) {
    h.v = target;
  } else {
    // Cubic ease-out over 0.12 s: at 0.06 s p is 0.5 and e is 0.875, so v is 0.875 on entering and
    // 0.125 on leaving.
    double e = 1 - std::pow(1 - std::max(0.0, p), 3);
    h.v = hov ? e : 1 - e;
  }
  if (h.v != target) kick(std::chrono::milliseconds(100));
  return h.v;
}

// Formats the value shown for a key while it moves towards the target. A key seen for the first
// time starts at its target, so it appears without counting.
std::string App::countUp(const std::string& key, const std::function<std::string(double)>& format,
                         double target) {
  ui::Time t = now();
  auto it = countMap.find(key);
  if (it == countMap.end()) {
    countMap[key] = countAnim{target, target, t};
    return format(target);
  }
  countAnim& a = it->second;
  if (a.to != target) {
    // Taken before to and t0 change, so a target that changes midway continues from the value
    // currently shown.
    a.from = a.value(t);
    a.to = target;
    a.t0 = t;
    kick(std::chrono::milliseconds(700));
  }
  if (secondsBetween(a.t0, t) > 0.65) return format(a.to);
  kick(std::chrono::milliseconds(100));
  return format(a.value(t));
}

// Paints the page background over the whole area with falling opacity: alpha is 255 at the start,
// 31 at 0.11 s, and nothing is painted from 0.22 s on. A default pgAt means there is no fade to
// show.
Dims App::pageFade(Gtx& gtx) {
  if (pgAt == ui::Time{}) return {gtx.cs.min, 0};
  double p = secondsBetween(pgAt, now()) / 0.22;
  if (p < 1) {
    kick(std::chrono::milliseconds(80));
    auto alpha = static_cast<uint8_t>(std::floor(255 * std::pow(1 - std::max(0.0, p), 3)));
    Color c = colPageBg;
    c.a = alpha;
    gtx.ops->fill({0, 0, gtx.cs.max.w, gtx.cs.max.h}, {}, c);
    return {gtx.cs.max, 0};
  }
  return {gtx.cs.min, 0};
}

namespace {

struct KindColours {
  Color fill, text, border, hoverFill, hoverText, hoverBorder, pressed;
};

const KindColours& kindColours(int kind) {
  static const KindColours kinds[4] = {
      {colAccent, colOnAccent, colNone, colAccentHover, colOnAccent, colNone, colAccentPressed},
      {colCard, colTextSub, colBorder, colSoftHover, colText, ui::rgb(0xCFD7E4), colSoft},
      {colRedSoft, colRed, colNone, ui::rgb(0xF9DDDD), colRed, colNone, ui::rgb(0xF5CFCF)},
      {colNone, colTextSub, colNone, colSoft, colText, colNone, ui::rgb(0xE2E7F0)},
  };
  // Out-of-range kinds take the nearest row: -1 gives row 0 and 7 gives row 3.
  return kinds[std::clamp(kind, 0, 3)];
}

}  // namespace

Dims App::btnAnimated(Gtx& gtx, const btnSpec& b) {
  const KindColours& k = kindColours(b.kind);
  Color fill = k.fill, text = k.text, border = k.border;
  double t = hoverT(*b.c);
  if (t > 0) {
    fill = mixColor(fill, k.hoverFill, t);
    // Rows 0 and 2 have the same text colour at rest and on hover, and only row 1 changes its
    // border, so other kinds need no mixing here.
    if (b.kind == 1 || b.kind == 3) text = mixColor(text, k.hoverText, t);
    if (b.kind == 1) border = mixColor(border, k.hoverBorder, t);
  }
  // Pressing replaces the hover blend at once, without easing.
  if (b.c->pressed()) fill = k.pressed;
  float radius = b.small ? 6 : 9;
  float vert = b.small ? 5 : 9, horiz = b.small ? 10 : 16;
  float size = b.small ? 12 : 13;
  return b.c->layout(gtx, [&](Gtx& g) {
    return panel(
        g,
        [&](Gtx& g2) {
          return ui::Inset{vert, vert, horiz, horiz}.layout(
              g2, [&](Gtx& g3) { return txtW(g3, 500, size, text, b.text, kSingle); });
        },
        radius, 0, fill, border);
  });
}

Dims App::btn(Gtx& gtx, ui::Clickable& c, const std::string& text, int kind) {
  return btnAnimated(gtx, {&c, text, kind, false});
}

Dims App::btnSmall(Gtx& gtx, ui::Clickable& c, const std::string& text, int kind) {
  return btnAnimated(gtx, {&c, text, kind, true});
}

Dims App::btnDisabled(Gtx& gtx, const std::string& text) {
  return panel(
      gtx, [&](Gtx& g) { return txt(g, 13, colTextMuted, text, kSingle); }, 20, 8, colSoft,
      colBorder);
}

Dims App::bigButton(Gtx& gtx, ui::Clickable& c, const std::string& text, bool enabled) {
  auto body = [&](Color fill) {
    // The fill is captured by value because the returned lambda outlives body's parameter; the
    // references reach into bigButton's own call, which is still running when it is drawn.
    return [&, fill](Gtx& g) {
      Gtx gg = g;
      // Raising the minimum width to the maximum stretches the button across the space offered;
      // the same step further in lets the label centre over that width.
      gg.cs.min.w = gg.cs.max.w;
      return panel(
          gg,
          [&](Gtx& g2) {
            return ui::Inset{13, 13, 0, 0}.layout(g2, [&](Gtx& g3) {
              g3.cs.min.w = g3.cs.max.w;
              return txtW(g3, 600, 14, colOnAccent, text, {true, 0, ui::TextAlign::Middle});
            });
          },
          10, 0, fill, colNone);
    };
  };
  // Drawn without c.layout and hoverT, so a disabled button neither handles input through c nor
  // animates.
  if (!enabled) return body(ui::rgb(0xA9C0F4))(gtx);
  Color fill = mixColor(colAccent, colAccentHover, hoverT(c));
  if (c.pressed()) fill = colAccentPressed;
  return c.layout(gtx, body(fill));
}

Dims App::editor(Gtx& gtx, ui::Editor& ed, const std::string& hint) {
  ed.setHint(hint);
  ui::EditorStyle st;
  // The native editor works in the toolkit's own (device-independent) units.
  float scale = gtx.metric.pxPerDp > 0 ? gtx.metric.pxPerSp / gtx.metric.pxPerDp : 1;
  st.font = {13 * scale, 400, false};
  st.families = th.families;
  st.text = colText;
  st.hint = colTextMuted;
  st.selection = ui::rgb(0xBBD3FB);
  ed.setStyle(st);
  // The box is one text line high plus 2 dp; without a shaper to measure it, 18 dp serves as the
  // line height.
  int h = gtx.shaper ? gtx.shaper->lineHeight({gtx.sp(13), 400, false}) : gtx.dp(18);
  return ui::EditorBox(gtx, ed, h + gtx.dp(2));
}

}  // namespace kestrune
