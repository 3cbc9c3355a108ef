// A hand-written QPainter program that draws what one frame's op list draws:
// the same fills, strokes, circles, polylines and text runs, the same clips
// and offsets, and every cached group as one image painted ahead of time.
// Everything a plain QPainter program would keep between frames (paths,
// colours, fonts, strings, pens, the group images) is built once; only the
// painting is left per frame. The frame it is set beside also lays out, and
// builds these objects from its ops every time.
#pragma once

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <memory>
#include <vector>

#include "window/ui/qt_internal.h"

namespace kestrune::bench {

// Compiles a frame's ops into a flat list of ready Qt commands in the constructor, then replays
// that list on every paint. compile walks the ops in order and calls itself for each cached group;
// run executes commands on whatever painter it is given, which is the frame's image in paint and a
// group's own image during compile. Clips and offsets stay in the list as commands that change the
// painter's state, so their pushes and pops have to arrive balanced and properly nested. After
// construction the commands are only read.
class QPainterBaseline {
 public:
  QPainterBaseline(const std::vector<ui::Op>& ops, ui::Shaper* shaper) {
    size_t i = 0;
    compile(ops, i, shaper, cmds_);
  }

  // Paints into a fresh white image of `px` pixels, as the frame does.
  void paint(ui::Size px) const {
    // A side of 0 becomes 1, because a QImage without pixels cannot be painted on.
    QImage img(std::max(1, px.w), std::max(1, px.h), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::TextAntialiasing, true);
    run(p, cmds_);
  }

  // Counts top-level commands: a group kept as an image is one command however many ops it held,
  // and texts() leaves out the text runs inside it.
  size_t commands() const { return cmds_.size(); }
  size_t texts() const {
    size_t n = 0;
    for (const Cmd& c : cmds_) n += c.kind == Kind::Text;
    return n;
  }

 private:
  // What run switches on. A Fill op has already been split into FillRect or FillPath here, and
  // pushed and popped offsets are both Move.
  enum class Kind {
    FillRect,
    FillPath,
    StrokePath,
    Ellipse,
    Polyline,
    Text,
    Clip,
    Pop,
    Move,
    Image
  };
  // One struct for all kinds; each kind fills the fields it needs and the rest stay default. An
  // empty path on a Clip means a plain rectangle, and a non-empty text on a Move marks a pop.
  struct Cmd {
    Kind kind;
    QRectF rect;
    QPainterPath path;
    QColor color;
    QPen pen;
    QFont font;
    QString text;
    QPointF at;
    QPolygonF poly;
    std::shared_ptr<QImage> image;
  };

  static bool square(const ui::Radii& r) {
    return r.tl <= 0 && r.tr <= 0 && r.br <= 0 && r.bl <= 0;
  }

  static QPainterPath rounded(const QRectF& r, const ui::Radii& rad) {
    QPainterPath p;
    // No radius may pass half the shorter side, or neighbouring corners would overlap: on a 100 ×
    // 20 rectangle a radius of 16 becomes 10.
    double lim = std::min(r.width(), r.height()) / 2;
    double tl = std::clamp<double>(rad.tl, 0, lim), tr = std::clamp<double>(rad.tr, 0, lim);
    double br = std::clamp<double>(rad.br, 0, lim), bl = std::clamp<double>(rad.bl, 0, lim);
    if (tl == tr && tr == br && br == bl) {
      p.addRoundedRect(r, tl, tl);
      return p;
    }
    p.moveTo(r.left() + tl, r.top());
    p.lineTo(r.right() - tr, r.top());
    // arcTo takes the box of the whole ellipse, hence twice the radius, and counts angles
    // counterclockwise from three o'clock; -90 therefore turns clockwise, the way the outline
    // runs. With radius 0 the line before has already reached the corner.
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

  // Turns ops[i..] into commands up to the end or the CacheEnd closing the
  // group `i` is in.
  static void compile(const std::vector<ui::Op>& ops, size_t& i, ui::Shaper* shaper,
                      std::vector<Cmd>& out) {
    for (; i < ops.size(); ++i) {
      const ui::Op& op = ops[i];
      QRectF r(op.rect.x, op.rect.y, op.rect.w, op.rect.h);
      Cmd c{};
      c.rect = r;
      c.color = ui::qc(op.color);
      switch (op.kind) {
        case ui::OpKind::CacheEnd:
          // Leaves `i` on the CacheEnd; the caller's own ++i then steps past it.
          return;
        case ui::OpKind::CacheBegin: {
          std::vector<Cmd> group;
          ++i;
          // `i` is shared by reference, so this consumes the group's ops and the loop resumes
          // after them.
          compile(ops, i, shaper, group);
          // The frame paints a group this large as it is (see paintOps).
          if (static_cast<long>(op.rect.w) * op.rect.h > (8L << 20)) {
            for (Cmd& g : group) out.push_back(std::move(g));
            continue;
          }
          auto img = std::make_shared<QImage>(std::max(1, op.rect.w), std::max(1, op.rect.h),
                                              QImage::Format_ARGB32_Premultiplied);
          // Transparent, so that what lies behind the group shows through when the image is drawn.
          img->fill(Qt::transparent);
          {
            QPainter ip(img.get());
            ip.setRenderHint(QPainter::Antialiasing, true);
            // The group's ops use the surrounding coordinates. With the group at (300, 120), a
            // fill at (310, 130) lands on pixel (10, 10), and drawing the image at (300, 120) puts
            // it back.
            ip.translate(-op.rect.x, -op.rect.y);
            run(ip, group);
          }
          c.kind = Kind::Image;
          c.at = QPointF(op.rect.x, op.rect.y);
          c.image = std::move(img);
          break;
        }
        case ui::OpKind::Fill:
          if (op.color.a == 0) continue;
          c.kind = square(op.radii) ? Kind::FillRect : Kind::FillPath;
          if (c.kind == Kind::FillPath) c.path = rounded(r, op.radii);
          break;
        case ui::OpKind::Stroke: {
          if (op.color.a == 0 || op.width <= 0) continue;
          // Qt centres a pen on its path, so the path moves in by half the width to keep the
          // stroke inside the rectangle. Width 2 and radius 8 on 100 × 40 give a 98 × 38 path with
          // radius 7.
          double h = op.width / 2.0;
          ui::Radii in{std::max(0.f, op.radii.tl - float(h)), std::max(0.f, op.radii.tr - float(h)),
                       std::max(0.f, op.radii.br - float(h)),
                       std::max(0.f, op.radii.bl - float(h))};
          c.kind = Kind::StrokePath;
          c.path = rounded(r.adjusted(h, h, -h, -h), in);
          c.pen = QPen(c.color);
          c.pen.setWidthF(op.width);
          break;
        }
        case ui::OpKind::Circle:
          if (op.color.a == 0) continue;
          c.kind = Kind::Ellipse;
          break;
        case ui::OpKind::Polyline:
          if (op.points.size() < 2) continue;
          c.kind = Kind::Polyline;
          c.pen = QPen(c.color);
          c.pen.setWidthF(op.width);
          c.pen.setCapStyle(Qt::RoundCap);
          c.pen.setJoinStyle(Qt::RoundJoin);
          for (const ui::PointF& pt : op.points) c.poly << QPointF(pt.x, pt.y);
          break;
        case ui::OpKind::Text:
          if (op.text.empty() || op.color.a == 0) continue;
          c.kind = Kind::Text;
          c.font = ui::fontFor(shaper, op.font);
          c.text = ui::qs(op.text);
          // drawText places a point on the baseline, not at the top of the text box.
          c.at = QPointF(op.rect.x, op.rect.y + op.baseline);
          break;
        case ui::OpKind::PushClip:
          c.kind = Kind::Clip;
          if (!square(op.radii)) c.path = rounded(r, op.radii);
          break;
        case ui::OpKind::PopClip:
          c.kind = Kind::Pop;
          break;
        case ui::OpKind::PushOffset:
          c.kind = Kind::Move;
          c.at = QPointF(op.offset.x, op.offset.y);
          break;
        case ui::OpKind::PopOffset:
          // Offsets nest: the matching push is undone.
          c.kind = Kind::Move;
          c.at = QPointF(0, 0);
          // Only a marker that tells run to undo the last offset; it is never drawn.
          c.text = "pop";
          break;
        default:
          continue;
      }
      out.push_back(std::move(c));
    }
  }

  static void run(QPainter& p, const std::vector<Cmd>& cmds) {
    // Offsets in force, innermost last. Each call has its own list, so a group's image starts with
    // none.
    std::vector<QPointF> moves;
    for (const Cmd& c : cmds) {
      switch (c.kind) {
        case Kind::FillRect:
          p.fillRect(c.rect, c.color);
          break;
        case Kind::FillPath:
          p.fillPath(c.path, c.color);
          break;
        case Kind::StrokePath:
          p.strokePath(c.path, c.pen);
          break;
        case Kind::Ellipse:
          // Without this the pen of an earlier polyline or text would outline the circle.
          p.setPen(Qt::NoPen);
          p.setBrush(c.color);
          p.drawEllipse(c.rect);
          p.setBrush(Qt::NoBrush);
          break;
        case Kind::Polyline:
          p.setPen(c.pen);
          p.drawPolyline(c.poly);
          break;
        case Kind::Text:
          p.setFont(c.font);
          p.setPen(c.color);
          p.drawText(c.at, c.text);
          break;
        case Kind::Clip:
          // save() keeps the transform as well as the clip, so an offset pushed inside a clip must
          // be popped before the clip is; otherwise restore() would drop it while `moves` still
          // held it.
          p.save();
          if (c.path.isEmpty()) {
            p.setClipRect(c.rect, Qt::IntersectClip);
          } else {
            p.setClipPath(c.path, Qt::IntersectClip);
          }
          break;
        case Kind::Pop:
          p.restore();
          break;
        case Kind::Move:
          if (c.text.isEmpty()) {
            p.translate(c.at);
            moves.push_back(c.at);
          } else if (!moves.empty()) {
            // Shifts back by the pushed amount: (0, -40) is undone by (0, 40).
            p.translate(-moves.back());
            moves.pop_back();
          }
          break;
        case Kind::Image:
          p.drawImage(c.at, *c.image);
          break;
      }
    }
  }

  std::vector<Cmd> cmds_;
};

}  // namespace kestrune::bench
