// Shared pieces of the Qt side of the ui layer. Included only by *_qt.cpp.
#pragma once

#include <QFont>
#include <QPainter>
#include <QString>
#include <memory>
#include <vector>

#include "window/ui/ui.h"

namespace kestrune::ui {

inline QString qs(const std::string& s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}
inline std::string us(const QString& s) {
  QByteArray b = s.toUtf8();
  return std::string(b.constData(), static_cast<size_t>(b.size()));
}
inline QColor qc(Color c) { return QColor(c.r, c.g, c.b, c.a); }

// The QFont a FontSpec stands for, over the shaper's families (any Shaper made by
// newShaper; a null or foreign shaper gives the toolkit's default family).
QFont fontFor(Shaper* shaper, const FontSpec& f);

// Replays a frame's ops (device pixels) into the painter.
void paintOps(QPainter& p, const std::vector<Op>& ops, Shaper* shaper);

}  // namespace kestrune::ui

class QWidget;
class QAccessibleInterface;

namespace kestrune::ui {

// What the accessibility bridge asks of a canvas.
class AccessHost {
 public:
  virtual ~AccessHost() = default;
  virtual QWidget* hostWidget() = 0;
  virtual const AccessNode& accessRoot() const = 0;
  virtual void* keyboardFocus() const = 0;
  // The node's default action (a click) and focus, as a tool asks for them.
  virtual bool accessActivate(void* target) = 0;
  virtual bool accessFocus(void* target) = 0;
};

// The bridge of one canvas to Qt's accessibility: the canvas's interface
// lists the last frame's tree as its children; each node has an interface
// that lives while a node of the same role stands at the same place in the
// tree. After each frame `frameChanged` tells assistive technology what
// changed (children, names, focus, values, live regions).
class AccessBridge {
 public:
  explicit AccessBridge(AccessHost* host);
  ~AccessBridge();
  AccessBridge(const AccessBridge&) = delete;
  AccessBridge& operator=(const AccessBridge&) = delete;

  void frameChanged(const AccessNode& before, void* focusBefore);
  // The interface of the node at `path` (child indices from the root), or
  // of the editor's native widget for a text field.
  QAccessibleInterface* nodeInterface(const std::vector<int>& path);
  AccessHost* host() const { return host_; }

 private:
  AccessHost* host_;
  struct Cache;
  std::unique_ptr<Cache> cache_;
};

// Makes the toolkit ask the bridge for the interfaces of canvases (once).
void installAccessFactory();

}  // namespace kestrune::ui
