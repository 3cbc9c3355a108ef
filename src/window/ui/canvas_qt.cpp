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

class Canvas : public QWidget {
 public:
  explicit Canvas(WindowConfig cfg) : cfg_(std::move(cfg)) {
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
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
    scheduleRepaint(std::move(items), px, dpr);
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
        if (tabFrom(qobject_cast<QLineEdit*>(o), back)) return true;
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
  void injectKey(int qtKey) override {
    QWidget* w = QApplication::focusWidget();
    if (!w) w = c_;
    QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier);
    QKeyEvent release(QEvent::KeyRelease, qtKey, Qt::NoModifier);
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
