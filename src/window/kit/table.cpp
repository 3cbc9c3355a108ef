// Table rows and their formatters.
#include "window/kit/table.h"

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "os/base/textfmt.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Rigid;

namespace {

// Space kept free at the right of every cell but the last, so a text that
// fills its share does not run into the next column's.
constexpr float kGutterDp = 8;

// A label at the left or the right edge of the share it is given.
Dims cellText(Gtx& gtx, const TextStyle& st, Color c, const Cell& cell) {
  // Works on a copy, so the raised minimum stays out of the caller's `gtx`. With the minimum equal
  // to the maximum the label spans its whole share, which gives End alignment a right edge to sit
  // against.
  Gtx g = gtx;
  g.cs.min.w = g.cs.max.w;
  return label(g, st, c, cell.text,
               {true, 0, cell.right ? ui::TextAlign::End : ui::TextAlign::Start});
}

Dims cellsRow(Gtx& gtx, const std::vector<Cell>& cells,
              const std::function<Dims(Gtx&, size_t)>& each) {
  std::vector<ui::FlexChild> row;
  row.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    const bool last = i + 1 == cells.size();
    // `i` and `last` are captured by value because these closures run only in the Flex layout
    // below, after the loop has ended. `each` can stay a reference, since it outlives that call.
    row.push_back(Flexed(cells[i].width, [&each, i, last](Gtx& g) {
      return ui::Inset{0, 0, 0, last ? 0.f : kGutterDp}.layout(
          g, [&](Gtx& g1) { return each(g1, i); });
    }));
  }
  return Flex{Axis::Horizontal, Align::Middle}.layout(gtx, row);
}

}  // namespace

Dims tableHead(Gtx& gtx, const std::vector<Cell>& cells) {
  return Flex{Axis::Vertical}.layout(
      gtx, {Rigid([&](Gtx& g) {
              return ui::Semantics(g, {ui::Role::Row, "表头"}, [&](Gtx& gr) {
                return ui::Inset{2, 2, 8, 8}.layout(gr, [&](Gtx& g1) {
                  return cellsRow(g1, cells, [&](Gtx& g2, size_t i) {
                    return ui::Semantics(g2, {ui::Role::Cell, cells[i].text}, [&](Gtx& g3) {
                      return cellText(g3, kSmallStrong, colTextMuted, cells[i]);
                    });
                  });
                });
              });
            }),
            gap(8), Rigid([](Gtx& g) {
              int w = g.cs.max.w, h = g.dp(1);
              g.ops->fill({0, 0, w, h}, {}, colBorder);
              return Dims{{w, h}, 0};
            })});
}

Dims tableRowOf(Gtx& gtx, const std::vector<Column>& cols, ui::Inset inner) {
  std::string rowName;
  // The joined name is built only when `gtx.access` is set. Unnamed columns are skipped before the
  // separator is added, so "a", "" and "b" give "a b" with a single space.
  if (gtx.access) {
    for (const Column& c : cols) {
      if (c.name.empty()) continue;
      if (!rowName.empty()) rowName += " ";
      rowName += c.name;
    }
  }
  return ui::Semantics(gtx, {ui::Role::Row, rowName}, [&](Gtx& gr) {
    return ui::Inset{1, 1, 0, 0}.layout(gr, [&](Gtx& g) {
      return inner.layout(g, [&](Gtx& g1) {
        std::vector<ui::FlexChild> row;
        row.reserve(cols.size());
        for (size_t i = 0; i < cols.size(); ++i) {
          const bool last = i + 1 == cols.size();
          // With widths 2, 1, 1 in 400 px at 1 px per dp, the shares are 200, 100 and 100, and the
          // widgets get 192, 92 and 100 after the gutter.
          row.push_back(Flexed(cols[i].width, [&cols, i, last](Gtx& g2) {
            return ui::Semantics(g2, {ui::Role::Cell, cols[i].name}, [&](Gtx& g3) {
              return ui::Inset{0, 0, 0, last ? 0.f : kGutterDp}.layout(g3, cols[i].w);
            });
          }));
        }
        return Flex{Axis::Horizontal, Align::Middle}.layout(g1, row);
      });
    });
  });
}

Dims table(Gtx& gtx, const std::string& name, const Widget& w) {
  return ui::Semantics(gtx, {ui::Role::Table, name}, w);
}

Dims tableRow(Gtx& gtx, const std::vector<Cell>& cells) {
  std::vector<Column> cols;
  cols.reserve(cells.size());
  for (size_t i = 0; i < cells.size(); ++i) {
    // The closures refer back to `cells`, so `cols` must not outlive this call; tableRowOf
    // finishes with it before returning.
    cols.push_back({cells[i].width, cells[i].text, [&cells, i](Gtx& g) {
                      if (i == 0) return cellText(g, kBodyStrong, colText, cells[i]);
                      return cellText(g, kBody, colTextSub, cells[i]);
                    }});
  }
  return tableRowOf(gtx, cols, kRowInset);
}

Dims rowsInBand(Gtx& gtx, int n, const std::function<Dims(Gtx&, int)>& row,
                const std::function<std::pair<int, int>(int)>& visible) {
  const ui::Constraints cs = gtx.cs;
  struct Laid {
    ui::Call call;
    int y, h;
  };
  std::vector<Laid> laid;
  // A negative `n` would turn into a huge size_t here, hence the clamp; the loop then runs zero
  // times.
  laid.reserve(static_cast<size_t>(std::max(0, n)));
  int y = 0, w = cs.min.w;
  for (int i = 0; i < n; ++i) {
    // A row may take any height from 0 up to what the rows above left over. With a 100 px maximum
    // and 40 px rows, the offers are 100, 60, 20 and then 0.
    gtx.cs = {{cs.min.w, 0}, {cs.max.w, std::max(0, cs.max.h - y)}};
    // Drawing is recorded instead of painted, because the band can only be asked for once the
    // total height is known.
    auto m = gtx.ops->record();
    Dims d = row(gtx, i);
    laid.push_back({m.stop(), y, d.size.h});
    y += d.size.h;
    w = std::max(w, d.size.w);
  }
  // The loop narrowed `gtx.cs` for each row, so the caller's constraints go back before anything
  // is replayed.
  gtx.cs = cs;
  auto [top, bottom] = visible(y);
  for (const Laid& l : laid) {
    // Rows that only touch the band are skipped. With 40 px rows and a band of 50 to 120, rows 1
    // and 2 are drawn, while row 0 (ends at 40) and row 3 (starts at 120) are not.
    if (l.y + l.h <= top || l.y >= bottom) continue;
    ui::Offset(gtx, {0, l.y}, l.call);
  }
  // The size covers the skipped rows too, so the height does not change with the scroll position.
  return {cs.constrain({w, y}), 0};
}

std::string yuan(double x) {
  // NaN needs its own test: every comparison with it is false, so it would fall through to the
  // last line. The branch is chosen from the unrounded amount.
  if (std::isnan(x) || x <= 0) return "¥0";
  if (x >= 10000) return "¥" + fmtFixed(x, 0);
  if (x >= 1) return "¥" + fmtFixed(x, 2);
  return "¥" + fmtFixed(x, 4);
}

std::string localDate(ui::Time now, int daysBefore) {
  std::time_t tt = ui::Clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  // Noon of the wanted day, normalised by mktime: never near a clock change.
  tm.tm_mday -= daysBefore;
  // A day of the month below 1 is fine: 3 days before 2 March 2025 gives day -1, which mktime
  // turns into 27 February.
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out daylight saving for the target day, which may differ from the flag in
  // force at `now`.
  tm.tm_isdst = -1;
  std::time_t day = std::mktime(&tm);
  std::tm out{};
  localtime_r(&day, &out);
  return fmt::format("{:04d}-{:02d}-{:02d}", out.tm_year + 1900, out.tm_mon + 1, out.tm_mday);
}

std::string dayLabel(const std::string& day, ui::Time now) {
  // A date that parses is written exactly as the local date would be, so
  // comparing the texts is comparing the dates; anything else is unchanged.
  if (day == localDate(now, 0)) return day + " · 今天";
  // The match is on exact text, so an unpadded "2026-3-1" gets no mark.
  if (day == localDate(now, 1)) return day + " · 昨天";
  return day;
}

}  // namespace kestrune
