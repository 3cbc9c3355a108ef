// The install page and its checkup card, headless: each face and arrangement
// from its state, drawn into op lists, with the window's clock set by hand.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <thread>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "install/data_dir.h"
#include "install/live_run.h"
#include "install_fixture.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "window/pages/checkup_card.h"
#include "window/pages/install.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;

// The reply to a successful redeem, one JSON object joined from two raw literals. The tests in
// which an install gets past the code exchange serve it from /node/claim, so the run has
// credentials to go on with.
const char* kRedeemed =
    R"({"center_host":"c.example","api":"https://c.example","supply_key":"sk-secret",)"
    R"("frp_token":"frp-secret","image":"img:1","model":"Q2_0","context":8192})";

// Entry 0 is the system disk and the rest are /mnt/d1, /mnt/d2 and so on, with 100 + i GB free.
// disks(3) therefore ends with the label "/mnt/d2 剩 102G". The tests compare button texts with
// these labels, so the wording here and there must stay the same.
std::vector<diskOpt> disks(int n) {
  std::vector<diskOpt> out;
  for (int i = 0; i < n; ++i) {
    std::string d = i == 0 ? "系统盘" : "/mnt/d" + std::to_string(i);
    out.push_back({d, 100.0 + i, d + " 剩 " + std::to_string(100 + i) + "G"});
  }
  return out;
}

// Settles the GUI thread's queue (editors are written there) and the tasks.
void settle(Harness& h) {
  // Tasks first, then the queue: a finishing task may still post an editor write to the GUI
  // thread, and draining the queue earlier would miss it. A failed assertion here leaves this
  // helper, not the calling test.
  ASSERT_TRUE(h.waitTasks());
  ui::processEvents(30);
}

// Clicks `area`, lets the work the click started finish, and returns the
// frame drawn after it.
Frame clickAndSettle(InstallHarness& h, ui::Clickable& area) {
  // Queuing a click does nothing by itself; the next draw takes it and starts the work. That is
  // why a frame is drawn before settling, and a second one after it to show the result.
  area.queueClick();
  h.draw();
  settle(h);
  return h.draw();
}

// Matches on exact colour and height, wherever the fill lies and however wide it is. The tests
// tell the 8-pixel progress bar and the 760-pixel scrim apart from other fills by height alone.
bool hasFill(const Frame& f, ui::Color c, int h) {
  for (const auto& it : f.items) {
    if (it.kind == ui::OpKind::Fill && it.color == c && it.rect.h == h) return true;
  }
  return false;
}

// --- idle arrangement ---------------------------------------------------------------

TEST(InstallPage, IdleShowsCheckupIntroInstallAndBatchCardsSignedOut) {
  InstallHarness h;
  Frame f = h.draw();
  for (const char* s : {"装机前体检", "开始体检", "装机（把本机接进来）", "设备名", "装机码",
                        "生成装机码", "开始安装", "卸载本机节点", "会弹系统授权框，输一次密码即可",
                        "批量装机（网吧/机房）", kBatchCommand, "复制", "数据盘"}) {
    EXPECT_TRUE(f.has(s)) << s;
  }
  EXPECT_TRUE(f.has("未安装"));  // the local pill
  EXPECT_FALSE(f.hasContaining("30 分钟内有效"));
  EXPECT_FALSE(f.has("进行中…"));
  // The test types no name, so this checks that the app fills the field in by itself.
  EXPECT_EQ(h.page().deviceName.text(), "testbox");
}

TEST(InstallPage, EmptyCodeAndSignedOutCodeRequestSayWhatIsMissing) {
  FakeServer center;
  InstallHarness h;
  h.useCenter(center.url());
  // Blanks count as no code: the page has to trim the text before it tests for empty.
  h.page().claimCode.setText("   ");
  h.page().installBtn.area.queueClick();
  // The missing code is reported in the same frame that takes the click, with no task to wait for.
  // The request for a new code below answers through the task queue, so that part settles first.
  Frame f = h.draw();
  EXPECT_TRUE(f.has("先填装机码（上面点「生成装机码」）"));
  EXPECT_FALSE(h.app->runner().snapshot().running);
  h.page().genBtn.area.queueClick();
  f = h.draw();
  settle(h);
  EXPECT_TRUE(h.draw().hasContaining("生成装机码要先登录账号"));
  EXPECT_EQ(center.requests().size(), 0u);  // nothing asked without a session
}

TEST(InstallPage, GeneratedCodeFillsTheFieldAndAWrongCodeKeepsThePageIdle) {
  FakeServer center;
  // The reply carries two codes though the page asks for one, which pins down that the first one
  // goes into the field.
  center.onJson("POST", "/api/claim", R"({"codes":["KS-AAAA-1111","KS-BBBB-2222"],"ttl":1800})");
  center.onJson("POST", "/node/claim", R"({"error":{"message":"装机码已过期"}})", 400);
  auto admin = std::make_shared<ReplayAdmin>("", 0);
  InstallHarness h(admin);
  h.useCenter(center.url());
  h.signIn(center.url());
  Frame f = clickAndSettle(h, h.page().genBtn.area);
  EXPECT_EQ(h.page().claimCode.text(), "KS-AAAA-1111");
  EXPECT_TRUE(f.has("30 分钟内有效 · 一码一机"));
  EXPECT_TRUE(f.has("生成装机码"));
  // Reading the log of requests here also proves that pointing the app at the center and signing
  // in sent nothing: the claim is the one request so far.
  auto reqs = center.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
  EXPECT_NE(reqs[0].body.find("\"n\":1"), std::string::npos);

  // The field still holds the generated code, so this click goes on to the redeem, which the
  // center refuses with 400. The page shows the center's own message after its prefix.
  f = clickAndSettle(h, h.page().installBtn.area);
  EXPECT_TRUE(f.has("装机码兑换失败：装机码已过期"));
  EXPECT_TRUE(f.has("开始安装"));  // still idle
  // Zero runs means the refused redeem stopped the install before the installer log was replayed.
  EXPECT_EQ(admin->runs.load(), 0);
}

TEST(InstallPage, RunningNodeDisablesInstallButNotUninstall) {
  InstallHarness h;
  {
    // This state is shared with the app's tasks, so it is written under the app's lock. The block
    // lets go of the lock before the frame is drawn.
    std::lock_guard<std::mutex> l(h.app->lock());
    h.app->testView().mach.nodeState = "running";
  }
  Frame f = h.draw();
  EXPECT_TRUE(f.has("已接入（先卸载才能重装）"));
  EXPECT_FALSE(f.has("开始安装"));
  // A null hit means that no clickable area was laid out for the button, which is stronger than
  // its label having changed: a click has nowhere to land.
  EXPECT_EQ(f.hit(h.page().installBtn.area), nullptr);
  EXPECT_NE(f.hit(h.page().uninstallBtn.area), nullptr);
  EXPECT_TRUE(f.has("运行中"));
}

// With no disk or one there is nothing to choose, so a sentence stands in for the buttons. From
// two disks on there is a button for each, up to eight: nine disks give the system disk and d1 to
// d7, and d8 is left out.
TEST(InstallPage, DiskPickerWithOneTwoAndNineDisks) {
  struct {
    int n;
    int buttons;
    const char* text;  // the text in place of buttons
    const char* hint;
  } cases[] = {
      {0, 0, "只有一块盘，就装这里", "模型权重/引擎装这块盘；多盘机器由你决定，不自动挑"},
      {1, 0, "只有一块盘，就装这里：系统盘 剩 100G",
       "模型权重/引擎装这块盘；多盘机器由你决定，不自动挑"},
      {2, 2, nullptr, "↑ 点一块盘选定装哪（不选 = 安装时自动挑剩余最大的）"},
      {9, 8, nullptr, "↑ 点一块盘选定装哪（不选 = 安装时自动挑剩余最大的）"},
  };
  for (const auto& c : cases) {
    InstallHarness h;
    int n = c.n;
    // Set before the first draw, so the page's first survey already sees these disks and the
    // single frame below can be checked.
    h.page().diskSurvey = [n] { return Result<std::vector<diskOpt>>(disks(n)); };
    Frame f = h.draw();
    EXPECT_EQ(h.page().diskBtns.size(), static_cast<size_t>(c.buttons)) << n;
    if (c.text) {
      EXPECT_TRUE(f.has(c.text)) << n;
    }
    EXPECT_TRUE(f.has(c.hint)) << n;
    if (n == 9) {
      EXPECT_TRUE(f.has("/mnt/d7 剩 107G"));
      EXPECT_FALSE(f.hasContaining("/mnt/d8"));
    }
  }
  // A failed survey must not block the install: the page shows the error and says that the disk
  // will be picked during installation.
  InstallHarness h;
  h.page().diskSurvey = [] {
    return Result<std::vector<diskOpt>>(std::unexpected(Error("df 超时")));
  };
  EXPECT_TRUE(h.draw().has("磁盘枚举失败：df 超时（安装时自动选）"));
}

TEST(InstallPage, ChoosingADiskMarksItAndTheHintNamesTheFolderTheInstallerGets) {
  InstallHarness h;
  h.page().diskSurvey = [] { return Result<std::vector<diskOpt>>(disks(3)); };
  h.draw();
  // at() throws when the button is missing, so a picker that was not laid out by the draw above
  // fails the test here instead of adding an empty button to the map.
  h.page().diskBtns.at("/mnt/d1").area.queueClick();
  Frame f = h.draw();
  const ui::Item* chosen = f.text("✓ /mnt/d1 剩 101G");
  ASSERT_NE(chosen, nullptr);
  // One pixel inside the label's corner lies on the button's own background, so this reads the
  // colour of the fill under the text.
  EXPECT_EQ(f.fillAt(chosen->rect.x + 1, chosen->rect.y + 1)->color, colAccent);  // primary
  EXPECT_TRUE(f.has("系统盘 剩 100G"));
  EXPECT_TRUE(f.has("已选 /mnt/d1：权重/引擎装到 /mnt/d1/kestrune-nodes"));
  // Choosing a second disk moves the mark: the first one goes back to its plain label, as checked
  // below.
  h.page().diskBtns.at("系统盘").area.queueClick();
  f = h.draw();
  EXPECT_TRUE(f.has("✓ 系统盘 剩 100G"));
  EXPECT_TRUE(f.has("/mnt/d1 剩 101G"));
  // The system disk is a display name and not a path, so its folder hangs from the root:
  // "/kestrune-nodes". The other disks use their mount point as the prefix.
  EXPECT_TRUE(f.has("已选 系统盘：权重/引擎装到 /kestrune-nodes"));
  // A trailing slash on the mount point must not be doubled in the result.
  EXPECT_EQ(dataDirFor("/data/"), "/data/kestrune-nodes");
}

// The elevation dialog comes before the redeem: dismissing it spends no
// code, and the page shows the cancelled run.
TEST(InstallPage, DismissedElevationDialogSpendsNoCode) {
  FakeServer center;
  center.onJson("POST", "/node/claim", kRedeemed);
  auto admin = std::make_shared<ReplayAdmin>(referenceLog("success.log"), 0);
  admin->dismiss = true;
  InstallHarness h(admin);
  h.useCenter(center.url());
  h.page().claimCode.setText("KS-AAAA-1111");
  (void)clickAndSettle(h, h.page().installBtn.area);
  // A dismissed dialog still ends the run, so waiting for the end works here as it does after a
  // full install.
  ASSERT_TRUE(h.app->runner().waitFinished(20000));
  Frame f = h.draw();
  EXPECT_EQ(center.count("/node/claim"), 0u) << "the code was spent";
  EXPECT_EQ(admin->runs.load(), 0);
  auto snap = h.app->runner().snapshot();
  ASSERT_FALSE(snap.lines.empty());
  EXPECT_EQ(snap.lines.back(), std::string("× ") + kCanceledText);
  // Done without ok is how a cancelled run is told from a successful one; its last log line
  // carries the reason.
  EXPECT_TRUE(snap.done && !snap.ok);
  EXPECT_FALSE(f.has("装机码兑换失败"));

  // Accepted: the code goes out once, after the dialog, and the run succeeds.
  admin->dismiss = false;
  (void)clickAndSettle(h, h.page().installBtn.area);
  ASSERT_TRUE(h.app->runner().waitFinished(20000));
  // The count covers both clicks. The code was typed once and is still in the field, so the second
  // click spends the same code that the cancelled one left unspent.
  EXPECT_EQ(center.count("/node/claim"), 1u);
  EXPECT_EQ(admin->runs.load(), 1);
  EXPECT_TRUE(h.app->runner().snapshot().ok);
}

// Follows one choice through the whole chain: the disk button, the run's options, and the wrapper
// script given to the privileged step. The code and device name carry stray blanks to check
// trimming on the same way.
TEST(InstallPage, TheChosenDiskReachesTheInstallerAsDataDir) {
  FakeServer center;
  center.onJson("POST", "/node/claim", kRedeemed);
  auto admin = std::make_shared<ReplayAdmin>(referenceLog("success.log"), 0);
  InstallHarness h(admin);
  h.useCenter(center.url());
  h.page().diskSurvey = [] { return Result<std::vector<diskOpt>>(disks(2)); };
  h.draw();
  h.page().diskBtns.at("/mnt/d1").area.queueClick();
  h.page().claimCode.setText(" KS-AAAA-1111 ");
  // A device name of blanks alone must not hold up the install; the run below still takes place.
  h.page().deviceName.setText("  ");
  (void)clickAndSettle(h, h.page().installBtn.area);
  ASSERT_TRUE(h.app->runner().waitFinished(20000));
  EXPECT_EQ(admin->runs.load(), 1);
  // The path is looked for together with its single quotes, so the check also covers how it is
  // quoted for the shell.
  EXPECT_NE(admin->wrapper().find("--data-dir '/mnt/d1/kestrune-nodes'"), std::string::npos)
      << admin->wrapper();
  EXPECT_EQ(h.app->runner().dataDriveOf(), "/mnt/d1");
  auto reqs = center.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"code\":\"KS-AAAA-1111\""), std::string::npos);
  EXPECT_EQ(reqs[0].header("Authorization"), "");  // redeeming needs no session
  // The credentials file is gone once the run ended.
  for (const auto& e : std::filesystem::directory_iterator(h.home.stateDir())) {
    // The file name is matched by its prefix, whatever follows it. The file would hold the supply
    // key, so it must not outlive the run.
    EXPECT_EQ(e.path().filename().string().find("kestrune-creds-"), std::string::npos);
  }
}

TEST(InstallPage, CopyLabelHoldsForTwoSecondsAfterTheLastCopy) {
  InstallHarness h;
  h.page().copyBtn.area.queueClick();
  EXPECT_TRUE(h.draw().has("已复制 ✓"));
  EXPECT_EQ(ui::clipboardText(), kBatchCommand);
  // 1.9 s is still inside the two seconds; the further 200 ms below bring it to 2.1 s, just past
  // them. The clock is set by hand, so the test does not really wait.
  h.clock->advance(1900ms);
  EXPECT_TRUE(h.draw().has("已复制 ✓"));
  h.clock->advance(200ms);
  Frame f = h.draw();
  EXPECT_FALSE(f.has("已复制 ✓"));
  EXPECT_TRUE(f.has("复制"));
}

// --- ended arrangements --------------------------------------------------------------

TEST(InstallPage, OutcomeTable) {
  // A sentinel is a marker with the reason after it on the same line. The page reads the outcome
  // from these lines together with the exit status.
  std::string reboot = std::string(kNeedRebootMarker) + "WSL2 刚启用\n";
  std::string envOnly = std::string(kEnvOnlyMarker) + "显存只有 8 GB\n";
  // The exit status outranks the sentinel: the same reboot line gives the failure card with status
  // 3 and the reboot card with status 0. The hero is kept for a run that ended with 0 and printed
  // no sentinel.
  struct {
    const char* name;
    std::string log;
    int status;
    const char* card;  // the outcome card's pill, or none
    bool hero;
    const char* pillText;
  } cases[] = {
      {"success", referenceLog("success.log"), 0, nullptr, true, "完成"},
      {"failure", referenceLog("gpu-missing.log"), 1, "安装失败", false, "失败"},
      {"status 3 with the reboot sentinel", "x\n" + reboot, 3, "安装失败", false, "失败"},
      // Not installed yet: no success hero over the reboot card, and not "完成".
      {"status 0 with the reboot sentinel", "x\n" + reboot, 0, "需要重启一次", false, "待重启"},
      {"environment only", "x\n" + envOnly, 0, "环境就绪", false, "完成"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHarness h(std::make_shared<ReplayAdmin>(c.log, c.status));
    RunnerSnapshot s = h.runToEnd();
    ASSERT_TRUE(s.done);
    Frame f = h.draw();
    for (const char* card : {"安装失败", "需要重启一次", "环境就绪"}) {
      // Compares both ways, so the expected card must show and the other two must not. The null
      // test comes first because a std::string must not be compared with a null pointer.
      EXPECT_EQ(f.has(card), c.card && std::string(card) == c.card) << card;
    }
    EXPECT_EQ(f.has("节点环境配置成功！"), c.hero);
    EXPECT_TRUE(f.has(c.pillText));
    EXPECT_FALSE(f.has("装机（把本机接进来）"));  // the idle cards do not come back
    EXPECT_FALSE(f.has("批量装机（网吧/机房）"));
    EXPECT_TRUE(f.has("查看日志详情 ▸"));  // folded once ended
  }
}

// The outcomes the demo and the screenshots replay end on the card each is named for.
TEST(InstallPage, ReplayedOutcomesEndOnTheirCards) {
  const std::string logs = std::string(KESTRUNE_TEST_DATA) + "/installer-out";
  struct {
    const char* outcome;
    const char* shown;  // the card's pill or the hero's title
  } cases[] = {
      {"success", "节点环境配置成功！"},
      {"failure", "安装失败"},
      {"reboot", "需要重启一次"},
      {"env-only", "环境就绪"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    auto run = devcenter::replayRun(c.outcome, logs);
    ASSERT_TRUE(run) << run.error().msg;
    InstallHarness h(std::make_shared<ReplayAdmin>(run->log, run->status));
    ASSERT_TRUE(h.runToEnd().done);
    // Past the 1.2 s of the hero's check mark, so the success frame is the settled one.
    h.clock->advance(std::chrono::milliseconds(1500));
    Frame f = h.draw();
    // The address comparison singles out the current row: its own text must be there and the texts
    // of the other three rows must not.
    for (const auto& other : cases) EXPECT_EQ(f.has(other.shown), &other == &c) << other.shown;
  }
  // An outcome nobody defined and a folder without logs both give an error, not an empty run that
  // would look like an installer without output.
  EXPECT_FALSE(devcenter::replayRun("crash", logs));
  EXPECT_FALSE(devcenter::replayRun("success", logs + "/missing"));
}

TEST(InstallPage, FailureShowsReasonRedBarReachedPercentAndFoldedLog) {
  InstallHarness h(std::make_shared<ReplayAdmin>(referenceLog("gpu-missing.log"), 1));
  h.runToEnd();
  Frame f = h.draw();
  EXPECT_TRUE(f.has("这台机器没有检测到 NVIDIA 显卡，无法提供算力"));
  EXPECT_TRUE(f.has("接下来怎么做："));
  EXPECT_TRUE(f.has("已停止 —— 详情见下方日志"));
  // A failed run keeps the percentage of the stage it got to; it neither falls back to 0 nor jumps
  // to 100.
  EXPECT_TRUE(f.has("86%"));  // the stage it reached
  // The bar turns red as a whole: no fill of its height is left in the accent colour.
  EXPECT_TRUE(hasFill(f, colRed, 8));
  EXPECT_FALSE(hasFill(f, colAccent, 8));
  EXPECT_FALSE(f.hasContaining("nvidia-smi"));  // the log is folded
  h.page().logToggle.area.queueClick();
  f = h.draw();
  EXPECT_TRUE(f.hasContaining("nvidia-smi"));
  EXPECT_FALSE(f.has("查看日志详情 ▸"));
}

// Title, status, hero and outcome card follow the run's kind and its end; no
// ended run reads "正在…", and the reboot pause is not called finished.
TEST(InstallPage, EndedRunReadsForItsKindAndEnd) {
  std::string reboot = std::string(kNeedRebootMarker) + "WSL2 刚启用\n";
  struct {
    const char* name;
    bool uninstall;
    std::string log;
    int status;
    const char* title;
    const char* status_line;
    const char* shown;  // the hero's or the card's text
    // Texts that belong to another kind of run or another end. Each row lists the ones that a
    // mix-up of kind and status would bring onto the page.
    std::vector<const char*> absent;
  } cases[] = {
      {"install ends well",
       false,
       referenceLog("success.log"),
       0,
       "节点安装完成",
       "已完成",
       "节点环境配置成功！",
       {"节点已卸载", "卸载失败"}},
      {"install fails",
       false,
       referenceLog("gpu-missing.log"),
       1,
       "节点安装没有完成",
       "已停止 —— 详情见下方日志",
       "安装失败",
       {"节点环境配置成功！"}},
      {"uninstall ends well",
       true,
       referenceLog("uninstall.log"),
       0,
       "节点已卸载",
       "已完成",
       "这台机器已退出青穹网络，不再接单",
       {"节点环境配置成功！", "这台机器已接入青穹网络，在线待命中", "安装失败"}},
      {"uninstall fails",
       true,
       "==> 卸载节点\n错误：docker 没有响应\n",
       1,
       "节点卸载没有完成",
       "已停止 —— 详情见下方日志",
       "卸载失败",
       {"安装失败", "节点环境配置成功！",
        "① 右键客户端 →「以管理员身份运行」，再点一次「开始安装」"}},
      {"install waits for a reboot",
       false,
       "x\n" + reboot,
       0,
       "节点安装暂停，等重启后继续",
       "已暂停 —— 重启这台电脑后，再点一次「开始安装」",
       "需要重启一次",
       {"完成", "100%", "已完成", "节点环境配置成功！"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHarness h(std::make_shared<ReplayAdmin>(c.log, c.status));
    ASSERT_TRUE(h.runToEnd(c.uninstall).done);
    // Moves past the hero's animation, so that rows which end well are checked on their final
    // frame.
    h.clock->advance(1500ms);
    Frame f = h.draw();
    EXPECT_TRUE(f.has(c.title));
    EXPECT_TRUE(f.has(c.status_line));
    EXPECT_TRUE(f.has(c.shown));
    // Searches for a substring, so any leftover progress wording fails, whichever kind of run it
    // came from.
    EXPECT_FALSE(f.hasContaining("正在"));
    for (const char* s : c.absent) EXPECT_FALSE(f.has(s)) << s;
  }
  // This case stands outside the table because its expected text depends on the platform the test
  // runs on and is looked up at run time.
  InstallHarness h(std::make_shared<ReplayAdmin>("==> 卸载节点\n错误：docker 没有响应\n", 1));
  h.runToEnd(true);
  EXPECT_TRUE(h.draw().has(adminAdviceFor(thisAdminPlatform()).uninstallFailStep));
}

// Once ended, the log unfolds and folds again as often as the user likes.
TEST(InstallPage, EndedRunsLogFoldsAgainAfterUnfolding) {
  // The same log is ended with status 0 and with 1, since folding has to work alike for both ends.
  for (int status : {0, 1}) {
    SCOPED_TRACE(status);
    InstallHarness h(std::make_shared<ReplayAdmin>(referenceLog("gpu-missing.log"), status));
    h.runToEnd();
    // The second round starts from the state the first one left, so it shows that folding by hand
    // leads back to the same face as the automatic fold at the run's end.
    for (int round = 0; round < 2; ++round) {
      Frame f = h.draw();
      EXPECT_FALSE(f.hasContaining("nvidia-smi"));
      EXPECT_FALSE(f.has("收起日志 ▾"));
      h.page().logToggle.area.queueClick();
      f = h.draw();
      EXPECT_TRUE(f.hasContaining("nvidia-smi"));
      EXPECT_FALSE(f.has("查看日志详情 ▸"));
      ASSERT_TRUE(f.has("收起日志 ▾"));
      h.page().logToggle.area.queueClick();
      EXPECT_TRUE(h.draw().has("查看日志详情 ▸"));
    }
  }
}

// Dismissing an ended run brings back the page's faces for the node state the
// machine has now; the next run shows its own card and folds its own log.
TEST(InstallPage, AnEndedRunIsDismissedBackToTheFacesForTheCurrentNodeState) {
  struct {
    const char* name;
    bool uninstall;
    int status;
    const char* nodeAfter;
    const char* installButton;
  } cases[] = {
      {"after an install", false, 0, "running", "已接入（先卸载才能重装）"},
      {"after an uninstall", true, 0, "absent", "开始安装"},
      {"after a failure", false, 1, "absent", "开始安装"},
  };
  // The privileged step is one object for the whole row, so the uninstall at the end of each round
  // replays the same log and status as the first run. After the failed install, the uninstall
  // fails as well.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallHarness h(std::make_shared<ReplayAdmin>(referenceLog("success.log"), c.status));
    // nodeState is what the harness reports for the machine; the page learns of it through
    // periodicStep. Each change must be followed by a step, or the frame still shows the old
    // state.
    h.nodeState = c.uninstall ? "running" : "absent";
    h.app->periodicStep();
    h.runToEnd(c.uninstall);
    h.nodeState = c.nodeAfter;
    h.app->periodicStep();
    Frame f = h.draw();
    // The new node state alone does not bring the form back: the ended run keeps the page until
    // the user dismisses it.
    EXPECT_FALSE(f.has("装机（把本机接进来）"));
    ASSERT_NE(f.hit(h.page().dismissBtn.area), nullptr);
    h.page().logToggle.area.queueClick();  // left unfolded: the next run folds anew
    h.draw();
    h.page().dismissBtn.area.queueClick();
    f = h.draw();
    for (const char* s : {"装机前体检", "装机（把本机接进来）", "卸载本机节点",
                          "批量装机（网吧/机房）", c.installButton}) {
      EXPECT_TRUE(f.has(s)) << s;
    }
    EXPECT_FALSE(f.has("查看日志详情 ▸"));
    EXPECT_FALSE(f.has("失败"));
    EXPECT_EQ(f.hit(h.page().dismissBtn.area), nullptr);
    // A second frame without any input, because a dismissal that held for one frame would let the
    // ended run come back here.
    EXPECT_TRUE(h.draw().has("卸载本机节点"));  // stays dismissed

    h.page().uninstallBtn.area.queueClick();
    h.draw();
    settle(h);  // the click's workflow runs on a task of its own
    ASSERT_TRUE(h.app->runner().waitFinished(20000));
    // Takes in the last of the run's output at once, so the next frame already shows the ended
    // state.
    h.app->runner().poll();
    f = h.draw();
    EXPECT_FALSE(f.has("装机（把本机接进来）"));
    EXPECT_TRUE(f.has(c.status == 0 ? "节点已卸载" : "节点卸载没有完成"));
    // The first run's log was left unfolded, so this label proves that the new run folds its own.
    EXPECT_TRUE(f.has("查看日志详情 ▸"));
  }
}

// After a run the dashboards are fetched once, signed in; signed out, never
// (a token-less /api/me only says "请先登录").
TEST(InstallPage, PeriodicTaskRefreshesOnceAfterEachEndedRunAndNeverSignedOut) {
  for (bool signedIn : {true, false}) {
    SCOPED_TRACE(signedIn ? "signed in" : "signed out");
    FakeServer center;
    // Answers 401 without a token, as the real route is described to. If the app did ask while
    // signed out, the message could reach the page, and the last check of this test would find it.
    center.on("GET", "/api/me", [](const httplib::Request& r) {
      if (r.get_header_value("Authorization").empty()) {
        return json(R"({"error":{"message":"请先登录"}})", 401);
      }
      return json(R"({"account":{"name":"李雷"},"nodes":[],"keys":[]})");
    });
    center.onJson("GET", "/api/public", "{}");
    center.onJson("GET", "/api/earnings", "{}");
    InstallHarness h(std::make_shared<ReplayAdmin>(referenceLog("success.log"), 0));
    h.useCenter(center.url());
    if (signedIn) h.signIn(center.url());
    // Each step may start a fetch as a task; waiting after every one keeps the request counts
    // below exact.
    auto steps = [&](int n) {
      for (int i = 0; i < n; ++i) {
        h.app->periodicStep();
        ASSERT_TRUE(h.waitTasks());
      }
    };
    // Two steps before any run set the baseline: stepping alone must not fetch.
    steps(2);
    EXPECT_EQ(center.count("/api/me"), 0u);  // no run yet, node state unchanged
    h.runToEnd();
    // Three steps after one end and still a single fetch: the first step that sees the end uses it
    // up. The counts below are running totals, so signed in they go 1, 2, 3 for the install, the
    // uninstall and the changed node state.
    steps(3);
    EXPECT_EQ(center.count("/api/me"), signedIn ? 1u : 0u);
    h.runToEnd(true);
    steps(3);
    EXPECT_EQ(center.count("/api/me"), signedIn ? 2u : 0u);
    h.nodeState = "running";  // a changed node state refreshes too, signed in
    steps(1);
    EXPECT_EQ(center.count("/api/me"), signedIn ? 3u : 0u);
    EXPECT_FALSE(h.draw().hasContaining("请先登录"));
  }
}

TEST(InstallPage, RunInProgressScrollsToTopAndFollowsTheLog) {
  auto admin = std::make_shared<ReplayAdmin>(referenceLog("success.log"), 0);
  // Held, the run writes its log but does not end, so the frame below shows a run in progress
  // however slow the machine is.
  admin->hold = true;
  InstallHarness h(admin);
  // The page starts out scrolled down. Without a reset to the top the progress card could lie
  // above the visible part when a run begins.
  h.page().pageList.pos = 300;
  ASSERT_TRUE(h.app->startInstallRun(h.runOptions(), {}));
  while (admin->written.load() < 42) std::this_thread::sleep_for(5ms);
  h.app->runner().poll();  // now rather than at the workflow's next look
  Frame f = h.draw();
  EXPECT_EQ(h.page().pageList.pos, 0);
  EXPECT_TRUE(f.has("正在安装节点"));
  EXPECT_TRUE(f.has("进行中…"));
  EXPECT_TRUE(f.has("当前：自检"));
  EXPECT_TRUE(f.has("94%"));
  EXPECT_TRUE(hasFill(f, colAccent, 8));
  EXPECT_FALSE(f.has("装机前体检"));
  EXPECT_TRUE(h.page().logList.atEnd);
  // Being at the end would mean nothing for a log that fits its panel. The content is taller than
  // the view, so atEnd shows that the list really scrolled along.
  EXPECT_GT(h.page().logList.contentHeight, h.page().logList.viewHeight);
  EXPECT_TRUE(f.hasContaining("再开：      docker start kestrune-node"));  // the last line shows
  // Releases the run before waiting for it; a held run would not come to its end.
  admin->hold = false;
  ASSERT_TRUE(h.app->runner().waitFinished(20000));
}

TEST(InstallPage, HeroCheckCircleAnimatesOverItsFirstSecondsThenStops) {
  InstallHarness h(std::make_shared<ReplayAdmin>(referenceLog("success.log"), 0));
  h.runToEnd();
  // The pointers returned refer into the frame passed in, so each frame is kept in a variable for
  // as long as its strokes are looked at.
  auto polylines = [](const Frame& f) {
    std::vector<const ui::Item*> out;
    for (const auto& it : f.items)
      if (it.kind == ui::OpKind::Polyline) out.push_back(&it);
    return out;
  };
  Frame f0 = h.draw();
  EXPECT_TRUE(polylines(f0).empty());  // eased 0: nothing drawn yet
  h.clock->advance(300ms);             // t = 0.25, eased ≈ 0.58: most of the ring
  Frame f1 = h.draw();
  auto p1 = polylines(f1);
  // One polyline is the ring by itself. The tick begins at an eased value of 0.6, and 0.58 falls
  // just short of it.
  ASSERT_EQ(p1.size(), 1u);
  h.clock->advance(1000ms);  // past 1.2 s: ring and tick whole
  Frame f2 = h.draw();
  auto p2 = polylines(f2);
  ASSERT_EQ(p2.size(), 2u);
  EXPECT_EQ(p2[1]->points.size(), 3u);
}

// The eased value is shared between the two strokes: 0 to 0.6 draws the ring, 0.6 to 1 the tick.
// So 0.3 is half a ring, and 0.7 is a full ring with (0.7 − 0.6) / 0.4 = a quarter of the tick.
// With size 56 the centre is (28, 28), and radius 25 puts the top at y = 3 and the bottom at y =
// 53.
TEST(InstallPage, CheckCirclePointsAtEasedValues) {
  const int s = 56, r = 25;
  auto near = [](ui::PointF p, float x, float y) {
    return std::abs(p.x - x) < 0.01 && std::abs(p.y - y) < 0.01;
  };
  CheckStrokes e0 = checkCircleStrokes(s, r, 0);
  EXPECT_TRUE(e0.ring.empty());
  EXPECT_TRUE(e0.tick.empty());
  CheckStrokes e3 = checkCircleStrokes(s, r, 0.3);  // half the ring, no tick
  ASSERT_EQ(e3.ring.size(), 26u);                   // n = 24 + 1 segments
  EXPECT_TRUE(near(e3.ring.front(), 28, 3));        // the top
  EXPECT_TRUE(near(e3.ring.back(), 28, 53));        // half way round: the bottom
  for (const auto& p : e3.ring) EXPECT_NEAR(std::hypot(p.x - 28, p.y - 28), 25, 0.01);
  // Point 12 of 25 segments over half a turn is at about 86 degrees from the top, where x is close
  // to 53. Drawn the other way round, it would be near 3.
  EXPECT_GT(e3.ring[12].x, 52);  // clockwise: through the right
  EXPECT_TRUE(e3.tick.empty());
  CheckStrokes e7 = checkCircleStrokes(s, r, 0.7);  // ring whole, tick a quarter
  // A whole ring has 49 segments and so 50 points, the last of them back at the top.
  EXPECT_EQ(e7.ring.size(), 50u);
  EXPECT_TRUE(near(e7.ring.back(), 28, 3));
  ASSERT_EQ(e7.tick.size(), 2u);
  EXPECT_TRUE(near(e7.tick[0], 28 - 0.45f * 25, 28 + 0.02f * 25));
  // The tick has two strokes, each taking half of its share. A quarter of the tick is thus half of
  // the first stroke: from (16.75, 28.5) halfway to the corner at (26, 37.5), which is (21.375,
  // 33).
  EXPECT_TRUE(near(e7.tick[1], 28 - 0.45f * 25 + 0.5f * 0.37f * 25, 28.5f + 0.5f * 0.36f * 25));
  CheckStrokes e1 = checkCircleStrokes(s, r, 1);
  ASSERT_EQ(e1.tick.size(), 3u);
  EXPECT_TRUE(near(e1.tick[1], 28 - 0.08f * 25, 28 + 0.38f * 25));
  EXPECT_TRUE(near(e1.tick[2], 28 + 0.5f * 25, 28 - 0.32f * 25));
}

TEST(InstallPage, RequirementsOverlayClosesByScrimAndByClose) {
  std::string envOnly = std::string(kEnvOnlyMarker) + "显存只有 8 GB\n";
  InstallHarness h(std::make_shared<ReplayAdmin>("x\n" + envOnly, 0));
  h.runToEnd();
  Frame f = h.draw();
  // The words after the environment marker in the log become the reason on the card.
  EXPECT_TRUE(f.has("但跑不了模型：显存只有 8 GB"));
  EXPECT_FALSE(f.has("节点环境配置成功！"));
  h.page().modelReqBtn.area.queueClick();
  f = h.draw();
  ASSERT_TRUE(f.has("模型配置要求"));
  for (const char* s : {"Coder（写代码，门槛最低）", "显存 10 GB ｜ 内存 30 GB ｜ 磁盘 90 GB",
                        "Q2_0 / IQ2_XS（日常对话，推荐）", "IQ3_S（最高质量）",
                        "显存 12 GB ｜ 内存 60 GB ｜ 磁盘 90 GB"}) {
    EXPECT_TRUE(f.has(s)) << s;
  }
  // The three measures it names are what every row lists, and its disk
  // figures are the checkup's.
  EXPECT_TRUE(f.hasContaining("看这三项硬指标：显存、内存、空闲磁盘"));
  EXPECT_EQ(f.texts("显存 12 GB ｜ 内存 45 GB ｜ 磁盘 90 GB").size(), 1u);
  // 50 GB free is enough for the environment at about 12 GB but not for a model, so the verdict
  // has to name the 90 GB minimum. The next check uses 11 GB, just below the environment's own
  // need.
  EXPECT_NE(verdictOf(true, 50, true).text.find("最少要 90 GB"), std::string::npos);
  EXPECT_NE(diskItem(11).detail.find("约 12 GB"), std::string::npos);
  std::string all = f.joined();  // without spaces: a wrap may fall on one
  std::erase(all, ' ');
  EXPECT_NE(all.find("装环境约12GB，装模型最少90GB"), std::string::npos) << all;
  EXPECT_EQ(all.find("80–90"), std::string::npos);
  // The scrim is the last large area but the dialog's button: it takes the
  // clicks on the page below.
  const ui::Item* scrim = f.hit(h.page().scrim);
  ASSERT_NE(scrim, nullptr);
  // The scrim spans the whole 1100 by 760 frame, so no part of the page stays clickable around the
  // dialog.
  EXPECT_EQ(scrim->rect.w, 1100);
  EXPECT_TRUE(hasFill(f, ui::rgba(0x000000, 136), 760));
  h.page().logToggle.area.queueClick();  // under the dialog: ignored
  h.page().scrim.queueClick();
  f = h.draw();
  EXPECT_FALSE(f.has("模型配置要求"));
  // The log is still folded, so the toggle queued beneath the dialog was dropped and not merely
  // put off until the dialog closed.
  EXPECT_TRUE(f.has("查看日志详情 ▸"));
  h.page().modelReqBtn.area.queueClick();
  EXPECT_TRUE(h.draw().has("模型配置要求"));
  h.page().modelReqClose.area.queueClick();
  EXPECT_FALSE(h.draw().has("模型配置要求"));
}

// --- checkup card -----------------------------------------------------------------

void setItems(App& a, const std::vector<std::pair<int, std::string>>& items, bool running,
              std::chrono::steady_clock::time_point doneAt) {
  // Puts the card into a given state without running any probe, under the app's lock. The started
  // flag replaces the intro with rows. Rows are named by their position, so `items` must not be
  // longer than the list of window item names.
  std::lock_guard<std::mutex> l(a.lock());
  checkupState& c = a.checkup();
  c.started = true;
  c.running = running;
  c.items.clear();
  // States from kItemPassed on count as finished and carry `doneAt`, from which the slide-in is
  // timed. Waiting and checking rows get an empty time, so they have no end to animate from.
  for (size_t i = 0; i < items.size(); ++i) {
    c.items.push_back(
        {windowItemNames()[i], items[i].first, items[i].second,
         items[i].first >= kItemPassed ? doneAt : std::chrono::steady_clock::time_point{}});
  }
}

TEST(CheckupCard, IntroThenRowsWithSpinnerAndNoVerdictWhileRunning) {
  InstallHarness h;
  Frame f = h.draw();
  EXPECT_TRUE(f.has("开始体检"));
  auto now = h.app->testView().clock.steadyNow();
  // Finished one second ago, which is well past the 260 ms slide-in, so the details already have
  // their final colour and place.
  setItems(*h.app,
           {{kItemPassed, "AMD · 16 核"},
            {kItemWarning, "6 GB（偏小）"},
            {kItemChecking, ""},
            {kItemWaiting, ""},
            {kItemWaiting, ""},
            {kItemWaiting, ""}},
           true, now - 1s);
  f = h.draw();
  EXPECT_FALSE(f.has("开始体检"));
  EXPECT_TRUE(f.has("✓"));
  EXPECT_TRUE(f.has("!"));
  EXPECT_EQ(f.text("6 GB（偏小）")->color, colAmber);
  int spinnerDots = 0, grey = 0;
  for (const auto& it : f.items) {
    if (it.kind != ui::OpKind::Circle) continue;
    // Alpha is left out of the comparison because the eight dots differ in just that. The width of
    // 3 keeps larger accent circles out, and the 18-pixel grey circles are the badges of the three
    // waiting rows.
    if (it.color.r == colAccent.r && it.color.g == colAccent.g && it.rect.w == 3) ++spinnerDots;
    if (it.color == colSoft && it.rect.w == 18) ++grey;
  }
  EXPECT_EQ(spinnerDots, 8);
  EXPECT_EQ(grey, 3);
  EXPECT_FALSE(f.has("净收益/月"));
  EXPECT_FALSE(f.has("重新体检"));
}

TEST(CheckupCard, SpinnerDotAlphas) {
  // A turn takes 900 ms, and each dot is 26 weaker than the one before it, from 255 down to 255 −
  // 7 × 26 = 73. Whole turns cancel out, so 7 × 900 + 112 ms equals 112 ms, about one eighth of a
  // turn.
  struct {
    int64_t ms;
    std::array<int, 8> alphas;
  } cases[] = {
      {0, {255, 229, 203, 177, 151, 125, 99, 73}},              // dot 0 brightest
      {900 * 7 + 112, {73, 254, 229, 203, 177, 151, 125, 99}},  // an eighth on: dot 1
      {450, {151, 125, 99, 73, 255, 229, 203, 177}},            // half a turn: dot 4
  };
  for (const auto& c : cases) {
    auto a = spinnerAlphas(c.ms);
    // One step of tolerance covers the rounding: an eighth of a turn is 112.5 ms, while the case
    // uses 112.
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(a[i], c.alphas[i], 1) << c.ms << " dot " << i;
  }
}

TEST(CheckupCard, DetailSlidesAndFadesInOver260ms) {
  InstallHarness h;
  auto now = h.app->testView().clock.steadyNow();
  // Draws the card as it looks `since` after its first row failed. The clock stands still and the
  // finishing time is moved back instead, so each age is exact and the ages can be probed in any
  // order.
  auto probe = [&](std::chrono::milliseconds since) {
    setItems(*h.app,
             {{kItemFailed, "没有 NVIDIA 显卡"},
              {kItemWaiting, "等待"},
              {kItemWaiting, ""},
              {kItemWaiting, ""},
              {kItemWaiting, ""},
              {kItemWaiting, ""}},
             true, now - since);
    return h.draw();
  };
  Frame settled = probe(1000ms);
  const ui::Item* fin = settled.text("没有 NVIDIA 显卡");
  ASSERT_NE(fin, nullptr);
  EXPECT_EQ(fin->color, colRed);
  Frame f100 = probe(100ms);
  const ui::Item* at100 = f100.text("没有 NVIDIA 显卡");
  ASSERT_NE(at100, nullptr);
  EXPECT_NEAR(at100->rect.x - fin->rect.x, 6.2, 0.6);  // 10 × (1 − 100/260) dp
  EXPECT_EQ(at100->color, fade(colRed, 100.0 / 260));
  EXPECT_NEAR(at100->color.g, 255 + (colRed.g - 255) * 0.385, 1.5);  // ≈ 38 % of the colour
  Frame f260 = probe(260ms);
  // At exactly 260 ms the row is at rest, in place and colour, so the end of the slide leaves no
  // last jump.
  EXPECT_EQ(f260.text("没有 NVIDIA 显卡")->rect.x, fin->rect.x);
  EXPECT_EQ(f260.text("没有 NVIDIA 显卡")->color, colRed);
  EXPECT_EQ(f260.text("等待")->color, fade(colTextSub, 0.4));  // a waiting row's detail
}

TEST(CheckupCard, FinishedShowsVerdictEstimateAndRestartsOnlyBetweenRuns) {
  InstallHarness h(nullptr, /*nvidia=*/false);
  h.draw();
  h.page().checkupCard.startBtn.area.queueClick();
  h.draw();
  h.finishCheckup();
  Frame f = h.draw();
  EXPECT_TRUE(f.has("参考测算 · 假如这台机器有 RTX 4090"));
  EXPECT_TRUE(f.hasContaining("RTX 4090"));
  EXPECT_TRUE(f.has("净收益/月"));
  EXPECT_TRUE(f.has("重新体检"));
  EXPECT_TRUE(f.has("!"));  // the graphics card is not NVIDIA's
  EXPECT_TRUE(f.hasContaining("Intel UHD 770"));
  // The expected figure comes from the same function as the page's, so a change to the price table
  // does not break this test. The sign check keeps the colour check below meaningful.
  estimateView e = estimateViewFor("RTX 4090", true);
  ASSERT_FALSE(e.netNegative);
  const ui::Item* net = f.text(e.netText);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->text.rfind("≈ ¥", 0), 0u);
  EXPECT_EQ(net->color, colGreen);
  // The result in view: the verdict and the button under the estimate.
  for (const char* s : {"能装，但没有 NVIDIA 显卡，只能跑 CPU（不推荐用它挣钱）", "重新体检"}) {
    const ui::Item* t = f.text(s);
    ASSERT_NE(t, nullptr) << s;
    // A text is in the frame's list even when it is scrolled out of sight. Only a rectangle that
    // overlaps its clip shows that the user can see it.
    EXPECT_FALSE(t->rect.intersect(t->clip).empty()) << s;
  }
  h.page().checkupCard.againBtn.area.queueClick();
  h.draw();
  {
    std::lock_guard<std::mutex> l(h.app->lock());
    EXPECT_TRUE(h.app->checkup().running);
    // Starting again must clear the previous results: a row still marked failed would belong to
    // the old run.
    for (const auto& it : h.app->checkup().items) EXPECT_NE(it.status, kItemFailed);
  }
  h.page().checkupCard.againBtn.area.queueClick();  // while running: nothing
  h.draw();
  // Brings the restarted checkup to its end before the harness goes away.
  h.finishCheckup();
}

// A machine with no graphics card and a small disk.
struct NoGPUHarness : Harness {
  NoGPUHarness() : Harness(false) {
    AppOptions o = options();
    o.checkupProbes = [] {
      // Starts from the machine without an NVIDIA card and with 40 GB free, then empties the
      // graphics result as well. An empty GPUInfo stands for no card found, which is a different
      // verdict from having another maker's card.
      CheckupProbes p = fakeCheckupProbes(false, 40);
      p.gpu = [] { return GPUInfo{}; };
      return p;
    };
    app = newApp(std::move(o));
    std::lock_guard<std::mutex> l(app->lock());
    app->testView().guest = true;
    app->testView().pg = app->testView().pgShown = PageId::Install;
  }
  // Each step needs a frame of its own: the first lays out the button and the second takes the
  // click. Scrolling to the verdict needs one more, since its position is known once it has been
  // laid out.
  Frame finished(int w, int hgt, float dpr) {
    draw(w, hgt, dpr);
    app->testView().install.checkupCard.startBtn.area.queueClick();
    draw(w, hgt, dpr);
    finishCheckup();
    draw(w, hgt, dpr);         // the run's end: the verdict appears
    return draw(w, hgt, dpr);  // and is brought into view
  }
};

TEST(CheckupCard, NoGraphicsCardFailsTheVerdictAndItsEstimateIsOnlyAReference) {
  NoGPUHarness h;
  Frame f = h.finished(1100, 760, 1);
  EXPECT_TRUE(f.has("没检测到显卡 —— 跑不了推理"));
  const ui::Item* v = f.text(kNoGPUVerdict);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->color, colRed);
  EXPECT_FALSE(f.hasContaining("能装环境"));
  // The figures are those of the reference card, not money of this machine.
  EXPECT_TRUE(f.has("参考测算 · 假如这台机器有 RTX 4090"));
  const ui::Item* net = f.text(estimateViewFor("RTX 4090", true).netText);
  ASSERT_NE(net, nullptr);
  // The same figure is green for the machine with an Intel card in the test above. With no card at
  // all it is drawn in the subdued text colour.
  EXPECT_NE(net->color, colGreen);
  EXPECT_EQ(net->color, colTextSub);
}

TEST(CheckupCard, TheFinishedCardStaysInViewAtEverySize) {
  struct {
    int w, h;
    float dpr;
  } sizes[] = {{1000, 700, 1}, {1100, 760, 1}, {1100, 760, 2}, {1600, 1000, 1}, {1000, 700, 2}};
  for (const auto& sz : sizes) {
    NoGPUHarness h;
    Frame f = h.finished(sz.w, sz.h, sz.dpr);
    // Rectangles in a frame are in device pixels, so the window's height has to be scaled too: 700
    // at a ratio of 2 gives 1400.
    const int height = static_cast<int>(sz.h * sz.dpr);
    for (const char* s : {kNoGPUVerdict, "净收益/月", "重新体检"}) {
      const ui::Item* t = f.text(s);
      ASSERT_NE(t, nullptr) << s;
      ui::Rect vis = t->rect.intersect(t->clip);
      // The visible part must be as high as the whole text; a line cut by the edge of the scrolled
      // area fails. The check below covers the window's lower edge.
      EXPECT_EQ(vis.h, t->rect.h) << s << " at " << sz.w << "x" << sz.h << "@" << sz.dpr;
      EXPECT_LE(t->rect.y + t->rect.h, height) << s;
    }
  }
}

TEST(CheckupCard, EstimatePanelFiguresAndVerdictColour) {
  // No card of the table loses money; the texts of a loss and of zero:
  EXPECT_EQ(netMonthText(-12.4), "-¥12");
  EXPECT_EQ(netMonthText(0), "≈ ¥0");
  InstallHarness h;
  {
    // Writes a finished result straight into the state, with no rows and no probes, so the figures
    // depend on the card's name alone.
    std::lock_guard<std::mutex> l(h.app->lock());
    checkupState& c = h.app->checkup();
    c.started = true;
    c.running = false;
    c.gpuName = "NVIDIA GeForce GT 710";  // not in the table: 250 W, 50 tok/s
    c.gpuIsNV = true;
    c.verdict = kVerdictLimited;
    c.verdictText = "能用，但有限制";
  }
  Frame f = h.draw();
  EXPECT_TRUE(f.has("这台机器的收益测算"));
  EXPECT_TRUE(f.has("NVIDIA GeForce GT 710（按显存带宽折算）"));
  // The figures hang together: ¥23 a day at 5% load less ¥2.16 for power, times 30 days, gives
  // ¥625. The power's share is 2.16 / 23 = 9.4%, and six times the load, 30%, gives ¥138.
  const ui::Item* net = f.text("≈ ¥625");
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(net->color, colGreen);
  EXPECT_NEAR(net->font.px, 34, 0.5);
  for (const char* s : {"¥23 ~ ¥138", "3.6 度 · ¥2.16", "9.4%", "日收益（负载 5%~30%）"}) {
    EXPECT_TRUE(f.has(s)) << s;
  }
  EXPECT_EQ(f.text("能用，但有限制")->color, colAmber);
  EXPECT_EQ(f.text("!")->color, colAmber);
}

// A run another process started (a killed window's, the agent's) shows on the
// page at start-up, running, and ends on its own outcome card.
TEST(InstallPage, ALiveRunOfAnotherProcessIsShownAndFollowedToItsEnd) {
  InstallHarness h(std::make_shared<ReplayAdmin>(referenceLog("success.log"), 0));
  // The test takes the run slot itself, playing the other process. The slot also names the log
  // file that the follower will read.
  auto slot = claimRunSlot(h.app->system(), RunKind::Install);
  ASSERT_TRUE(slot.has_value()) << slot.error().text;
  const std::string log = slot->info().log;
  // The temporary stream closes at the end of the statement, so both lines are in the file before
  // the follower starts.
  std::ofstream(log) << "== 0/5 读入凭据\n== 2/5 取镜像\n";
  // adoptLiveRun follows the run until it ends, so it gets a thread of its own while the test
  // looks at the page in between. The loop below gives it up to 5 s to report the run as running.
  std::thread adopt([&] { h.app->adoptLiveRun(); });
  for (int i = 0; i < 500 && !h.app->runner().snapshot().running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  Frame f = h.draw();
  EXPECT_TRUE(f.has("正在安装节点"));
  EXPECT_FALSE(f.has("装机（把本机接进来）")) << "the page looked idle during a live run";

  // Appends the end marker with exit status 0, which is what the follower takes as the end of the
  // run. The line break before it makes sure that the marker starts a line.
  std::ofstream(log, std::ios::app) << "\n" << kDoneMarker << "0\n";
  // The follower has to return on the marker alone: the slot is still held here and is given up
  // after the join.
  adopt.join();
  slot->finished();
  f = h.draw();
  EXPECT_TRUE(h.app->runner().snapshot().ok);
  EXPECT_TRUE(f.has("节点环境配置成功！"));
}

}  // namespace
}  // namespace kestrune::testing

namespace kestrune::testing {
namespace {

// A center whose claim hands out as many codes as asked, with `ttl`.
void claimsAsAsked(FakeServer& center, int64_t ttl) {
  // Code i reads KS-B, i in three digits and 7 × i in four, so the twelfth is KS-B012-0084. The
  // tests rebuild the same names, so the two formats must change together. A request without "n"
  // gets an empty list.
  center.on("POST", "/api/claim", [ttl](const httplib::Request& req) {
    int64_t n = Json::parse(req.body).value("n", int64_t{0});
    Json codes = Json::array();
    for (int64_t i = 1; i <= n; ++i) codes.push_back(fmt::format("KS-B{:03d}-{:04d}", i, i * 7));
    return json(Json{{"codes", codes}, {"ttl", ttl}}.dump());
  });
}

// Expects exactly one request and returns the count it asked for. With no request, or no "n" in
// it, the result is -1, which no valid count equals, so the caller's comparison fails without a
// crash.
int64_t askedFor(const FakeServer& center) {
  auto reqs = center.requests();
  EXPECT_EQ(reqs.size(), 1u);
  return reqs.empty() ? -1 : Json::parse(reqs.back().body).value("n", int64_t{-1});
}

// The pill reads the lifetime the center gave, not a fixed half hour.
TEST(InstallPage, ClaimPillTellsTheReplysLifetime) {
  // The largest unit that divides the lifetime evenly is used: 7200 s reads as 2 hours, but 5400 s
  // as 90 minutes and not as one and a half hours. With a lifetime of 0 the pill leaves the time
  // out.
  struct {
    int64_t ttl;
    const char* pill;
  } cases[] = {
      {1800, "30 分钟内有效 · 一码一机"}, {7200, "2 小时内有效 · 一码一机"},
      {172800, "2 天内有效 · 一码一机"},  {5400, "90 分钟内有效 · 一码一机"},
      {45, "45 秒内有效 · 一码一机"},     {0, "一码一机"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    FakeServer center;
    center.onJson("POST", "/api/claim",
                  fmt::format(R"({{"codes":["KS-AAAA-1111"],"ttl":{}}})", c.ttl));
    InstallHarness h;
    h.useCenter(center.url());
    h.signIn(center.url());
    Frame f = clickAndSettle(h, h.page().genBtn.area);
    EXPECT_TRUE(f.has(c.pill));
    if (c.ttl != 1800) {
      EXPECT_FALSE(f.hasContaining("30 分钟")) << "a fixed lifetime";
    }
  }
}

// "一次生成 N 个": the count is held to what the center hands out at once, the
// codes are listed with their lifetime and copied all together.
TEST(InstallPage, BatchClaimsTheCountAskedHeldToOneToFiftyAndCopiesThemAll) {
  // Whole numbers are clamped to 1–50 even when they are too long for 64 bits, while text that is
  // not entirely a number is refused: "5x" is not read as 5. A clamped count is written back to
  // the field; refused text stays as typed, so the user can correct it.
  struct {
    const char* typed;
    int64_t asked;  // -1: nothing is asked
    const char* shownCount;
  } cases[] = {
      {"3", 3, "3"},
      {" 12 ", 12, "12"},
      {"0", 1, "1"},
      {"80", 50, "50"},
      {"99999999999999999999", 50, "50"},
      {"abc", -1, "abc"},
      {"", -1, ""},
      {"5x", -1, "5x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FakeServer center;
    claimsAsAsked(center, 1200);
    InstallHarness h;
    h.useCenter(center.url());
    h.signIn(center.url());
    h.page().batchCount.setText(c.typed);
    Frame f = clickAndSettle(h, h.page().batchGenBtn.area);
    EXPECT_EQ(h.page().batchCount.text(), c.shownCount);
    if (c.asked < 0) {
      EXPECT_EQ(center.requests().size(), 0u);
      EXPECT_TRUE(f.has("一次生成几个：填 1–50 之间的整数"));
      // No batch, nothing to export: the button must not be clickable after a refused count.
      EXPECT_EQ(f.hit(h.page().exportBtn.area), nullptr);
      continue;
    }
    EXPECT_EQ(askedFor(center), c.asked);
    EXPECT_TRUE(
        f.has(fmt::format("已生成 {} 个装机码 · 20 分钟内有效 · 每个码只能装一台机器", c.asked)));
    // The clipboard gets one code per line, with a line break after the last one too.
    std::string all;
    for (int64_t i = 1; i <= c.asked; ++i) all += fmt::format("KS-B{:03d}-{:04d}\n", i, i * 7);
    EXPECT_TRUE(f.hasContaining(fmt::format("KS-B{:03d}-{:04d}", c.asked, c.asked * 7)));
    h.page().batchCopyBtn.area.queueClick();
    h.draw();
    EXPECT_EQ(ui::clipboardText(), all);
    EXPECT_NE(f.hit(h.page().exportBtn.area), nullptr);
  }
}

TEST(InstallPage, BatchSignedOutOrRefusedOrShortSaysSo) {
  FakeServer center;
  InstallHarness h;
  h.useCenter(center.url());
  EXPECT_TRUE(clickAndSettle(h, h.page().batchGenBtn.area).has("生成装机码要先登录账号"));
  EXPECT_EQ(center.requests().size(), 0u);

  h.signIn(center.url());
  // The fake center's reply is replaced between clicks, so one page goes through signed out,
  // refused and short replies in turn, and each message must take the place of the one before.
  center.onJson("POST", "/api/claim", R"({"error":{"message":"今日装机码已用完"}})", 400);
  Frame f = clickAndSettle(h, h.page().batchGenBtn.area);
  EXPECT_TRUE(f.has("今日装机码已用完"));
  EXPECT_FALSE(f.hasContaining("已生成"));

  center.onJson("POST", "/api/claim", R"({"codes":["KS-AAAA-1111","KS-BBBB-2222"],"ttl":600})");
  h.page().batchCount.setText("5");
  f = clickAndSettle(h, h.page().batchGenBtn.area);
  // The headline counts the codes received, two, and not the five asked for; the shortfall gets a
  // line of its own.
  EXPECT_TRUE(f.has("已生成 2 个装机码 · 10 分钟内有效 · 每个码只能装一台机器"));
  EXPECT_TRUE(f.has("要了 5 个，中心只发回 2 个"));
}

// A stand-in Windows program: the "MZ" header pointing at "PE\0\0".
std::string standInPE() {
  // 72 bytes are just enough: the field at 0x3C gives the offset of the PE signature, 0x40, and
  // four bytes of signature with four more follow there. The explicit length matters, as a plain
  // literal would stop at its first zero byte.
  std::string b(0x48, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  b[0x3C] = 0x40;
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  return b;
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the test.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The pack is the agent's: same zip, same place; its folder opens through
// the desktop's file manager (a stand-in xdg-open that records its argument).
TEST(InstallPage, BatchExportsTheAgentsPackAndOpensItsFolder) {
  namespace fs = std::filesystem;
  FakeServer center;
  claimsAsAsked(center, 172800);
  InstallHarness h;
  h.useCenter(center.url());
  h.signIn(center.url());
  const std::string root = h.home.path();
  fs::create_directories(root + "/prog");
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/Downloads");
  { std::ofstream(root + "/prog/kestrune-agent.exe", std::ios::binary) << standInPE(); }
  FakeOs os;
  os.self = root + "/prog/kestrune-agent.exe";
  os.home = root;
  // Lets the fake system start real processes, which the recording xdg-open script below needs.
  os.realSpawn = true;
  h.page().packOs = &os;

  h.page().batchCount.setText("3");
  (void)clickAndSettle(h, h.page().batchGenBtn.area);
  Frame f = clickAndSettle(h, h.page().exportBtn.area);
  const std::string zip = root + "/Downloads/Kestrune-Install-Pack.zip";
  ASSERT_TRUE(f.has("已导出：" + zip)) << f.joined();
  // Zip entry names are stored uncompressed, so a plain search through the bytes finds them. Each
  // search starts where the last name was found, which checks the order as well as the presence.
  std::string bytes = slurp(zip);
  size_t at = 0;
  for (std::string entry :
       {"kestrune-agent.exe", "install-01-KS-B001-0007.bat", "install-02-KS-B002-0014.bat",
        "install-03-KS-B003-0021.bat", "README.txt"}) {
    size_t pos = bytes.find(entry, at);
    EXPECT_NE(pos, std::string::npos) << entry;  // the entries in the agent's order
    if (pos != std::string::npos) at = pos;
  }

  // Where no file manager can be found the page says where the pack is.
  {
    ScopedEnv path("PATH", root + "/nothing-here");
    (void)clickAndSettle(h, h.page().openDirBtn.area);
    std::string shown = h.draw().joined();
    EXPECT_NE(shown.find("打不开文件夹（xdg-open）"), std::string::npos) << shown;
    EXPECT_NE(shown.find(root + "/Downloads"), std::string::npos) << shown;
  }
  const std::string record = root + "/opened";
  {
    // The inner block closes the script before it is made executable and run. It writes each
    // argument followed by a bar, so the number of arguments can be read from the record as well.
    std::ofstream s(root + "/bin/xdg-open");
    s << "#!/bin/sh\nprintf '%s|' \"$@\" > '" << record << "'\n";
  }
  fs::permissions(root + "/bin/xdg-open", fs::perms::owner_all);
  ScopedEnv path("PATH", root + "/bin:/usr/bin:/bin");
  f = clickAndSettle(h, h.page().openDirBtn.area);
  // One argument and one bar: the folder was passed alone and in one piece, not the zip's path.
  EXPECT_EQ(slurp(record), root + "/Downloads|");
  // The fallback line from the failed attempt has to go once opening works.
  EXPECT_FALSE(f.hasContaining("装机包在"));

  // A new batch replaces the list and drops the stale pack line.
  h.page().batchCount.setText("2");
  f = clickAndSettle(h, h.page().batchGenBtn.area);
  EXPECT_TRUE(f.hasContaining("已生成 2 个装机码 · 2 天内有效"));
  EXPECT_FALSE(f.hasContaining("已导出："));
  // The folder button belongs to the pack that was exported, so it leaves together with the stale
  // line.
  EXPECT_EQ(f.hit(h.page().openDirBtn.area), nullptr);
}

TEST(InstallPage, BatchExportFailureIsShownAndLeavesNoPack) {
  FakeServer center;
  claimsAsAsked(center, 600);
  InstallHarness h;
  h.useCenter(center.url());
  h.signIn(center.url());
  FakeOs os;  // its program is no Windows executable
  // The path does not exist, so no installer program can be found next to it to put into the pack.
  os.self = h.home.path() + "/missing/kestrune";
  os.home = h.home.path();
  h.page().packOs = &os;
  h.page().batchCount.setText("2");
  (void)clickAndSettle(h, h.page().batchGenBtn.area);
  Frame f = clickAndSettle(h, h.page().exportBtn.area);
  EXPECT_TRUE(f.hasContaining("找不到装机程序（kestrune-agent.exe）"));
  EXPECT_FALSE(f.hasContaining("已导出："));
  EXPECT_EQ(f.hit(h.page().openDirBtn.area), nullptr);
  EXPECT_TRUE(f.has("导出批量装机包"));  // free to try again
}

// The advice for a refused administrator step names what this platform shows:
// on Linux the password dialog (pkexec) or sudo, never Windows' right-click.
TEST(InstallPage, AdminAdviceFitsThePlatform) {
  // Every text of a platform must contain all of `in` and nothing of `out`, so the platforms'
  // advice cannot be mixed up, not even in one of the four texts.
  struct {
    AdminPlatform p;
    std::vector<const char*> in, out;
  } cases[] = {
      {AdminPlatform::Windows, {"右键客户端 →「以管理员身份运行」"}, {"pkexec", "sudo"}},
      {AdminPlatform::Linux, {"pkexec", "sudo", "密码"}, {"右键", "以管理员身份运行", "Mac"}},
      {AdminPlatform::MacOS, {"授权框", "密码"}, {"右键", "以管理员身份运行", "pkexec"}},
  };
  for (const auto& c : cases) {
    const AdminAdvice& a = adminAdviceFor(c.p);
    for (std::string text : {a.failStep, a.uninstallFailStep, a.emptyLog, a.uninstallEmptyLog}) {
      SCOPED_TRACE(text);
      for (const char* s : c.in) EXPECT_NE(text.find(s), std::string::npos) << s;
      for (const char* s : c.out) EXPECT_EQ(text.find(s), std::string::npos) << s;
    }
    // The advice names the button to press again by its label, so renaming a button on the page
    // means changing these texts too.
    EXPECT_NE(std::string(a.failStep).find("「开始安装」"), std::string::npos);
    EXPECT_NE(std::string(a.uninstallEmptyLog).find("「卸载本机节点」"), std::string::npos);
  }
}

// A run the administrator step gave nothing: the fail card and the empty log
// speak of this platform.
TEST(InstallPage, RefusedRunAdvisesForThisPlatform) {
  const AdminAdvice& a = adminAdviceFor(thisAdminPlatform());
  for (bool uninstall : {false, true}) {
    SCOPED_TRACE(uninstall);
    // An empty log with status 1 is what remains when the privileged step was refused: a failure
    // that printed nothing.
    InstallHarness h(std::make_shared<ReplayAdmin>("", 1));
    ASSERT_TRUE(h.runToEnd(uninstall).done);
    h.draw();  // the ended run folds its log once
    h.page().logToggle.area.queueClick();
    Frame f = h.draw(1100, 1400);  // the log panel in view under the card
    EXPECT_TRUE(f.has(uninstall ? a.uninstallFailStep : a.failStep));
    std::string empty = uninstall ? a.uninstallEmptyLog : a.emptyLog;
    // Looks for the first line of the advice, since the frame may hold each line as a text of its
    // own. Without a line break, find gives npos and the whole text is used.
    EXPECT_NE(f.joined().find(empty.substr(0, empty.find('\n'))), std::string::npos) << f.joined();
#if !defined(_WIN32)
    EXPECT_FALSE(f.hasContaining("以管理员身份运行"));
#endif
  }
}

}  // namespace
}  // namespace kestrune::testing
