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
    app->pg = PageId::Nodes;
  }
  Frame show(std::vector<Node> nodes) {
    app->dash.nodes = std::move(nodes);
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
    EXPECT_EQ(h.app->dash.nodes.front().Name, c.in.front().first);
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
      {"online", true, 5, "离线", colTextSub, colSoft},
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
      {NodeDetail{"pull_image", std::nullopt, "", nullptr}, "pull_image", false},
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
    // The buttons end at the right edge of the table's last column.
    const ui::Item* head = f.text("最近心跳");
    EXPECT_GT(t->rect.x, head->rect.x);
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
  EXPECT_GT(h.app->nodes.scroll.contentHeight, 4 * h.app->nodes.scroll.viewHeight);
  EXPECT_NE(top.hit(h.app->nodes.stopBtns.at("id00").area), nullptr);
  EXPECT_EQ(top.hit(h.app->nodes.stopBtns.at("id79").area), nullptr);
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
    m.move(h.app->nodes.scroll);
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
    for (const Node& n : h.app->dash.nodes) {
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
  int before = sim.h.app->refreshesStarted;
  sim.click(sim.h.app->nodes.stopBtns, "nd-office2080");
  const Node* resumed = sim.find("nd-office2080");
  ASSERT_NE(resumed, nullptr);
  EXPECT_FALSE(resumed->Stopped);  // a start, not a stop
  EXPECT_EQ(resumed->State, "starting");
  EXPECT_EQ(sim.h.app->refreshesStarted, before + 1);

  ASSERT_EQ(sim.find("nd-laptop3060")->State, "disk_full");
  Frame after = sim.click(sim.h.app->nodes.retryBtns, "nd-laptop3060");
  EXPECT_EQ(sim.find("nd-laptop3060")->State, "starting");
  EXPECT_TRUE(sim.h.app->load.loadErr.empty());
  EXPECT_FALSE(after.hasContaining("重试失败："));

  // A running node's "停用" stops it.
  sim.click(sim.h.app->nodes.stopBtns, "nd-ws4090");
  EXPECT_TRUE(sim.find("nd-ws4090")->Stopped);
}

TEST(WindowNodeActions, AFailedActionIsShownInTheTopBarAfterItsRefresh) {
  SimPlatform sim({{"/api/nodes/nd-laba100/retry", 503}, {"/api/nodes/nd-office2080/start", 500}});
  sim.h.draw();
  Frame f = sim.click(sim.h.app->nodes.retryBtns, "nd-laba100");
  const std::string retryErr = "重试失败：模拟故障：/api/nodes/nd-laba100/retry 固定返回 HTTP 503";
  EXPECT_EQ(sim.h.app->load.loadErr, retryErr);
  EXPECT_TRUE(f.hasContaining(retryErr));  // the refresh that followed kept it
  EXPECT_EQ(sim.find("nd-laba100")->State, "failed");
  sim.click(sim.h.app->nodes.stopBtns, "nd-office2080");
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
  ASSERT_TRUE(sim.h.app->dash.earn.has_value());
  sim.h.app->pg = PageId::Earnings;
  sim.h.draw();
  sim.h.clock->advance(1s);
  Frame f = sim.h.draw();
  EXPECT_TRUE(f.has(yuan(sim.h.app->dash.earn->Summary.TotalYuan)));
  EXPECT_TRUE(f.hasContaining("；其中 3.8% 是引擎未回报时的估算值"));
  EXPECT_TRUE(f.hasContaining(" · 今天"));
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
  h.app->pg = PageId::Keys;
  h.app->dash.keys = {key("client", "默认", "ks-7f3a"), key("supply", "供给", "ksp-a"),
                      key("client", "旧的", "ks-19cd", 1700000000)};
  Frame f = h.draw();
  EXPECT_TRUE(f.has("我的钥匙"));
  EXPECT_TRUE(f.has("「调用」钥匙给别人用平台；「供给」钥匙是节点上线用的"));
  EXPECT_EQ(f.texts("调用").size(), 2u);
  EXPECT_FALSE(f.has("供给"));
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

  // Only supply keys: the table without rows and without the empty text.
  h.app->dash.keys = {key("supply", "供给", "ksp-a")};
  Frame only = h.draw();
  EXPECT_TRUE(only.has("类型"));
  EXPECT_FALSE(only.has("调用"));
  EXPECT_FALSE(only.hasContaining("还没有钥匙"));
  h.app->dash.keys = {};
  EXPECT_TRUE(h.draw().has("还没有钥匙。生成一把「调用」钥匙就能用这个平台的模型。"));
}

}  // namespace
}  // namespace kestrune::testing
