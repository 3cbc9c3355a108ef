// The earnings page: money and day texts, the padded day series, the bar
// chart, the billing line, the three detail views and their tab bar.
#include <gtest/gtest.h>

#include <cmath>

#include "pages_fixture.h"
#include "window/kit/chart.h"
#include "window/kit/table.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// Dates are plain text in YYYY-MM-DD form. The chart tests need only the amount, so calls and
// tokens default to 0.
EarningsDay day(const std::string& d, double yuan, int64_t calls = 0, int64_t tokens = 0) {
  EarningsDay e;
  e.Day = d;
  e.Yuan = yuan;
  e.Calls = calls;
  e.Tokens = tokens;
  return e;
}

// The harness's today (2026-12-18, UTC) and the days before it.
std::string daysAgo(int k) { return localDate(at(9, 30), k); }

// The number of decimals is chosen from the value before rounding: four below 1, two below 10000,
// none from there on. So 0.99996 prints as ¥1.0000 and 9999.999 as ¥10000.00. Zero, negative
// amounts and NaN give a bare ¥0, and 2.675 comes out as 2.67 because its binary value lies just
// below.
TEST(WindowEarningsText, Yuan) {
  struct {
    double x;
    const char* want;
  } cases[] = {
      {0, "¥0"},
      {-3, "¥0"},
      {std::nan(""), "¥0"},
      {0.5, "¥0.5000"},
      {0.99996, "¥1.0000"},
      {1, "¥1.00"},
      {9999.5, "¥9999.50"},
      {9999.999, "¥10000.00"},
      {10000, "¥10000"},
      {12345.6, "¥12346"},
      {0.00004, "¥0.0000"},
      {2.675, "¥2.67"},
  };
  for (const auto& c : cases) EXPECT_EQ(yuan(c.x), c.want) << c.x;
}

// In the spring case, 86400 s before 00:30 on March 9 is 23:30 on March 7, which skips the 8th. In
// the autumn case, 86400 s before 23:30 on November 1 is 00:30 on the same day, which would repeat
// it.
TEST(WindowEarningsText, PadDaysAcrossMonthEndsAndClockChanges) {
  // Calendar days, not 24-hour steps: around a clock change a step of
  // 86400 s lands on the same date twice or skips one.
  struct {
    const char* tz;
    // An instant in UTC; the date the user sees comes from tz. 16:30 on December 31 is already
    // 00:30 on January 1 in Shanghai.
    ui::Time now;
    const char* first;      // 13 days before
    const char* yesterday;  // index 12
    const char* today;      // index 13
  } cases[] = {
      {"UTC", utc(2026, 12, 18, 9, 30), "2026-12-05", "2026-12-17", "2026-12-18"},
      {"UTC", utc(2026, 3, 1, 0, 5), "2026-02-16", "2026-02-28", "2026-03-01"},
      {"UTC", utc(2028, 3, 1, 23, 55), "2028-02-17", "2028-02-29", "2028-03-01"},
      // 00:30 EDT on the day after the spring change.
      {"America/New_York", utc(2026, 3, 9, 4, 30), "2026-02-24", "2026-03-08", "2026-03-09"},
      // 23:30 EST on the day of the autumn change.
      {"America/New_York", utc(2026, 11, 2, 4, 30), "2026-10-19", "2026-10-31", "2026-11-01"},
      // Local date ahead of UTC's.
      {"Asia/Shanghai", utc(2026, 12, 31, 16, 30), "2026-12-19", "2026-12-31", "2027-01-01"},
  };
  for (const auto& c : cases) {
    // The zone lasts for one round of the loop, so every padDays and dayLabel call that depends on
    // it has to stay inside.
    ScopedTZ tz(c.tz);
    // With no records at all the result is still 14 days of zero, oldest first, with today at
    // index 13.
    auto days = padDays({}, 14, c.now);
    ASSERT_EQ(days.size(), 14u) << c.tz;
    EXPECT_EQ(days[0].Day, c.first) << c.tz << " " << c.today;
    EXPECT_EQ(days[12].Day, c.yesterday) << c.tz << " " << c.today;
    EXPECT_EQ(days[13].Day, c.today) << c.tz;
    for (size_t i = 1; i < days.size(); ++i) {
      // Dates in this form sort as text in calendar order, so a strict < rules out both a repeated
      // and a misplaced day.
      EXPECT_LT(days[i - 1].Day, days[i].Day) << c.tz << " " << i;  // one per date, in order
      EXPECT_EQ(days[i].Yuan, 0);
    }
    EXPECT_EQ(dayLabel(c.today, c.now), std::string(c.today) + " · 今天");
    EXPECT_EQ(dayLabel(c.yesterday, c.now), std::string(c.yesterday) + " · 昨天");
    EXPECT_EQ(dayLabel(c.first, c.now), c.first);
  }
  // Text that is not a full YYYY-MM-DD date is returned as it is, even when it could be read as
  // today.
  EXPECT_EQ(dayLabel("12-18", at(9, 30)), "12-18");
  EXPECT_EQ(dayLabel("2026/12/18", at(9, 30)), "2026/12/18");

  // Records: the later of two for one date wins; older ones are dropped.
  auto padded = padDays({day(daysAgo(14), 9), day(daysAgo(3), 1), day(daysAgo(3), 2),
                         day(daysAgo(0), 5), day("garbage", 7)},
                        14, at(9, 30));
  ASSERT_EQ(padded.size(), 14u);
  // Index 10 is 13 − 3. The window reaches back 13 days, so the record from 14 days ago falls just
  // outside it.
  EXPECT_EQ(padded[10].Day, daysAgo(3));
  EXPECT_EQ(padded[10].Yuan, 2);
  EXPECT_EQ(padded[13].Yuan, 5);
  double sum = 0;
  for (const auto& d : padded) sum += d.Yuan;
  // Only 2 and 5 remain. Adding up both records of one date would give 8, keeping the old one 16,
  // and keeping the unreadable date 14.
  EXPECT_EQ(sum, 7);
}

TEST(WindowEarningsText, BillingLineAndPrices) {
  EarningsSummary s;
  s.TokensIn = 1234567;
  s.TokensOut = 340000;
  s.Calls = 5678;
  struct {
    double ratio;
    const char* tail;
  } ratios[] = {{0, ""},
                {0.001, ""},
                {0.0011, "；其中 0.1% 是引擎未回报时的估算值"},
                {0.123, "；其中 12.3% 是引擎未回报时的估算值"}};
  for (const auto& r : ratios) {
    s.EstimatedRatio = r.ratio;
    EXPECT_EQ(billingLine(s),
              std::string("按 token 计费：输入 1.2M / 输出 340.0K，共 5678 次调用") + r.tail)
        << r.ratio;
  }
  // A per_call row ignores its input and output prices (1 and 2 here) and shows the price of one
  // call, with a dash for output. Other rows print the number without rounding it to cents, so
  // very small and very large prices appear in exponent form with their digits kept.
  struct {
    PriceRow row;
    const char* in;
    const char* out;
  } prices[] = {
      {{"m", "q", "per_call", 1, 2, 0.02}, "¥0.0200 / 次", "—"},
      {{"m", "q", "chat", 1.5, 6, 0}, "¥1.5/M", "¥6/M"},
      {{"m", "q", "embedding", 0.00005, 0, 0}, "¥5e-05/M", "¥0/M"},
      {{"m", "q", "chat", 1234567, 0.1, 0}, "¥1.234567e+06/M", "¥0.1/M"},
  };
  for (const auto& p : prices) {
    auto cols = priceColumns(p.row);
    EXPECT_EQ(cols[0], p.in);
    EXPECT_EQ(cols[1], p.out);
  }
}

// --- the page ------------------------------------------------------------------

struct EarningsHarness : Harness {
  EarningsHarness() {
    signIn("http://127.0.0.1:1");
    app->testView().pg = PageId::Earnings;
  }
  void set(Earnings e) { app->testView().dash.earn = std::move(e); }
  // Draws once to start the growth, then again once it has grown.
  Frame grown(float dpr = 1) {
    draw(1100, 760, dpr);
    // The growth lasts half a second from the first draw, so a second is well past its end.
    // Without that first draw the growth would only begin in the returned frame and every bar
    // would be at its starting height.
    clock->advance(1s);
    return draw(1100, 760, dpr);
  }
  // Finds the hover area of a column, which spans the full chart height and not just the bar.
  // Index 0 is the oldest day and 13 is today. A missing area is recorded as a failure and gives
  // an empty rectangle, so the caller can go on.
  ui::Rect column(const Frame& f, int i) {
    const ui::Item* hit = f.hit(app->testView().earnings.chart.bars[static_cast<size_t>(i)].area);
    EXPECT_NE(hit, nullptr) << i;
    return hit ? hit->rect : ui::Rect{};
  }
};

// Leaves the summary, device and price lists at their defaults, so a chart test depends on the
// days alone.
Earnings withDays(std::vector<EarningsDay> days) {
  Earnings e;
  e.ByDay = List<EarningsDay>(std::move(days));
  return e;
}

TEST(WindowEarningsChart, BarHeightsColoursAndValues) {
  struct Bar {
    int index;
    // Both heights are listed because not everything scales: a full bar goes from 114 to 228 px,
    // while the 4 px stub of an empty day and the 6 px minimum of a small amount stay the same.
    int px1, px2;  // height in device pixels at device pixel ratio 1 and 2
    // The colour tells three kinds apart: muted for a day without earnings, today included, a
    // lighter accent for today with earnings, and the plain accent for other days.
    ui::Color colour;
    // A value stands above a bar only at the peak or within 0.1 % of it. With a peak of 4 the
    // limit is 3.996, so 3.9999 is labelled, and rounds to ¥4.00 as well.
    const char* value;  // shown without hovering; "" none
  };
  // The full height is 130 − 16 dp: 114 px, or 228 px at ratio 2; stubs and
  // the minimum height are device pixels.
  struct {
    const char* name;
    std::vector<EarningsDay> days;
    // The peak never falls below 0.01, so a series of zeros shows ¥0.0100 and the bar heights are
    // never divided by zero.
    const char* caption;
    // Heights are cut to whole pixels. With a peak of 4, an amount of 2 gives 114 × 2 / 4 = 57,
    // and 3.9999 gives 113.997, so 113. An amount of 0.001 against 100 would vanish and gets the 6
    // px minimum instead.
    std::vector<Bar> bars;
  } cases[] = {
      {"all zero",
       {day(daysAgo(2), 0), day(daysAgo(0), 0)},
       "峰值 ¥0.0100",
       {{0, 4, 4, colBrandMuted, ""},
        {11, 4, 4, colBrandMuted, ""},
        {13, 4, 4, colBrandMuted, ""}}},
      {"one positive day",
       {day(daysAgo(5), 3.5)},
       "峰值 ¥3.50",
       {{8, 114, 228, colAccent, "¥3.50"},
        {7, 4, 4, colBrandMuted, ""},
        {13, 4, 4, colBrandMuted, ""}}},
      {"a tiny amount far below the peak",
       {day(daysAgo(1), 100), day(daysAgo(9), 0.001)},
       "峰值 ¥100.00",
       {{12, 114, 228, colAccent, "¥100.00"}, {4, 6, 6, colAccent, ""}}},
      {"today, and two days at the peak within 0.1 %",
       {day(daysAgo(0), 2), day(daysAgo(6), 4), day(daysAgo(3), 3.9999)},
       "峰值 ¥4.00",
       {{13, 57, 114, colAccentHover, ""},
        {7, 114, 228, colAccent, "¥4.00"},
        {10, 113, 227, colAccent, "¥4.00"}}},
  };
  for (float dpr : {1.f, 2.f}) {
    for (const auto& c : cases) {
      // The growth runs once per window, so each case takes a fresh one to go through it from the
      // start.
      EarningsHarness h;
      h.set(withDays(c.days));
      Frame f = h.grown(dpr);
      EXPECT_TRUE(f.has(c.caption)) << c.name;
      for (const Bar& b : c.bars) {
        ui::Rect col = h.column(f, b.index);
        EXPECT_EQ(col.h, static_cast<int>(130 * dpr)) << c.name;
        const ui::Item* bar = barIn(f, col);
        ASSERT_NE(bar, nullptr) << c.name << " " << b.index;
        EXPECT_EQ(bar->rect.h, dpr == 1 ? b.px1 : b.px2) << c.name << " " << b.index << " @" << dpr;
        EXPECT_EQ(bar->color, b.colour) << c.name << " " << b.index;
        EXPECT_EQ(bar->rect.x - col.x, static_cast<int>(3 * dpr)) << c.name;
        // Rounded top corners (never rounder than the bar is high), square bottom.
        EXPECT_EQ(bar->radii.tl, std::min<float>(4 * dpr, bar->rect.h));
        // The cap matters for the stubs at ratio 2, where 4 dp would be 8 px on a bar only 4 px
        // high.
        EXPECT_EQ(bar->radii.tr, bar->radii.tl);
        EXPECT_EQ(bar->radii.bl, 0);
        EXPECT_EQ(bar->radii.br, 0);
        auto texts = textsIn(f, col);
        if (*b.value) {
          ASSERT_EQ(texts.size(), 1u) << c.name << " " << b.index;
          EXPECT_EQ(texts[0]->text, b.value);
          EXPECT_EQ(texts[0]->color, colAccentPressed);
          // The text may overlap the bar by one pixel at most, and must start within 17 dp of its
          // top so that it reads as belonging to it. The room above a full bar is the 16 dp taken
          // off the chart height.
          EXPECT_LE(texts[0]->rect.y + texts[0]->rect.h, bar->rect.y + 1) << "above the bar";
          EXPECT_GE(texts[0]->rect.y, bar->rect.y - static_cast<int>(17 * dpr));
        } else {
          EXPECT_TRUE(texts.empty()) << c.name << " " << b.index;
        }
      }
    }
  }
}

TEST(WindowEarningsChart, BandGridlinesDatesAndHover) {
  EarningsHarness h;
  h.set(withDays({day(daysAgo(0), 2), day(daysAgo(4), 1)}));
  Frame f = h.grown();
  ui::Rect first = h.column(f, 0), last = h.column(f, 13);
  const int W = last.x + last.w - first.x;
  // The probe sits 2 px inside the top right corner of today's column. Today is the peak with a
  // bar 114 px high, so there are 16 px of band left uncovered above it.
  const ui::Item* band = f.fillAt(last.x + last.w - 2, first.y + 2);
  ASSERT_NE(band, nullptr);
  EXPECT_EQ(band->color, ui::rgb(0xECF2FE));
  EXPECT_EQ(band->rect.x - first.x, W - W / 14);
  int grid = 0;
  for (const auto& it : f.items) {
    // Gridlines have no name in the frame, so they are recognised by their colour. Another element
    // drawn in the same colour would be counted too.
    if (it.kind == ui::OpKind::Fill && it.color == ui::rgba(0xE0E5EE, 0xC0)) {
      ++grid;
      EXPECT_EQ(it.rect.h, 1);
      EXPECT_EQ(it.rect.w, W);
      // One line crosses the middle of the 130 px chart and one lies along its bottom.
      EXPECT_TRUE(it.rect.y == first.y + 65 || it.rect.y == first.y + 130) << it.rect.y;
    }
  }
  EXPECT_EQ(grid, 2);
  // Dates: every second column and today.
  for (int i = 0; i < 13; ++i) {
    // Cutting five characters drops the year: 2026-12-18 becomes 12-18. The loop stops before
    // today, whose label is a word and is checked below.
    bool shown = f.has(daysAgo(13 - i).substr(5));
    EXPECT_EQ(shown, i % 2 == 0) << i;
  }
  const ui::Item* today = f.text("今天");
  ASSERT_NE(today, nullptr);
  EXPECT_EQ(today->color, colAccent);
  EXPECT_EQ(today->font.weight, 500);

  // Hover eases the bar darker and fades the value in over 0.12 s.
  auto& bars = h.app->testView().earnings.chart.bars;
  bars[9].area.setHovered(true);   // 1 yuan, not the peak
  bars[13].area.setHovered(true);  // today
  bars[2].area.setHovered(true);   // nothing earned
  // The first draw after the hover starts the easing. 60 ms later it is halfway, which is why the
  // colour must differ from both ends; 260 ms is past the 120 ms it takes.
  h.draw();
  h.clock->advance(60ms);
  Frame mid = h.draw();
  const ui::Item* midBar = barIn(mid, h.column(mid, 9));
  EXPECT_NE(midBar->color, colAccent);
  EXPECT_NE(midBar->color, colAccentPressed);
  h.clock->advance(200ms);
  Frame hov = h.draw();
  EXPECT_EQ(barIn(hov, h.column(hov, 9))->color, colAccentPressed);
  // Today starts from its lighter shade, so its hover colour is the plain accent and not the
  // darker one used for other days.
  EXPECT_EQ(barIn(hov, h.column(hov, 13))->color, colAccent);
  // A day without earnings keeps its muted stub under the pointer, yet its value still appears, as
  // ¥0.
  EXPECT_EQ(barIn(hov, h.column(hov, 2))->color, colBrandMuted);
  auto v9 = textsIn(hov, h.column(hov, 9));
  ASSERT_EQ(v9.size(), 1u);
  EXPECT_EQ(v9[0]->text, "¥1.00");
  // A value shown by hovering uses the normal text colour; the permanent one at the peak is drawn
  // in the dark accent.
  EXPECT_EQ(v9[0]->color, colText);
  auto v2 = textsIn(hov, h.column(hov, 2));
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0]->text, "¥0");
}

TEST(WindowEarningsChart, GrowsOnceOverHalfASecond) {
  EarningsHarness h;
  h.set(withDays({day(daysAgo(1), 8)}));
  struct {
    std::chrono::milliseconds after;
    // The growth slows towards its end. At half time a cubic ease-out has covered 1 − 0.5³ = 0.875
    // of the way, 99.75 px cut to 99, where a steady growth would be at 57. At 0 ms the bar
    // already has the 6 px minimum.
    int height;  // of 114 px
  } steps[] = {{0ms, 6}, {250ms, 99}, {500ms, 114}, {2000ms, 114}};
  ui::Time start = h.clock->now();
  for (const auto& s : steps) {
    // Each step sets the clock from the same start, so the delays do not add up.
    h.clock->set(start + s.after);
    Frame f = h.draw();
    EXPECT_EQ(barIn(f, h.column(f, 12))->rect.h, s.height) << s.after.count();
  }
  // The first draw with data fixes the start time, and neither later frames nor a visit to another
  // page may move it. A reset would make the bars grow again on every return.
  EXPECT_EQ(h.app->testView().earnings.chart.shownAt, start);
  // Leaving and coming back: fully grown at once.
  h.app->testView().pg = PageId::Overview;
  h.draw();
  h.app->testView().pg = PageId::Earnings;
  Frame back = h.draw();
  EXPECT_EQ(barIn(back, h.column(back, 12))->rect.h, 114);
  EXPECT_EQ(h.app->testView().earnings.chart.shownAt, start);
}

// Days are listed oldest first, and the table turns them round. Their amounts add up to 4.5,
// unlike the total below, so the page has to show the summary it was given and not a sum of its
// own.
Earnings fullEarnings() {
  Earnings e = withDays({day("2026-12-10", 1.5, 12, 3400), day(daysAgo(1), 2.25, 30, 9000),
                         day(daysAgo(0), 0.75, 1500, 1234567)});
  e.Summary.TotalYuan = 12345.678;
  e.Summary.TodayYuan = 0.75;
  e.Summary.Last7Yuan = 3;
  e.Summary.Calls = 1542;
  e.Summary.NodeCount = 2;
  e.Summary.TokensIn = 1000;
  e.Summary.TokensOut = 200;
  e.Summary.EstimatedRatio = 0.123;
  EarningsNode a, b;
  a.NodeID = "nd-a";
  // With an empty name the device table falls back to the id, nd-a.
  a.Name = "";
  a.Model = "kestrune-32b";
  a.Quant = "IQ3_S";
  a.Yuan = 3;
  a.Calls = 1200;
  b.NodeID = "nd-b";
  b.Name = "书房";
  b.Model = "x";
  // When a public model name is set, the table shows it for the device instead of relying on Model
  // alone.
  b.PublicMod = "kestrune-pub";
  b.Yuan = 0.5;
  b.Calls = 7;
  e.ByNode = List<EarningsNode>({a, b});
  e.Prices = List<PriceRow>({{"kestrune-vision", "IQ3_S", "per_call", 0, 0, 0.02},
                             {"kestrune-32b", "Q2_0", "chat", 1.5, 6, 0}});
  return e;
}

TEST(WindowEarningsPage, SummaryAndTheDayTable) {
  EarningsHarness h;
  h.set(fullEarnings());
  Frame f = h.grown();
  EXPECT_TRUE(f.has("累计收益（元）"));
  const ui::Item* total = f.text("¥12346");
  ASSERT_NE(total, nullptr);
  EXPECT_EQ(total->color, colGreenDark);
  EXPECT_EQ(total->font.px, 34);
  for (const char* s :
       {"今日收益", "近 7 天", "服务请求", "在赚的机器", "¥3.00", "1.5K", "次", "台", "2"}) {
    EXPECT_TRUE(f.has(s)) << s;
  }
  EXPECT_TRUE(f.has(
      "按 token 计费：输入 1.0K / 输出 200，共 1542 次调用；其中 12.3% 是引擎未回报时的估算值"));
  // The day rows: newest first as received reversed, with today and yesterday named.
  std::vector<std::string> order;
  // Items come in drawing order, so this collects the rows from top to bottom. Only table rows
  // begin with the year; the dates under the chart have none and are not picked up.
  for (const auto& it : f.items) {
    if (it.kind == ui::OpKind::Text && it.text.rfind("2026-", 0) == 0) order.push_back(it.text);
  }
  // Just the three days received appear. Unlike the chart, the table is not padded to 14 days.
  EXPECT_EQ(order, (std::vector<std::string>{daysAgo(0) + " · 今天", daysAgo(1) + " · 昨天",
                                             "2026-12-10"}));
  const ui::Item* first = f.text(daysAgo(0) + " · 今天");
  EXPECT_EQ(first->font.weight, 500);
  EXPECT_EQ(first->color, colText);
  const ui::Item* tokens = f.text("1.2M");
  ASSERT_NE(tokens, nullptr);
  EXPECT_EQ(tokens->color, colTextSub);
  const ui::Item* head = f.text("tokens");
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(head->color, colTextMuted);
  // Right-aligned: the header and the cells end at the same edge.
  EXPECT_EQ(head->rect.x + head->rect.w, tokens->rect.x + tokens->rect.w);
  // A refresh that changes the total counts up towards it.
  Earnings more = fullEarnings();
  more.Summary.TotalYuan = 20000;
  h.set(more);
  // This draw notices the new total and starts the count. After 300 ms neither the old nor the new
  // figure may be shown, and after 700 ms the count must have arrived.
  h.draw();
  h.clock->advance(300ms);
  Frame mid = h.draw();
  EXPECT_FALSE(mid.has("¥12346"));
  EXPECT_FALSE(mid.has("¥20000"));
  h.clock->advance(400ms);
  EXPECT_TRUE(h.draw().has("¥20000"));
}

TEST(WindowEarningsPage, TabsViewsAndTheirEmptyTexts) {
  EarningsHarness h;
  h.set(fullEarnings());
  Frame f0 = h.grown();
  const ui::Item* sel = f0.text("最近 14 天");
  EXPECT_EQ(sel->color, colText);
  EXPECT_EQ(sel->font.weight, 500);
  // The fill under the label's top left corner belongs to the selected tab, which is marked by the
  // card colour as well as by its text.
  EXPECT_EQ(f0.fillAt(sel->rect.x, sel->rect.y)->color, colCard);
  EXPECT_EQ(f0.text("价目表")->color, colTextSub);

  // Tab 0 is open at the start, so the order 1, 2, 0 makes every click a real change. Texts in has
  // must match a whole item, while those in hasNot may not occur even as part of one.
  struct {
    int tab;
    std::vector<const char*> has, hasNot;
  } views[] = {
      {1,
       {"机器", "模型", "nd-a", "kestrune-32b · IQ3_S", "书房", "kestrune-pub", "¥3.00", "1.2K",
        "¥0.5000", "7"},
       {"峰值 ¥2.25", "价目表为每百万"}},
      {2,
       {"档位", "输入（元/M）", "kestrune-vision", "¥0.0200 / 次", "—", "¥1.5/M", "¥6/M",
        "输入/输出为每百万 tokens "
        "的价格。档位越高质量越好、单价越高（同一模型不同量化价格不同）。"},
       {"nd-a", "峰值 ¥2.25"}},
      {0, {"峰值 ¥2.25", "日期", "收益（元）", "请求（次）"}, {"nd-a", "¥1.5/M"}},
  };
  for (const auto& v : views) {
    h.app->testView().earnings.tabBtns[static_cast<size_t>(v.tab)].area.queueClick();
    Frame f = h.draw();  // the click is drawn in the frame that takes it
    EXPECT_EQ(h.app->testView().earnings.tab, v.tab);
    for (const char* s : v.has) EXPECT_TRUE(f.has(s)) << v.tab << " " << s;
    for (const char* s : v.hasNot) EXPECT_FALSE(f.hasContaining(s)) << v.tab << " " << s;
  }
  // The choice survives leaving the page.
  h.app->testView().earnings.tabBtns[2].area.queueClick();
  h.draw();
  h.app->testView().pg = PageId::Keys;
  h.draw();
  h.app->testView().pg = PageId::Earnings;
  EXPECT_TRUE(h.draw().has("¥6/M"));

  // Empty lists: each view's own text; the price list keeps its footnote.
  h.set(Earnings{});
  struct {
    int tab;
    const char* text;
  } empties[] = {
      {0, "还没有收益记录。机器上线并开始接活后，这里就会出现。"},
      {1, "还没有机器产生收益。"},
      {2,
       "输入/输出为每百万 tokens 的价格。档位越高质量越好、单价越高（同一模型不同量化价格不同）。"},
  };
  for (const auto& e : empties) {
    h.app->testView().earnings.tab = e.tab;
    Frame f = h.draw();
    EXPECT_TRUE(f.has(e.text)) << e.tab;
    EXPECT_FALSE(f.hasContaining("峰值")) << e.tab;
    // With no days the chart is not drawn at all, so its columns leave no hover area behind that
    // could still react.
    EXPECT_EQ(f.hit(h.app->testView().earnings.chart.bars[0].area), nullptr);
  }
}

TEST(WindowEarningsPage, LoadingAndFailedFetch) {
  EarningsHarness h;
  // Nothing was set, so with neither data nor an error the page says that it is loading.
  Frame loading = h.draw();
  EXPECT_TRUE(loading.has("我的收益"));
  const ui::Item* t = loading.text("正在加载收益…");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->color, colTextSub);
  h.app->testView().dash.earnErr = "连不上中心";
  Frame failed = h.draw();
  EXPECT_TRUE(failed.has("收益拉取失败：连不上中心"));
  // Without data there is no summary to show, so the error line stands in its place and no zero
  // amounts appear.
  EXPECT_FALSE(failed.has("累计收益（元）"));
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

// The header and its cells share a left edge, so the position of the next header tells how far a
// long name may reach.
TEST(WindowEarningsPage, ALongCellIsCutShortOfTheNextColumn) {
  EarningsHarness h;
  Earnings e = fullEarnings();
  EarningsNode n;
  n.NodeID = "nd-long";
  // W is a wide letter, so 200 of them exceed the column in any usual font.
  n.Name = std::string(200, 'W');
  n.Model = "m";
  e.ByNode = List<EarningsNode>({n});
  h.set(e);
  h.app->testView().earnings.tab = 1;
  Frame f = h.draw();
  const ui::Item* model = f.text("模型");
  const ui::Item* cut = nullptr;
  for (const auto& it : f.items) {
    if (it.kind == ui::OpKind::Text && it.text.rfind("WWW", 0) == 0) cut = &it;
  }
  ASSERT_NE(cut, nullptr);
  EXPECT_NE(cut->text, n.Name);  // cut with an ellipsis
  // At least 8 px must stay free between the shortened name and the next column; the model cell
  // there is still drawn whole.
  EXPECT_LE(cut->rect.x + cut->rect.w, model->rect.x - 8);
  EXPECT_TRUE(f.has("m"));
}

}  // namespace
}  // namespace kestrune::testing
