// The canvas: one QWidget that turns frame requests into frames.
//
// A request (from any thread) posts one queued call; further requests before
// it runs are merged into it. The frame lays out into a fresh op list, moves
// the editors laid out this frame and hides the rest, then schedules a paint
// that replays the list over what changed since the frame before (a glow that
// moves repaints its panel, not the window). Nothing redraws an idle window.
#include <QApplication>
#include <QCloseEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegion>
#include <QWheelEvent>
#include <QWidget>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>

#include "window/ui/qt_internal.h"

namespace kestrune::ui {

namespace {

class Canvas : public QWidget, public AccessHost {
 public:
  explicit Canvas(WindowConfig cfg) : cfg_(std::move(cfg)) {
    setMouseTracking(true);
    // Tab reaches the drawn controls too; the canvas keeps the keyboard
    // when none of its editors has it.
    setFocusPolicy(Qt::StrongFocus);
    if (cfg_.access) bridge_ = std::make_unique<AccessBridge>(this);
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    setWindowTitle(qs(cfg_.title));
    if (cfg_.minSizeDp.w > 0 || cfg_.minSizeDp.h > 0) {
      setMinimumSize(cfg_.minSizeDp.w, cfg_.minSizeDp.h);
    }
    resize(std::max(cfg_.sizeDp.w, cfg_.minSizeDp.w), std::max(cfg_.sizeDp.h, cfg_.minSizeDp.h));
  }

  void requestFrame() {
    if (pending_.exchange(true)) return;
    QMetaObject::invokeMethod(
        this, [this] { frame(); }, Qt::QueuedConnection);
  }

  void frame() {
    pending_ = false;
    if (cfg_.beforeFrame) cfg_.beforeFrame();
    const float dpr = static_cast<float>(devicePixelRatioF());
    Gtx gtx;
    Size px{static_cast<int>(std::lround(width() * dpr)),
            static_cast<int>(std::lround(height() * dpr))};
    gtx.cs = Constraints::exact(px);
    gtx.metric = {dpr, dpr};
    gtx.now = cfg_.clock ? cfg_.clock() : Clock::now();
    gtx.shaper = cfg_.shaper;
    gtx.access = cfg_.access;
    gtx.escape = escape_;
    escape_ = false;
    ops_.reset();
    gtx.ops = &ops_;
    if (cfg_.draw) cfg_.draw(gtx);
    ++frames_;
    // The areas of the frame before are still alive here (their owners keep
    // them for one frame after their last layout, see kit RowButtons).
    std::vector<Item> old = std::move(hits_);
    // Clicks were delivered to this frame; what it did not take is stale.
    for (const Item& it : old) {
      if (it.target) static_cast<Clickable*>(it.target)->dropClicks();
    }
    hits_.clear();
    scrolls_.clear();
    scrollAt_.clear();
    std::vector<Item> items = flatten(ops_.list());
    std::vector<Item> edits;
    for (size_t i = 0; i < items.size(); ++i) {
      Item& it = items[i];
      if (it.kind == OpKind::Hit) {
        it.rect = it.rect.intersect(it.clip);
        hits_.push_back(it);
      } else if (it.kind == OpKind::Scroll) {
        it.rect = it.rect.intersect(it.clip);
        scrolls_.push_back(it);
        scrollAt_.push_back(i);
      } else if (it.kind == OpKind::EditorBox) {
        // An overlay recorded after the editor covers it: the native widget
        // would be drawn above the overlay, so it is hidden instead.
        bool covered = false;
        for (size_t j = i + 1; j < items.size() && !covered; ++j) {
          covered = items[j].kind == OpKind::Block &&
                    !items[j].rect.intersect(items[j].clip).intersect(it.rect).empty();
        }
        if (!covered) edits.push_back(it);
      }
    }
    // An area that went away (or a page that changed under the pointer)
    // leaves no hover or press behind.
    for (const Item& it : old) {
      auto* c = static_cast<Clickable*>(it.target);
      if (!c || known(c)) continue;
      c->setHovered(false);
      c->setPressed(false);
      if (hovered_ == c) hovered_ = nullptr;
      if (pressed_ == c) pressed_ = nullptr;
    }
    placeEditors(edits, dpr);
    if (refreshHover()) requestFrame();
    if (cfg_.access) {
      AccessNode before = std::move(tree_);
      void* focusBefore = focus_;
      tree_ = accessTree(items);
      settleFocus();
      markFocus(tree_);
      drawFocusRing(items);
      if (bridge_) bridge_->frameChanged(before, focusBefore);
    }
    scheduleRepaint(std::move(items), px, dpr);
  }

  // --- keyboard focus on the drawn controls ---

  const AccessNode* nodeOf(void* target) const {
    if (!target) return nullptr;
    for (const AccessNode* n : focusOrder(tree_)) {
      if (n->target == target) return n;
    }
    return nullptr;
  }

  // The list (scroll area) a node lies in: the smallest one holding its middle.
  const Item* listOf(const Rect& r) const {
    const Item* best = nullptr;
    int cx = r.x + r.w / 2, cy = r.y + r.h / 2;
    for (const Item& it : scrolls_) {
      if (!it.rect.contains(cx, cy)) continue;
      if (!best || static_cast<long>(it.rect.w) * it.rect.h <
                       static_cast<long>(best->rect.w) * best->rect.h) {
        best = &it;
      }
    }
    return best;
  }

  static bool fullyShown(const AccessNode& n) { return n.rect.intersect(n.clip) == n.rect; }

  // After a frame: a focus whose control went away is dropped; a Tab that
  // scrolled a list picks the next control the list now shows.
  void settleFocus() {
    if (pendingTab_.active) {
      finishPendingTab();
      return;
    }
    if (focus_ && !nodeOf(focus_)) {
      focus_ = nullptr;
      ringShown_ = false;
    }
  }

  void markFocus(AccessNode& n) {
    if (focus_ && n.target == focus_ && interactive(n.role)) n.states |= state::kFocused;
    for (AccessNode& c : n.children) markFocus(c);
  }

  // The ring around the focused control, in the kit's colour, over
  // everything, cut to the clips around the control (a list's edge).
  void drawFocusRing(std::vector<Item>& items) {
    if (!ringShown_ || !hasFocus()) return;
    const AccessNode* n = nodeOf(focus_);
    if (!n) return;
    float dpr = static_cast<float>(devicePixelRatioF());
    int w = std::max(1, static_cast<int>(std::lround(2 * dpr)));
    int gap = std::max(1, static_cast<int>(std::lround(2 * dpr)));
    int out = gap + w / 2;
    Rect r{n->rect.x - out, n->rect.y - out, n->rect.w + 2 * out, n->rect.h + 2 * out};
    Radii rad{n->radii.tl + out, n->radii.tr + out, n->radii.br + out, n->radii.bl + out};
    Ops ring;
    ring.pushClip(n->clip, {});
    ring.stroke(r, rad, static_cast<float>(w), cfg_.focusRing);
    ring.popClip();
    for (const Op& op : ring.list()) ops_.append(op);
    for (Item& it : flatten(ring.list())) items.push_back(std::move(it));
  }

  // Focus on `n`: an editor takes the native focus, a drawn control the
  // canvas's (with the ring). A control cut by its list's edge is scrolled
  // into view.
  void focusNode(const AccessNode* n, Qt::FocusReason why) {
    if (!n) return;
    if (n->role == Role::TextField || n->role == Role::PasswordField) {
      focus_ = nullptr;
      ringShown_ = false;
      if (auto* le = static_cast<QLineEdit*>(static_cast<Editor*>(n->target)->native())) {
        le->setFocus(why);
      }
    } else {
      focus_ = n->target;
      ringShown_ = true;
      if (!hasFocus()) setFocus(why);
    }
    if (!fullyShown(*n)) {
      if (const Item* l = listOf(n->rect)) {
        auto* st = static_cast<ListState*>(l->target);
        Rect vis = l->rect;
        int pad = static_cast<int>(std::lround(8 * devicePixelRatioF()));
        if (n->rect.y + n->rect.h > vis.y + vis.h) {
          st->scrollBy(n->rect.y + n->rect.h - (vis.y + vis.h) + pad);
        } else if (n->rect.y < vis.y) {
          st->scrollBy(n->rect.y - vis.y - pad);
        }
      }
    }
    requestFrame();
  }

  // Where the keyboard is now in the Tab order: the focused drawn control,
  // or the node of the focused editor; -1 for neither.
  long focusIndex(const std::vector<const AccessNode*>& order) const {
    QWidget* fw = QApplication::focusWidget();
    for (size_t i = 0; i < order.size(); ++i) {
      const AccessNode* n = order[i];
      if (focus_ && n->target == focus_ && hasFocus()) return static_cast<long>(i);
      if ((n->role == Role::TextField || n->role == Role::PasswordField) && fw &&
          static_cast<Editor*>(n->target)->native() == fw) {
        return static_cast<long>(i);
      }
    }
    return -1;
  }

  // Tab and Shift+Tab. Controls of a list lie only in its laid-out part, so
  // leaving a list that has more to show scrolls it instead, and so does
  // passing a list whose shown part has no control but whose hidden part
  // may; the next frame picks the control that came into view.
  void moveFocus(bool back) {
    std::vector<const AccessNode*> order = focusOrder(tree_);
    if (order.empty()) return;
    long n = static_cast<long>(order.size());
    long i = focusIndex(order);
    long next = i < 0 ? (back ? n - 1 : 0) : ((back ? i - 1 : i + 1) % n + n) % n;
    const Item* from = i >= 0 ? listOf(order[static_cast<size_t>(i)]->rect) : nullptr;
    const Item* to = listOf(order[static_cast<size_t>(next)]->rect);
    if (from) {
      auto* st = static_cast<ListState*>(from->target);
      bool more = back ? st->pos > 0 : !st->atEnd;
      bool leaves = (back ? next >= i : next <= i) || to != from;
      if (more && leaves) {
        startPendingTab(back, false, st, order[static_cast<size_t>(i)]->rect);
        return;
      }
    }
    if (i >= 0) {
      if (const Item* passed = listPassed(order, i, next, back, from, to)) {
        startPendingTab(back, true, static_cast<ListState*>(passed->target), {});
        return;
      }
    }
    focusNode(order[static_cast<size_t>(next)], back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  }

  // The list, if any, that lies between the control Tab leaves and the one it
  // would reach (in reading order, round the end) and hides a part in the
  // direction of travel.
  const Item* listPassed(const std::vector<const AccessNode*>& order, long i, long next, bool back,
                         const Item* from, const Item* to) {
    size_t oi = order[static_cast<size_t>(i)]->order;
    size_t on = order[static_cast<size_t>(next)]->order;
    const Item* best = nullptr;
    size_t bestDist = 0;
    const size_t span = painted_.size() + 1;
    for (size_t k = 0; k < scrolls_.size(); ++k) {
      const Item* l = &scrolls_[k];
      if (l == from || l == to) continue;
      auto* st = static_cast<ListState*>(l->target);
      if (back ? st->pos <= 0 : st->atEnd) continue;
      size_t ol = scrollAt_[k];
      // Distances along the cycle, in the direction of travel.
      size_t dl = back ? (oi + span - ol) % span : (ol + span - oi) % span;
      size_t dn = back ? (oi + span - on) % span : (on + span - oi) % span;
      if (dn == 0) dn = span;
      if (dl == 0 || dl >= dn) continue;
      if (!best || dl < bestDist) {
        best = l;
        bestDist = dl;
      }
    }
    return best;
  }

  void startPendingTab(bool back, bool entering, ListState* st, Rect from) {
    pendingTab_ = {true, back, entering, st, st->pos, from, 0};
    st->scrollBy((back ? -1 : 1) * std::max(1, st->viewHeight * 2 / 3));
    requestFrame();
  }

  void finishPendingTab() {
    PendingTab pt = pendingTab_;
    pendingTab_.active = false;
    std::vector<const AccessNode*> order = focusOrder(tree_);
    const Item* list = nullptr;
    size_t listAt = 0;
    for (size_t k = 0; k < scrolls_.size(); ++k) {
      if (scrolls_[k].target == pt.list) {
        list = &scrolls_[k];
        listAt = scrollAt_[k];
      }
    }
    if (!list || order.empty()) return;
    int moved = pt.list->pos - pt.pos;
    int prevY = pt.from.y - moved;
    const AccessNode* pick = nullptr;
    for (const AccessNode* n : order) {
      if (listOf(n->rect) != list || !fullyShown(*n)) continue;
      if (!pt.back && (pt.entering || n->rect.y > prevY)) {
        pick = n;
        break;
      }
      if (pt.back && (pt.entering || n->rect.y < prevY)) pick = n;
    }
    if (pick) {
      focusNode(pick, pt.back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
      return;
    }
    bool more = pt.back ? pt.list->pos > 0 : !pt.list->atEnd;
    if (more && moved != 0 && pt.rounds < 50) {
      PendingTab again = pt;
      again.from.y = prevY;
      ++again.rounds;
      startPendingTab(pt.back, pt.entering, pt.list, again.from);
      pendingTab_.rounds = again.rounds;
      return;
    }
    // The list has no more to show: on past it, in reading order.
    long n = static_cast<long>(order.size());
    long pickIdx = -1;
    if (!pt.back) {
      for (long k = 0; k < n && pickIdx < 0; ++k) {
        const AccessNode* c = order[static_cast<size_t>(k)];
        if (c->order > listAt && listOf(c->rect) != list) pickIdx = k;
      }
      if (pickIdx < 0) pickIdx = 0;
    } else {
      for (long k = 0; k < n; ++k) {
        const AccessNode* c = order[static_cast<size_t>(k)];
        if (c->order < listAt && listOf(c->rect) != list) pickIdx = k;
      }
      if (pickIdx < 0) pickIdx = n - 1;
    }
    focusNode(order[static_cast<size_t>(pickIdx)],
              pt.back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
  }

  // Arrow keys inside a group of tabs: the neighbour in the group, chosen.
  bool moveInTabs(int dir) {
    const AccessNode* parent = nullptr;
    size_t at = 0;
    std::function<void(const AccessNode&)> find = [&](const AccessNode& n) {
      for (size_t i = 0; i < n.children.size() && !parent; ++i) {
        if (n.children[i].target == focus_ && n.children[i].role == Role::Tab) {
          parent = &n;
          at = i;
        }
        find(n.children[i]);
      }
    };
    if (!focus_) return false;
    find(tree_);
    if (!parent) return false;
    long n = static_cast<long>(parent->children.size());
    for (long step = 1; step < n; ++step) {
      long j = ((static_cast<long>(at) + dir * step) % n + n) % n;
      const AccessNode& c = parent->children[static_cast<size_t>(j)];
      if (c.role != Role::Tab || !c.target || (c.states & state::kDisabled)) continue;
      focus_ = c.target;
      ringShown_ = true;
      static_cast<Clickable*>(c.target)->queueClick();
      requestFrame();
      return true;
    }
    return true;
  }

  bool activateFocused() {
    const AccessNode* n = nodeOf(focus_);
    if (!n || !hasFocus()) return false;
    static_cast<Clickable*>(n->target)->queueClick();
    requestFrame();
    return true;
  }

  // Keys on the canvas itself (no editor has the keyboard).
  bool canvasKey(QKeyEvent* k) {
    switch (k->key()) {
      case Qt::Key_Tab:
      case Qt::Key_Backtab:
        moveFocus(k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier));
        return true;
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
        // The canvas takes no input method, so no composition can be
        // under way here; an editor's Enter goes through takeEnter.
        return activateFocused();
      case Qt::Key_Left:
      case Qt::Key_Up:
        return moveInTabs(-1);
      case Qt::Key_Right:
      case Qt::Key_Down:
        return moveInTabs(1);
      case Qt::Key_Escape:
        escape_ = true;
        requestFrame();
        return true;
      default:
        return false;
    }
  }

  // --- AccessHost ---
  QWidget* hostWidget() override { return this; }
  const AccessNode& accessRoot() const override { return tree_; }
  void* keyboardFocus() const override { return hasFocus() ? focus_ : nullptr; }
  bool accessActivate(void* target) override {
    for (const AccessNode* n : focusOrder(tree_)) {
      if (n->target != target) continue;
      if (n->role == Role::TextField || n->role == Role::PasswordField) {
        focusNode(n, Qt::OtherFocusReason);
      } else {
        static_cast<Clickable*>(target)->queueClick();
        requestFrame();
      }
      return true;
    }
    return false;
  }
  bool accessFocus(void* target) override {
    for (const AccessNode* n : focusOrder(tree_)) {
      if (n->target == target) {
        focusNode(n, Qt::OtherFocusReason);
        ringShown_ = n->role != Role::TextField && n->role != Role::PasswordField;
        return true;
      }
    }
    return false;
  }

  // Asks for a paint of what differs from the frame painted before; all of
  // it after a resize or when the frames differ in what they draw.
  void scheduleRepaint(std::vector<Item> items, Size px, float dpr) {
    std::optional<std::vector<Rect>> areas;
    if (px == paintedPx_ && dpr == paintedDpr_) areas = changedAreas(painted_, items);
    painted_ = std::move(items);
    paintedPx_ = px;
    paintedDpr_ = dpr;
    if (!areas) {
      update();
      return;
    }
    QRegion region;
    for (const Rect& r : *areas) {
      // Device pixels to the widget's, rounded outwards.
      int x0 = static_cast<int>(std::floor(r.x / dpr)),
          y0 = static_cast<int>(std::floor(r.y / dpr));
      int x1 = static_cast<int>(std::ceil((r.x + r.w) / dpr));
      int y1 = static_cast<int>(std::ceil((r.y + r.h) / dpr));
      region += QRect(x0, y0, x1 - x0, y1 - y0);
    }
    if (!region.isEmpty()) update(region);
  }

  // Moves the editors laid out this frame into place, cut to their clips,
  // and hides the rest. Tab follows the order they were laid out in.
  void placeEditors(const std::vector<Item>& edits, float dpr) {
    std::set<QLineEdit*> shown;
    order_.clear();
    auto logical = [dpr](const Rect& r) {
      return QRect(
          static_cast<int>(std::lround(r.x / dpr)), static_cast<int>(std::lround(r.y / dpr)),
          static_cast<int>(std::lround(r.w / dpr)), static_cast<int>(std::lround(r.h / dpr)));
    };
    for (const Item& it : edits) {
      auto* le = static_cast<QLineEdit*>(static_cast<Editor*>(it.target)->native());
      if (!le) continue;
      Rect vis = it.rect.intersect(it.clip);
      if (vis.empty()) continue;  // scrolled out of its clip
      if (le->parentWidget() != this) {
        le->setParent(this);
        le->installEventFilter(this);
      }
      QRect full = logical(it.rect);
      le->setGeometry(full);
      if (vis == it.rect) {
        le->clearMask();
      } else {
        le->setMask(QRegion(logical(vis).translated(-full.topLeft())));
      }
      if (!le->isVisible()) le->show();
      shown.insert(le);
      order_.push_back(le);
    }
    for (QLineEdit* le : editors_) {
      if (!shown.count(le) && le->isVisible()) le->hide();
    }
    editors_ = std::move(shown);
  }

  const std::vector<Op>& ops() const { return ops_.list(); }
  long frames() const { return frames_; }

  // Pointer handling in device pixels.
  Clickable* topAt(int x, int y) {
    for (auto it = hits_.rbegin(); it != hits_.rend(); ++it) {
      if (it->rect.contains(x, y)) return static_cast<Clickable*>(it->target);
    }
    return nullptr;
  }

  bool refreshHover() {
    Clickable* top = inside_ ? topAt(pointer_.x, pointer_.y) : nullptr;
    bool changed = false;
    if (hovered_ != top) {
      if (hovered_ && known(hovered_)) hovered_->setHovered(false);
      hovered_ = top;
      changed = true;
    }
    if (top && !top->hovered()) {
      top->setHovered(true);
      changed = true;
    }
    bool hand = top != nullptr;
    if (hand != hand_) {
      hand_ = hand;
      if (hand) {
        setCursor(Qt::PointingHandCursor);
      } else {
        unsetCursor();
      }
    }
    return changed;
  }

  bool hand() const { return hand_; }

  bool known(Clickable* c) const {
    for (const Item& it : hits_) {
      if (it.target == c) return true;
    }
    return false;
  }

  void pointerMove(int x, int y) {
    pointer_ = {x, y};
    inside_ = true;
    if (refreshHover()) requestFrame();
  }

  void pointerPress(int x, int y) {
    pointerMove(x, y);
    pressed_ = topAt(x, y);
    // The pointer's control is where Tab goes on from; the ring shows only
    // for the keyboard.
    if (pressed_ && nodeOf(pressed_)) focus_ = pressed_;
    if (ringShown_) {
      ringShown_ = false;
      requestFrame();
    }
    if (pressed_) {
      pressed_->setPressed(true);
      requestFrame();
    }
  }

  void pointerRelease(int x, int y) {
    pointer_ = {x, y};
    if (pressed_) {
      if (known(pressed_)) {
        pressed_->setPressed(false);
        if (topAt(x, y) == pressed_) pressed_->queueClick();
      }
      pressed_ = nullptr;
      requestFrame();
    }
  }

  // The innermost list under the pointer takes the wheel: nested lists lie
  // inside their outer list's area, so it is the smallest one.
  void wheel(int x, int y, int dy) {
    const Item* best = nullptr;
    for (const Item& it : scrolls_) {
      if (!it.rect.contains(x, y)) continue;
      if (!best || static_cast<long>(it.rect.w) * it.rect.h <
                       static_cast<long>(best->rect.w) * best->rect.h) {
        best = &it;
      }
    }
    if (!best) return;
    static_cast<ListState*>(best->target)->scrollBy(dy);
    requestFrame();
  }

  // Tab and Shift+Tab in an editor: the next (previous) editor of this frame.
  bool tabFrom(QLineEdit* from, bool back) {
    if (order_.empty()) return false;
    auto it = std::find(order_.begin(), order_.end(), from);
    if (it == order_.end()) return false;
    long i = it - order_.begin();
    long n = static_cast<long>(order_.size());
    long next = ((back ? i - 1 : i + 1) % n + n) % n;
    order_[static_cast<size_t>(next)]->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
    return true;
  }

  Point devicePoint(QPointF p) const {
    float dpr = static_cast<float>(devicePixelRatioF());
    return {static_cast<int>(std::lround(p.x() * dpr)), static_cast<int>(std::lround(p.y() * dpr))};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (frames_ == 0) frame();
    QPainter p(this);
    float dpr = static_cast<float>(devicePixelRatioF());
    p.fillRect(rect(), Qt::white);
    p.scale(1.0 / dpr, 1.0 / dpr);
    paintOps(p, ops_.list(), cfg_.shaper);
  }

  void resizeEvent(QResizeEvent*) override { requestFrame(); }

  void mouseMoveEvent(QMouseEvent* e) override {
    Point p = devicePoint(e->position());
    pointerMove(p.x, p.y);
  }
  void mousePressEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    setFocus(Qt::MouseFocusReason);  // a click outside the editors takes their focus
    Point p = devicePoint(e->position());
    pointerPress(p.x, p.y);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() != Qt::LeftButton) return;
    Point p = devicePoint(e->position());
    pointerRelease(p.x, p.y);
  }
  void leaveEvent(QEvent*) override {
    inside_ = false;
    if (refreshHover()) requestFrame();
  }
  void wheelEvent(QWheelEvent* e) override {
    Point p = devicePoint(e->position());
    float dpr = static_cast<float>(devicePixelRatioF());
    int dy = e->pixelDelta().y() != 0 ? -e->pixelDelta().y()
                                      : -e->angleDelta().y() * 48 / 120;  // 48 dp a notch
    wheel(p.x, p.y, static_cast<int>(std::lround(dy * dpr)));
  }
  void focusInEvent(QFocusEvent*) override { requestFrame(); }
  void focusOutEvent(QFocusEvent*) override { requestFrame(); }
  bool event(QEvent* e) override {
    // Tab must reach canvasKey before QWidget's own focus chain takes it.
    if (e->type() == QEvent::KeyPress && canvasKey(static_cast<QKeyEvent*>(e))) return true;
    return QWidget::event(e);
  }
  void closeEvent(QCloseEvent* e) override {
    e->accept();
    if (cfg_.destroyed) cfg_.destroyed();
  }
  bool eventFilter(QObject* o, QEvent* e) override {
    // Focus moves between the editors without the canvas seeing it; the
    // frame draws the focus border, so ask for one.
    if (e->type() == QEvent::FocusIn || e->type() == QEvent::FocusOut) requestFrame();
    if (e->type() == QEvent::KeyPress) {
      auto* k = static_cast<QKeyEvent*>(e);
      if (k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) {
        bool back = k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier);
        if (cfg_.access && !focusOrder(tree_).empty()) {
          moveFocus(back);
          return true;
        }
        if (tabFrom(qobject_cast<QLineEdit*>(o), back)) return true;
      }
      if (k->key() == Qt::Key_Escape) {
        escape_ = true;
        requestFrame();
      }
      // Enter reaches the editor (which notes it); the frame acts on it.
      if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) requestFrame();
    }
    return QWidget::eventFilter(o, e);
  }

 private:
  WindowConfig cfg_;
  Ops ops_;
  std::vector<Item> hits_, scrolls_;
  std::vector<Item> painted_;  // the items of the last frame asked to be painted
  Size paintedPx_{-1, -1};
  float paintedDpr_ = 0;
  std::set<QLineEdit*> editors_;
  std::vector<QLineEdit*> order_;  // this frame's editors in layout order
  bool hand_ = false;
  std::atomic<bool> pending_{false};
  long frames_ = 0;
  Point pointer_;
  bool inside_ = false;
  Clickable* hovered_ = nullptr;
  Clickable* pressed_ = nullptr;
  // Accessibility and the keyboard.
  AccessNode tree_;
  std::unique_ptr<AccessBridge> bridge_;
  void* focus_ = nullptr;  // the drawn control the keyboard is on
  bool ringShown_ = false;
  bool escape_ = false;
  std::vector<size_t> scrollAt_;  // each list's place among the items
  struct PendingTab {
    bool active = false, back = false;
    bool entering = false;  // passing a list, not leaving one
    ListState* list = nullptr;
    int pos = 0;  // the list's position when it was scrolled
    Rect from;    // the control Tab left
    int rounds = 0;
  } pendingTab_;
};

class QtWindow : public Window {
 public:
  explicit QtWindow(WindowConfig cfg) : c_(new Canvas(std::move(cfg))) {}
  ~QtWindow() override { delete c_; }

  void requestFrame() override { c_->requestFrame(); }
  void show() override { c_->show(); }
  float devicePixelRatio() const override { return static_cast<float>(c_->devicePixelRatioF()); }
  void frameNow() override { c_->frame(); }
  const std::vector<Op>& lastOps() const override { return c_->ops(); }
  long framesDrawn() const override { return c_->frames(); }
  void injectMove(int x, int y) override {
    Point p = c_->devicePoint(QPointF(x, y));
    c_->pointerMove(p.x, p.y);
  }
  void injectClick(int x, int y) override {
    Point p = c_->devicePoint(QPointF(x, y));
    c_->pointerPress(p.x, p.y);
    c_->pointerRelease(p.x, p.y);
  }
  void injectPress(int x, int y) override {
    Point p = c_->devicePoint(QPointF(x, y));
    c_->pointerPress(p.x, p.y);
  }
  void injectRelease(int x, int y) override {
    Point p = c_->devicePoint(QPointF(x, y));
    c_->pointerRelease(p.x, p.y);
  }
  void injectWheel(int x, int y, int dy) override {
    Point p = c_->devicePoint(QPointF(x, y));
    c_->wheel(p.x, p.y, dy);
  }
  void injectKey(int qtKey, bool shift) override {
    QWidget* w = QApplication::focusWidget();
    if (!w) w = c_;
    Qt::KeyboardModifiers mods = shift ? Qt::ShiftModifier : Qt::NoModifier;
    QKeyEvent press(QEvent::KeyPress, qtKey, mods);
    QKeyEvent release(QEvent::KeyRelease, qtKey, mods);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
  }
  void injectInputMethod(const std::string& preedit, const std::string& commit) override {
    QWidget* w = QApplication::focusWidget();
    if (!w) w = c_;
    QInputMethodEvent ev(qs(preedit), {});
    if (!commit.empty()) ev.setCommitString(qs(commit));
    QApplication::sendEvent(w, &ev);
  }
  bool pointingHand() const override { return c_->hand(); }
  const AccessNode& accessRoot() const override { return c_->accessRoot(); }
  void* keyboardFocus() const override { return c_->keyboardFocus(); }
  bool accessActivate(void* target) override { return c_->accessActivate(target); }
  Size minimumSizeDp() const override { return {c_->minimumWidth(), c_->minimumHeight()}; }
  void close() override { c_->close(); }
  bool savePng(const std::string& path) override {
    c_->frame();
    return c_->grab().save(qs(path), "PNG");
  }
  void* native() override { return c_; }

 private:
  Canvas* c_;
};

}  // namespace

std::unique_ptr<Window> newWindow(WindowConfig cfg) {
  return std::make_unique<QtWindow>(std::move(cfg));
}

}  // namespace kestrune::ui
