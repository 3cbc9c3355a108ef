// Helpers of the dashboard pages' tests: a time zone set for one scope, and
// ways to find a table's cells and a chart's bars in a drawn frame.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "window_fixture.h"

namespace kestrune::testing {

// Sets TZ for one scope; the window tests run in UTC otherwise.
class ScopedTZ {
 public:
  explicit ScopedTZ(const std::string& tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
  }
  ~ScopedTZ() {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  ScopedTZ(const ScopedTZ&) = delete;
  ScopedTZ& operator=(const ScopedTZ&) = delete;
};

// A UTC wall-clock time.
inline ui::Time utc(int y, int mon, int d, int h, int m) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = m;
  return ui::Clock::from_time_t(timegm(&tm));
}

// The texts drawn inside a rectangle.
inline std::vector<const ui::Item*> textsIn(const Frame& f, const ui::Rect& r) {
  std::vector<const ui::Item*> out;
  for (const auto& it : f.items) {
    if (it.kind == ui::OpKind::Text && r.contains(it.rect.x + it.rect.w / 2, it.rect.y + 1)) {
      out.push_back(&it);
    }
  }
  return out;
}

// The fill resting on the bottom edge of a chart column (its bar).
inline const ui::Item* barIn(const Frame& f, const ui::Rect& col) {
  const ui::Item* found = nullptr;
  for (const auto& it : f.items) {
    if (it.kind == ui::OpKind::Fill && it.rect.y + it.rect.h == col.y + col.h &&
        it.rect.x > col.x && it.rect.x + it.rect.w < col.x + col.w) {
      found = &it;
    }
  }
  return found;
}

}  // namespace kestrune::testing
