// The earnings page: the chart and its tables, by tab.
#include "window/pages/earnings.h"

#include "window/pages/not_built.h"

namespace kestrune {

std::optional<int> earningsTabFromOverride(const std::string& v) {
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  if (i >= v.size()) return std::nullopt;
  long n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
    if (n > 1000) return std::nullopt;
  }
  if (neg) n = -n;
  if (n < 0 || n > 2) return std::nullopt;
  return static_cast<int>(n);
}

EarningsPage::EarningsPage(PageContext& ctx) : Page(ctx) {}

Dims EarningsPage::layout(Gtx& gtx) { return notBuiltCard(gtx, PageId::Earnings); }

}  // namespace kestrune
