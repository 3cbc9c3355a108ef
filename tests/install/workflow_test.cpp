// The install workflow: the order of its steps, the clean-up on every way
// out and its snapshot, over a scripted launch and the fake center; then the
// real runner and launcher behind a stand-in pkexec, where a dismissed
// dialog must leave the claim code unspent.
#include "install/workflow.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "install/elevate.h"
#include "install/runner.h"
#include "install/runner_launch.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

const char* kRedeemed =
    R"({"center_host":"h","api":"http://h:8801","supply_key":"sk-1","frp_token":"ft-1",)"
    R"("image":"img","model":"IQ2_XS","context":4096})";

std::vector<std::string> credsFiles(const std::string& dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().filename().string().starts_with("kestrune-creds-")) v.push_back(e.path());
  return v;
}

// A launch that records the calls it gets and answers as told.
class ScriptedLaunch final : public Launch {
 public:
  Status readyAnswer, authoriseAnswer, beginAnswer;
  LaunchView end;  // the view once followed
  std::vector<std::string> calls;
  std::string beganWith;
  bool credsExistedAtBegin = false;
  std::function<void()> duringFollow;

  Status ready() override {
    calls.emplace_back("ready");
    return readyAnswer;
  }
  Status authorise(const RunOptions&) override {
    calls.emplace_back("authorise");
    if (authoriseAnswer) view_.running = true;
    return authoriseAnswer;
  }
  Status begin(const std::string& credsPath) override {
    calls.emplace_back("begin");
    beganWith = credsPath;
    credsExistedAtBegin = !credsPath.empty() && fs::exists(credsPath);
    return beginAnswer;
  }
  void abandon() override {
    calls.emplace_back("abandon");
    view_ = {};
  }
  void follow(const std::function<void()>&) override {
    calls.emplace_back("follow");
    if (duringFollow) duringFollow();
    view_ = end;
  }
  LaunchView view() const override { return view_; }

 private:
  LaunchView view_;
};

class WorkflowSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.stateDir());
    center_.on("POST", "/node/claim", [this](const httplib::Request&) {
      return testing::json(redeemBody_, redeemStatus_);
    });
  }
  RunOptions install(const std::string& code = "  KS-1 ") {
    RunOptions o;
    o.center = center_.url();
    o.code = code;
    o.deviceName = "lab-01";
    return o;
  }
  // Runs `o` over `launch`, noting the stages entered.
  WorkflowSnapshot run(RunOptions o, const std::shared_ptr<ScriptedLaunch>& launch) {
    stages_.clear();
    WorkflowHooks hooks;
    hooks.onStage = [this](RunStage s) { stages_.push_back(s); };
    Workflow wf(os_, std::move(o), launch, kAgentRedeemTexts, hooks);
    wf.run();
    return wf.snapshot();
  }

  testing::TempHome home_;
  testing::FakeOs os_;
  testing::FakeServer center_;
  std::string redeemBody_ = kRedeemed;
  int redeemStatus_ = 200;
  std::vector<RunStage> stages_;
};

using Calls = std::vector<std::string>;

// Every way out of an install: which steps ran, whether a code was spent,
// what the snapshot says, and that no credentials file is left.
TEST_F(WorkflowSteps, EveryWayOutOfAnInstall) {
  LaunchView good;
  good.done = good.ok = true;
  good.lines = {"== 5/5 检查", "done"};
  LaunchView bad;
  bad.done = true;
  bad.reason = "镜像拉取失败，请检查网络后重试";
  struct Case {
    const char* what;
    Status ready, authorise, begin;
    int redeemStatus;
    std::string redeemBody;
    LaunchView end;
    Calls calls;
    size_t redeems;
    RunOutcome outcome;
    std::string notStarted;  // a prefix of it
  } cases[] = {
      {"success",
       {},
       {},
       {},
       200,
       kRedeemed,
       good,
       Calls{"ready", "authorise", "begin", "follow"},
       1,
       RunOutcome::Succeeded,
       ""},
      {"the run fails",
       {},
       {},
       {},
       200,
       kRedeemed,
       bad,
       Calls{"ready", "authorise", "begin", "follow"},
       1,
       RunOutcome::Failed,
       ""},
      {"no elevation program",
       fail("找不到 pkexec"),
       {},
       {},
       200,
       kRedeemed,
       good,
       Calls{"ready"},
       0,
       RunOutcome::NotStarted,
       "找不到 pkexec"},
      {"dialog dismissed",
       {},
       fail(kCanceledText, ErrorKind::Canceled),
       {},
       200,
       kRedeemed,
       good,
       Calls{"ready", "authorise"},
       0,
       RunOutcome::Canceled,
       ""},
      {"redeem refused",
       {},
       {},
       {},
       400,
       R"({"error":{"message":"装机码无效"}})",
       good,
       Calls{"ready", "authorise", "abandon"},
       1,
       RunOutcome::NotStarted,
       "装机码兑换失败：装机码无效"},
      {"credentials cannot be written",
       {},
       {},
       {},
       200,
       R"({"center_host":"h\nKESTRUNE_IMAGE=evil","supply_key":"s","frp_token":"f"})",
       good,
       Calls{"ready", "authorise", "abandon"},
       1,
       RunOutcome::NotStarted,
       "写凭据失败："},
      {"hand-over fails",
       {},
       {},
       fail("凭据交给安装程序失败：Broken pipe"),
       200,
       kRedeemed,
       good,
       Calls{"ready", "authorise", "begin"},
       1,
       RunOutcome::NotStarted,
       "凭据交给安装程序失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    center_.clearRequests();
    redeemStatus_ = c.redeemStatus;
    redeemBody_ = c.redeemBody;
    auto launch = std::make_shared<ScriptedLaunch>();
    launch->readyAnswer = c.ready;
    launch->authoriseAnswer = c.authorise;
    launch->beginAnswer = c.begin;
    launch->end = c.end;
    // A code of its own: a code redeemed by a run that did not succeed is
    // kept, and its next run would not ask the center again.
    auto s = run(install(" KS-" + std::to_string(&c - cases) + " "), launch);
    EXPECT_EQ(launch->calls, c.calls);
    EXPECT_EQ(center_.count("/node/claim"), c.redeems);
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.stage, RunStage::Finished);
    EXPECT_EQ(s.kind, RunKind::Install);
    EXPECT_EQ(s.notStarted.rfind(c.notStarted, 0), 0u) << s.notStarted;
    if (c.notStarted.empty()) {
      EXPECT_EQ(s.notStarted, "");
    }
    EXPECT_TRUE(credsFiles(home_.stateDir()).empty());
    if (!launch->beganWith.empty()) {
      EXPECT_TRUE(launch->credsExistedAtBegin);
    }
  }
}

// The steps come in this order, the file exists while the run goes on, and
// the snapshot carries the run's lines and full progress after a success.
TEST_F(WorkflowSteps, StagesAndSnapshotOfAnInstall) {
  auto launch = std::make_shared<ScriptedLaunch>();
  launch->end.done = launch->end.ok = true;
  launch->end.title = kTitleInstall;
  launch->end.lines = {"== 2/5 取镜像", "  [ 1 MB / 2 MB  50%]"};
  std::string during;
  launch->duringFollow = [&] { during = readFile(launch->beganWith); };
  auto s = run(install(), launch);
  EXPECT_EQ(stages_,
            (std::vector<RunStage>{RunStage::Checking, RunStage::Authorising, RunStage::Redeeming,
                                   RunStage::Launching, RunStage::Running, RunStage::Finished}));
  EXPECT_NE(during.find("KESTRUNE_NODE_NAME=lab-01\n"), std::string::npos) << during;
  EXPECT_NE(during.find("KESTRUNE_SUPPLY_KEY=sk-1\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(launch->beganWith));
  EXPECT_EQ(s.run.title, kTitleInstall);
  EXPECT_EQ(s.run.lines, launch->end.lines);
  EXPECT_EQ(s.stageName, "下载镜像");
  EXPECT_EQ(s.progress, 1.0);
  // The code went out trimmed, with the device's name.
  auto body = nlohmann::json::parse(center_.requests().at(0).body);
  EXPECT_EQ(body.value("code", ""), "KS-1");
  EXPECT_EQ(body.value("hostname", ""), "lab-01");
}

// What must hold before every run comes first; when it does not, nothing else
// happens, for an install as for an uninstall.
TEST_F(WorkflowSteps, BeforeEveryRunComesFirst) {
  for (RunKind kind : {RunKind::Install, RunKind::Uninstall}) {
    auto launch = std::make_shared<ScriptedLaunch>();
    RunOptions o = install();
    o.kind = kind;
    WorkflowHooks hooks;
    hooks.beforeRun = [] { return Status(fail("另一个安装正在进行")); };
    Workflow wf(os_, o, launch, kAgentRedeemTexts, hooks);
    wf.run();
    auto s = wf.snapshot();
    EXPECT_EQ(s.outcome, RunOutcome::NotStarted);
    EXPECT_EQ(s.notStarted, "另一个安装正在进行");
    EXPECT_TRUE(launch->calls.empty());
  }
  EXPECT_EQ(center_.count("/node/claim"), 0u);
}

TEST_F(WorkflowSteps, BlankCodeAndReadyCredentialsSpendNothing) {
  auto blank = std::make_shared<ScriptedLaunch>();
  auto s = run(install(" \t"), blank);
  EXPECT_EQ(s.outcome, RunOutcome::NotStarted);
  EXPECT_EQ(s.notStarted, kAgentRedeemTexts.emptyCode);
  EXPECT_TRUE(blank->calls.empty());

  // Already redeemed: the given file is handed on as it is and kept.
  std::string ready = home_.path() + "/batch.env";
  home_.write("batch.env", "KESTRUNE_SUPPLY_KEY=s\n");
  RunOptions o = install("");
  o.credsPath = ready;
  auto launch = std::make_shared<ScriptedLaunch>();
  launch->end.done = launch->end.ok = true;
  s = run(o, launch);
  EXPECT_EQ(launch->calls, (Calls{"ready", "authorise", "begin", "follow"}));
  EXPECT_EQ(launch->beganWith, ready);
  EXPECT_EQ(s.outcome, RunOutcome::Succeeded);
  EXPECT_EQ(center_.count("/node/claim"), 0u);
}

TEST_F(WorkflowSteps, UninstallSnapshot) {
  struct Case {
    const char* what;
    Status authorise;
    LaunchView end;
    Calls calls;
    RunOutcome outcome;
  } cases[] = {
      {"removed",
       {},
       LaunchView{kTitleUninstall, {"removed"}, false, true, true, false, "", "", "", 0},
       Calls{"ready", "authorise", "begin", "follow"},
       RunOutcome::Succeeded},
      {"refused",
       fail(kCanceledText, ErrorKind::Canceled),
       {},
       Calls{"ready", "authorise"},
       RunOutcome::Canceled},
      {"cannot start",
       fail("状态目录不安全"),
       {},
       Calls{"ready", "authorise"},
       RunOutcome::NotStarted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto launch = std::make_shared<ScriptedLaunch>();
    launch->authoriseAnswer = c.authorise;
    launch->end = c.end;
    RunOptions o;
    o.kind = RunKind::Uninstall;
    o.center = center_.url();
    auto s = run(o, launch);
    EXPECT_EQ(launch->calls, c.calls);
    EXPECT_EQ(launch->beganWith, "");
    EXPECT_EQ(s.kind, RunKind::Uninstall);
    EXPECT_EQ(s.outcome, c.outcome);
    EXPECT_EQ(s.run.title, c.end.title);
    if (c.outcome == RunOutcome::NotStarted) {
      EXPECT_EQ(s.notStarted, "状态目录不安全");
    }
  }
  EXPECT_EQ(center_.count("/node/claim"), 0u);
}

// A redeemed code whose run did not succeed (the reboot outcome above all)
// goes on with the kept result: the center is asked once, the installer gets
// the same secrets, and only a success lets the result go.
TEST_F(WorkflowSteps, ARerunAfterARebootSpendsNoSecondCode) {
  LaunchView reboot;
  reboot.done = true;
  reboot.exitStatus = 3;
  reboot.needReboot = "Windows 需要重启一次才能继续";
  LaunchView good;
  good.done = good.ok = true;
  struct Step {
    const char* what;
    std::string code;
    LaunchView end;
    size_t redeemsSoFar;
    bool reused;
  } steps[] = {
      {"first run asks for a reboot", " KS-9 ", reboot, 1, false},
      {"after the reboot, same code", "KS-9", good, 1, true},
      {"the success let it go: a new run redeems", "KS-9", good, 2, false},
  };
  std::string firstCreds;
  for (const auto& st : steps) {
    SCOPED_TRACE(st.what);
    auto launch = std::make_shared<ScriptedLaunch>();
    launch->end = st.end;
    std::string creds;
    launch->duringFollow = [&] { creds = readFile(launch->beganWith); };
    auto s = run(install(st.code), launch);
    EXPECT_EQ(center_.count("/node/claim"), st.redeemsSoFar);
    EXPECT_EQ(s.reusedRedeem, st.reused);
    EXPECT_NE(creds.find("KESTRUNE_SUPPLY_KEY=sk-1\n"), std::string::npos) << creds;
    if (firstCreds.empty()) firstCreds = creds;
    EXPECT_EQ(creds, firstCreds);
    EXPECT_TRUE(credsFiles(home_.stateDir()).empty());
    // The kept secrets are the user's alone, and go with the last entry.
    const std::string kept = home_.stateDir() + "/redeemed.json";
    if (!st.end.ok) {
      EXPECT_EQ(fs::status(kept).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
    }
  }
  EXPECT_FALSE(fs::exists(home_.stateDir() + "/redeemed.json"));
}

// One run of this user at a time: a second run while one goes on spends
// nothing and names the live one; a credentials file a killed process left
// is gone before the next run; once the run ended the slot is free again.
TEST_F(WorkflowSteps, OneRunAtATimeAndNoStaleCredentials) {
  const std::string stale = home_.stateDir() + "/kestrune-creds-999999-0123456789abcdef.env";
  home_.write(".kestrune/kestrune-creds-999999-0123456789abcdef.env", "KESTRUNE_SUPPLY_KEY=x\n");
  ASSERT_TRUE(fs::exists(stale));

  auto outer = std::make_shared<ScriptedLaunch>();
  outer->end.done = outer->end.ok = true;
  WorkflowSnapshot second;
  std::shared_ptr<ScriptedLaunch> inner;
  outer->duringFollow = [&] {
    for (RunKind kind : {RunKind::Install, RunKind::Uninstall}) {
      inner = std::make_shared<ScriptedLaunch>();
      RunOptions o = install("KS-2");
      o.kind = kind;
      Workflow wf(os_, o, inner, kAgentRedeemTexts);
      wf.run();
      second = wf.snapshot();
      EXPECT_TRUE(second.busy);
      EXPECT_EQ(second.outcome, RunOutcome::NotStarted);
      EXPECT_EQ(second.notStarted, "正在安装中");
      ASSERT_TRUE(second.live.has_value());
      EXPECT_EQ(second.live->info.pid, os_.pid);
      EXPECT_EQ(second.live->info.kind, RunKind::Install);
      EXPECT_TRUE(inner->calls.empty());
    }
  };
  auto s = run(install("KS-1"), outer);
  EXPECT_FALSE(fs::exists(stale)) << "a dead writer's credentials outlived the next run's start";
  EXPECT_EQ(s.outcome, RunOutcome::Succeeded);
  EXPECT_EQ(center_.count("/node/claim"), 1u);
  EXPECT_FALSE(findLiveRun(os_).has_value());

  auto after = std::make_shared<ScriptedLaunch>();
  after->end.done = after->end.ok = true;
  EXPECT_EQ(run(install("KS-3"), after).outcome, RunOutcome::Succeeded);
}

// The real runner and launcher, not root as far as the runner knows: pkexec
// (the stand-in from PATH) asks first; the code is redeemed only once the
// launcher runs as root and asks for the credentials.
class WorkflowElevation : public WorkflowSteps {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the launcher's private folder needs root (CI is root)";
    WorkflowSteps::SetUp();
    os_.realSpawn = true;
    os_.admin = false;
    record_ = home_.path() + "/record.txt";
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("STANDIN_RECORD", record_));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>(
        "PATH", std::string(KESTRUNE_STANDIN_DIR) + ":" + getenv("PATH")));
  }
  void TearDown() override {
    while (!env_.empty()) env_.pop_back();
  }
  WorkflowSnapshot runReal(const std::string& pkexecMode, std::shared_ptr<Runner>& r) {
    testing::ScopedEnv m("PKEXEC_MODE", pkexecMode);
    r = newRunner(os_, {}, platformAdminRunner(os_),
                  readFile(KESTRUNE_STANDIN_DIR "/node-install.sh"));
    Workflow wf(os_, install(), backgroundLaunch(os_, r), kWindowRedeemTexts);
    wf.run();
    EXPECT_TRUE(r->waitFinished(30000));
    return wf.snapshot();
  }
  std::string record_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(WorkflowElevation, ADismissedDialogSpendsNoCode) {
  for (const char* mode : {"cancel", "deny"}) {
    SCOPED_TRACE(mode);
    std::shared_ptr<Runner> r;
    auto s = runReal(mode, r);
    EXPECT_EQ(center_.count("/node/claim"), 0u) << "the code was spent";
    EXPECT_EQ(s.outcome, RunOutcome::Canceled);
    EXPECT_TRUE(s.run.done && !s.run.ok && s.run.canceled);
    EXPECT_EQ(readFile(record_), "") << "the installer ran";
    EXPECT_TRUE(credsFiles(home_.stateDir()).empty());
  }
}

TEST_F(WorkflowElevation, AcceptedDialogThenRedeemThenTheCredentialsReachTheInstaller) {
  std::shared_ptr<Runner> r;
  auto s = runReal("run", r);
  EXPECT_EQ(center_.count("/node/claim"), 1u);
  EXPECT_EQ(s.outcome, RunOutcome::Succeeded) << s.run.reason;
  std::string rec = readFile(record_);
  EXPECT_NE(rec.find("uid=0\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("creds:KESTRUNE_SUPPLY_KEY=sk-1\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("creds:KESTRUNE_NODE_NAME=lab-01\n"), std::string::npos) << rec;
  EXPECT_TRUE(credsFiles(home_.stateDir()).empty());

  // A refused code: the waiting launcher ends without running anything and
  // the runner is idle again.
  fs::remove(record_);
  redeemStatus_ = 400;
  redeemBody_ = R"({"error":{"message":"装机码已经用过了"}})";
  s = runReal("run", r);
  EXPECT_EQ(s.outcome, RunOutcome::NotStarted);
  EXPECT_EQ(s.notStarted, "装机码兑换失败：装机码已经用过了");
  auto snap = r->snapshot();
  EXPECT_FALSE(snap.running || snap.done);
  EXPECT_EQ(readFile(record_), "");
}

// The window keeps one runner for all its runs: a new run's snapshot shows
// nothing of the last run's end until it has used the runner itself.
TEST_F(WorkflowElevation, ANewRunShowsNothingOfTheLastRunsEnd) {
  std::shared_ptr<Runner> r;
  auto first = runReal("run", r);
  ASSERT_EQ(first.outcome, RunOutcome::Succeeded) << first.run.reason;
  ASSERT_TRUE(r->snapshot().ok);

  RunOptions un;
  un.kind = RunKind::Uninstall;
  un.center = center_.url();
  WorkflowHooks hooks;
  hooks.beforeRun = []() -> Status { return fail("状态目录不可用"); };
  Workflow next(os_, un, backgroundLaunch(os_, r), kWindowRedeemTexts, hooks);
  WorkflowSnapshot s = next.snapshot();
  EXPECT_NE(s.id, first.id);
  EXPECT_FALSE(s.run.running || s.run.done || s.finished);
  next.run();
  s = next.snapshot();
  EXPECT_EQ(s.outcome, RunOutcome::NotStarted);
  EXPECT_EQ(s.notStarted, "状态目录不可用");
  EXPECT_FALSE(s.run.done || s.run.ok) << "the last run's success shows as this one's";
  EXPECT_TRUE(s.run.lines.empty());
  EXPECT_TRUE(s.finished && s.settled);
}

}  // namespace
}  // namespace kestrune
