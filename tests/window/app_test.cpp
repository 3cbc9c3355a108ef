// The shell and the overview: sidebar, top bar, greeting, figures, local
// card, copy button, overrides, refreshes and sign-out, click routing.
#include <gtest/gtest.h>

#include <filesystem>

#include "center/state.h"
#include "support/fake_server.h"
#include "window_fixture.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// %NOW% is not valid JSON, so this goes through meBody before it is served. Device a then has a
// fresh heartbeat and counts as online, while b's lies at second 1 of the epoch and counts as
// offline.
const char* kMeBody = R"({"account":{"name":"李雷","username":"lilei","email":"li@example.com"},
  "nodes":[{"node_id":"n1","name":"a","last_heartbeat":%NOW%},{"node_id":"n2","name":"b","last_heartbeat":1}],
  "keys":[],"model":"qwen-7b"})";

// Takes the time from the caller because a device is online by the app's clock, which the tests
// set by hand; the machine's real time would not fit it. The 5 is the length of the marker.
std::string meBody(int64_t now) {
  std::string s = kMeBody;
  s.replace(s.find("%NOW%"), 5, std::to_string(now));
  return s;
}

const char* kPublicBody =
    R"({"online_nodes":3,"total_nodes":9,"tokens_served":1234567,"requests":999,"nodes":[]})";

TEST(WindowSidebar, IsExactly236dpWideAndMarksTheCurrentPage) {
  // Sizes are given in dp and checked in pixels, so the sidebar has to measure 236 px at scale 1
  // and 472 px at scale 2.
  for (float dpr : {1.f, 2.f}) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    h.app->testView().pg = PageId::Nodes;
    Frame f = h.draw(1100, 760, dpr);
    const ui::Item* bg = f.fillAt(5, 300);
    ASSERT_NE(bg, nullptr);
    EXPECT_EQ(bg->color, colSidebar);
    EXPECT_EQ(bg->rect.w, static_cast<int>(236 * dpr));
    for (int i = 0; i < kPageCount; ++i) {
      const ui::Item* t = f.texts(pageInfo(pageAt(i)).name).front();  // the sidebar's comes first
      bool sel = pageAt(i) == PageId::Nodes;
      EXPECT_EQ(t->color, sel ? colOnAccent : colNavText) << i;
      EXPECT_EQ(t->font.weight, sel ? 500 : 400) << i;
      const ui::Item* hit = f.hit(h.app->testView().btns.nav[i].area);
      ASSERT_NE(hit, nullptr);
      // Samples the entry's background at mid-width, two pixels below its top edge. An entry that
      // is not current still has a fill of its own, in colNone, so the lookup ends there and not
      // at the sidebar behind it.
      EXPECT_EQ(f.fillAt(hit->rect.x + hit->rect.w / 2, hit->rect.y + 2)->color,
                sel ? colNavActive : colNone)
          << i;
    }
  }
}

// Covers the order of choice for the name: the name itself, then the username when the name is
// empty, then nothing. A name that isn't a string, such as 12, counts as missing, and the initial
// falls back to a dot. The initial of 王芳 is a whole character, not its first byte.
TEST(WindowSidebar, NameInitialAndSignedOutForm) {
  struct {
    Json account;
    const char* name;
    const char* initial;
  } cases[] = {
      {Json{{"name", ""}, {"username", "bob"}}, "bob", "b"},
      {Json{{"name", "王芳"}, {"username", "wf"}}, "王芳", "王"},
      {Json{{"name", 12}}, "", "·"},
      {Json::object(), "", "·"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    h.app->testView().dash.account = c.account;
    Frame f = h.draw();
    EXPECT_TRUE(f.has(c.initial)) << c.account.dump();
    EXPECT_TRUE(f.has("啾啾账号"));
    EXPECT_NE(f.hit(h.app->testView().btns.logout.area), nullptr);
    if (*c.name) {
      EXPECT_TRUE(f.has(c.name));
    }
    // Without a name the greeting also loses its comma, so the expected text is built in two ways.
    std::string hello = *c.name ? std::string("早上好，") + c.name : "早上好";
    EXPECT_TRUE(f.has(hello)) << hello;
  }
  Harness out;
  // Guest mode lets someone without a session see the pages; the keys page then shows its sign-in
  // notice in place of its content.
  out.app->testView().guest = true;
  out.app->testView().pg = PageId::Keys;
  Frame f = out.draw();
  EXPECT_TRUE(f.has("未登录"));
  // The caption points at the entry that leads to the sign-in page.
  const ui::Item* caption = f.text("点上方「总览」登录");
  ASSERT_NE(caption, nullptr);
  const ui::Item* overviewEntry =
      f.hit(out.app->testView().btns.nav[pageIndex(PageId::Overview)].area);
  ASSERT_NE(overviewEntry, nullptr);
  EXPECT_LT(overviewEntry->rect.y, caption->rect.y);
  EXPECT_EQ(f.hit(out.app->testView().btns.logout.area), nullptr);
  EXPECT_TRUE(f.has("这部分要登录才能看"));
}

TEST(WindowSidebar, SignOutStandsAtTheSidebarsRightEdge) {
  for (float dpr : {1.f, 2.f}) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    // One short character, so the button can't reach the edge merely by being pushed there by a
    // long name.
    h.app->testView().dash.account = Json{{"name", "李"}};
    Frame f = h.draw(1100, 760, dpr);
    const ui::Item* out = f.hit(h.app->testView().btns.logout.area);
    ASSERT_NE(out, nullptr);
    // An inset of 14 dp leaves the right edge at 222 px for scale 1 and at 444 px for scale 2.
    EXPECT_EQ(out->rect.x + out->rect.w, static_cast<int>((236 - 14) * dpr));
  }
}

TEST(WindowTopBar, AFailedRefreshShowsItsErrorAndTheLastGoodTime) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  // No refresh has succeeded yet, so loadedAt is unset and the line says so instead of showing a
  // time.
  h.app->testView().load.loadErr = "连不上算力平台";
  Frame never = h.draw();
  EXPECT_TRUE(never.has("连不上算力平台"));
  EXPECT_TRUE(never.has(" · 还没有成功刷新过"));
  // The error stays set while a time is added: the line now joins the failure with the last
  // success, here 09:12:05.
  h.app->testView().load.loadedAt = at(9, 12, 5);
  Frame f = h.draw();
  const ui::Item* line = f.text("连不上算力平台");
  const ui::Item* when = f.text(" · 上次成功刷新 09:12:05");
  ASSERT_NE(line, nullptr);
  ASSERT_NE(when, nullptr);
  EXPECT_EQ(line->color, colRed);
  EXPECT_EQ(when->color, colRed);
  EXPECT_EQ(line->rect.y, when->rect.y);  // one line
  // This wording belongs to the state without an error, and the two must not show together.
  EXPECT_FALSE(f.hasContaining("更新于"));
  // A long failure (an unreachable center's text) is cut to fit beside the
  // title; the time of the last good refresh stays whole before the button.
  h.app->testView().load.loadErr =
      netErrMsg("https://center.kestrune.com",
                "Failed to connect to center.kestrune.com port 443 after 3 ms: "
                "Couldn't connect to server (connection refused)");
  for (auto [w, hgt] : {std::pair{1100, 760}, std::pair{kMinWindowDp.w, kMinWindowDp.h}}) {
    for (float dpr : {1.f, 2.f}) {
      Frame narrow = h.draw(w, hgt, dpr);
      int lines = 0;
      const ui::Item* errLine = nullptr;
      for (const auto& it : narrow.items) {
        // Searches by the opening words, because the end of the message may be cut. Counting the
        // matches shows that the text stays one item and is not wrapped onto a second line.
        if (it.kind == ui::OpKind::Text && it.text.find("连不上中心") != std::string::npos) {
          ++lines;
          errLine = &it;
        }
      }
      EXPECT_EQ(lines, 1) << w;
      const ui::Item* t = narrow.text(" · 上次成功刷新 09:12:05");
      ASSERT_NE(t, nullptr) << w << " " << dpr;
      ASSERT_NE(errLine, nullptr);
      // Together with the next checks this fixes the order from left to right without overlap:
      // error, time, button. The error is the one that gives way; the time must also lie inside
      // its clip.
      EXPECT_LE(errLine->rect.x + errLine->rect.w, t->rect.x);
      const ui::Item* btn = narrow.hit(h.app->testView().btns.refresh.area);
      ASSERT_NE(btn, nullptr);
      EXPECT_LE(t->rect.x + t->rect.w, btn->rect.x);
      EXPECT_LE(t->rect.x + t->rect.w, t->clip.x + t->clip.w);  // not cut
    }
  }
  h.app->testView().load.loadErr.clear();  // the next success
  EXPECT_TRUE(h.draw().has("更新于 09:12:05"));
}

TEST(WindowTopBar, TitleSubtitleAndRefreshStates) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  for (int p = 0; p < kPageCount; ++p) {
    h.app->testView().pg = pageAt(p);
    Frame f = h.draw();
    // The sidebar lists all the pages whichever is open, so one match alone would not show that
    // the top bar has its title.
    EXPECT_GE(f.texts(pageInfo(pageAt(p)).name).size(), 2u) << p;  // sidebar and title
    EXPECT_TRUE(f.has(pageInfo(pageAt(p)).subtitle)) << p;
    // The top bar's title (the page's own card may carry the name as well).
    auto named = f.texts(pageInfo(pageAt(p)).name);
    // Tells the title from the sidebar entry and from a card heading by its font size, and allows
    // exactly one of it.
    EXPECT_EQ(std::count_if(named.begin(), named.end(),
                            [](const ui::Item* t) { return t->font.px == 21; }),
              1)
        << p;
  }
  h.app->testView().pg = PageId::Overview;
  // Neither loaded nor loading: the top bar shows no status text at all.
  Frame none = h.draw();
  EXPECT_FALSE(none.hasContaining("更新于"));
  EXPECT_FALSE(none.has("刷新中…"));
  h.app->testView().load.loadedAt = at(14, 5, 9);
  EXPECT_TRUE(h.draw().has("更新于 14:05:09"));
  // loadedAt is still set from the step before, so this shows that a running refresh takes the
  // place of the time.
  h.app->testView().load.loading = true;
  Frame busy = h.draw();
  EXPECT_TRUE(busy.has("刷新中…"));
  EXPECT_FALSE(busy.hasContaining("更新于"));
  // The button keeps its hit area and its label while a refresh runs; a second press is dealt with
  // by the refresh itself.
  EXPECT_NE(busy.hit(h.app->testView().btns.refresh.area), nullptr);
  EXPECT_TRUE(busy.has("刷新"));
}

// The cases sit on the edges of the ranges: morning begins at 5:00 and still holds at 10:59, noon
// begins at 11:00, afternoon at 14:00 and evening at 18:00, which lasts past midnight through
// 4:59.
TEST(WindowOverview, GreetingByLocalHour) {
  struct {
    int h, m;
    const char* word;
  } cases[] = {{10, 59, "早上好"}, {11, 0, "中午好"}, {14, 0, "下午好"},
               {18, 0, "晚上好"},  {4, 59, "晚上好"}, {5, 0, "早上好"}};
  for (const auto& c : cases) {
    Harness h;
    h.clock->set(at(c.h, c.m));
    h.signIn("http://127.0.0.1:1");
    h.app->testView().dash.account = Json{{"name", "Li"}};
    EXPECT_TRUE(h.draw().has(std::string(c.word) + "，Li")) << c.h << ":" << c.m;
    // Checks the function by itself too, so a failure tells a wrong word from a wrong hour taken
    // off the clock.
    EXPECT_EQ(greetingWord(c.h), c.word);
  }
}

TEST(WindowOverview, FiguresAndTheirCountUp) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  Frame empty = h.draw();
  EXPECT_GE(empty.texts("0").size(), 4u);  // no public figures yet
  PublicInfo p;
  p.OnlineNodes = 3;
  p.TotalNodes = 9;
  p.TokensServed = 1234567;
  p.Requests = 999;
  Harness h2;
  h2.signIn("http://127.0.0.1:1");
  h2.app->testView().dash.pub = p;
  Frame f = h2.draw();
  // 1234567 is shortened to one decimal and M, while 999 is still written out in full.
  EXPECT_TRUE(f.has("1.2M"));
  EXPECT_TRUE(f.has("999"));
  EXPECT_TRUE(f.has("3"));  // shown at once the first time
  EXPECT_TRUE(f.has("tokens"));
  // A change from 3 to 5 has one whole number between them, so a count-up can be told from a jump
  // by the 4.
  p.OnlineNodes = 5;
  h2.app->testView().dash.pub = p;
  std::vector<std::string> seen;
  // Eight frames, 100 ms apart, cover 700 ms. The clock moves after the draw, so the first frame
  // meets the new figure at the moment it arrives and still shows 3.
  for (int i = 0; i <= 7; ++i) {
    Frame fr = h2.draw();
    for (const char* v : {"3", "4", "5"}) {
      if (fr.has(v)) seen.push_back(v);
    }
    h2.clock->advance(100ms);
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "3");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "4"), seen.end());
  EXPECT_EQ(seen.back(), "5");
}

// The zeros drawn before any figures exist stand for no data, not for a value, so 7 and 9 must not
// count up from them.
TEST(WindowOverview, FiguresArrivingForTheFirstTimeShowAtOnce) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  EXPECT_GE(h.draw().texts("0").size(), 4u);  // nothing yet
  PublicInfo p;
  p.OnlineNodes = 7;
  p.TotalNodes = 9;
  h.app->testView().dash.pub = p;
  Frame f = h.draw();
  EXPECT_TRUE(f.has("7"));
  EXPECT_TRUE(f.has("9"));
}

TEST(WindowOverview, IsWholeInAWindowBelowTheMinimumSize) {
  // The window can be made 800 × 500 without a window manager; the overview
  // is still laid out whole (at the minimum) above the bottom inset.
  for (float dpr : {1.f, 2.f}) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    Frame f = h.draw(800, 500, dpr);
    const ui::Item* code = nullptr;
    for (const auto& it : f.items) {
      // Keeps the last match, since there is no break.
      if (it.kind == ui::OpKind::Fill && it.color == colCodeBg) code = &it;
    }
    ASSERT_NE(code, nullptr);
    const int bottom = code->rect.y + code->rect.h;
    // The limit comes from the minimum height and not from the 500 of the window: the code block
    // may reach past the window's edge but has to end 22 dp above the bottom of the layout.
    EXPECT_LE(bottom, static_cast<int>((kMinWindowDp.h - 22) * dpr));
    EXPECT_GE(code->clip.y + code->clip.h, bottom);  // not cut
  }
}

TEST(WindowShell, ContentKeepsA22dpInsetAtTheBottom) {
  for (float dpr : {1.f, 2.f}) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    h.app->testView().pg = PageId::Keys;
    // Sixty keys are meant to overfill the page, so the list's height is set by the space it gets
    // and not by its content.
    for (int i = 0; i < 60; ++i) {
      Key k;
      k.ID = i + 1;
      k.Kind = "client";
      k.Name = "钥匙" + std::to_string(i);
      k.Prefix = "ks-" + std::to_string(i);
      h.app->testView().dash.keys.push_back(k);
    }
    Frame f = h.draw(1100, 760, dpr);
    const ui::Item* list = nullptr;
    for (const auto& it : f.items) {
      // Finds the list by the address of its scroll state, which tells it from other scroll areas.
      if (it.kind == ui::OpKind::Scroll && it.target == &h.app->testView().keys.scroll) list = &it;
    }
    ASSERT_NE(list, nullptr);
    // 760 less 22 gives 738 px at scale 1 and 1476 px at scale 2.
    EXPECT_EQ(list->rect.y + list->rect.h, static_cast<int>((760 - 22) * dpr));
  }
}

TEST(WindowShell, LaysOutAtNoLessThanTheMinimumSize) {
  // Without a window manager the window can be made smaller than its
  // minimum; the layout stays that of the minimum and the window cuts it.
  for (float dpr : {1.f, 2.f}) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    Frame small = h.draw(800, 500, dpr);
    const ui::Item* btn = small.hit(h.app->testView().btns.refresh.area);
    ASSERT_NE(btn, nullptr);
    // The right edge keeps its 22 dp inset from the minimum width, not from the 800 of the window.
    EXPECT_EQ(btn->rect.x + btn->rect.w, static_cast<int>((kMinWindowDp.w - 22) * dpr));
    // The same layout as at the minimum itself.
    Frame atMin = h.draw(kMinWindowDp.w, kMinWindowDp.h, dpr);
    // Compares the text of the two frames as a whole, so a line that is missing or cut differently
    // would show up.
    EXPECT_EQ(small.joined(), atMin.joined());
    const ui::Item* btnMin = atMin.hit(h.app->testView().btns.refresh.area);
    ASSERT_NE(btnMin, nullptr);
    EXPECT_EQ(btn->rect.x, btnMin->rect.x);
    // Larger windows use their whole size.
    Frame big = h.draw(1600, 1000, dpr);
    // The button's width is taken from the small frame, as it doesn't depend on the window's size.
    // The right edge then has to lie at 1578 px for scale 1 and at 3156 px for scale 2.
    EXPECT_EQ(big.hit(h.app->testView().btns.refresh.area)->rect.x + btn->rect.w,
              static_cast<int>((1600 - 22) * dpr));
  }
}

// absent and no-docker share a sentence and offer the way to the install page, though their pills
// differ. An empty state gets the same result as exited: it shows as stopped, with no install
// button.
TEST(WindowOverview, LocalStatePillsSentencesAndTheInstallButton) {
  struct {
    const char* state;
    const char* pill;
    ui::Color col;
    const char* sentence;
    bool jump;
  } cases[] = {
      {"running", "运行中", colGreen, "本机节点运行中，正在替你赚收益。", false},
      {"absent", "未安装", colAmber, "本机还没接入 —— 去「装机」页体检一下，一键接进来。", true},
      {"no-docker", "未装 Docker", colTextSub, "本机还没接入 —— 去「装机」页体检一下，一键接进来。",
       true},
      {"exited", "已停止", colAmber, "本机节点已停止，恢复后开始赚收益。", false},
      {"", "已停止", colAmber, "本机节点已停止，恢复后开始赚收益。", false},
  };
  for (const auto& c : cases) {
    Harness h;
    h.signIn("http://127.0.0.1:1");
    h.app->testView().mach.nodeState = c.state;
    Frame f = h.draw();
    const ui::Item* pill = f.text(c.pill);
    ASSERT_NE(pill, nullptr) << c.state;
    EXPECT_EQ(pill->color, c.col) << c.state;
    EXPECT_TRUE(f.has(c.sentence)) << c.state;
    EXPECT_EQ(f.has("去装机 →"), c.jump) << c.state;
    // The hit area is checked besides the label, so the button can be neither painted without
    // working nor work without being seen.
    EXPECT_EQ(f.hit(h.app->testView().overview.installBtn.area) != nullptr, c.jump) << c.state;
  }
}

TEST(WindowOverview, AccountAndLocalCards) {
  Harness h;
  h.signIn("http://127.0.0.1:1");
  int64_t now = unixOf(h.clock->now());
  Node alive, dead;
  // One heartbeat is 10 s old and the other 500 s; the limit for being online lies between them,
  // which gives one of two.
  alive.LastHeartbeat = now - 10;
  dead.LastHeartbeat = now - 500;
  h.app->testView().dash.nodes = {alive, dead};
  // The username is missing and the e-mail is empty: both cases are to show the same dash.
  h.app->testView().dash.account = Json{{"name", "李雷"}, {"email", ""}};
  Frame f = h.draw();
  EXPECT_TRUE(f.has("2 台（1 台在线）"));
  EXPECT_EQ(h.app->onlineCount(), 1);
  EXPECT_GE(f.texts("—").size(), 2u);  // username and e-mail
  EXPECT_TRUE(f.has("testbox"));
  EXPECT_TRUE(f.has(std::string(buildOS()) + "/" + buildArch()));
  EXPECT_TRUE(f.has("NVIDIA GeForce RTX 4090"));
  // An empty name means that no card was found, and the line turns into a warning instead of
  // staying blank.
  h.app->testView().mach.gpu.clear();
  h.app->testView().mach.hostname.clear();
  Frame g = h.draw();
  EXPECT_TRUE(g.has("未检测到 NVIDIA 显卡（装上也只会跑 CPU，很慢）"));
}

TEST(WindowOverview, QuickstartCommandAndModelPill) {
  EXPECT_EQ(
      quickstartCommand(""),
      "curl https://center.kestrune.com/v1/chat/completions \\\n"
      "  -H \"Authorization: Bearer ks-你的钥匙\" \\\n"
      "  -H \"Content-Type: application/json\" \\\n"
      "  -d '{\"model\":\"kestrune\",\"messages\":[{\"role\":\"user\",\"content\":\"你好\"}]}'");
  Harness h;
  h.signIn("http://127.0.0.1:1");
  EXPECT_TRUE(h.draw().has("kestrune"));
  h.app->testView().dash.model = "qwen-7b";
  Frame f = h.draw();
  EXPECT_TRUE(f.has("qwen-7b"));
  EXPECT_TRUE(f.hasContaining("\"model\":\"qwen-7b\""));
  // The command is painted as one text item per line, so a single line can be looked up by its
  // exact text.
  const ui::Item* code = f.text("  -H \"Content-Type: application/json\" \\");
  ASSERT_NE(code, nullptr);
  EXPECT_TRUE(code->font.mono);
  EXPECT_EQ(code->color, colCodeText);
}

TEST(WindowOverview, CopyButtonLabelHoldsForTwoSecondsAfterTheLastCopy) {
  Harness h;
  // Counts the frame requests, and apart from them those made while the app's lock was held, which
  // must stay at 0.
  LockProbe probe(*h.app);
  h.signIn("http://127.0.0.1:1");
  EXPECT_TRUE(h.draw().has("复制"));
  h.app->testView().overview.copyBtn.area.queueClick();
  EXPECT_TRUE(h.draw().has("已复制 ✓"));  // the click's own frame shows it
  EXPECT_EQ(ui::clipboardText(), quickstartCommand(""));
  // The frame that puts the label back is asked for after 2 s, not from
  // inside the locked layout.
  for (int i = 0; i < 600 && probe.requests() == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(probe.requests(), 1);
  EXPECT_EQ(probe.underLock(), 0);
  // The wait above ran in real time, but the app's clock stands still, so by that clock no time
  // has passed since the copy and the label holds.
  EXPECT_TRUE(h.draw().has("已复制 ✓"));
  h.clock->advance(1500ms);
  h.app->testView().overview.copyBtn.area.queueClick();
  // The queued click is handled by this draw, which therefore sets the moment the two seconds
  // start from again.
  h.draw();
  h.clock->advance(1900ms);  // 3.4 s after the first, 1.9 s after the second
  EXPECT_TRUE(h.draw().has("已复制 ✓"));
  h.clock->advance(200ms);
  // Now 2.1 s after the second copy, just past the limit.
  EXPECT_TRUE(h.draw().has("复制"));
  EXPECT_FALSE(h.draw().has("已复制 ✓"));
}

// --- overrides --------------------------------------------------------------------

TEST(WindowOverrides, PageTabAndScroll) {
  // A page is found by its title, its lower-case name or its index. Anything else, such as 5,
  // which is past the last page, or Nodes with a capital, gives no value, and the overview is
  // used.
  struct {
    const char* v;
    int pg;
  } pages[] = {{"我的设备", 2}, {"nodes", 2}, {"2", 2}, {"5", 0},
               {"Nodes", 0},    {"装机", 4},  {"0", 0}, {"", 0}};
  for (const auto& c : pages) {
    EXPECT_EQ(pageIndex(pageFromOverride(c.v).value_or(PageId::Overview)), c.pg) << c.v;
  }
  // Indexes 0 to 2 are accepted; 3, -1 and text give no value and end at tab 0.
  struct {
    const char* v;
    int tab;
  } tabs[] = {{"2", 2}, {"3", 0}, {"-1", 0}, {"1", 1}, {"x", 0}, {"", 0}};
  for (const auto& c : tabs) EXPECT_EQ(earningsTabFromOverride(c.v).value_or(0), c.tab) << c.v;

  FakeServer center;
  center.onJson("GET", "/api/public", kPublicBody);
  // Set before the Harness because the scroll override is read when the app is built. The page and
  // the tab are read by asyncInit, so setting them later is early enough. The capital E keeps this
  // one from matching.
  ScopedEnv se("KESTRUNE_SCROLL", "End");
  Harness h;
  h.useCenter(center.url());
  ScopedEnv pe("KESTRUNE_PAGE", "我的设备");
  ScopedEnv te("KESTRUNE_ETAB", "2");
  h.app->asyncInit();
  EXPECT_EQ(h.app->testView().pg, PageId::Nodes);
  EXPECT_EQ(h.app->testView().earnings.tab, 2);
  EXPECT_FALSE(h.app->testView().install.scrollToEnd);
  ASSERT_TRUE(h.waitTasks());
  EXPECT_EQ(center.count("/api/public"), 1u);  // signed out: the public figures only
  EXPECT_EQ(h.app->dashboard().pub->TotalNodes, 9);
  Frame f = h.draw();
  EXPECT_TRUE(f.has("登录"));  // signed out: the sign-in page first, whatever the page
  ScopedEnv se2("KESTRUNE_SCROLL", "end");
  Harness h2;
  // Needs no asyncInit: the lower-case word has already taken effect in the constructor.
  EXPECT_TRUE(h2.app->testView().install.scrollToEnd);
}

TEST(WindowOverrides, ClaimCodeAndCheckupAtStart) {
  FakeServer center;
  center.onJson("GET", "/api/public", kPublicBody);
  Harness h;
  h.useCenter(center.url());
  ScopedEnv claim("KESTRUNE_CLAIM", "KS-ABCD-1234");
  ScopedEnv check("KESTRUNE_CHECKUP", "1");
  h.app->asyncInit();
  {
    // Work started by asyncInit may be changing the checkup on another thread, so it is read under
    // the lock.
    std::lock_guard<std::mutex> l(h.app->lock());
    EXPECT_TRUE(h.app->checkup().started);
  }
  ui::processEvents(50);  // the editor is written on the GUI thread
  EXPECT_EQ(h.app->testView().install.claimCode.text(), "KS-ABCD-1234");
  ASSERT_TRUE(h.waitTasks());
  h.finishCheckup();
  std::lock_guard<std::mutex> l(h.app->lock());
  EXPECT_FALSE(h.app->checkup().running);
  // The finished list has one item for each name the window shows, so no row is left without a
  // result.
  EXPECT_EQ(h.app->checkup().items.size(), windowItemNames().size());
}

// --- refresh and sign-out ------------------------------------------------------------

struct CenterFixture {
  // Declared before h so that it is destroyed after it: the app may still talk to the server while
  // it goes down.
  FakeServer center;
  std::unique_ptr<ScopedEnv> env;
  // false puts off building the app until the constructor calls build, when the environment
  // already names the fake center.
  Harness h{false};
  CenterFixture() {
    env = std::make_unique<ScopedEnv>("KESTRUNE_CENTER", center.url());
    center.onJson("GET", "/api/public", kPublicBody);
    center.onJson("GET", "/api/earnings", R"({"summary":{"total_yuan":12.5}})");
    h.build();
    h.signIn(center.url());
    // The body is stamped with the harness's clock, by which the first device is online and the
    // second is not.
    center.onJson("GET", "/api/me", meBody(unixOf(h.clock->now())));
  }
};

TEST(WindowRefresh, PublishesMeAndPublicAndIsSingleFlight) {
  CenterFixture fx;
  LockProbe probe(*fx.h.app);
  fx.center.on("GET", "/api/me", [&](const httplib::Request&) {
    Reply r = json(meBody(unixOf(fx.h.clock->now())));
    // Long enough for the first refresh to be still running when the second is asked for and the
    // frame is drawn.
    r.delay = 300ms;
    return r;
  });
  fx.h.app->refresh();
  fx.h.app->refresh();  // dropped: one is running
  EXPECT_TRUE(fx.h.draw().has("刷新中…"));
  ASSERT_TRUE(fx.h.waitTasks());
  EXPECT_EQ(fx.center.count("/api/me"), 1u);
  // The dropped call doesn't count as started, so the server's count and the app's agree.
  EXPECT_EQ(fx.h.app->testView().refreshesStarted.load(), 1);
  App& a = *fx.h.app;
  EXPECT_FALSE(a.refreshState().loading);
  EXPECT_EQ(a.dashboard().nodes.size(), 2u);
  EXPECT_EQ(a.dashboard().model, "qwen-7b");
  EXPECT_EQ(strOf(a.dashboard().account, "name"), "李雷");
  ASSERT_TRUE(a.dashboard().earn.has_value());
  EXPECT_DOUBLE_EQ(a.dashboard().earn->Summary.TotalYuan, 12.5);
  EXPECT_EQ(a.refreshState().loadedAt, fx.h.clock->now());
  EXPECT_GE(a.testView().relay->requests(), 1);
  EXPECT_GE(probe.requests(), 1);
  // Frame requests have to come after the lock is released, since drawing takes the same lock.
  EXPECT_EQ(probe.underLock(), 0);
  for (const auto& r : fx.center.requests()) {
    if (r.path == "/api/me") {
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    }
  }
  Frame f = fx.h.draw();
  EXPECT_TRUE(f.has("2 台（1 台在线）"));
  EXPECT_TRUE(f.has("中午好，李雷") || f.has("早上好，李雷"));
  // A second press once it finished starts another.
  fx.h.app->testView().btns.refresh.area.queueClick();
  // The press is routed by this draw; without it the queued click would start nothing.
  fx.h.draw();
  ASSERT_TRUE(fx.h.waitTasks());
  EXPECT_EQ(fx.center.count("/api/me"), 2u);
}

TEST(WindowRefresh, EveryRefreshAsksForAFrameAsItStarts) {
  // The periodic task, a sign-in and a device action start refreshes without
  // any input that would draw a frame: the start itself must ask for one.
  CenterFixture fx;
  App& a = *fx.h.app;
  // Builds a handler that answers after 400 ms. body is captured by value, as the handler outlives
  // both this call and the temporary passed in.
  auto slow = [&](const std::string& body) {
    return [body](const httplib::Request&) {
      Reply r = json(body);
      r.delay = 400ms;
      return r;
    };
  };
  fx.center.on("GET", "/api/me", slow(meBody(unixOf(fx.h.clock->now()))));
  fx.center.on("GET", "/api/public", slow(kPublicBody));
  struct {
    const char* what;
    std::function<void()> start;
    bool signedIn;
  } cases[] = {
      {"dashboard", [&] { a.refresh(); }, true},
      {"periodic, local state changed", [&] { a.periodicStep(); }, true},
      {"public figures, signed out", [&] { a.refreshPublic(); }, false},
  };
  for (auto& c : cases) {
    // The last case runs signed out. Guest mode and the install page keep the top bar, where the
    // status is looked for; the sign-in page would take its place.
    if (!c.signedIn) {
      a.logout();
      a.testView().guest = true;
      a.testView().pg = PageId::Install;
    }
    // Changes what the local probe answers, so the periodic step finds a new state and has a
    // reason to refresh.
    if (std::string(c.what).rfind("periodic", 0) == 0) fx.h.nodeState = "running";
    // Taken after the sign-out and the other preparations, so requests they made are not counted
    // for the start.
    int before = a.testView().relay->requests();
    c.start();
    // Checked as soon as the call returns, with the answers still held back for 400 ms, so the
    // request can't be owed to the result.
    EXPECT_GT(a.testView().relay->requests(), before) << c.what;
    EXPECT_TRUE(fx.h.draw().has("刷新中…")) << c.what;
    ASSERT_TRUE(fx.h.waitTasks());
    EXPECT_FALSE(fx.h.draw().has("刷新中…")) << c.what;
  }
}

TEST(WindowRefresh, ASessionThatTookOverDuringARefreshGetsItsOwnData) {
  CenterFixture fx;
  App& a = *fx.h.app;
  {
    std::lock_guard<std::mutex> l(a.lock());
    // Ends the session by hand, with both fields changed together under the lock, as a refresh on
    // another thread reads them.
    a.testView().sess.reset();
    a.testView().loggedIn = false;
  }
  fx.center.on("GET", "/api/public", [](const httplib::Request&) {
    Reply r = json(kPublicBody);
    // Keeps the signed-out refresh busy while the new session takes over and its own refresh is
    // turned away.
    r.delay = 300ms;
    return r;
  });
  a.refresh();  // signed out (the periodic task does this too)
  fx.h.signIn(fx.center.url(), "tok2");
  a.refresh();  // dropped: the first still runs
  ASSERT_TRUE(fx.h.waitTasks());
  EXPECT_FALSE(a.refreshState().loading);
  EXPECT_TRUE(a.signedIn());
  // The dropped call leaves a debt: when the first refresh ends, the app has to see that the
  // session has changed and load again. Otherwise the new account would stay empty until the next
  // refresh.
  ASSERT_EQ(a.dashboard().nodes.size(), 2u);  // loaded for the new session, not left empty
  EXPECT_EQ(strOf(a.dashboard().account, "name"), "李雷");
  auto reqs = fx.center.requests();
  std::string lastAuth;
  // Each match overwrites the one before, so the token of the latest request is left.
  for (const auto& r : reqs) {
    if (r.path == "/api/me") lastAuth = r.header("Authorization");
  }
  EXPECT_EQ(lastAuth, "Bearer tok2");
}

// A session ends when the status is 401, or when the message says 未登录 or contains 401, whatever
// the status. Other failures, including a 200 that carries no account, set the error and leave the
// session alone.
TEST(WindowRefresh, RejectedSessionSignsOutOtherFailuresKeepTheData) {
  struct {
    const char* name;
    int status;
    const char* body;
    bool signedOut;
  } cases[] = {
      {"未登录 text", 403, R"({"error":{"message":"未登录"}})", true},
      {"401 in the text", 500, R"({"error":{"message":"upstream 401"}})", true},
      {"401 without a message (AuthError)", 401, "", true},
      {"401 with another message (AuthError)", 401, R"({"error":{"message":"token expired"}})",
       true},
      {"server error", 500, R"({"error":{"message":"数据库忙"}})", false},
      // A success without an account is no account: not an empty card.
      {"empty 200", 200, "", false},
      {"200 without an account object", 200, R"({"account":null,"nodes":[]})", false},
  };
  for (const auto& c : cases) {
    CenterFixture fx;
    App& a = *fx.h.app;
    Session s;
    s.Center = fx.center.url();
    s.Token = "tok";
    // Puts the session on disk as well, so that the removal of its file can be seen further down.
    ASSERT_TRUE(saveSession(*platformOs(), s));
    Node old;
    // A marker that is not in any answer: if it is still there afterwards, the failed refresh has
    // left the list alone.
    old.NodeID = "old";
    a.testView().dash.nodes = {old};
    fx.center.onJson("GET", "/api/me", c.body, c.status);
    a.refresh();
    ASSERT_TRUE(fx.h.waitTasks());
    EXPECT_EQ(a.signedIn(), !c.signedOut) << c.name;
    EXPECT_EQ(a.testView().sess.has_value(), !c.signedOut) << c.name;
    EXPECT_EQ(std::filesystem::exists(sessionPath(*platformOs())), !c.signedOut) << c.name;
    EXPECT_FALSE(a.refreshState().loadErr.empty()) << c.name;
    ASSERT_EQ(a.dashboard().nodes.size(), 1u) << c.name;  // old data stays in every case
    EXPECT_EQ(a.dashboard().nodes[0].NodeID, "old");
    EXPECT_NE(a.refreshState().loadedAt, ui::Time{}) << c.name;  // the public figures arrived
    Frame f = fx.h.draw();
    // The sign-in page has to appear in exactly the cases that end the session.
    EXPECT_EQ(f.has("密码登录"), c.signedOut) << c.name;
  }
}

TEST(WindowRefresh, UnreachableCenterKeepsTheWindowSignedInWithoutATime) {
  Harness h;
  // Nothing listens on this port, so the public figures fail along with the account.
  std::string dead = "http://127.0.0.1:" + std::to_string(closedPort());
  h.useCenter(dead);
  h.signIn(dead);
  h.app->refresh();
  ASSERT_TRUE(h.waitTasks());
  EXPECT_TRUE(h.app->signedIn());
  EXPECT_FALSE(h.app->refreshState().loadErr.empty());
  // In the test before, the public figures arrived and set the time; here no request succeeds, so
  // it stays unset.
  EXPECT_EQ(h.app->refreshState().loadedAt, ui::Time{});
  EXPECT_FALSE(h.draw().hasContaining("更新于"));
}

TEST(WindowRefresh, NodeActionsSendTheirCommandThenRefresh) {
  struct {
    NodeCommand cmd;
    const char* path;
  } cases[] = {
      {NodeCommand::Stop, "/api/nodes/n1/stop"},
      {NodeCommand::Start, "/api/nodes/n1/start"},
      {NodeCommand::Retry, "/api/nodes/n1/retry"},
  };
  for (const auto& c : cases) {
    CenterFixture fx;
    // Accepts any command under this prefix, so a wrong path shows up in the recorded requests and
    // not as a failed action.
    fx.center.onPrefix("POST", "/api/nodes/", [](const httplib::Request&) { return json("{}"); });
    fx.h.app->nodeAction("n1", c.cmd);
    ASSERT_TRUE(fx.h.waitTasks());
    std::vector<std::string> posts;
    for (const auto& r : fx.center.requests()) {
      if (r.method == "POST") posts.push_back(r.path);
    }
    EXPECT_EQ(posts, (std::vector<std::string>{c.path})) << c.path;
    EXPECT_EQ(fx.center.count("/api/me"), 1u) << c.path;  // and the list refreshed
  }
  CenterFixture failing;
  failing.center.onPrefix("POST", "/api/nodes/", [](const httplib::Request&) {
    return json(R"({"error":{"message":"设备不存在"}})", 404);
  });
  failing.h.app->testView().load.loading =
      true;  // a refresh already runs: the one that follows is dropped
  failing.h.app->nodeAction("zz", NodeCommand::Stop);
  ASSERT_TRUE(failing.h.waitTasks());
  // With the refresh dropped, nothing clears or replaces the message of the action, which is what
  // this check depends on.
  EXPECT_EQ(failing.h.app->refreshState().loadErr, "操作失败：设备不存在");
  failing.h.app->nodeAction("zz", NodeCommand::Retry);
  ASSERT_TRUE(failing.h.waitTasks());
  // Retry has wording of its own, while Stop uses the general one.
  EXPECT_EQ(failing.h.app->refreshState().loadErr, "重试失败：设备不存在");
  EXPECT_EQ(failing.center.count("/api/me"), 0u);
}

TEST(WindowSignOut, ClearsTheAccountButKeepsPublicDataAndPage) {
  CenterFixture fx;
  App& a = *fx.h.app;
  Session s;
  s.Center = fx.center.url();
  s.Token = "tok";
  ASSERT_TRUE(saveSession(*platformOs(), s));
  a.refresh();
  ASSERT_TRUE(fx.h.waitTasks());
  // The refresh doesn't fill these, so they are set by hand to show that signing out resets them.
  a.testView().wrenlyKey = "wk";
  a.testView().dash.balance = 3;
  a.testView().dash.balanceUsed = 1;
  a.testView().dash.balanceOK = true;
  a.testView().pg = PageId::Keys;
  a.testView().btns.logout.area.queueClick();
  Frame f = fx.h.draw();  // routed by this frame's click handling
  EXPECT_FALSE(a.signedIn());
  EXPECT_FALSE(a.testView().sess.has_value());
  EXPECT_TRUE(a.testView().wrenlyKey.empty());
  EXPECT_EQ(a.dashboard().balance, 0);
  EXPECT_EQ(a.dashboard().balanceUsed, 0);
  EXPECT_FALSE(a.dashboard().balanceOK);
  EXPECT_TRUE(a.dashboard().account.empty());
  EXPECT_TRUE(a.dashboard().nodes.empty());
  EXPECT_TRUE(a.dashboard().keys.empty());
  EXPECT_FALSE(std::filesystem::exists(sessionPath(*platformOs())));
  // The public figures and the earnings are not cleared with the account: they were loaded by the
  // refresh above and are still there.
  EXPECT_TRUE(a.dashboard().pub.has_value());
  EXPECT_TRUE(a.dashboard().earn.has_value());
  EXPECT_EQ(a.testView().pg, PageId::Keys);
  // The client must lose its token too, or later requests would still go out in the name of the
  // old session.
  EXPECT_TRUE(a.testView().cl.Token.empty());
  // The click is handled before the page is chosen, so the very frame that routes it already shows
  // the sign-in page.
  EXPECT_TRUE(f.has("密码登录"));
}

TEST(WindowBalance, UsesTheWindowKeyOrTheSessionKeyAndSetsTheName) {
  FakeServer wrenly;
  wrenly.onJson("POST", "/api/desktop/usage",
                R"({"success":true,"balance":8.5,"used":1.25,"display_name":"小明"})");
  Harness h;
  LockProbe probe(*h.app);
  h.useWrenly(wrenly.url());
  h.app->refreshBalance();  // no key at all: nothing is sent
  ASSERT_TRUE(h.waitTasks());
  EXPECT_EQ(wrenly.count("/api/desktop/usage"), 0u);
  h.signIn("http://127.0.0.1:1");
  // The window has no key of its own yet, so the one stored in the session is sent.
  h.app->testView().sess->WrenlyAPIKey = "sess-key";
  h.app->refreshBalance();
  ASSERT_TRUE(h.waitTasks());
  ASSERT_EQ(wrenly.count("/api/desktop/usage"), 1u);
  EXPECT_NE(wrenly.requests()[0].body.find("sess-key"), std::string::npos);
  EXPECT_TRUE(h.app->dashboard().balanceOK);
  EXPECT_DOUBLE_EQ(h.app->dashboard().balance, 8.5);
  EXPECT_DOUBLE_EQ(h.app->dashboard().balanceUsed, 1.25);
  // The answer's display_name is written into the account as its name.
  EXPECT_EQ(strOf(h.app->dashboard().account, "name"), "小明");
  EXPECT_GE(probe.requests(), 1);
  EXPECT_EQ(probe.underLock(), 0);  // the redraw is asked for after the lock
  h.app->testView().wrenlyKey = "win-key";
  h.app->refreshBalance();
  ASSERT_TRUE(h.waitTasks());
  // Both keys are set now and the window's own is sent: it goes before the session's.
  EXPECT_NE(wrenly.requests()[1].body.find("win-key"), std::string::npos);
}

// --- through the canvas ----------------------------------------------------------------

TEST(WindowCanvas, AClickOnANavigationEntryReachesHandleClicks) {
  ensureQt();
  TempHome home;
  AppOptions o;
  o.os = &testOs();
  o.options.center = CenterBase(envOr("KESTRUNE_CENTER"));
  o.options.wrenly = WrenlyBase(envOr("KESTRUNE_WRENLY_BASE"));
  // A periodic refresh could ask for frames by itself and spoil the count of an idle window at the
  // end.
  o.startPeriodic = false;
  // Fixed answers keep the test apart from the machine it runs on.
  o.probes.hostName = [] { return Result<std::string>("box"); };
  o.probes.localGPU = [] { return std::string(); };
  o.probes.localNodeState = [] { return std::string("running"); };
  // Time stands still until it is advanced by hand, which lets the fade be caught at its first
  // step.
  auto clock = std::make_shared<ManualClock>(at(9, 30));
  o.clock = [clock] { return clock->now(); };
  WindowHost w = openWindow(o);
  EXPECT_EQ(w.win->minimumSizeDp(), kMinWindowDp);
  {
    std::lock_guard<std::mutex> l(w.app->lock());
    Session s;
    s.Center = "http://127.0.0.1:1";
    s.Token = "t";
    w.app->testView().sess = s;
    w.app->testView().loggedIn = true;
  }
  w.win->frameNow();
  const ui::Item* hit = nullptr;
  // A copy of the items that has to live as long as hit, which points into it.
  auto items = ui::flatten(w.win->lastOps());
  // The page background is filled once; the page fade adds a second fill.
  auto pageFills = [&]() {
    int n = 0;
    for (const auto& it : ui::flatten(w.win->lastOps())) {
      // Compares red, green and blue but not alpha, so a fade in the page's colour counts whatever
      // its opacity.
      if (it.kind == ui::OpKind::Fill && it.color.r == colPageBg.r && it.color.g == colPageBg.g &&
          it.color.b == colPageBg.b) {
        ++n;
      }
    }
    return n;
  };
  for (const auto& it : items) {
    if (it.kind == ui::OpKind::Hit &&
        it.target == &w.app->testView().btns.nav[pageIndex(PageId::Keys)].area) {
      hit = &it;
    }
  }
  ASSERT_NE(hit, nullptr);
  // The recorded rects are in device pixels while the click is given in dp. At scale 2 a centre at
  // pixel 300 has to be clicked at 150.
  float dpr = w.win->devicePixelRatio();
  w.win->injectClick(static_cast<int>((hit->rect.x + hit->rect.w / 2) / dpr),
                     static_cast<int>((hit->rect.y + hit->rect.h / 2) / dpr));
  EXPECT_EQ(w.app->testView().pg, PageId::Overview);  // takes effect in the next frame
  ui::processEvents(100);
  EXPECT_EQ(w.app->testView().pg, PageId::Keys);
  bool titled = false;
  for (const auto& it : ui::flatten(w.win->lastOps())) {
    // The subtitle shows that the new page was really drawn, beyond the change of the state.
    titled = titled || (it.kind == ui::OpKind::Text && it.text == pageInfo(PageId::Keys).subtitle);
  }
  EXPECT_TRUE(titled);
  // The page fade started in the click's own frame (the clock stands still,
  // so it shows its first step), not at some later mouse move.
  EXPECT_EQ(pageFills(), 2);
  // Moves the app's time past the end of the animations; until then they would ask for frame after
  // frame.
  clock->advance(1000ms);
  // Once the ticker's deadline has passed (page fade, count-ups), an idle
  // window draws nothing at all.
  do {
    // Handles events at least once before the ticker is asked, so the window gets a chance to draw
    // at the new time.
    ui::processEvents(50);
  } while (w.app->testView().ticker->running());
  ui::processEvents(50);
  long frames = w.win->framesDrawn();
  // 700 ms of handling events must not add a single frame to the count taken before.
  ui::processEvents(700);
  EXPECT_EQ(w.win->framesDrawn(), frames);
  // Waits until the ticker has come to rest before the window and the app go out of scope.
  w.app->testView().ticker->waitStopped();
}

}  // namespace
}  // namespace kestrune::testing
