// Tables of the dashboard pages (earnings, devices, keys): the header row,
// the body row and their cells, plus the money and day texts they show.
//
// GUI thread only (layout); the formatters are pure and thread-safe.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "window/kit/style.h"
#include "window/ui/ui.h"

namespace kestrune {

// One table cell (the `cell` record of the tables): its text, its relative
// width (a column gets width / sum of widths of the share) and whether the
// text sits at the right edge of its share.
struct Cell {
  std::string text;
  float width = 1;
  bool right = false;
};

// Every cell but the last keeps 8 dp free at its right (in the header and the
// rows alike), so neighbouring columns never run together.
//
// The header row: muted 11 sp labels, then an 8 dp gap and a 1 dp line.
Dims tableHead(Gtx& gtx, const std::vector<Cell>& cells);
// A body row of one-line 12 sp texts; the first column is medium weight in
// the text colour, the others normal weight in the secondary colour.
Dims tableRow(Gtx& gtx, const std::vector<Cell>& cells);

// A column of a row made of any widgets: its relative width and content.
struct Column {
  float width = 1;
  std::string name;  // the cell's text to a screen reader ("" for controls)
  Widget w;
};
// The cells side by side in their shares, vertically centred, inside the
// row insets: 1 dp top and bottom, then `inner` (in dp).
Dims tableRowOf(Gtx& gtx, const std::vector<Column>& cols, ui::Inset inner);
// A table to a screen reader: the head and the rows `w` lays out.
Dims table(Gtx& gtx, const std::string& name, const Widget& w);
// The inner insets of a body row (9 dp top and bottom, 8 dp left and right).
inline constexpr ui::Inset kRowInset{9, 9, 8, 8};

// `n` rows stacked top to bottom. Every row is laid out (heights, buttons),
// but only those overlapping the band `visible(total height)` returns (in
// the column's own pixels, top and bottom) are drawn: a long table scrolled
// in a list costs what its visible rows cost to paint.
Dims rowsInBand(Gtx& gtx, int n, const std::function<Dims(Gtx&, int)>& row,
                const std::function<std::pair<int, int>(int)>& visible);

// Money in yuan: "¥12346" from 10000 up, "¥12.50" from 1, "¥0.5000" below 1,
// "¥0" for zero, negative amounts and NaN.
std::string yuan(double x);

// The local calendar date `daysBefore` days before `now` ("2026-12-18"),
// counted in calendar days, so a daylight-saving change does not skip or
// repeat a date.
std::string localDate(ui::Time now, int daysBefore);
// A day table's date: " · 今天" or " · 昨天" appended for today's and
// yesterday's local date; any other text unchanged (`dayLabel`).
std::string dayLabel(const std::string& day, ui::Time now);

}  // namespace kestrune
