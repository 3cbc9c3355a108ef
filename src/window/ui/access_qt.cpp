// The accessibility bridge: Qt's interfaces over the tree a frame recorded.
//
// The canvas draws everything itself, so without this a screen reader sees
// one blank surface. Node interfaces are not QObjects; each is registered
// with Qt's cache once and lives while a node of the same role stands at the
// same place in the tree (a page change makes new ones). GUI thread only.
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleInterface>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLineEdit>
#include <QWidget>
#include <QWindow>
#include <map>
#include <set>

#include "window/ui/qt_internal.h"

namespace kestrune::ui {

namespace {

// Presents the recorded node tree to screen readers and tells them what changed between two
// frames. A query enters at the canvas widget: factory makes a CanvasAccessible, which finds its
// bridge in bridges() and asks nodeInterface for children. nodeInterface hands out one
// NodeAccessible per identity key and keeps it in the Cache. Such an interface holds a path, not a
// node, and looks it up in the host's current tree on each call. frameChanged runs once the new
// tree is in place: it drops interfaces whose key is gone, then sends events. The functions at the
// end read and drive the same interfaces.
const AccessNode* nodeAt(const AccessNode& root, const std::vector<int>& path) {
  const AccessNode* n = &root;
  for (int i : path) {
    if (i < 0 || static_cast<size_t>(i) >= n->children.size()) return nullptr;
    n = &n->children[static_cast<size_t>(i)];
  }
  return n;
}

// A node's identity: the roles and indices of the way down to it.
std::string keyOf(const AccessNode& root, const std::vector<int>& path) {
  // The path must exist in root, since no index is checked here; callers pass paths from nodeAt or
  // walk. Path {0, 2} gives "0:R/2:S/", with R and S the role numbers. The name is not part of the
  // key, so a renamed node keeps its interface, while a changed role on the way down makes a new
  // key.
  std::string k;
  const AccessNode* n = &root;
  for (int i : path) {
    n = &n->children[static_cast<size_t>(i)];
    k += std::to_string(i);
    k += ':';
    k += std::to_string(static_cast<int>(n->role));
    k += '/';
  }
  return k;
}

// Visits parents before their children and leaves out the root, whose path is empty. The path is
// one buffer shared by the whole walk, so a callback that keeps it must copy it.
void walk(const AccessNode& n, std::vector<int>& path,
          const std::function<void(const AccessNode&, const std::vector<int>&)>& f) {
  if (!path.empty()) f(n, path);
  for (size_t i = 0; i < n.children.size(); ++i) {
    path.push_back(static_cast<int>(i));
    walk(n.children[i], path, f);
    path.pop_back();
  }
}

// Both text field roles become EditableText; qtState tells a password field apart through
// passwordEdit.
QAccessible::Role qtRole(Role r) {
  switch (r) {
    case Role::Window:
      return QAccessible::Window;
    case Role::Button:
      return QAccessible::Button;
    case Role::TextField:
    case Role::PasswordField:
      return QAccessible::EditableText;
    case Role::Label:
      return QAccessible::StaticText;
    case Role::Table:
      return QAccessible::Table;
    case Role::Row:
      return QAccessible::Row;
    case Role::Cell:
      return QAccessible::Cell;
    case Role::ProgressBar:
      return QAccessible::ProgressBar;
    case Role::Tab:
      return QAccessible::PageTab;
    case Role::TabList:
      return QAccessible::PageTabList;
    case Role::Link:
      return QAccessible::Link;
    case Role::CheckBox:
      return QAccessible::CheckBox;
    case Role::Group:
      return QAccessible::Grouping;
    case Role::Dialog:
      return QAccessible::Dialog;
    case Role::Alert:
      return QAccessible::AlertMessage;
    case Role::None:
      break;
  }
  return QAccessible::NoRole;
}

QAccessible::State qtState(const AccessNode& n, bool focused) {
  QAccessible::State s;
  if (interactive(n.role)) s.focusable = true;
  s.focused = focused;
  s.pressed = (n.states & state::kPressed) != 0;
  s.disabled = (n.states & state::kDisabled) != 0;
  if (n.role == Role::CheckBox) s.checkable = true;
  s.checked = (n.states & state::kChecked) != 0;
  if (n.role == Role::Tab) s.selectable = true;
  s.selected = (n.states & state::kSelected) != 0;
  s.busy = (n.states & state::kBusy) != 0;
  s.passwordEdit = n.role == Role::PasswordField;
  // Only the part inside the clip counts: a node scrolled fully out of its container stays in the
  // tree but is reported as invisible and offscreen.
  Rect vis = n.rect.intersect(n.clip);
  if (vis.empty()) {
    s.invisible = true;
    s.offscreen = true;
  }
  return s;
}

// Tests' record of what was sent (recordAccessEvents).
std::vector<AccessEvent>* gSink = nullptr;

// Runs before the event goes to Qt and keeps the name as it is at that moment. Event types without
// a case below are not recorded, though send still delivers them.
void recordEvent(QAccessibleEvent* e) {
  if (!gSink) return;
  const char* kind = nullptr;
  switch (e->type()) {
    case QAccessible::NameChanged:
      kind = "name";
      break;
    case QAccessible::Alert:
      kind = "alert";
      break;
    case QAccessible::Focus:
      kind = "focus";
      break;
    case QAccessible::ValueChanged:
      kind = "value";
      break;
    case QAccessible::StateChanged:
      kind = "state";
      break;
    case QAccessible::ObjectReorder:
      kind = "reorder";
      break;
    default:
      return;
  }
  QAccessibleInterface* iface = e->accessibleInterface();
  gSink->push_back({kind, iface ? us(iface->text(QAccessible::Name)) : std::string()});
}

// Whether anything listens: a screen reader (the toolkit's bridge is on)
// or a test.
bool listening() { return QAccessible::isActive() || gSink != nullptr; }

void send(QAccessibleEvent& e) {
  recordEvent(&e);
  QAccessible::updateAccessibility(&e);
}

// Maps each host widget to its bridge. The bridge's constructor enters it and its destructor
// removes it, so a missing entry means the widget has no bridge now.
std::map<QObject*, AccessBridge*>& bridges() {
  static std::map<QObject*, AccessBridge*> m;
  return m;
}

// One drawn node as Qt sees it. Since the tree is replaced between frames, a stored node pointer
// would dangle; node() resolves the path anew each time and also gives null when another role now
// stands there. Each method must therefore cope with a null node.
class NodeAccessible : public QAccessibleInterface,
                       public QAccessibleActionInterface,
                       public QAccessibleValueInterface {
 public:
  NodeAccessible(AccessBridge* b, std::vector<int> path, Role role)
      : b_(b), path_(std::move(path)), role_(role) {}

  const AccessNode* node() const {
    if (!b_) return nullptr;
    const AccessNode* n = nodeAt(b_->host()->accessRoot(), path_);
    return n && n->role == role_ ? n : nullptr;
  }
  // Called before the interface is deleted, or when the bridge ends: from then on node() is null
  // and nothing reaches through the old bridge pointer.
  void forget() { b_ = nullptr; }

  bool isValid() const override { return node() != nullptr; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    return b_ ? b_->host()->hostWidget()->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface* parent() const override {
    if (!b_) return nullptr;
    // A path of one index is a top-level node, so its parent is the canvas widget itself. For a
    // longer path the last index is cut off: {3, 1} has the parent {3}.
    if (path_.size() <= 1) return QAccessible::queryAccessibleInterface(b_->host()->hostWidget());
    return b_->nodeInterface({path_.begin(), path_.end() - 1});
  }
  QAccessibleInterface* child(int i) const override {
    if (!b_) return nullptr;
    std::vector<int> p = path_;
    p.push_back(i);
    // An index out of range needs no check here: nodeAt refuses it and nodeInterface returns null.
    return b_->nodeInterface(p);
  }
  int childCount() const override {
    const AccessNode* n = node();
    return n ? static_cast<int>(n->children.size()) : 0;
  }
  int indexOfChild(const QAccessibleInterface* c) const override {
    for (int i = 0; i < childCount(); ++i) {
      // Comparing pointers works because nodeInterface returns the same cached object for the same
      // key, not a new one per call.
      if (child(i) == c) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    for (int i = 0; i < childCount(); ++i) {
      QAccessibleInterface* c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override { return nullptr; }
  QString text(QAccessible::Text t) const override {
    const AccessNode* n = node();
    if (!n) return {};
    if (t == QAccessible::Name) return qs(n->name);
    // A negative value means the node has none. A fraction is rounded to a whole percentage: 0.256
    // becomes 25.6 and reads as "26%".
    if (t == QAccessible::Value && n->value >= 0) {
      return QString::number(static_cast<int>(std::lround(n->value * 100))) + "%";
    }
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  QRect rect() const override {
    const AccessNode* n = node();
    if (!n) return {};
    QWidget* w = b_->host()->hostWidget();
    double dpr = w->devicePixelRatioF();
    // Node rectangles are in device pixels while Qt expects logical ones, hence the division: at a
    // ratio of 1.5, x = 300 becomes 200 before it is mapped to the screen. Only the clipped part
    // is reported, which also keeps childAt from hitting hidden areas.
    Rect v = n->rect.intersect(n->clip);
    QPoint tl = w->mapToGlobal(
        QPoint(static_cast<int>(std::lround(v.x / dpr)), static_cast<int>(std::lround(v.y / dpr))));
    return {tl, QSize(static_cast<int>(std::lround(v.w / dpr)),
                      static_cast<int>(std::lround(v.h / dpr)))};
  }
  QAccessible::Role role() const override { return qtRole(role_); }
  QAccessible::State state() const override {
    const AccessNode* n = node();
    if (!n) {
      QAccessible::State s;
      s.invalid = true;
      return s;
    }
    // The target is tested first because keyboardFocus() can be null too; without the test, each
    // node without a target would count as focused when nothing has the focus.
    return qtState(*n, n->target && b_->host()->keyboardFocus() == n->target);
  }
  // The casts to the exact base matter: with several base classes their addresses differ, and the
  // caller gets only a void pointer. The answer rests on the fixed role, so it stays the same for
  // the interface's whole life.
  void* interface_cast(QAccessible::InterfaceType t) override {
    if (t == QAccessible::ActionInterface && interactive(role_)) {
      return static_cast<QAccessibleActionInterface*>(this);
    }
    if (t == QAccessible::ValueInterface && role_ == Role::ProgressBar) {
      return static_cast<QAccessibleValueInterface*>(this);
    }
    return nullptr;
  }

  // Actions: press (what a click does) and focus.
  QStringList actionNames() const override {
    const AccessNode* n = node();
    if (!n || !n->target || (n->states & state::kDisabled)) return {};
    return {pressAction(), setFocusAction()};
  }
  void doAction(const QString& name) override {
    const AccessNode* n = node();
    if (!n || !n->target) return;
    // Toggle is accepted as another word for press, although actionNames offers only press and
    // focus.
    if (name == pressAction() || name == toggleAction()) {
      b_->host()->accessActivate(n->target);
    } else if (name == setFocusAction()) {
      b_->host()->accessFocus(n->target);
    }
  }
  QStringList keyBindingsForAction(const QString& name) const override {
    if (name == pressAction()) return {"Space", "Enter"};
    return {};
  }

  // Value: a progress fraction as a percentage.
  QVariant currentValue() const override {
    const AccessNode* n = node();
    return n && n->value >= 0 ? QVariant(n->value * 100.0) : QVariant();
  }
  void setCurrentValue(const QVariant&) override {}
  QVariant maximumValue() const override { return 100.0; }
  QVariant minimumValue() const override { return 0.0; }
  QVariant minimumStepSize() const override { return 0.0; }

 private:
  AccessBridge* b_;
  std::vector<int> path_;
  Role role_;
};

class CanvasAccessible : public QAccessibleWidget {
 public:
  explicit CanvasAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Window) {}

  // Looked up on each call instead of stored, so an interface that outlives the bridge finds null
  // and reports no children.
  AccessBridge* bridge() const {
    auto it = bridges().find(object());
    return it == bridges().end() ? nullptr : it->second;
  }
  int childCount() const override {
    AccessBridge* b = bridge();
    return b ? static_cast<int>(b->host()->accessRoot().children.size()) : 0;
  }
  QAccessibleInterface* child(int i) const override {
    AccessBridge* b = bridge();
    return b ? b->nodeInterface({i}) : nullptr;
  }
  int indexOfChild(const QAccessibleInterface* c) const override {
    for (int i = 0; i < childCount(); ++i) {
      if (child(i) == c) return i;
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Goes from the last child to the first, so where top-level nodes overlap, the later one is
    // hit.
    for (int i = childCount() - 1; i >= 0; --i) {
      QAccessibleInterface* c = child(i);
      if (c && c->rect().contains(x, y)) return c;
    }
    return nullptr;
  }
  QAccessibleInterface* focusChild() const override {
    AccessBridge* b = bridge();
    if (!b) return nullptr;
    // A native editor is a child widget of the canvas and holds Qt's own focus, so it is asked
    // first. The host's keyboard focus covers the drawn controls.
    if (QWidget* f = QApplication::focusWidget(); f && f->parentWidget() == widget()) {
      return QAccessible::queryAccessibleInterface(f);
    }
    void* target = b->host()->keyboardFocus();
    if (!target) return nullptr;
    QAccessibleInterface* found = nullptr;
    std::vector<int> path;
    walk(b->host()->accessRoot(), path, [&](const AccessNode& n, const std::vector<int>& p) {
      // walk cannot be stopped early, so the first match is kept and later ones are passed over.
      // The role test skips plain nodes that carry the same target.
      if (!found && n.target == target && interactive(n.role)) found = b->nodeInterface(p);
    });
    return found;
  }
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return widget()->windowTitle();
    return QAccessibleWidget::text(t);
  }
};

// Returning null leaves the object to Qt's other factories. The cast holds because the keys of
// bridges() are all host widgets.
QAccessibleInterface* factory(const QString&, QObject* o) {
  if (!o || !bridges().count(o)) return nullptr;
  return new CanvasAccessible(static_cast<QWidget*>(o));
}

}  // namespace

// ids and ifaces have the same keys and must be filled and erased together. Qt's cache owns the
// interfaces; the pointers here serve only to call forget().
struct AccessBridge::Cache {
  std::map<std::string, QAccessible::Id> ids;
  std::map<std::string, NodeAccessible*> ifaces;
  // The live regions of the last frame: their identity and name.
  std::map<std::string, std::string> live;
};

AccessBridge::AccessBridge(AccessHost* host) : host_(host), cache_(std::make_unique<Cache>()) {
  // The factory and the map entry must both be there before Qt first asks for this widget's
  // interface, or it would get one without the drawn nodes.
  installAccessFactory();
  bridges()[host_->hostWidget()] = this;
}

AccessBridge::~AccessBridge() {
  bridges().erase(host_->hostWidget());
  // All interfaces are cut off from the bridge before the first is deleted, so none can call back
  // into it while the others go.
  for (auto& [k, iface] : cache_->ifaces) iface->forget();
  for (auto& [k, id] : cache_->ids) QAccessible::deleteAccessibleInterface(id);
}

QAccessibleInterface* AccessBridge::nodeInterface(const std::vector<int>& path) {
  const AccessNode& root = host_->accessRoot();
  const AccessNode* n = nodeAt(root, path);
  if (!n || path.empty()) return nullptr;
  // An editor's interface belongs to Qt and is not put in the cache. The key of such a field is
  // thus not "known" in frameChanged, which leaves its name and state changes to the editor.
  if ((n->role == Role::TextField || n->role == Role::PasswordField) && n->target) {
    // The native editor speaks for itself (text, caret, editing).
    if (auto* le = static_cast<QLineEdit*>(static_cast<Editor*>(n->target)->native())) {
      return QAccessible::queryAccessibleInterface(le);
    }
  }
  std::string key = keyOf(root, path);
  auto it = cache_->ids.find(key);
  if (it != cache_->ids.end()) return QAccessible::accessibleInterface(it->second);
  auto* iface = new NodeAccessible(this, path, n->role);
  QAccessible::Id id = QAccessible::registerAccessibleInterface(iface);  // the cache owns it
  cache_->ids[key] = id;
  cache_->ifaces[key] = iface;
  return iface;
}

// Expects the host to hold the new tree already, with `before` the one it replaced. `before` must
// stay alive during the call, as the maps point into both trees.
void AccessBridge::frameChanged(const AccessNode& before, void* focusBefore) {
  // With no listener there is still work while interfaces are registered: those of vanished nodes
  // must go. Only the events are skipped then.
  if (!listening() && cache_->ids.empty()) return;
  const AccessNode& after = host_->accessRoot();
  std::map<std::string, std::pair<const AccessNode*, std::vector<int>>> was, now;
  std::vector<int> path;
  walk(before, path, [&](const AccessNode& n, const std::vector<int>& p) {
    was[keyOf(before, p)] = {&n, p};
  });
  walk(after, path, [&](const AccessNode& n, const std::vector<int>& p) {
    now[keyOf(after, p)] = {&n, p};
  });
  // Interfaces of nodes that went away.
  for (auto it = cache_->ids.begin(); it != cache_->ids.end();) {
    if (now.count(it->first)) {
      ++it;
      continue;
    }
    // The order counts: forget() needs the object alive, and the key belongs to the ids entry, so
    // that entry is erased last.
    cache_->ifaces[it->first]->forget();
    cache_->ifaces.erase(it->first);
    QAccessible::deleteAccessibleInterface(it->second);
    it = cache_->ids.erase(it);
  }
  if (!listening()) return;
  bool reordered = false;
  for (const auto& [key, np] : now) {
    auto w = was.find(key);
    if (w == was.end()) {
      reordered = true;
      continue;
    }
    const AccessNode& a = *w->second.first;
    const AccessNode& b = *np.first;
    // Changes are sent only for nodes that already have an interface; otherwise each frame would
    // register interfaces nobody asked for.
    bool known = cache_->ids.count(key) > 0;  // a tool has asked for it
    if (!known) continue;
    QAccessibleInterface* iface = nodeInterface(np.second);
    if (!iface) continue;
    if (a.name != b.name) {
      QAccessibleEvent ev(iface, QAccessible::NameChanged);
      send(ev);
    }
    if (a.value != b.value && b.role == Role::ProgressBar) {
      QAccessibleValueChangeEvent ev(iface, b.value * 100.0);
      send(ev);
    }
    if (a.states != b.states) {
      QAccessible::State changed;
      // The event carries which flags changed, not their new values. The exclusive or gives just
      // those bits: pressed before and pressed plus busy now leaves only busy.
      uint16_t d = a.states ^ b.states;
      changed.pressed = (d & state::kPressed) != 0;
      changed.disabled = (d & state::kDisabled) != 0;
      changed.checked = (d & state::kChecked) != 0;
      changed.selected = (d & state::kSelected) != 0;
      changed.busy = (d & state::kBusy) != 0;
      QAccessibleStateChangeEvent ev(iface, changed);
      send(ev);
    }
  }
  // If no key is new, the new keys are a subset of the old ones, so a different count means that
  // nodes went away. One event on the canvas then covers all changes of structure.
  if (!reordered && was.size() != now.size()) reordered = true;
  if (reordered) {
    QAccessibleEvent ev(host_->hostWidget(), QAccessible::ObjectReorder);
    send(ev);
  }
  // Live regions: announced when they appear with a text or their text
  // changes. A live region is known by its target, else by its place.
  std::map<std::string, std::string> live;
  std::map<std::string, std::vector<int>> where;
  for (const auto& [key, np] : now) {
    const AccessNode& n = *np.first;
    if (!(n.states & state::kLive)) continue;
    // Knowing a region by its target keeps it from being announced again when it only moves in the
    // tree. The "t" cannot clash with a place key, which begins with a digit.
    std::string id = n.target ? "t" + std::to_string(reinterpret_cast<uintptr_t>(n.target)) : key;
    live[id] = n.name;
    where[id] = np.second;
  }
  for (const auto& [id, name] : live) {
    auto old = cache_->live.find(id);
    // An emptied region is not announced but is remembered as empty, so the same text coming back
    // is announced again: "Saved", "", "Saved" alerts twice.
    if (name.empty() || (old != cache_->live.end() && old->second == name)) continue;
    // Unlike the loop above, this registers an interface when there is none yet, since a region
    // that has just appeared has to be announced at once.
    if (QAccessibleInterface* iface = nodeInterface(where[id])) {
      QAccessibleEvent named(iface, QAccessible::NameChanged);
      send(named);
      QAccessibleEvent alert(iface, QAccessible::Alert);
      send(alert);
    }
  }
  // Regions that are gone drop out here, so one that returns later with the same text counts as
  // new.
  cache_->live = std::move(live);
  // Keyboard focus on a drawn control (the editors report their own).
  void* focus = host_->keyboardFocus();
  if (focus && focus != focusBefore) {
    for (const auto& [key, np] : now) {
      // One event is enough even if several nodes share the target, hence the break after the
      // first interactive match.
      if (np.first->target == focus && interactive(np.first->role)) {
        if (QAccessibleInterface* iface = nodeInterface(np.second)) {
          QAccessibleEvent ev(iface, QAccessible::Focus);
          send(ev);
        }
        break;
      }
    }
  }
}

namespace {

// Lists a node before its children and cuts off below depth 32. It goes through child() as a tool
// would, so it also registers the interfaces it meets, and later frames report changes to them.
void exposeUnder(QAccessibleInterface* iface, int depth, std::vector<Exposed>& out) {
  if (!iface || !iface->isValid() || depth > 32) return;
  Exposed e;
  e.role = static_cast<int>(iface->role());
  e.name = us(iface->text(QAccessible::Name));
  e.depth = depth;
  if (auto* a = iface->actionInterface()) {
    for (const QString& n : a->actionNames()) e.actions.push_back(us(n));
  }
  out.push_back(std::move(e));
  for (int i = 0; i < iface->childCount(); ++i) exposeUnder(iface->child(i), depth + 1, out);
}

QAccessibleInterface* findNamed(QAccessibleInterface* iface, const QString& name, int depth = 0) {
  if (!iface || !iface->isValid() || depth > 32) return nullptr;
  // The starting interface is not matched itself, so a control named like the window title is
  // still found. Among equal names the first in tree order wins.
  if (depth > 0 && iface->text(QAccessible::Name) == name) return iface;
  for (int i = 0; i < iface->childCount(); ++i) {
    if (QAccessibleInterface* f = findNamed(iface->child(i), name, depth + 1)) return f;
  }
  return nullptr;
}

}  // namespace

// The sink is borrowed and must live until null is passed to end the recording. While it is set,
// listening() is true, so events are made even without a screen reader.
void recordAccessEvents(std::vector<AccessEvent>* sink) { gSink = sink; }

std::vector<Exposed> exposedTree(Window& w) {
  std::vector<Exposed> out;
  exposeUnder(QAccessible::queryAccessibleInterface(static_cast<QWidget*>(w.native())), 0, out);
  return out;
}

// True means that a control of that name with an action interface was found, not that the action
// had an effect: doAction ignores names it does not know and returns nothing.
bool exposedAction(Window& w, const std::string& name, const std::string& action) {
  QAccessibleInterface* root =
      QAccessible::queryAccessibleInterface(static_cast<QWidget*>(w.native()));
  QAccessibleInterface* f = findNamed(root, qs(name));
  if (!f || !f->actionInterface()) return false;
  f->actionInterface()->doAction(qs(action));
  return true;
}

// Each bridge calls this, but only the first call installs the factory, which then serves all
// bridges through bridges().
void installAccessFactory() {
  static bool done = false;
  if (done) return;
  done = true;
  QAccessible::installFactory(factory);
}

}  // namespace kestrune::ui
