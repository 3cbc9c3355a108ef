// The immediate-mode layer between the pages and Qt.
//
// A frame is data: widgets are functions `Dims f(Gtx&)` that lay out within
// the constraints they are given, record paint ops into the frame's `Ops` and
// return their size. Nothing is retained between frames except the widget
// *state* objects the owner keeps (`Clickable`, `Editor`, `ListState`).
//
// This header includes no Qt header, so the pages never see Qt; the Qt side
// (text shaping, painting, the canvas widget, editors, clipboard) lives in the
// *_qt.cpp files of this folder.
//
// Thread-safety: everything here runs on the GUI thread, except
// `FrameSink::requestFrame`, which any thread may call.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::ui {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;  // the zero (epoch) time means "never"

// 8-bit non-premultiplied RGBA.
struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Color&) const = default;
};
constexpr Color rgb(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255}; }
constexpr Color rgba(uint32_t v, uint8_t a) {
  return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), a};
}
// "#RRGGBB", or "#RRGGBBAA" when not opaque (for tests and traces).
std::string hex(Color c);

struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct PointF {
  float x = 0, y = 0;
};
struct Size {
  int w = 0, h = 0;
  bool operator==(const Size&) const = default;
};
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
  bool empty() const { return w <= 0 || h <= 0; }
  Rect intersect(const Rect& o) const;
};
// Corner radii in pixels: top-left, top-right, bottom-right, bottom-left.
struct Radii {
  float tl = 0, tr = 0, br = 0, bl = 0;
  static Radii all(float r) { return {r, r, r, r}; }
};

struct FontSpec {
  float px = 13;      // pixel size
  int weight = 400;   // 400 normal, 500 medium, 600 semibold, 700 bold
  bool mono = false;  // the monospaced member of the Latin family
  bool operator==(const FontSpec&) const = default;
};

// ---------------------------------------------------------------------------
// Ops: the display list of one frame.

enum class OpKind {
  Fill,      // rounded rectangle, filled
  Stroke,    // rounded rectangle outline, `width` px
  Circle,    // filled circle inscribed in `rect`
  Polyline,  // `points`, `width` px
  Text,      // one shaped line; `baseline` is relative to rect.y
  PushClip,  // rounded-rectangle clip
  PopClip,
  PushOffset,  // translate by `offset`
  PopOffset,
  Hit,          // clickable area of `target` (a Clickable)
  EditorBox,    // where the editor `target` goes this frame
  Scroll,       // wheel area of the list `target` (a ListState)
  Block,        // an overlay covers `rect`: native editors laid out before it
                // and under it are hidden
  CacheBegin,   // the ops up to the matching CacheEnd draw only inside `rect`
  CacheEnd,     // and do not change between frames: painted once, kept as an
                // image (card shadows)
  AccessBegin,  // what the ops up to the matching AccessEnd are to assistive
  AccessEnd,    // technology (an Access: role, name in `text`, state, value)
};

// What a widget is to a screen reader or another assistive tool.
enum class Role : uint8_t {
  None,
  Window,
  Button,
  TextField,
  PasswordField,
  Label,
  Table,
  Row,
  Cell,
  ProgressBar,
  Tab,
  TabList,
  Link,
  CheckBox,
  Group,
  Dialog,
  Alert,
};
const char* roleName(Role r);
// Whether a node of the role is a control the keyboard can reach.
bool interactive(Role r);

// Access states (bits).
namespace state {
inline constexpr uint16_t kFocused = 1 << 0;
inline constexpr uint16_t kPressed = 1 << 1;
inline constexpr uint16_t kDisabled = 1 << 2;
inline constexpr uint16_t kChecked = 1 << 3;
inline constexpr uint16_t kSelected = 1 << 4;
inline constexpr uint16_t kBusy = 1 << 5;
// A live region: a change of its name is announced.
inline constexpr uint16_t kLive = 1 << 6;
}  // namespace state

struct Op {
  OpKind kind = OpKind::Fill;
  Rect rect;
  Radii radii;
  Color color;
  float width = 0;
  Point offset;
  int baseline = 0;
  FontSpec font;
  std::string text;
  std::vector<PointF> points;
  void* target = nullptr;
  Role role = Role::None;  // AccessBegin
  uint16_t states = 0;
  float value = -1;  // a progress fraction (0 to 1); below 0: none
};

// A recorded piece of the list, replayed later with `add`.
struct Call {
  std::vector<Op> ops;
  void add(class Ops& into) const;
};

class Ops {
 public:
  void reset() { ops_.clear(); }
  const std::vector<Op>& list() const { return ops_; }
  size_t size() const { return ops_.size(); }

  void fill(Rect r, Radii rad, Color c);
  void stroke(Rect r, Radii rad, float width, Color c);
  void circle(Rect box, Color c);
  void polyline(std::vector<PointF> pts, float width, Color c);
  void text(Rect line, int baseline, const FontSpec& f, Color c, std::string s);
  void pushClip(Rect r, Radii rad);
  void popClip();
  void pushOffset(Point p);
  void popOffset();
  void hit(Rect r, void* clickable);
  void editorBox(Rect r, void* editor);
  void scroll(Rect r, void* list);
  void block(Rect r);
  void beginCache(Rect bounds);
  void endCache();
  // Opens an accessibility node; its rectangle may be set once the child it
  // describes is measured (`setRect` with the index returned).
  size_t accessBegin(Rect r, Role role, const std::string& name, uint16_t states, float value,
                     void* target, Radii rad);
  void setRect(size_t index, Rect r) { ops_[index].rect = r; }
  void accessEnd();
  void append(const Op& op) { ops_.push_back(op); }

  // Starts recording: everything added until `stop` goes into the Call
  // instead of the list. Recordings nest (stop them in reverse order).
  class Macro {
   public:
    Call stop();

   private:
    friend class Ops;
    Macro(Ops* o, size_t s) : ops_(o), start_(s) {}
    Ops* ops_;
    size_t start_;
  };
  Macro record() { return Macro(this, ops_.size()); }

 private:
  friend struct Call;
  std::vector<Op> ops_;
};

// An op with its offsets resolved: absolute rectangle (and points) and the
// bounding box of the clips in force. Used by the canvas for hit areas and
// editor geometry, and by tests to assert on a frame.
struct Item {
  OpKind kind;
  Rect rect;
  Rect clip;
  Radii radii;
  Color color;
  float width = 0;
  int baseline = 0;
  FontSpec font;
  std::string text;
  std::vector<PointF> points;
  void* target = nullptr;
  Role role = Role::None;
  uint16_t states = 0;
  float value = -1;
};
std::vector<Item> flatten(const std::vector<Op>& ops);

// What must be painted again when the items of one frame (`before`, as
// flatten gives them) are followed by `after`: the places, padded for
// antialiasing and cut to their clips, of every painted item that differs,
// before and after. Empty when the two paint the same. No answer when they
// differ in how many items they paint: the whole window is painted then.
std::optional<std::vector<Rect>> changedAreas(const std::vector<Item>& before,
                                              const std::vector<Item>& after);

// ---------------------------------------------------------------------------
// The accessibility tree of a frame.

struct AccessNode {
  Role role = Role::None;
  std::string name;
  uint16_t states = 0;
  float value = -1;
  // The Clickable that activates an interactive node, or its Editor (text
  // and password fields); for a live region, whatever identifies it.
  void* target = nullptr;
  Rect rect;  // absolute, device pixels
  Rect clip;  // the clips in force around it
  Radii radii;
  size_t order = 0;  // its place among the frame's items (reading order)
  std::vector<AccessNode> children;
};
// The tree of the nodes recorded in `items` (as flatten gives them) under one
// Window node. Nodes an overlay's Block recorded after them covers are left
// out, as a screen reader must not reach what a modal dialog hides.
AccessNode accessTree(const std::vector<Item>& items);
// The interactive nodes in reading (recording) order, not disabled, with a
// target and a visible part: the keyboard's Tab order.
std::vector<const AccessNode*> focusOrder(const AccessNode& root);
// Every node of the tree, depth first (for tests and the live regions).
void forEachNode(const AccessNode& root, const std::function<void(const AccessNode&)>& f);

// ---------------------------------------------------------------------------
// Frame context.

struct Constraints {
  Size min, max;
  static Constraints exact(Size s) { return {s, s}; }
  static Constraints loose(Size s) { return {{0, 0}, s}; }
  Size constrain(Size s) const;
};

// Device pixels per dp and per sp.
struct Metric {
  float pxPerDp = 1;
  float pxPerSp = 1;
  int dp(float v) const;
  float spf(float v) const { return v * pxPerSp; }
};

// Size and text baseline (distance from the bottom edge up to the baseline of
// the first text line; 0 for widgets without text).
struct Dims {
  Size size;
  int baseline = 0;
};

class Shaper;

struct Gtx {
  Constraints cs;
  Metric metric;
  Time now;
  Ops* ops = nullptr;
  Shaper* shaper = nullptr;
  bool disabled = false;  // input disabled (editors show no focus)
  // Whether widgets record what they are (ui::Semantics); off, the frame is
  // only drawn.
  bool access = false;
  // Escape was pressed since the last frame (closes an overlay or a card).
  bool escape = false;

  int dp(float v) const { return metric.dp(v); }
  float sp(float v) const { return metric.spf(v); }
};

using Widget = std::function<Dims(Gtx&)>;

// What a widget is, for the accessibility tree.
struct Access {
  Role role = Role::None;
  std::string name;
  uint16_t states = 0;
  float value = -1;
  void* target = nullptr;
  float radius = 0;  // corner radius in px (the focus ring follows it)
};
// Lays `w` out as the node `n`, its rectangle the child's size. When the
// frame records no tree it is just `w`. A control, a label or a named cell
// speaks for what it holds: nothing inside it is recorded.
bool speaksForChildren(const Access& n);
Dims Semantics(Gtx& gtx, const Access& n, const Widget& w);
// Lays the clickable out as the control `n` (its target the area, pressed
// while the pointer holds it).
Dims Control(Gtx& gtx, class Clickable& c, Access n, const Widget& w);
// A node without children over `r` (the current offset's pixels).
void SemanticLeaf(Gtx& gtx, Rect r, const Access& n);

// ---------------------------------------------------------------------------
// Layout.

enum class Axis { Horizontal, Vertical };
enum class Align { Start, Middle, End, Baseline, Stretch };

struct FlexChild {
  bool flexed = false;
  float weight = 0;
  Widget w;
};
inline FlexChild Rigid(Widget w) { return {false, 0, std::move(w)}; }
inline FlexChild Flexed(float weight, Widget w) { return {true, weight, std::move(w)}; }

// A row or column. Rigid children take their own size (in order, from what is
// left); flexed children then share the remaining main-axis space by weight
// and are laid out exactly at their share.
struct Flex {
  Axis axis = Axis::Horizontal;
  Align align = Align::Start;
  Dims layout(Gtx& gtx, const std::vector<FlexChild>& children) const;
};

// Insets in dp.
struct Inset {
  float top = 0, bottom = 0, left = 0, right = 0;
  static Inset all(float v) { return {v, v, v, v}; }
  static Inset hv(float h, float v) { return {v, v, h, h}; }
  Dims layout(Gtx& gtx, const Widget& w) const;
};

enum class Direction { NW, N, NE, E, SE, S, SW, W, Center };

struct StackChild {
  bool expanded = false;
  Widget w;
};
inline StackChild Stacked(Widget w) { return {false, std::move(w)}; }
inline StackChild Expanded(Widget w) { return {true, std::move(w)}; }

// Layers drawn in order. Stacked children are laid out first with no minimum;
// expanded children then get at least the size of the largest stacked one.
struct Stack {
  Direction alignment = Direction::NW;
  Dims layout(Gtx& gtx, const std::vector<StackChild>& children) const;
};

// Empty space of the given size in dp (clamped to the constraints).
Dims Spacer(Gtx& gtx, float wDp, float hDp);
// Lays the child out without a minimum and centres it in at least cs.min.
Dims Centered(Gtx& gtx, const Widget& w);
// Runs `w` with the offset pushed.
void Offset(Gtx& gtx, Point p, const Call& c);

// Persistent state of a vertical scrolling list.
struct ListState {
  bool stickToEnd = false;  // follow the end while the view is at the end
  int pos = 0;              // scroll position in pixels from the top
  bool atEnd = true;        // the view showed the end in the last frame
  int pendingDelta = 0;     // wheel movement queued by the canvas
  bool wantTop = false, wantEnd = false;
  int contentHeight = 0, viewHeight = 0;  // from the last frame
  // Element heights as last measured, for the width they were measured at:
  // a frame lays out only the elements in view and measures only the ones
  // it has no height for (new ones, or all after a width change). A hidden
  // element whose height changed is corrected when it comes into view.
  std::vector<int> heights;
  int measuredWidth = -1;

  void scrollBy(int px) { pendingDelta += px; }
  void scrollToTop() {
    wantTop = true;
    wantEnd = false;
  }
  void scrollToEnd() {
    wantEnd = true;
    wantTop = false;
  }
};
// Lays out `n` elements in a column inside the constraints' maximum height,
// clipped, scrolled to the state's position. Only the elements in view are
// laid out (see ListState::heights).
Dims List(Gtx& gtx, ListState& st, int n, const std::function<Dims(Gtx&, int)>& element);

// ---------------------------------------------------------------------------
// Text.

struct TextLine {
  std::string text;  // as drawn (elided when it was cut)
  float x = 0;       // offset of the line within the box
  float width = 0;
  int top = 0;  // line box top
  int height = 0;
  int baseline = 0;  // from the line's top
};
struct Shaped {
  std::vector<TextLine> lines;
  Size size;
};

// Measures and breaks text over the theme's ordered families.
class Shaper {
 public:
  virtual ~Shaper() = default;
  // maxWidth < 0: unlimited. maxLines 0: unlimited. singleLine: one line, cut
  // with an ellipsis when it does not fit.
  virtual Shaped shape(const std::string& text, const FontSpec& f, int maxWidth, int maxLines,
                       bool singleLine) = 0;
  virtual int lineHeight(const FontSpec& f) = 0;
};

// A Qt shaper over `families` in fallback order; `mono` is the monospaced face.
std::unique_ptr<Shaper> newShaper(const std::vector<std::string>& families,
                                  const std::string& mono);

enum class TextAlign { Start, Middle, End };

struct Label {
  FontSpec font;
  Color color;
  int maxLines = 0;
  bool singleLine = false;
  TextAlign align = TextAlign::Start;
  Dims layout(Gtx& gtx, const std::string& text) const;
};

// ---------------------------------------------------------------------------
// Input state.

// A clickable area. Its hit area is registered during layout; the canvas
// routes pointer events to the areas of the last frame and queues clicks;
// `clicked` consumes one per call, so a click takes effect in the next frame.
class Clickable {
 public:
  bool clicked();
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }

  // Lays the child out and registers its area.
  Dims layout(Gtx& gtx, const Widget& w);

  // The canvas's side.
  void setHovered(bool h) { hovered_ = h; }
  void setPressed(bool p) { pressed_ = p; }
  void queueClick() { ++clicks_; }
  // A click the frame after it did not ask for is dropped, not kept for later.
  void dropClicks() { clicks_ = 0; }

 private:
  bool hovered_ = false;
  bool pressed_ = false;
  int clicks_ = 0;
};

struct EditorStyle {
  FontSpec font;
  std::vector<std::string> families;  // fallback order
  Color text, hint, selection;
};

// A single-line editor: one native QLineEdit child of the canvas. Layout
// decides its rectangle; the canvas shows the editors laid out this frame
// (cut to the clips around them, hidden under an overlay's Block) and hides
// the others. Enter sets a flag the owner takes with `takeEnter`; Tab moves
// to the next editor laid out this frame.
class Editor {
 public:
  Editor();
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  std::string text() const;
  void setText(const std::string& s);
  // "" shows the text; any other text (one character) masks it.
  void setMask(const std::string& mask);
  const std::string& mask() const { return mask_; }
  void setHint(const std::string& hint);
  std::string hint() const;
  // What a screen reader calls the field (its label); the hint when empty.
  void setAccessibleName(const std::string& name);
  std::string accessibleName() const;
  void setSingleLine(bool s) { singleLine_ = s; }
  bool singleLine() const { return singleLine_; }
  // Credentials: no input method, Latin keyboard hints.
  void setLatinOnly(bool on);
  bool latinOnly() const { return latin_; }
  bool focused() const;
  // Whether Enter was pressed in it since the last call. An Enter while an
  // input method is composing belongs to the input method (it picks the
  // candidate) and does not count.
  bool takeEnter();
  // Whether an input method is composing text in it now.
  bool composing() const;
  // Whether the native widget is on screen, and the part of it left uncut
  // (relative to its own top-left, logical pixels; all of it when uncut).
  bool visible() const;
  Rect visiblePart() const;
  void focus();
  void blur();
  void setStyle(const EditorStyle& s);

  // The native widget (created on first use).
  void* native();

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
  std::string mask_;
  bool singleLine_ = true;
  bool latin_ = false;
};
// Registers the editor's rectangle (full width, `height` px).
Dims EditorBox(Gtx& gtx, Editor& ed, int height);

// ---------------------------------------------------------------------------
// The window.

class FrameSink {
 public:
  virtual ~FrameSink() = default;
  // Asks for one frame; safe from any thread; coalesced.
  virtual void requestFrame() = 0;
};

// The top-level canvas. `draw` composes one frame into the context it gets.
class Window : public FrameSink {
 public:
  virtual void show() = 0;
  virtual float devicePixelRatio() const = 0;
  // Runs one frame now (GUI thread), as a frame request would.
  virtual void frameNow() = 0;
  virtual const std::vector<Op>& lastOps() const = 0;
  virtual long framesDrawn() const = 0;
  // Pointer input in logical pixels, as the platform would deliver it.
  virtual void injectMove(int x, int y) = 0;
  virtual void injectClick(int x, int y) = 0;
  // The two halves of a click, for what may happen between them.
  virtual void injectPress(int x, int y) = 0;
  virtual void injectRelease(int x, int y) = 0;
  virtual void injectWheel(int x, int y, int dy) = 0;
  // A key press (Qt key code) on the focused widget, as the platform would;
  // `shift` holds Shift down.
  virtual void injectKey(int qtKey, bool shift = false) = 0;
  // The accessibility tree of the last frame.
  virtual const AccessNode& accessRoot() const = 0;
  // The target (Clickable or Editor) the keyboard focus is on, or null.
  virtual void* keyboardFocus() const = 0;
  // Presses the node's default action as assistive technology would.
  virtual bool accessActivate(void* target) = 0;
  // An input method's event on the focused widget, as the platform would
  // send it: `preedit` is the text being composed ("" ends the composition),
  // `commit` the text it hands over.
  virtual void injectInputMethod(const std::string& preedit, const std::string& commit) = 0;
  // Whether the pointer shows the pointing hand (over a clickable area).
  virtual bool pointingHand() const = 0;
  // The smallest size the window can be given, in dp.
  virtual Size minimumSizeDp() const = 0;
  // Closes the window as the user would (its `destroyed` callback runs).
  virtual void close() = 0;
  // Saves what the window shows, native editors included, as a PNG.
  virtual bool savePng(const std::string& path) = 0;
  virtual void* native() = 0;
};

struct WindowConfig {
  std::string title;
  Size sizeDp;
  Size minSizeDp;  // the window cannot be made smaller ({0, 0}: no limit)
  Shaper* shaper = nullptr;
  std::function<void(Gtx&)> draw;      // lays out one frame
  std::function<void()> beforeFrame;   // runs before each frame (outside draw)
  std::function<Time()> clock;         // frame time; system clock when empty
  std::function<void()> destroyed;     // the user closed the window
  bool access = true;                  // record the accessibility tree
  Color focusRing{47, 102, 246, 255};  // the keyboard focus ring's colour
};
std::unique_ptr<Window> newWindow(WindowConfig cfg);

// ---------------------------------------------------------------------------
// Application-wide services.

// Tests: the accessibility events sent to assistive technology from now on
// (`kind`: "name", "alert", "focus", "value", "state", "reorder"; `name`: the
// node's), as if a screen reader listened. A null sink stops the recording.
struct AccessEvent {
  std::string kind, name;
};
void recordAccessEvents(std::vector<AccessEvent>* sink);
// Tests: what the toolkit's accessibility offers of a window, depth first
// under it: each interface's role (the toolkit's number), name, depth and
// action names.
struct Exposed {
  int role = 0;
  std::string name;
  int depth = 0;
  std::vector<std::string> actions;
};
std::vector<Exposed> exposedTree(Window& w);
// Tests: runs the named action of the first interface named `name`, as a
// screen reader would; false when there is none.
bool exposedAction(Window& w, const std::string& name, const std::string& action);

// Makes the QApplication once (GUI thread). Fatal toolkit errors call
// `onFatal` with the message (it should not return).
void initApplication(std::function<void(const std::string&)> onFatal = {});
bool applicationExists();
// Runs the main loop until `quit`; returns the exit code.
int exec();
void quit(int code);
// Runs `f` on the GUI thread later (from any thread).
void postToGui(std::function<void()> f);
// Processes pending events for up to `ms` milliseconds (tests, tools).
void processEvents(int ms);

// Registers a font file with the toolkit by its path (the file is mapped, not
// copied); returns the family name of every face accepted, in face order.
// An unparsable file gives none.
std::vector<std::string> registerFontFile(const std::string& path);

// The plain-text clipboard ("text/plain").
void setClipboardText(const std::string& s);
std::string clipboardText();

// Paints an op list (device pixels) into a PNG of `px` pixels.
bool renderPng(const std::vector<Op>& ops, Size px, Shaper* shaper, const std::string& path);
// Saves 0xAARRGGBB pixels, row by row, as a PNG.
bool savePixelsPng(const std::vector<uint32_t>& argb, Size px, const std::string& path);
// Paints an op list into an offscreen image and discards it (benchmarks).
void renderDiscard(const std::vector<Op>& ops, Size px, Shaper* shaper);

}  // namespace kestrune::ui
