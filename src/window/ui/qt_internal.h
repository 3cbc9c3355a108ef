// Shared pieces of the Qt side of the ui layer. Included only by *_qt.cpp.
#pragma once

#include <QFont>
#include <QPainter>
#include <QString>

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
