// The devices page (display order, columns, pills, the operation text, the
// action buttons against the simulated platform) and the keys page.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "center/api.h"
#include "center/wrenly.h"
#include "devcenter.h"
#include "pages_fixture.h"
#include "server.h"
#include "window/pages/keys.h"
#include "window/pages/nodes.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

Node node(const std::string& id, const std::string& name, const std::string& state,
          int64_t heartbeat) {
  Node n;
  n.NodeID = id;
  n.Name = name;
  n.State = state;
  n.LastHeartbeat = heartbeat;
  return n;
}

struct NodesHarness : Harness {
  int64_t now = unixOf(clock->now());
  NodesHarness() {
    signIn("http://127.0.0.1:1");
    app->testView().pg = PageId::Nodes;
  }
  // The center's answer: these devices.
  Frame show(std::vector<Node> nodes) {
    app->testView().dash.nodes = std::move(nodes);
    app->testView().dash.accountAt = clock->now();
    return draw();
  }
};

// The texts of the first column's first lines, top to bottom.
std::vector<std::string> namesShown(const Frame& f, const std::vector<std::string>& names) {
  std::vector<std::pair<int, std::string>> at;
  for (const auto& n : names) {
    if (const ui::Item* t = f.text(n)) at.emplace_back(t->rect.y, n);
  }
  std::sort(at.begin(), at.end());
  std::vector<std::string> out;
  for (auto& [y, n] : at) out.push_back(n);
  return out;
}

TEST(WindowNodes, DisplayOrderByStateRankThenName) {
  struct {
    std::vector<std::pair<const char*, const char*>> in;  // name, state
    std::vector<const char*> want;
  } cases[] = {
      {{{"f", "failed"}, {"o", "online"}, {"s", "stopped"}, {"i", "installing"}},
       {"o", "i", "f", "s"}},
      {{{"b", "online"}, {"a", "online"}}, {"a", "b"}},
      {{{"Z", "standby"}, {"a", ""}, {"Y", "disk_full"}, {"x", "update_failed"}, {"w", "draining"}},
       {"w", "Y", "x", "Z", "a"}},  // byte order: capitals first
      {{{"乙", "booting"}, {"甲", "downloading"}, {"b", "updating"}}, {"b", "乙", "甲"}},
  };
  for (const auto& c : cases) {
    std::vector<Node> nodes;
    std::vector<std::string> names;
    for (const auto& [name, state] : c.in) {
      nodes.push_back(node(std::string("id-") + name, name, state, 0));
      names.push_back(name);
    }
    std::vector<std::string> want(c.want.begin(), c.want.end());
    std::vector<std::string> got;
    for (const Node& n : displayOrder(nodes)) got.push_back(n.Name);
    EXPECT_EQ(got, want);
    NodesHarness h;
    EXPECT_EQ(namesShown(h.show(nodes), names), want);
    // The stored list keeps the center's order.
    EXPECT_EQ(h.app->dashboard().nodes.front().Name, c.in.front().first);
  }
  // Equal rank and name: the center's order.
  std::vector<Node> same{node("n1", "a", "online", 0), node("n2", "a", "online", 0),
                         node("n0", "a", "online", 0)};
  auto sorted = displayOrder(same);
  EXPECT_EQ(sorted[0].NodeID, "n1");
  EXPECT_EQ(sorted[1].NodeID, "n2");
  EXPECT_EQ(sorted[2].NodeID, "n0");
}

TEST(WindowNodes, TitleCountsAliveNodesAndEmptyAccount) {
  NodesHarness h;
  Frame f = h.show({node("a", "a", "online", h.now - 5), node("b", "b", "online", h.now - 91),
                    node("c", "c", "starting", h.now - 90)});
  EXPECT_TRUE(f.has("我的设备"));
  EXPECT_TRUE(f.has("3 台 · 2 台在线"));
  for (const char* head : {"名称", "状态", "模型 / 进度", "引擎", "磁盘", "最近心跳", "操作"}) {
    EXPECT_TRUE(f.has(head)) << head;
  }
  Frame empty = h.show({});
  EXPECT_TRUE(empty.has("还没有设备接进来"));
  EXPECT_TRUE(empty.has("去「装机」页面，点一下就能把本机接进来。"));
  EXPECT_FALSE(empty.has("名称"));
}

TEST(WindowNodes, StatePillForEveryState) {
  struct {
    const char* state;
    bool stopped;
    int64_t age;  // heartbeat age in seconds; -1: none yet
    const char* text;
    ui::Color dot, fill;
  } cases[] = {
      {"online", false, 5, "在线", colGreen, colGreenSoft},
      {"standby", false, 5, "待机", colGreen, colGreenSoft},
      {"booting", false, 5, "装机中", colAmber, colAmberSoft},
      {"installing", false, 5, "装机中", colAmber, colAmberSoft},
      {"starting", false, 5, "启动中", colAmber, colAmberSoft},
      {"downloading", false, 5, "下载模型", colAmber, colAmberSoft},
      {"updating", false, 5, "更新中", colAmber, colAmberSoft},
      {"draining", false, 5, "排空中", colAmber, colAmberSoft},
      {"failed", false, 5, "启动失败", colRed, colRedSoft},
      {"update_failed", false, 5, "更新失败", colRed, colRedSoft},
      {"disk_full", false, 5, "磁盘不足", colRed, colRedSoft},
      {"stopped", false, 5, "已停用", colTextSub, colSoft},
      {"mystery", false, 5, "离线", colTextSub, colSoft},
      {"", false, 5, "离线", colTextSub, colSoft},
      {"online", false, 91, "离线", colTextSub, colSoft},
      {"online", false, -1, "离线", colTextSub, colSoft},
      // Stopped is never alive, and says so rather than "离线".
      {"online", true, 5, "已停用", colTextSub, colSoft},
      {"stopped", true, -1, "已停用", colTextSub, colSoft},
      {"failed", true, 3 * 3600, "已停用", colTextSub, colSoft},
      // Set up but not heard from yet: still booting; once heard from and
      // gone quiet, offline.
      {"booting", false, -1, "装机中", colAmber, colAmberSoft},
      {"installing", false, -1, "装机中", colAmber, colAmberSoft},
      {"booting", false, 91, "离线", colTextSub, colSoft},
      {"starting", false, -1, "离线", colTextSub, colSoft},
  };
  for (const auto& c : cases) {
    NodesHarness h;
    Node n = node("n1", "机器", c.state, c.age < 0 ? 0 : h.now - c.age);
    n.Stopped = c.stopped;
    Frame f = h.show({n});
    const ui::Item* t = f.text(c.text);
    ASSERT_NE(t, nullptr) << c.state << " " << c.age;
    EXPECT_EQ(t->color, c.dot) << c.state;
    EXPECT_EQ(f.fillAt(t->rect.x, t->rect.y + t->rect.h / 2)->color, c.fill) << c.state;
    bool dotSeen = false;
    for (const auto& it : f.items) {
      dotSeen |= it.kind == ui::OpKind::Circle && it.color == c.dot && it.rect.x < t->rect.x &&
                 std::abs(it.rect.y - t->rect.y) < t->rect.h;
    }
    EXPECT_TRUE(dotSeen) << c.state;
    EXPECT_FALSE(f.has("运维通道"));
  }
  NodesHarness h;
  Node dbg = node("n1", "机器", "online", h.now);
  dbg.DebugOpen = true;
  Frame f = h.show({dbg});
  const ui::Item* ops = f.text("运维通道");
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->color, colAccentText);
  EXPECT_EQ(f.fillAt(ops->rect.x, ops->rect.y + ops->rect.h / 2)->color, colAccentSoft);
  EXPECT_GT(ops->rect.y, f.text("在线")->rect.y);
}

TEST(WindowNodes, ColumnsOperationTextDiskAndHeartbeat) {
  struct {
    std::optional<NodeDetail> detail;
    const char* line;  // "" none
    bool red;
  } ops[] = {
      {NodeDetail{"download", 42, "", nullptr}, "下载中 42%", false},
      {NodeDetail{"pull_image", std::nullopt, "", nullptr}, "拉取镜像", false},
      {NodeDetail{"warm_cache", 3, "", nullptr}, "处理中（warm_cache） 3%", false},
      {NodeDetail{"set_model", std::nullopt, "", nullptr}, "切换模型", false},
      {NodeDetail{"collect_logs", std::nullopt, "", nullptr}, "收日志", false},
      {NodeDetail{"restart", 100, "", nullptr}, "重启引擎 100%", false},
      {NodeDetail{"", 7, "", nullptr}, " 7%", false},
      {NodeDetail{"verify", std::nullopt, "", nullptr}, "校验中", false},
      {NodeDetail{"upgrade_engine", 15, "", nullptr}, "升级框架 15%", false},
      {NodeDetail{"restart", 5, "显存不足", nullptr}, "显存不足", true},
      {std::nullopt, "", false},
  };
  for (const auto& c : ops) {
    Node n = node("nd-1", "  ", "online", 0);
    n.ModelVersion = "kestrune-32b-v3";
    n.StateDetail = c.detail;
    EXPECT_EQ(operationText(n), c.line);
    NodesHarness h;
    n.LastHeartbeat = h.now - 120;
    Frame f = h.show({n});
    const ui::Item* model = f.text("kestrune-32b-v3");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->color, c.red ? colRed : colText) << c.line;
    if (*c.line) {
      const ui::Item* line = f.text(c.line);
      ASSERT_NE(line, nullptr) << c.line;
      EXPECT_EQ(line->color, colTextMuted);
      EXPECT_EQ(line->font.px, 10);
      EXPECT_GT(line->rect.y, model->rect.y);
    }
    EXPECT_TRUE(f.has("—"));     // the blank name
    EXPECT_TRUE(f.has("nd-1"));  // no GPU: the ID
    EXPECT_TRUE(f.has("2 分钟前"));
  }
  NodesHarness h;
  Node a = node("a", "甲", "online", h.now), b = node("b", "乙", "online", 0);
  a.DiskFreeGiB = 123.6;
  a.GPU = "NVIDIA RTX 4090";
  a.EngineDir = "/opt/engine";
  a.Quant = "IQ3_S";
  b.ModelVersion = "";
  Frame f = h.show({a, b});
  for (const char* s : {"124G", "NVIDIA RTX 4090", "/opt/engine", "IQ3_S", "刚刚"}) {
    EXPECT_TRUE(f.has(s)) << s;
  }
  EXPECT_EQ(f.text("磁盘")->rect.x, f.text("124G")->rect.x);  // the header over its values
  EXPECT_FALSE(f.has("a"));                                   // the GPU stands in the ID's place
  EXPECT_EQ(f.texts("—").size(), 4u);                         // b: model, engine, disk, heartbeat
}

TEST(WindowNodes, ActionButtonsByState) {
  struct {
    const char* state;
    bool stopped;
    const char* stopText;
    ui::Color stopFill;
    bool retry;
  } cases[] = {
      {"stopped", true, "恢复", colAccent, false}, {"disk_full", false, "停用", colCard, true},
      {"failed", false, "停用", colCard, true},    {"update_failed", false, "停用", colCard, true},
      {"online", false, "停用", colCard, false},
  };
  for (const auto& c : cases) {
    NodesHarness h;
    Node n = node("nd-x", "x", c.state, h.now);
    n.Stopped = c.stopped;
    Frame f = h.show({n});
    const ui::Item* t = f.text(c.stopText);
    ASSERT_NE(t, nullptr) << c.state;
    EXPECT_EQ(f.fillAt(t->rect.x, t->rect.y + t->rect.h / 2)->color, c.stopFill) << c.state;
    const ui::Item* retry = f.text("重试");
    EXPECT_EQ(retry != nullptr, c.retry) << c.state;
    if (retry) {
      EXPECT_EQ(retry->color, colRed);
      EXPECT_EQ(f.fillAt(retry->rect.x, retry->rect.y + retry->rect.h / 2)->color, colRedSoft);
      EXPECT_GT(retry->rect.x, t->rect.x);
    }
    // The buttons end at the right edge of the table's last column, and so
    // does its header.
    const ui::Item* head = f.text("最近心跳");
    EXPECT_GT(t->rect.x, head->rect.x);
    const ui::Item* last = retry ? retry : t;
    const ui::Item* btn = f.fillAt(last->rect.x, last->rect.y + last->rect.h / 2);
    const ui::Item* opHead = f.text("操作");
    ASSERT_NE(opHead, nullptr);
    EXPECT_NEAR(opHead->rect.x + opHead->rect.w, btn->rect.x + btn->rect.w, 2) << c.state;
  }
}

TEST(WindowNodes, ALongListDrawsTheRowsNearItsViewAndScrolls) {
  NodesHarness h;
  std::vector<Node> many;
  for (int i = 0; i < 80; ++i) {
    many.push_back(node(fmt::format("id{:02}", i), fmt::format("机器{:02}", i), "online", h.now));
  }
  Frame top = h.show(many);
  EXPECT_TRUE(top.has("机器00"));
  EXPECT_FALSE(top.has("机器79"));
  EXPECT_GT(h.app->testView().nodes.scroll.contentHeight,
            4 * h.app->testView().nodes.scroll.viewHeight);
  EXPECT_NE(top.hit(h.app->testView().nodes.stopBtns.at("id00").area), nullptr);
  EXPECT_EQ(top.hit(h.app->testView().nodes.stopBtns.at("id79").area), nullptr);
  struct {
    const char* name;
    std::function<void(ui::ListState&)> move;
    const char* shown;
    const char* gone;
  } moves[] = {
      {"to the end", [](ui::ListState& s) { s.scrollToEnd(); }, "机器79", "机器00"},
      {"a wheel step up", [](ui::ListState& s) { s.scrollBy(-60); }, "机器76", "机器00"},
      {"to the top", [](ui::ListState& s) { s.scrollToTop(); }, "机器00", "机器79"},
      {"past the middle", [](ui::ListState& s) { s.scrollBy(2000); }, "机器45", "机器00"},
  };
  // Seen: drawn and not clipped away (rows around the view are drawn, clipped).
  auto seen = [](const Frame& f, const std::string& s) {
    for (const ui::Item* t : f.texts(s)) {
      if (!t->rect.intersect(t->clip).empty()) return true;
    }
    return false;
  };
  for (const auto& m : moves) {
    m.move(h.app->testView().nodes.scroll);
    Frame f = h.draw();
    EXPECT_TRUE(seen(f, m.shown)) << m.name;
    EXPECT_FALSE(seen(f, m.gone)) << m.name;
  }
  int drawn = 0;
  for (int i = 0; i < 80; ++i) drawn += top.has(fmt::format("机器{:02}", i)) ? 1 : 0;
  EXPECT_LT(drawn, 40);  // of 80
}

// --- against the simulated platform ------------------------------------------------

struct SimPlatform {
  NodesHarness h;
  devcenter::DevCenter dc;
  devcenter::DevServer srv{dc};
  std::unique_ptr<ScopedEnv> center, wrenly;

  static devcenter::Options options(std::vector<devcenter::FailRule> fails) {
    devcenter::Options o;
    o.quiet = true;
    o.fails = std::move(fails);
    return o;
  }
  explicit SimPlatform(std::vector<devcenter::FailRule> fails = {})
      : dc(options(std::move(fails)), [c = h.clock] { return unixOf(c->now()); }) {
    EXPECT_TRUE(srv.start(0).has_value());
    center = std::make_unique<ScopedEnv>("KESTRUNE_CENTER", srv.url());
    h.useCenter(srv.url());
    h.useWrenly(srv.url());
    wrenly = std::make_unique<ScopedEnv>("KESTRUNE_WRENLY_BASE", srv.url());
    auto login = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")),
                                     devcenter::kDemoUser, devcenter::kDemoPassword);
    EXPECT_TRUE(login.has_value());
    auto sess = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                         login->User.ID, login->User.Name);
    EXPECT_TRUE(sess.has_value());
    h.signIn(srv.url(), sess->Token);
    h.app->refresh();
    EXPECT_TRUE(h.waitTasks());
  }
  ~SimPlatform() { srv.stop(); }
  const Node* find(const std::string& id) {
    for (const Node& n : h.app->dashboard().nodes) {
      if (n.NodeID == id) return &n;
    }
    return nullptr;
  }
  // Clicks a row's button as the canvas would, draws the frame that takes
  // the click, and waits for the request and the refresh after it.
  Frame click(RowButtons& btns, const std::string& id) {
    btns.at(id).area.queueClick();
    h.draw();
    EXPECT_TRUE(h.waitTasks());
    return h.draw();
  }
};

TEST(WindowNodeActions, ResumeAndRetryPostToThePlatformThenRefresh) {
  SimPlatform sim;
  Frame f = sim.h.draw();
  ASSERT_TRUE(f.has("恢复"));  // the stopped 2080 Ti
  ASSERT_NE(sim.find("nd-office2080"), nullptr);
  EXPECT_TRUE(sim.find("nd-office2080")->Stopped);
  int before = sim.h.app->testView().refreshesStarted;
  sim.click(sim.h.app->testView().nodes.stopBtns, "nd-office2080");
  const Node* resumed = sim.find("nd-office2080");
  ASSERT_NE(resumed, nullptr);
  EXPECT_FALSE(resumed->Stopped);  // a start, not a stop
  EXPECT_EQ(resumed->State, "starting");
  EXPECT_EQ(sim.h.app->testView().refreshesStarted, before + 1);

  ASSERT_EQ(sim.find("nd-laptop3060")->State, "disk_full");
  Frame after = sim.click(sim.h.app->testView().nodes.retryBtns, "nd-laptop3060");
  EXPECT_EQ(sim.find("nd-laptop3060")->State, "starting");
  EXPECT_TRUE(sim.h.app->refreshState().loadErr.empty());
  EXPECT_FALSE(after.hasContaining("重试失败："));

  // A running node's "停用" stops it.
  sim.click(sim.h.app->testView().nodes.stopBtns, "nd-ws4090");
  EXPECT_TRUE(sim.find("nd-ws4090")->Stopped);
}

TEST(WindowNodeActions, AFailedActionIsShownInTheTopBarAfterItsRefresh) {
  SimPlatform sim({{"/api/nodes/nd-laba100/retry", 503}, {"/api/nodes/nd-office2080/start", 500}});
  sim.h.draw();
  Frame f = sim.click(sim.h.app->testView().nodes.retryBtns, "nd-laba100");
  const std::string retryErr = "重试失败：模拟故障：/api/nodes/nd-laba100/retry 固定返回 HTTP 503";
  EXPECT_EQ(sim.h.app->refreshState().loadErr, retryErr);
  EXPECT_TRUE(f.hasContaining(retryErr));  // the refresh that followed kept it
  EXPECT_EQ(sim.find("nd-laba100")->State, "failed");
  sim.click(sim.h.app->testView().nodes.stopBtns, "nd-office2080");
  const std::string stopErr =
      "操作失败：模拟故障：/api/nodes/nd-office2080/start 固定返回 HTTP 500";
  EXPECT_TRUE(sim.h.draw().hasContaining(stopErr));
  // The next refresh clears it.
  sim.h.app->refresh();
  ASSERT_TRUE(sim.h.waitTasks());
  Frame cleared = sim.h.draw();
  EXPECT_FALSE(cleared.hasContaining("重试失败："));
  EXPECT_FALSE(cleared.hasContaining("操作失败："));
}

TEST(WindowNodeActions, EarningsFromThePlatform) {
  SimPlatform sim;
  ASSERT_TRUE(sim.h.app->dashboard().earn.has_value());
  sim.h.app->testView().pg = PageId::Earnings;
  sim.h.draw();
  sim.h.clock->advance(1s);
  Frame f = sim.h.draw();
  EXPECT_TRUE(f.has(yuan(sim.h.app->dashboard().earn->Summary.TotalYuan)));
  EXPECT_TRUE(f.hasContaining("；其中 3.8% 是引擎未回报时的估算值"));
  EXPECT_TRUE(f.hasContaining(" · 今天"));
}

// --- clicks bound to what was drawn -----------------------------------------------

// A real window over the simulated platform, which logs every request.
struct SimWindow {
  Harness h{false};
  std::mutex mu;
  std::vector<std::string> lines;
  devcenter::DevCenter dc;
  devcenter::DevServer srv{dc};
  std::unique_ptr<ScopedEnv> center, wrenly;
  WindowHost w;

  static devcenter::Options options() {
    devcenter::Options o;
    o.quiet = false;  // the log is how the test sees the requests
    return o;
  }
  SimWindow()
      : dc(
            options(), [c = h.clock] { return unixOf(c->now()); },
            [this](const std::string& l) {
              std::lock_guard<std::mutex> g(mu);
              lines.push_back(l);
            }) {
    EXPECT_TRUE(srv.start(0).has_value());
    center = std::make_unique<ScopedEnv>("KESTRUNE_CENTER", srv.url());
    wrenly = std::make_unique<ScopedEnv>("KESTRUNE_WRENLY_BASE", srv.url());
    auto login = WrenlyLoginPassword(srv.url(), devcenter::kDemoUser, devcenter::kDemoPassword);
    EXPECT_TRUE(login.has_value());
    auto sess =
        exchangeForCenterSession(srv.url(), login->APIKey, login->User.ID, login->User.Name);
    EXPECT_TRUE(sess.has_value());
    w = openWindow(h.options());
    std::lock_guard<std::mutex> l(w.app->lock());
    Session s;
    s.Center = srv.url();
    s.Token = sess ? sess->Token : "";
    w.app->testView().sess = s;
    w.app->testView().loggedIn = true;
    w.app->testView().pg = PageId::Nodes;
  }
  ~SimWindow() {
    EXPECT_TRUE(w.app->testView().tasks.waitFor(std::chrono::seconds(20)));
    w = {};
    srv.stop();
  }
  // The list changes under the pointer, as a refresh would change it.
  void show(std::vector<Node> nodes) {
    std::lock_guard<std::mutex> l(w.app->lock());
    Dashboard d = w.app->dashboard();
    d.nodes = std::move(nodes);
    d.accountAt = h.clock->now();
    w.app->testView().dash = std::move(d);
  }
  // The middle of a button's area in the last frame, in logical pixels.
  ui::Point spotOf(const ui::Clickable& c) {
    float dpr = w.win->devicePixelRatio();
    for (const auto& it : ui::flatten(w.win->lastOps())) {
      if (it.kind == ui::OpKind::Hit && it.target == &c) {
        return {static_cast<int>((it.rect.x + it.rect.w / 2) / dpr),
                static_cast<int>((it.rect.y + it.rect.h / 2) / dpr)};
      }
    }
    ADD_FAILURE() << "no such button in the last frame";
    return {};
  }
  // The device actions the platform was asked for ("nd-b/retry").
  std::vector<std::string> actions() {
    EXPECT_TRUE(w.app->testView().tasks.waitFor(std::chrono::seconds(20)));
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    const std::string pre = "POST /api/nodes/";
    for (const auto& l : lines) {
      size_t at = l.find(pre);
      if (at == std::string::npos) continue;
      std::string rest = l.substr(at + pre.size());
      out.push_back(rest.substr(0, rest.find(' ')));
    }
    return out;
  }
};

TEST(WindowNodeActions, AClickActsOnTheDeviceWhoseButtonWasDrawnThere) {
  SimWindow sim;
  const int64_t now = unixOf(sim.h.clock->now());
  // Three failed devices in name order a, b, c.
  auto three = [&](const char* nameOfA) {
    return std::vector<Node>{node("nd-a", nameOfA, "failed", now), node("nd-b", "b", "failed", now),
                             node("nd-c", "c", "failed", now)};
  };
  NodesPage& page = sim.w.app->testView().nodes;
  sim.show(three("a"));
  sim.w.win->frameNow();
  const ui::Point bSpot = sim.spotOf(page.retryBtns.at("nd-b").area);

  // Pressed on b's 重试; a is renamed and the list re-sorts (b, c, d), so
  // c's 重试 is under the pointer at the release: no device gets a retry.
  sim.w.win->injectPress(bSpot.x, bSpot.y);
  sim.show(three("d"));
  sim.w.win->frameNow();
  ASSERT_EQ(sim.spotOf(page.retryBtns.at("nd-c").area).y, bSpot.y);
  sim.w.win->injectRelease(bSpot.x, bSpot.y);
  sim.w.win->frameNow();
  EXPECT_EQ(sim.actions(), std::vector<std::string>{});

  // A whole click there now is c's, the device drawn there.
  sim.w.win->injectClick(bSpot.x, bSpot.y);
  sim.w.win->frameNow();
  EXPECT_EQ(sim.actions(), std::vector<std::string>{"nd-c/retry"});
}

TEST(WindowNodeActions, AClickTakenBeforeARefreshKeepsItsDeviceAndMeaning) {
  SimWindow sim;
  const int64_t now = unixOf(sim.h.clock->now());
  Node a = node("nd-a", "a", "stopped", now), b = node("nd-b", "b", "stopped", now);
  a.Stopped = b.Stopped = true;
  NodesPage& page = sim.w.app->testView().nodes;
  sim.show({a, b});
  sim.w.win->frameNow();
  // "恢复" on b is clicked; before the frame that takes the click, a refresh
  // brings b back up and sorts it first, a now sits where b was drawn.
  const ui::Point bSpot = sim.spotOf(page.stopBtns.at("nd-b").area);
  sim.w.win->injectClick(bSpot.x, bSpot.y);
  b.Stopped = false;
  b.State = "online";
  sim.show({a, b});
  sim.w.win->frameNow();
  EXPECT_EQ(sim.actions(), std::vector<std::string>{"nd-b/start"});
}

// --- order and rows of long lists -----------------------------------------------------

TEST(WindowNodes, SortsWhenTheListChangesAndLaysOutOnlyRowsNearTheView) {
  NodesHarness h;
  auto many = [&](int n, const std::string& firstState) {
    std::vector<Node> out;
    for (int i = 0; i < n; ++i) {
      out.push_back(node(fmt::format("id{:04}", i), fmt::format("机器{:04}", i),
                         i == 0 ? firstState : "online", h.now));
    }
    return out;
  };
  NodesPage& page = h.app->testView().nodes;
  h.show(many(2000, "online"));
  const long sorted = page.sorts();
  const int laid = page.rowsLaidOut();
  EXPECT_GT(laid, 5);
  EXPECT_LT(laid, 60);  // of 2000
  // The same list again (a refresh with nothing new): no sort.
  for (int i = 0; i < 3; ++i) h.show(many(2000, "online"));
  EXPECT_EQ(page.sorts(), sorted);
  // A state that moves a device: one sort, and the device where it now goes.
  Frame f = h.show(many(2000, "failed"));
  EXPECT_EQ(page.sorts(), sorted + 1);
  EXPECT_TRUE(f.has("机器0001"));
  EXPECT_FALSE(f.has("机器0000"));
  // The same number of rows are laid out for 200 devices as for 2000.
  h.show(many(200, "online"));
  EXPECT_EQ(page.rowsLaidOut(), laid);
  // Scrolled to the end, the last device is drawn and has its buttons.
  h.show(many(2000, "failed"));
  page.scroll.scrollToEnd();
  Frame end = h.draw();
  EXPECT_TRUE(end.has("机器0000"));
  EXPECT_NE(end.hit(page.stopBtns.at("id0000").area), nullptr);
  EXPECT_LT(page.rowsLaidOut(), 60);
}

// --- before the center answers -----------------------------------------------------

TEST(WindowListFaces, LoadingFailureAndAnEmptyAccountAreToldApart) {
  const std::string err = "连不上中心：connection refused";
  struct {
    PageId page;
    const char* empty;
  } pages[] = {{PageId::Nodes, "还没有设备接进来"},
               {PageId::Keys, "还没有钥匙。生成一把「调用」钥匙就能用这个平台的模型。"}};
  struct {
    const char* name;
    bool answered;
    bool failing;
    std::vector<std::string> shown, hidden;
  } cases[] = {
      {"first fetch", false, false, {"正在加载…"}, {"加载失败："}},
      {"first fetch failed",
       false,
       true,
       {"加载失败：" + err, "账号数据还没有成功加载过。点右上角「刷新」再试一次。"},
       {"正在加载…"}},
      {"center said none", true, false, {}, {"正在加载…", "加载失败：", "刷新失败："}},
      {"said none, now failing",
       true,
       true,
       {"刷新失败：" + err + " · 上次成功刷新 09:30:00"},
       {"正在加载…"}},
  };
  for (const auto& p : pages) {
    for (const auto& c : cases) {
      NodesHarness h;
      h.app->testView().pg = p.page;
      if (c.answered) h.app->testView().dash.accountAt = at(9, 30);
      if (c.failing) h.app->testView().dash.accountErr = err;
      h.clock->advance(std::chrono::minutes(5));
      Frame f = h.draw();
      std::string what = std::string(pageInfo(p.page).name) + ": " + c.name;
      EXPECT_EQ(f.has(p.empty), c.answered) << what;
      for (const auto& s : c.shown) EXPECT_TRUE(f.has(s)) << what << " " << s;
      for (const auto& s : c.hidden) EXPECT_FALSE(f.hasContaining(s)) << what << " " << s;
    }
  }
  // A list the center gave earlier stays, under the failure.
  NodesHarness h;
  h.show({node("n1", "甲", "online", h.now)});
  h.app->testView().dash.accountErr = err;
  Frame f = h.draw();
  EXPECT_TRUE(f.has("甲"));
  const ui::Item* notice = f.text("刷新失败：" + err + " · 上次成功刷新 09:30:00");
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->color, colRed);
  EXPECT_LT(notice->rect.y, f.text("名称")->rect.y);
}

TEST(WindowListFaces, EarningsTellWhenTheyWereLastGood) {
  struct {
    bool earlier;
    const char* line;
  } cases[] = {{false, "还没有成功拉取过。点右上角「刷新」再试一次。"},
               {true, "上次成功拉取于 09:30:00"}};
  for (const auto& c : cases) {
    NodesHarness h;
    h.app->testView().pg = PageId::Earnings;
    h.app->testView().dash.earnErr = "中心 503";
    if (c.earlier) h.app->testView().dash.earnAt = at(9, 30);
    Frame f = h.draw();
    EXPECT_TRUE(f.has("收益拉取失败：中心 503"));
    EXPECT_TRUE(f.has(c.line)) << c.line;
  }
  NodesHarness h;
  h.app->testView().pg = PageId::Earnings;
  Frame f = h.draw();  // first fetch: no failure, no time
  EXPECT_TRUE(f.has("正在加载收益…"));
  EXPECT_FALSE(f.hasContaining("成功拉取"));
}

TEST(WindowListFaces, TheRefreshRecordsWhetherTheCenterAnswered) {
  // /api/me fails: the devices page says so instead of "no devices".
  SimPlatform down({{"/api/me", 503}});
  Frame f = down.h.draw();
  EXPECT_TRUE(f.hasContaining("加载失败："));
  EXPECT_FALSE(f.has("还没有设备接进来"));
  EXPECT_EQ(down.h.app->dashboard().accountAt, ui::Time{});
  // A working center: the list, and the time it came.
  SimPlatform up;
  EXPECT_EQ(up.h.app->dashboard().accountAt, up.h.clock->now());
  EXPECT_TRUE(up.h.app->dashboard().accountErr.empty());
  EXPECT_EQ(up.h.app->dashboard().earnAt, up.h.clock->now());
  EXPECT_TRUE(up.h.draw().has("我的设备"));
  // Signed out, the next account starts from "not loaded", even after a
  // refresh while signed out (which the center refuses).
  up.h.app->logout();
  EXPECT_EQ(up.h.app->dashboard().accountAt, ui::Time{});
  up.h.app->refresh();
  ASSERT_TRUE(up.h.waitTasks());
  EXPECT_TRUE(up.h.app->dashboard().accountErr.empty());
  {
    std::lock_guard<std::mutex> l(up.h.app->lock());
    Session s;
    s.Center = up.srv.url();
    s.Token = "another";
    up.h.app->signedInLocked(s, "", false);
    up.h.app->testView().pg = PageId::Nodes;
  }
  EXPECT_FALSE(up.h.draw().hasContaining("加载失败"));
  ASSERT_TRUE(up.h.waitTasks());
}

// --- keys ------------------------------------------------------------------------

Key key(const std::string& kind, const std::string& name, const std::string& prefix,
        std::optional<int64_t> revoked = std::nullopt) {
  Key k;
  k.Kind = kind;
  k.Name = name;
  k.Prefix = prefix;
  k.RevokedAt = revoked;
  return k;
}

TEST(WindowKeys, ListedKeysTextsAndColours) {
  struct {
    Key k;
    bool listed;
    const char* name;
    const char* prefix;
    const char* status;
  } cases[] = {
      {key("client", "默认", "ks-7f3a"), true, "默认", "ks-7f3a…", "生效中"},
      {key("client", "旧的", "ks-19cd", 1700000000), true, "旧的", "ks-19cd…", "已吊销"},
      {key("admin", " ", ""), true, "—", "…", "生效中"},
      {key("", "", "abcd"), true, "—", "abcd…", "生效中"},
      {key("supply", "供给", "ksp-a"), false, "", "", ""},
      {key("serve", "serve", "kss-0"), false, "", "", ""},
      {key("Supply", "大写", "x"), true, "大写", "x…", "生效中"},
  };
  for (const auto& c : cases) {
    auto lines = listedKeys({c.k});
    ASSERT_EQ(lines.size(), c.listed ? 1u : 0u) << c.k.Kind;
    if (!c.listed) continue;
    EXPECT_EQ(lines[0].type, "调用");
    EXPECT_EQ(lines[0].name, c.name);
    EXPECT_EQ(lines[0].prefix, c.prefix);
    EXPECT_EQ(lines[0].status, c.status);
  }
  Harness h;
  h.signIn("http://127.0.0.1:1");
  h.app->testView().pg = PageId::Keys;
  h.app->testView().dash.keys = {key("client", "默认", "ks-7f3a"), key("supply", "供给", "ksp-a"),
                                 key("client", "旧的", "ks-19cd", 1700000000)};
  Frame f = h.draw();
  EXPECT_TRUE(f.has("我的钥匙"));
  // Supply keys are not listed, so no text speaks of them.
  EXPECT_EQ(f.joined().find("供给"), std::string::npos);
  EXPECT_EQ(f.texts("调用").size(), 2u);
  EXPECT_LT(f.text("默认")->rect.y, f.text("旧的")->rect.y);  // the order received
  struct {
    const char* name;
    ui::Color nameCol;
    const char* status;
    ui::Color statusCol, statusFill;
  } rows[] = {{"默认", colText, "生效中", colGreen, colGreenSoft},
              {"旧的", colTextMuted, "已吊销", colTextSub, colSoft}};
  for (const auto& r : rows) {
    EXPECT_EQ(f.text(r.name)->color, r.nameCol) << r.name;
    const ui::Item* s = f.text(r.status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->color, r.statusCol);
    EXPECT_EQ(f.fillAt(s->rect.x, s->rect.y + s->rect.h / 2)->color, r.statusFill);
  }
  const ui::Item* prefix = f.text("ks-7f3a…");
  ASSERT_NE(prefix, nullptr);
  EXPECT_TRUE(prefix->font.mono);
  EXPECT_EQ(prefix->color, colTextMuted);
  EXPECT_FALSE(f.hasContaining("还没有钥匙"));
  // A key in force has its revoke button under the "操作" header's right edge.
  h.app->testView().dash.keys[0].ID = 5;
  Frame withIds = h.draw();
  const ui::Item* revoke = withIds.hit(h.app->testView().keys.revokeBtns.at("5").area);
  const ui::Item* head = withIds.text("操作");
  ASSERT_NE(revoke, nullptr);
  ASSERT_NE(head, nullptr);
  EXPECT_EQ(revoke->rect.x + revoke->rect.w, head->rect.x + head->rect.w);
  EXPECT_EQ(withIds.texts("吊销").size(), 1u);  // none for the revoked key

  // A new key without a warning of the center's gets ours.
  {
    std::lock_guard<std::mutex> l(h.app->lock());
    NewKey nk;
    nk.Key = "ks-0123456789abcdef";
    h.app->testView().keys.created = nk;
  }
  Frame shown = h.draw();
  EXPECT_TRUE(shown.has("ks-0123456789abcdef"));
  EXPECT_TRUE(shown.has(kShownOnceWarning));
  h.app->testView().keys.created.reset();

  // Only supply keys: the table without rows and without the empty text.
  h.app->testView().dash.keys = {key("supply", "供给", "ksp-a")};
  Frame only = h.draw();
  EXPECT_TRUE(only.has("类型"));
  EXPECT_FALSE(only.has("调用"));
  EXPECT_FALSE(only.hasContaining("还没有钥匙"));
  h.app->testView().dash.keys = {};
  h.app->testView().dash.accountAt = h.clock->now();  // the center said: none
  EXPECT_TRUE(h.draw().has("还没有钥匙。生成一把「调用」钥匙就能用这个平台的模型。"));
}

// --- creating and revoking keys against the simulated platform ---------------------

struct KeysSim : SimPlatform {
  explicit KeysSim(std::vector<devcenter::FailRule> fails = {}) : SimPlatform(std::move(fails)) {
    h.app->testView().pg = PageId::Keys;
    token = h.app->testView().sess->Token;
    h.draw();
  }
  std::string token;
  KeysPage& page() { return h.app->testView().keys; }
  // Queues a click on a button as the canvas would, draws the frame that
  // takes it, waits for its request (and the refresh after it), draws again.
  Frame press(Button& b) {
    b.area.queueClick();
    h.draw();
    EXPECT_TRUE(h.waitTasks());
    EXPECT_TRUE(h.waitTasks());
    return h.draw();
  }
  // The keys as the center has them now (asked over its own interface).
  std::vector<Key> centerKeys() {
    Client c = NewClient(srv.url());
    c.Token = token;
    auto r = c.Keys();
    EXPECT_TRUE(r.has_value());
    return r ? std::vector<Key>(r->begin(), r->end()) : std::vector<Key>{};
  }
  const Key* centerKey(const std::string& name) {
    for (const Key& k : centerKeys()) {
      if (k.Name == name) {
        found = k;
        return &found;
      }
    }
    return nullptr;
  }
  int64_t idOf(const std::string& name) {
    for (const Key& k : h.app->dashboard().keys) {
      if (k.Name == name) return k.ID;
    }
    ADD_FAILURE() << "no key " << name;
    return -1;
  }
  Key found;
};

TEST(WindowKeyActions, ANewCallKeyIsShownWholeOnceThenOnlyByItsPrefix) {
  KeysSim sim;
  size_t before = sim.centerKeys().size();
  // A blank name asks for one and sends nothing.
  sim.page().nameEd.setText("   ");
  Frame blank = sim.press(sim.page().createBtn);
  EXPECT_TRUE(blank.hasContaining("先给钥匙起个名字"));
  EXPECT_EQ(sim.centerKeys().size(), before);

  sim.page().nameEd.setText(" 批处理脚本 ");
  Frame f = sim.press(sim.page().createBtn);
  ASSERT_TRUE(sim.page().created.has_value()) << sim.page().createErr;
  const std::string full = sim.page().created->Key;
  const Key* made = sim.centerKey("批处理脚本");  // the name went trimmed
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Kind, "client");
  EXPECT_FALSE(made->RevokedAt.has_value());
  ASSERT_GT(full.size(), made->Prefix.size());
  EXPECT_EQ(full.rfind(made->Prefix, 0), 0u);
  EXPECT_TRUE(f.has(full));  // the whole key, in the code block's monospaced face
  EXPECT_TRUE(f.text(full)->font.mono);
  const std::string warn = sim.page().created->Warn;  // the center's, as sent
  ASSERT_FALSE(warn.empty());
  EXPECT_TRUE(f.has(warn));
  EXPECT_FALSE(f.hasContaining("先给钥匙起个名字"));
  // The refresh after it lists the key by its prefix only.
  ASSERT_TRUE(f.has(made->Prefix + "…"));
  EXPECT_LT(f.text(full)->rect.y, f.text(made->Prefix + "…")->rect.y);

  sim.page().copyBtn.area.queueClick();
  EXPECT_TRUE(sim.h.draw().has("已复制 ✓"));
  EXPECT_EQ(ui::clipboardText(), full);

  sim.page().dismissBtn.area.queueClick();
  Frame gone = sim.h.draw();
  EXPECT_FALSE(gone.hasContaining(full));
  EXPECT_FALSE(gone.hasContaining(warn));
  EXPECT_TRUE(gone.has(made->Prefix + "…"));

  // A key shown and never dismissed does not outlive its session.
  sim.page().nameEd.setText("第二把");
  ASSERT_TRUE(sim.press(sim.page().createBtn).has(warn));
  const std::string second = sim.page().created->Key;
  sim.h.app->logout();
  sim.h.draw();
  sim.h.signIn(sim.srv.url(), "another-token");
  sim.h.app->testView().pg = PageId::Keys;
  Frame other = sim.h.draw();
  EXPECT_FALSE(other.hasContaining(second));
  EXPECT_FALSE(other.hasContaining(warn));
}

TEST(WindowKeyActions, RevokeAsksFirstAndOnlyTheConfirmationRevokes) {
  KeysSim sim;
  const std::string name = "默认调用钥匙";
  int64_t id = sim.idOf(name);
  EXPECT_EQ(sim.h.draw().texts("吊销").size(), 2u);  // the two keys in force
  Button& row = sim.page().revokeBtns.at(std::to_string(id));
  Frame asked = sim.press(row);
  EXPECT_TRUE(asked.has("吊销这把钥匙？"));
  EXPECT_TRUE(asked.hasContaining("「" + name + "」"));
  EXPECT_FALSE(sim.centerKey(name)->RevokedAt.has_value());

  // Under the dialog nothing else acts: a click on the create button is lost.
  size_t keysBefore = sim.centerKeys().size();
  sim.page().nameEd.setText("不该生成");
  sim.press(sim.page().createBtn);
  EXPECT_EQ(sim.centerKeys().size(), keysBefore);

  Frame cancelled = sim.press(sim.page().cancelBtn);
  EXPECT_FALSE(cancelled.has("吊销这把钥匙？"));
  EXPECT_FALSE(sim.centerKey(name)->RevokedAt.has_value());

  sim.h.draw();
  sim.press(sim.page().revokeBtns.at(std::to_string(id)));
  Frame done = sim.press(sim.page().confirmBtn);
  EXPECT_TRUE(sim.centerKey(name)->RevokedAt.has_value());
  EXPECT_FALSE(done.has("吊销这把钥匙？"));
  // The refresh shows it revoked, muted, and without a revoke button.
  ASSERT_NE(done.text(name), nullptr);
  EXPECT_EQ(done.text(name)->color, colTextMuted);
  EXPECT_EQ(done.texts("已吊销").size(), 2u);  // with the demo's old key
  EXPECT_EQ(done.texts("吊销").size(), 1u);    // the demo's unnamed key's button only
}

TEST(WindowKeyActions, AFailureIsShownWhereItsActionWas) {
  {
    KeysSim sim({{"/api/keys", 500}});
    sim.page().nameEd.setText("脚本");
    Frame f = sim.press(sim.page().createBtn);
    const std::string err = "生成失败：模拟故障：/api/keys 固定返回 HTTP 500";
    ASSERT_TRUE(f.has(err));
    EXPECT_FALSE(sim.page().created.has_value());
    EXPECT_TRUE(sim.h.app->refreshState().loadErr.empty());  // not in the top bar
    const ui::Item* btn = f.hit(sim.page().createBtn.area);
    ASSERT_NE(btn, nullptr);
    EXPECT_GT(f.text(err)->rect.y, btn->rect.y);  // under the form
    EXPECT_LT(f.text(err)->rect.y, f.text("我的钥匙")->rect.y);
  }
  {
    KeysSim sim({{"/api/keys/*", 503}});
    int64_t id = sim.idOf("默认调用钥匙");
    sim.press(sim.page().revokeBtns.at(std::to_string(id)));
    Frame f = sim.press(sim.page().confirmBtn);
    const std::string err =
        fmt::format("吊销失败：模拟故障：/api/keys/{}/revoke 固定返回 HTTP 503", id);
    EXPECT_TRUE(f.has("吊销这把钥匙？"));  // the dialog stays, with the reason
    EXPECT_TRUE(f.has(err));
    EXPECT_TRUE(sim.h.app->refreshState().loadErr.empty());
    EXPECT_FALSE(sim.centerKey("默认调用钥匙")->RevokedAt.has_value());
  }
}

}  // namespace
}  // namespace kestrune::testing
