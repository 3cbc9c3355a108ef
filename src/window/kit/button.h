// Buttons: a `Button` owns its clickable area and its hover animation, so any
// page (or row) can hold one; `RowButtons` keeps one per row key for rows that
// come and go. Also the styled native editor.
//
// GUI thread only (layout and click handling).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "window/kit/anim.h"
#include "window/kit/style.h"
#include "window/ui/ui.h"

namespace kestrune {

enum class ButtonKind { Primary, Secondary, Danger, Ghost };
enum class ButtonSize { Regular, Small };

struct Button {
  ui::Clickable area;
  HoverAnim hoverAnim;

  // One queued click, consumed (see ui::Clickable::clicked).
  bool clicked() { return area.clicked(); }
  // The eased hover value (0 to 1) for this frame.
  double hover(Animations& anim) { return anim.hover(hoverAnim, area.hovered()); }

  // A text button of the kit's kinds.
  Dims layout(Gtx& gtx, Animations& anim, const std::string& text, ButtonKind kind,
              ButtonSize size = ButtonSize::Regular);
  // The full-width accent button of a form ("登录"); disabled it has no area.
  Dims layoutWide(Gtx& gtx, Animations& anim, const std::string& text, bool enabled);
  // Any body, given this frame's hover value, inside the area; `node` says
  // what it is (role, name, states; its target is the area).
  Dims layoutWith(Gtx& gtx, Animations& anim, ui::Access node,
                  const std::function<Dims(Gtx&, double)>& body);
};

// A greyed text button without an area.
Dims disabledButton(Gtx& gtx, const std::string& text);

// One Button per row key (a device's ID, a disk's path). A button keeps its
// address while its row is laid out; `sweep` (once per layout of the owner,
// before the rows) drops the buttons whose rows the last frame did not lay
// out: the canvas routes pointer events to the last frame's areas only, so a
// row that went away stays valid until then.
class RowButtons {
 public:
  Button& at(const std::string& key);
  void sweep();
  // The key of a row whose button has a click queued (consumed), or "".
  std::string takeClicked();
  size_t size() const { return rows_.size(); }

 private:
  struct Row {
    std::unique_ptr<Button> b;
    long seen = 0;
  };
  std::map<std::string, Row> rows_;
  long frame_ = 0;
};

// A native editor in the kit's text style, as tall as one line of it.
Dims editorField(Gtx& gtx, const Theme& th, ui::Editor& ed, const std::string& hint);

}  // namespace kestrune
