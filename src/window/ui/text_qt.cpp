// Text measuring, breaking and eliding through Qt, and painting the op list.
#include <QFontMetricsF>
#include <QImage>
#include <QPainterPath>
#include <QTextLayout>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "window/ui/qt_internal.h"

namespace kestrune::ui {

namespace {

// Measures, breaks and cuts text with Qt's font metrics, and replays op lists into a QPainter. The
// shaper hands out lines whose text is already cut to width. Painting gets its QFont through
// fontFor from the same shaper class, so text is drawn with the font settings it was measured
// with. Results are kept in three tables: fonts and shaped text inside the shaper, and images of
// cached groups in a static map shared by all painting. None of them is locked, so the code must
// stay on one thread. Clips and offsets build up in the painter, so pushes and pops must be
// balanced.
class QtShaper : public Shaper {
 public:
  QtShaper(const std::vector<std::string>& families, const std::string& mono) {
    for (const auto& f : families) families_ << qs(f);
    mono_ = qs(mono);
  }

  QFont font(const FontSpec& f) {
    uint64_t key = fontKey(f);
    auto it = fonts_.find(key);
    if (it != fonts_.end()) return it->second;
    QFont q;
    QStringList fams = families_;
    // The ordinary families stay behind the monospaced one, so characters it lacks still find a
    // fallback.
    if (f.mono && !mono_.isEmpty()) fams.prepend(mono_);
    if (!fams.isEmpty()) q.setFamilies(fams);
    // Qt requires a pixel size above zero, hence the floor of 1. Sizes are whole pixels: 12.6
    // becomes 13, and 0.3 rounds to 0 and is raised to 1.
    q.setPixelSize(std::max(1, static_cast<int>(std::lround(f.px))));
    q.setWeight(static_cast<QFont::Weight>(f.weight));
    q.setStyleStrategy(QFont::PreferAntialias);
    fonts_.emplace(key, q);
    return q;
  }

  Shaped shape(const std::string& text, const FontSpec& f, int maxWidth, int maxLines,
               bool singleLine) override {
    // The key holds every argument that can change the result. The text comes first, then a
    // control character that sets it apart from the numbers.
    std::string key = text;
    key.push_back('\x1f');
    key += std::to_string(fontKey(f)) + ":" + std::to_string(maxWidth) + ":" +
           std::to_string(maxLines) + (singleLine ? "s" : "m");
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    Shaped sh =
        singleLine ? shapeOne(text, f, maxWidth) : shapeWrapped(text, f, maxWidth, maxLines);
    // The whole table is dropped once it has passed 4096 entries, with no tracking of which are in
    // use. Callers hold copies of their results, so clearing cannot affect them.
    if (cache_.size() > 4096) cache_.clear();
    cache_.emplace(std::move(key), sh);
    return sh;
  }

  int lineHeight(const FontSpec& f) override {
    QFontMetricsF fm(font(f));
    return static_cast<int>(std::ceil(fm.height()));
  }

 private:
  static uint64_t fontKey(const FontSpec& f) {
    // Packs the spec into separate bit ranges: size in sixteenths of a pixel from bit 20, weight
    // from bit 1, mono in bit 0. For 13 px at weight 400, not mono, that is 208 << 20 | 800. The
    // weight must stay below 2^19 to keep clear of the size.
    return (static_cast<uint64_t>(std::lround(f.px * 16)) << 20) |
           (static_cast<uint64_t>(f.weight) << 1) | (f.mono ? 1u : 0u);
  }

  Shaped shapeOne(const std::string& text, const FontSpec& f, int maxWidth) {
    QFont q = font(f);
    QFontMetricsF fm(q);
    QString s = qs(text);
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    double w = fm.horizontalAdvance(s);
    // A negative maxWidth means no limit, while 0 is a real limit. After cutting, the width is
    // measured again, because the elided text is usually narrower than the limit.
    if (maxWidth >= 0 && w > maxWidth) {
      s = fm.elidedText(s, Qt::ElideRight, maxWidth);
      w = fm.horizontalAdvance(s);
    }
    Shaped sh;
    TextLine ln;
    ln.text = us(s);
    ln.width = static_cast<float>(w);
    ln.height = static_cast<int>(std::ceil(fm.height()));
    ln.baseline = static_cast<int>(std::lround(fm.ascent()));
    sh.lines.push_back(ln);
    sh.size = {static_cast<int>(std::ceil(w)), ln.height};
    return sh;
  }

  Shaped shapeWrapped(const std::string& text, const FontSpec& f, int maxWidth, int maxLines) {
    QFont q = font(f);
    QFontMetricsF fm(q);
    QString s = qs(text);
    // QTextLayout breaks lines at the Unicode line separator, not at '\n'. The swap is one
    // character for one, so positions in the layout are also positions in `s`.
    s.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(s, q);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    // With no limit, the width is made so large that in practice only explicit separators end a
    // line.
    const double lineW = maxWidth >= 0 ? maxWidth : 1e7;
    const int lh = static_cast<int>(std::ceil(fm.height()));
    const int asc = static_cast<int>(std::lround(fm.ascent()));
    Shaped sh;
    double maxLineW = 0;
    layout.beginLayout();
    int y = 0;
    for (;;) {
      QTextLine line = layout.createLine();
      if (!line.isValid()) break;
      line.setLineWidth(lineW);
      int start = line.textStart();
      int len = line.textLength();
      // With maxLines 2, the second pass finds one stored line, and 1 + 1 == 2 marks it as last.
      // With maxLines 0 no line is ever last.
      bool last = maxLines > 0 && static_cast<int>(sh.lines.size()) + 1 == maxLines;
      QString piece;
      double w = 0;
      if (last && start + len < s.size()) {
        // Takes all the remaining text, not just this line's share, so that elidedText sees the
        // overflow and can end the line with an ellipsis. Separators become spaces because the
        // result is drawn as one line.
        QString rest = s.mid(start);
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        piece = fm.elidedText(rest, Qt::ElideRight, lineW);
        w = fm.horizontalAdvance(piece);
      } else {
        piece = s.mid(start, len);
        // The space or separator at which a line broke still belongs to that line's range. Left
        // in, it would count towards the width and make the box too wide.
        while (!piece.isEmpty() && (piece.back() == QChar::LineSeparator || piece.back() == ' ')) {
          piece.chop(1);
        }
        w = fm.horizontalAdvance(piece);
      }
      TextLine tl;
      tl.text = us(piece);
      tl.width = static_cast<float>(w);
      tl.top = y;
      tl.height = lh;
      tl.baseline = asc;
      sh.lines.push_back(tl);
      maxLineW = std::max(maxLineW, w);
      // Lines are spaced by the font's rounded-up height, the same value lineHeight returns. A
      // height of 15.2 gives 16, so three lines start at 0, 16 and 32 and the box is 48 high.
      y += lh;
      if (last) break;
    }
    layout.endLayout();
    // Guarantees at least one line, so the result has a line box and a height even if the layout
    // produced nothing.
    if (sh.lines.empty()) {
      TextLine tl;
      tl.height = lh;
      tl.baseline = asc;
      sh.lines.push_back(tl);
      y = lh;
    }
    sh.size = {static_cast<int>(std::ceil(maxLineW)), y};
    return sh;
  }

  QStringList families_;
  QString mono_;
  std::unordered_map<uint64_t, QFont> fonts_;
  std::unordered_map<std::string, Shaped> cache_;
};

QPainterPath roundedPath(const QRectF& r, const Radii& rad) {
  QPainterPath p;
  auto clampR = [&](float v) {
    // A radius is limited to half the shorter side so that neighbouring corners cannot overlap: in
    // a 40 by 20 rectangle, 100 becomes 10.
    return std::clamp<double>(v, 0.0, std::min(r.width(), r.height()) / 2);
  };
  double tl = clampR(rad.tl), tr = clampR(rad.tr), br = clampR(rad.br), bl = clampR(rad.bl);
  if (tl == tr && tr == br && br == bl) {
    if (tl == 0) {
      p.addRect(r);
    } else {
      p.addRoundedRect(r, tl, tl);
    }
    return p;
  }
  // Goes clockwise from the top edge. Qt measures angles counter-clockwise from three o'clock, so
  // each corner sweeps by -90 and starts where the preceding line ended. A corner of radius 0
  // needs no arc, since the lines already meet there.
  p.moveTo(r.left() + tl, r.top());
  p.lineTo(r.right() - tr, r.top());
  if (tr > 0) p.arcTo(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr, 90, -90);
  p.lineTo(r.right(), r.bottom() - br);
  if (br > 0) p.arcTo(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br, 0, -90);
  p.lineTo(r.left() + bl, r.bottom());
  if (bl > 0) p.arcTo(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl, 270, -90);
  p.lineTo(r.left(), r.top() + tl);
  if (tl > 0) p.arcTo(r.left(), r.top(), 2 * tl, 2 * tl, 180, -90);
  p.closeSubpath();
  return p;
}

bool square(const Radii& r) { return r.tl <= 0 && r.tr <= 0 && r.br <= 0 && r.bl <= 0; }

}  // namespace

std::unique_ptr<Shaper> newShaper(const std::vector<std::string>& families,
                                  const std::string& mono) {
  return std::make_unique<QtShaper>(families, mono);
}

QFont fontFor(Shaper* shaper, const FontSpec& f) {
  // The cast gives null both for a null pointer and for another Shaper class. Either way the font
  // below keeps the size and weight but ignores `mono`.
  if (auto* q = dynamic_cast<QtShaper*>(shaper)) return q->font(f);
  QFont font;
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(f.px))));
  font.setWeight(static_cast<QFont::Weight>(f.weight));
  return font;
}

namespace {

// What a cached group draws, relative to its bounds: the key of its image.
std::string cacheKey(const Op& begin, const std::vector<Op>& ops, size_t from, size_t to) {
  std::string k = std::to_string(begin.rect.w) + "x" + std::to_string(begin.rect.h);
  for (size_t i = from; i < to; ++i) {
    const Op& o = ops[i];
    // Positions are taken relative to the group, so equal cards at different places in the window
    // share one image.
    int v[] = {static_cast<int>(o.kind),
               o.rect.x - begin.rect.x,
               o.rect.y - begin.rect.y,
               o.rect.w,
               o.rect.h,
               static_cast<int>(o.radii.tl * 16),
               static_cast<int>(o.radii.br * 16),
               o.color.r,
               o.color.g,
               o.color.b,
               o.color.a};
    k += '|';
    for (int x : v) k += std::to_string(x) + ',';
  }
  return k;
}

// Images of cached groups: a handful of sizes per window (its cards), so a
// small table that starts over when it fills up. GUI thread only.
const QImage& cachedGroup(const Op& begin, const std::vector<Op>& ops, size_t from, size_t to,
                          Shaper* shaper) {
  static std::map<std::string, QImage> cache;
  std::string key = cacheKey(begin, ops, from, to);
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  // Clearing ends the life of every image returned earlier, so a caller must finish with the
  // reference before asking for another group. paintOps draws it at once.
  if (cache.size() >= 128) cache.clear();
  QImage img(std::max(1, begin.rect.w), std::max(1, begin.rect.h),
             QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  {
    QPainter ip(&img);
    // The ops carry the coordinates of the surrounding list. With bounds starting at x 30, an op
    // at x 34 lands in column 4 of the image.
    ip.translate(-begin.rect.x, -begin.rect.y);
    std::vector<Op> group(ops.begin() + static_cast<long>(from),
                          ops.begin() + static_cast<long>(to));
    paintOps(ip, group, shaper);
  }
  return cache.emplace(std::move(key), std::move(img)).first->second;
}

}  // namespace

void paintOps(QPainter& p, const std::vector<Op>& ops, Shaper* shaper) {
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setRenderHint(QPainter::TextAntialiasing, true);
  std::vector<Point> offs;
  for (size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    QRectF r(op.rect.x, op.rect.y, op.rect.w, op.rect.h);
    if (op.kind == OpKind::CacheBegin) {
      size_t end = i + 1;
      while (end < ops.size() && ops[end].kind != OpKind::CacheEnd) ++end;
      // A group far taller than the window (the shadow of a long table) is
      // painted as it is: its image would take gigabytes, and be made again
      // whenever the table's height changes.
      constexpr long kMaxCachedPixels = 8L << 20;
      // The limit is 8,388,608 pixels, or 32 MiB at four bytes each: a group of 1000 by 8000 is
      // cached, one of 1000 by 9000 is painted directly.
      if (static_cast<long>(op.rect.w) * op.rect.h > kMaxCachedPixels) {
        paintOps(p,
                 std::vector<Op>(ops.begin() + static_cast<long>(i + 1),
                                 ops.begin() + static_cast<long>(end)),
                 shaper);
      } else {
        p.drawImage(QPoint(op.rect.x, op.rect.y), cachedGroup(op, ops, i + 1, end, shaper));
      }
      // The loop's own increment then steps past the CacheEnd. Without one, `end` is the list's
      // size and the group runs to the end of the list.
      i = end;
      continue;
    }
    switch (op.kind) {
      case OpKind::Fill:
        if (op.color.a == 0) break;
        if (square(op.radii)) {
          p.fillRect(r, qc(op.color));
        } else {
          p.fillPath(roundedPath(r, op.radii), qc(op.color));
        }
        break;
      case OpKind::Stroke: {
        if (op.color.a == 0 || op.width <= 0) break;
        double h = op.width / 2.0;
        // A pen is centred on its path, so the path moves in by half the width to keep the outline
        // inside the rectangle. With width 2, the path is inset by 1 and a radius of 4 becomes 3,
        // leaving the outer edge at radius 4.
        QRectF in = r.adjusted(h, h, -h, -h);
        Radii rad{std::max(0.f, op.radii.tl - float(h)), std::max(0.f, op.radii.tr - float(h)),
                  std::max(0.f, op.radii.br - float(h)), std::max(0.f, op.radii.bl - float(h))};
        QPen pen(qc(op.color));
        pen.setWidthF(op.width);
        p.strokePath(roundedPath(in, rad), pen);
        break;
      }
      case OpKind::Circle:
        if (op.color.a == 0) break;
        p.setPen(Qt::NoPen);
        p.setBrush(qc(op.color));
        p.drawEllipse(r);
        p.setBrush(Qt::NoBrush);
        break;
      case OpKind::Polyline: {
        if (op.points.size() < 2) break;
        QPen pen(qc(op.color));
        pen.setWidthF(op.width);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        p.setPen(pen);
        QPolygonF poly;
        for (const PointF& pt : op.points) poly << QPointF(pt.x, pt.y);
        p.drawPolyline(poly);
        break;
      }
      case OpKind::Text:
        if (op.text.empty() || op.color.a == 0) break;
        p.setFont(fontFor(shaper, op.font));
        p.setPen(qc(op.color));
        // drawText takes the baseline's position, not the top of the line: a rect.y of 20 with
        // baseline 12 draws at 32.
        p.drawText(QPointF(op.rect.x, op.rect.y + op.baseline), qs(op.text));
        break;
      case OpKind::PushClip:
        // The saved state includes the translation as well as the clip. An offset pushed inside a
        // clip must therefore be popped before that clip, or it would be undone twice.
        p.save();
        if (square(op.radii)) {
          p.setClipRect(r, Qt::IntersectClip);
        } else {
          p.setClipPath(roundedPath(r, op.radii), Qt::IntersectClip);
        }
        break;
      case OpKind::PopClip:
        p.restore();
        break;
      case OpKind::PushOffset:
        p.translate(op.offset.x, op.offset.y);
        offs.push_back(op.offset);
        break;
      case OpKind::PopOffset:
        // The distance to undo comes from `offs`, not from the pop op. A pop with nothing pushed
        // in this call is ignored.
        if (!offs.empty()) {
          p.translate(-offs.back().x, -offs.back().y);
          offs.pop_back();
        }
        break;
      // The remaining kinds, such as hit areas, editor boxes and accessibility marks, draw
      // nothing.
      default:
        break;
    }
  }
}

static QImage paintImage(const std::vector<Op>& ops, Size px, Shaper* shaper) {
  // At least one pixel each way, since QPainter cannot paint on an empty image.
  QImage img(std::max(1, px.w), std::max(1, px.h), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::white);
  QPainter p(&img);
  paintOps(p, ops, shaper);
  // Painting must end before the image is handed back, as a painter may not stay active on an
  // image that is moved or copied.
  p.end();
  return img;
}

bool renderPng(const std::vector<Op>& ops, Size px, Shaper* shaper, const std::string& path) {
  return paintImage(ops, px, shaper).save(qs(path), "PNG");
}

bool savePixelsPng(const std::vector<uint32_t>& argb, Size px, const std::string& path) {
  // The product is computed as size_t so that large sizes do not overflow int. Pixels beyond w * h
  // are ignored.
  if (px.w <= 0 || px.h <= 0 || argb.size() < static_cast<size_t>(px.w) * px.h) return false;
  // This format holds each pixel as a 0xAARRGGBB integer with colour not multiplied by alpha, so
  // rows can be copied without conversion.
  QImage img(px.w, px.h, QImage::Format_ARGB32);
  for (int y = 0; y < px.h; ++y) {
    std::memcpy(img.scanLine(y), argb.data() + static_cast<size_t>(y) * px.w,
                static_cast<size_t>(px.w) * 4);
  }
  return img.save(qs(path), "PNG");
}

void renderDiscard(const std::vector<Op>& ops, Size px, Shaper* shaper) {
  QImage img = paintImage(ops, px, shaper);
  (void)img;
}

}  // namespace kestrune::ui
