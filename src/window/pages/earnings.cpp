// The earnings page: the chart and its tables, by tab.
#include "window/pages/earnings.h"

#include <fmt/format.h>

#include "os/base/textfmt.h"
#include "window/kit/stat_card.h"
#include "window/kit/table.h"

namespace kestrune {

using ui::Align;
using ui::Axis;
using ui::Flex;
using ui::Flexed;
using ui::Inset;
using ui::Rigid;

// Draws the earnings page from the dashboard's earnings record and keeps the choice of detail tab.
// layout wraps one card in a scrolling list and draws body when figures are present, else a
// loading or failure note. body places the counted-up totals, the billing line, the tabs and then
// detail, which reads the same tab index that handleClicks and showTab write. Row widgets are
// first collected in a vector and run when the Flex is laid out, so whatever they capture has to
// live until then.
std::optional<int> earningsTabFromOverride(const std::string& v) {
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  bool neg = false;
  if (v[0] == '+' || v[0] == '-') {
    neg = v[0] == '-';
    i = 1;
  }
  // A lone sign such as "+" has no digits after it and selects nothing, rather than reading as 0.
  if (i >= v.size()) return std::nullopt;
  long n = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return std::nullopt;
    n = n * 10 + (v[i] - '0');
    // Stopping past 1000 keeps n from overflowing on a long digit string; such a value is beyond
    // the last tab anyway.
    if (n > 1000) return std::nullopt;
  }
  // The sign is applied before the range check, so "+2" gives 2, "-0" gives 0 and "-1" gives
  // nothing.
  if (neg) n = -n;
  if (n < 0 || n > 2) return std::nullopt;
  return static_cast<int>(n);
}

std::string billingLine(const EarningsSummary& s) {
  std::string line = fmt::format("按 token 计费：输入 {} / 输出 {}，共 {} 次调用",
                                 humanTokens(s.TokensIn), humanTokens(s.TokensOut), s.Calls);
  // The ratio is a fraction: 0.034 is shown as 3.4%, while 0.001 or less leaves the clause out.
  if (s.EstimatedRatio > 0.001) {
    line += "；其中 " + fmtFixed(s.EstimatedRatio * 100, 1) + "% 是引擎未回报时的估算值";
  }
  return line;
}

std::array<std::string, 2> priceColumns(const PriceRow& r) {
  // A positive per-call price wins over the per-token prices, which are then not shown; zero falls
  // through to the pair per million tokens.
  if (r.PerCallY > 0) return {yuan(r.PerCallY) + " / 次", "—"};
  return {"¥" + fmtG(r.InYuanM) + "/M", "¥" + fmtG(r.OutYuanM) + "/M"};
}

namespace {

Dims note(Gtx& gtx, float topDp, const TextStyle& st, Color c, const std::string& s) {
  return Inset{topDp, 0, 0, 0}.layout(gtx, [&](Gtx& g) { return label(g, st, c, s); });
}

}  // namespace

EarningsPage::EarningsPage(PageContext& ctx) : Page(ctx) {}

// The loop runs to the end, so if two tabs report a click in one pass the higher index stands.
void EarningsPage::handleClicks() {
  for (int i = 0; i < 3; ++i) {
    if (tabBtns[static_cast<size_t>(i)].clicked()) tab = i;
  }
}

Dims EarningsPage::tabButton(Gtx& gtx, int index, const char* text) {
  Button& b = tabBtns[static_cast<size_t>(index)];
  const bool sel = tab == index;
  ui::Access node{ui::Role::Tab,
                  text,
                  sel ? ui::state::kSelected : uint16_t{0},
                  -1,
                  nullptr,
                  static_cast<float>(gtx.dp(8))};
  return ui::Control(gtx, b.area, node, [&](Gtx& g) {
    return panel(
        g,
        [&](Gtx& g1) {
          return Inset{6, 6, 14, 14}.layout(g1, [&](Gtx& g2) {
            // A hovered tab borrows the text colour of the selected one; weight, fill and border
            // follow the selection alone.
            Color c = sel || b.area.hovered() ? colText : colTextSub;
            return label(g2, {12, sel ? 500 : 400}, c, text, kSingle);
          });
        },
        8, 0, sel ? colCard : colNone, sel ? colBorder : colNone);
  });
}

Dims EarningsPage::tabs(Gtx& gtx) {
  Gtx g = gtx;
  g.cs.min.w = 0;  // as wide as its buttons, at the left edge
  return ui::Semantics(g, {ui::Role::TabList, "收益明细"}, [&](Gtx& gs) {
    return panel(
        gs,
        [&](Gtx& g1) {
          return Flex{Axis::Horizontal, Align::Middle}.layout(
              g1, {Rigid([&](Gtx& g2) { return tabButton(g2, 0, "最近 14 天"); }),
                   Rigid([&](Gtx& g2) { return tabButton(g2, 1, "按机器"); }),
                   Rigid([&](Gtx& g2) { return tabButton(g2, 2, "价目表"); })});
        },
        10, 4, colSoft, colNone);
  });
}

// Collects the widgets of the current tab and lays them out in one column at the end. A header and
// its rows are laid out separately, so their column weights must be changed together or the
// columns no longer line up.
Dims EarningsPage::detail(Gtx& gtx, const Earnings& e) {
  Animations& anim = ctx_.anim();
  std::vector<ui::FlexChild> rows;
  auto head = [&rows](std::vector<Cell> cells) {
    // The cells move into the closure because the argument is gone by the time the Flex runs this
    // widget.
    rows.push_back(Rigid([cells = std::move(cells)](Gtx& g) { return tableHead(g, cells); }));
  };
  auto row = [&rows](std::vector<Cell> cells) {
    rows.push_back(Rigid([cells = std::move(cells)](Gtx& g) { return tableRow(g, cells); }));
  };
  auto empty = [&rows](const char* text) {
    rows.push_back(Rigid([text](Gtx& g) { return note(g, 8, kBody, colTextSub, text); }));
  };
  if (tab == 0) {
    if (e.ByDay.empty()) {
      empty("还没有收益记录。机器上线并开始接活后，这里就会出现。");
    } else {
      chart.start(anim);
      rows.push_back(Rigid([&](Gtx& g) {
        return Inset{0, 10, 0, 0}.layout(g,
                                         [&](Gtx& g1) { return chart.layout(g1, anim, e.ByDay); });
      }));
      head({{"日期", 1.2f},
            {"收益（元）", 1, true},
            {"请求（次）", 0.9f, true},
            {"tokens", 1, true}});
      // One reading of the clock for the whole table, so the day labels are worked out against the
      // same moment.
      ui::Time now = anim.now();
      // Walked from the back, so the table runs in the reverse of the order in which the chart
      // receives ByDay.
      for (auto it = e.ByDay.rbegin(); it != e.ByDay.rend(); ++it) {
        row({{dayLabel(it->Day, now), 1.2f},
             {yuan(it->Yuan), 1, true},
             {humanTokens(it->Calls), 0.9f, true},
             {humanTokens(it->Tokens), 1, true}});
      }
    }
  } else if (tab == 1) {
    head({{"机器", 1.7f}, {"模型", 1.6f}, {"收益（元）", 1, true}, {"请求（次）", 0.8f, true}});
    for (const EarningsNode& n : e.ByNode) {
      // The public model name is preferred, with Model as the fallback; a machine without a name
      // is likewise listed by its NodeID.
      std::string model = !n.PublicMod.empty() ? n.PublicMod : n.Model;
      if (!n.Quant.empty()) model += " · " + n.Quant;
      row({{!n.Name.empty() ? n.Name : n.NodeID, 1.7f},
           {model, 1.6f},
           {yuan(n.Yuan), 1, true},
           {humanTokens(n.Calls), 0.8f, true}});
    }
    // The header stays above this message, whereas the day tab shows its message alone.
    if (e.ByNode.empty()) empty("还没有机器产生收益。");
  } else {
    // This branch takes every tab value other than 0 and 1, so a value outside the range also
    // shows the price list.
    head({{"模型", 2.2f}, {"档位", 1}, {"输入（元/M）", 1.1f, true}, {"输出（元/M）", 1.1f, true}});
    for (const PriceRow& r : e.Prices) {
      auto cols = priceColumns(r);
      row({{r.Model, 2.2f}, {r.Quant, 1}, {cols[0], 1.1f, true}, {cols[1], 1.1f, true}});
    }
    rows.push_back(Rigid([](Gtx& g) {
      return note(g, 10, kSmall, colTextMuted,
                  "输入/输出为每百万 tokens "
                  "的价格。档位越高质量越好、单价越高（同一模型不同量化价格不同）。");
    }));
  }
  return Flex{Axis::Vertical}.layout(gtx, rows);
}

Dims EarningsPage::body(Gtx& gtx, const Earnings& e) {
  Animations& anim = ctx_.anim();
  const EarningsSummary& s = e.Summary;
  // A separate key for each figure keeps their count-ups apart. The strings are locals of body,
  // which the widgets below can refer to because the layout finishes before body returns.
  std::string total = anim.countUp("earn-total", yuan, s.TotalYuan);
  std::string today = anim.countUp("earn-today", yuan, s.TodayYuan);
  std::string week = anim.countUp("earn-7d", yuan, s.Last7Yuan);
  std::string calls = anim.countUp("earn-calls", tokText, static_cast<double>(s.Calls));
  std::string nodes = anim.countUp("earn-nodes", intText, static_cast<double>(s.NodeCount));
  auto stat = [](Color c, const char* label, const std::string& v, const char* unit, bool pad) {
    // Captures by value: the parameters end with this call, while the widget runs later. pad
    // leaves space between neighbouring cards and is off for the last one.
    return Flexed(1, [=](Gtx& g) {
      return Inset{0, 0, 0, pad ? 10.f : 0.f}.layout(
          g, [&](Gtx& g1) { return statCard(g1, c, label, v, unit); });
    });
  };
  return Flex{Axis::Vertical}.layout(
      gtx, {Rigid([&](Gtx& g) {
              return Inset{6, 14, 0, 0}.layout(g, [&](Gtx& g1) {
                return Flex{Axis::Vertical}.layout(
                    g1, {Rigid([](Gtx& g2) {
                           return label(g2, kBody, colTextSub, "累计收益（元）", kSingle);
                         }),
                         gap(4), Rigid([&](Gtx& g2) {
                           return label(g2, {34, 600}, colGreenDark, total, kSingle);
                         })});
              });
            }),
            Rigid([&](Gtx& g) {
              return Flex{Axis::Horizontal, Align::Start}.layout(
                  g, {stat(colGreen, "今日收益", today, "", true),
                      stat(colGreen, "近 7 天", week, "", true),
                      stat(colAccent, "服务请求", calls, "次", true),
                      stat(colAccent, "在赚的机器", nodes, "台", false)});
            }),
            gap(12), Rigid([&](Gtx& g) { return label(g, kSmall, colTextMuted, billingLine(s)); }),
            gap(12), Rigid([this](Gtx& g) { return tabs(g); }), gap(6),
            Rigid([&](Gtx& g) { return detail(g, e); })});
}

Dims EarningsPage::layout(Gtx& gtx) {
  const Dashboard& d = ctx_.dashboard();
  return ui::List(gtx, scroll, 1, [&](Gtx& g, int) {
    g.cs.min.w = g.cs.max.w;
    return card(g, [&](Gtx& g1) {
      g1.cs.min.w = g1.cs.max.w;
      // Figures that are present win over earnErr, so a failed fetch does not replace them with
      // the message.
      if (d.earn) return body(g1, *d.earn);
      std::string msg = d.earnErr.empty() ? "正在加载收益…" : "收益拉取失败：" + d.earnErr;
      std::vector<ui::FlexChild> col{
          Rigid([](Gtx& g2) { return sectionTitle(g2, "我的收益", ""); }), flexDivider(),
          Rigid([&](Gtx& g2) { return note(g2, 6, kBody, colTextSub, msg); })};
      if (!d.earnErr.empty()) {
        // When the figures were last good, or that they never were.
        std::string when = d.earnAt != ui::Time{} ? "上次成功拉取于 " + clockOf(d.earnAt)
                                                  : "还没有成功拉取过。点右上角「刷新」再试一次。";
        // when is copied because it ends with this block, before col is laid out; msg lives in the
        // outer scope and can be referred to.
        col.push_back(Rigid([when](Gtx& g2) { return note(g2, 4, kSmall, colTextMuted, when); }));
      }
      return Flex{Axis::Vertical}.layout(g1, col);
    });
  });
}

}  // namespace kestrune
