// Buttons, row buttons and the styled editor.
#include "window/kit/button.h"

#include <algorithm>

namespace kestrune {

namespace {

// Paints the kit's buttons and the styled editor, and keeps buttons alive for rows that come and
// go. The kit's own text buttons ease their colours with the frame's hover value and let a held
// press replace the fill. Enabled buttons nest the painted body in the clickable area, and that
// area in a semantics node which targets it. Clicks wait in the area until clicked or takeClicked
// consumes them. RowButtons ties its calls to a frame counter, so sweep has to run before the rows
// fetch their buttons through at.
struct KindColours {
  Color fill, text, border, hoverFill, hoverText, hoverBorder, pressed;
};

const KindColours& kindColours(ButtonKind kind) {
  // Indexed by the numeric value of ButtonKind, so the rows must stay in the order Primary,
  // Secondary, Danger, Ghost. A new kind needs its own row and a larger array, or the lookup reads
  // past the end.
  static const KindColours kinds[4] = {
      {colAccent, colOnAccent, colNone, colAccentHover, colOnAccent, colNone, colAccentPressed},
      {colCard, colTextSub, colBorder, colSoftHover, colText, ui::rgb(0xCFD7E4), colSoft},
      {colRedSoft, colRed, colNone, ui::rgb(0xF9DDDD), colRed, colNone, ui::rgb(0xF5CFCF)},
      {colNone, colTextSub, colNone, colSoft, colText, colNone, ui::rgb(0xE2E7F0)},
  };
  return kinds[static_cast<int>(kind)];
}

}  // namespace

Dims Button::layout(Gtx& gtx, Animations& anim, const std::string& caption, ButtonKind kind,
                    ButtonSize size) {
  const KindColours& k = kindColours(kind);
  Color fill = k.fill, text = k.text, border = k.border;
  double t = hover(anim);
  if (t > 0) {
    fill = mixColor(fill, k.hoverFill, t);
    // Primary and Danger list the same text colour for rest and hover, so mixing is needed for
    // these two kinds alone.
    if (kind == ButtonKind::Secondary || kind == ButtonKind::Ghost) {
      text = mixColor(text, k.hoverText, t);
    }
    if (kind == ButtonKind::Secondary) border = mixColor(border, k.hoverBorder, t);
  }
  // Replaces the eased fill instead of mixing, so a press shows at once whatever the hover value
  // is.
  if (area.pressed()) fill = k.pressed;
  const bool small = size == ButtonSize::Small;
  float radius = small ? 6 : 9;
  float vert = small ? 5 : 9, horiz = small ? 10 : 16;
  const TextStyle& style = small ? kButtonSmall : kButton;
  ui::Access node{ui::Role::Button,
                  caption,
                  area.pressed() ? ui::state::kPressed : uint16_t{0},
                  -1,
                  &area,
                  static_cast<float>(gtx.dp(radius))};
  return ui::Semantics(gtx, node, [&](Gtx& gs) {
    return area.layout(gs, [&](Gtx& g) {
      return panel(
          g,
          [&](Gtx& g2) {
            return ui::Inset{vert, vert, horiz, horiz}.layout(
                g2, [&](Gtx& g3) { return label(g3, style, text, caption, kSingle); });
          },
          radius, 0, fill, border);
    });
  });
}

Dims Button::layoutWide(Gtx& gtx, Animations& anim, const std::string& caption, bool enabled) {
  auto body = [&](Color fill) {
    // The fill is copied because this closure outlives the call to body, whose parameter is gone
    // by then. The other captures belong to layoutWide and still exist when the closure runs.
    return [&, fill](Gtx& g) {
      Gtx gg = g;
      // Raising the minimum to the maximum stretches the panel over the full width; working on a
      // copy leaves the caller's constraints alone.
      gg.cs.min.w = gg.cs.max.w;
      return panel(
          gg,
          [&](Gtx& g2) {
            return ui::Inset{13, 13, 0, 0}.layout(g2, [&](Gtx& g3) {
              g3.cs.min.w = g3.cs.max.w;
              return label(g3, kButtonWide, colOnAccent, caption, {true, 0, ui::TextAlign::Middle});
            });
          },
          10, 0, fill, colNone);
    };
  };
  float r = static_cast<float>(gtx.dp(10));
  // Returns before the hover value is read and without laying out the area, which is why the
  // node's target is null.
  if (!enabled) {
    // Disabled while its action runs ("登录中…"): busy to a screen reader.
    return ui::Semantics(
        gtx, {ui::Role::Button, caption, ui::state::kDisabled | ui::state::kBusy, -1, nullptr, r},
        body(ui::rgb(0xA9C0F4)));
  }
  Color fill = mixColor(colAccent, colAccentHover, hover(anim));
  if (area.pressed()) fill = colAccentPressed;
  ui::Access node{
      ui::Role::Button, caption, area.pressed() ? ui::state::kPressed : uint16_t{0}, -1, &area, r};
  return ui::Semantics(gtx, node, [&](Gtx& g) { return area.layout(g, body(fill)); });
}

Dims Button::layoutWith(Gtx& gtx, Animations& anim, ui::Access node,
                        const std::function<Dims(Gtx&, double)>& body) {
  double t = hover(anim);
  // Whatever target the caller set is overwritten, while the pressed bit is added to the caller's
  // states.
  node.target = &area;
  if (area.pressed()) node.states |= ui::state::kPressed;
  return ui::Semantics(
      gtx, node, [&](Gtx& gs) { return area.layout(gs, [&](Gtx& g) { return body(g, t); }); });
}

Dims disabledButton(Gtx& gtx, const std::string& text) {
  return ui::Semantics(
      gtx, {ui::Role::Button, text, ui::state::kDisabled, -1, nullptr, 0}, [&](Gtx& gs) {
        return panel(
            gs, [&](Gtx& g) { return label(g, kBody13, colTextMuted, text, kSingle); }, 20, 8,
            colSoft, colBorder);
      });
}

Button& RowButtons::at(const std::string& key) {
  // The first request for a key creates the row. Stamping the current frame is what carries it
  // through the next sweep.
  Row& r = rows_[key];
  if (!r.b) r.b = std::make_unique<Button>();
  r.seen = frame_;
  return *r.b;
}

void RowButtons::sweep() {
  ++frame_;
  for (auto it = rows_.begin(); it != rows_.end();) {
    // A row laid out in frame 5 has seen 5. The sweep that starts frame 6 keeps it (5 < 5 is
    // false), and the one that starts frame 7 drops it (5 < 6).
    if (it->second.seen < frame_ - 1) {
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string RowButtons::takeClicked() {
  // Goes through the rows in key order and stops at the first click, so clicks on later rows stay
  // queued for another call.
  for (auto& [key, r] : rows_) {
    if (r.b->clicked()) return key;
  }
  return "";
}

Dims editorField(Gtx& gtx, const Theme& th, ui::Editor& ed, const std::string& hint) {
  ed.setHint(hint);
  ui::EditorStyle st;
  // The native editor works in the toolkit's own (device-independent) units.
  float scale = gtx.metric.pxPerDp > 0 ? gtx.metric.pxPerSp / gtx.metric.pxPerDp : 1;
  // With 2 px per dp and 2.5 px per sp the scale is 1.25, giving a 16.25 unit font that still
  // follows the user's text size.
  st.font = {13 * scale, 400, false};
  st.families = th.families;
  st.text = colText;
  st.hint = colTextMuted;
  st.selection = ui::rgb(0xBBD3FB);
  ed.setStyle(st);
  // The box height is in pixels, hence the sp conversion here; without a shaper to measure the
  // line, 18 dp stands in.
  int h = gtx.shaper ? gtx.shaper->lineHeight({gtx.sp(13), 400, false}) : gtx.dp(18);
  return ui::EditorBox(gtx, ed, h + gtx.dp(2));
}

}  // namespace kestrune
