// The runner end to end: the real wrapper and launcher, run as root (CI is
// root: the direct path) or through a stand-in pkexec, with a stand-in
// installer script; plus its outcome rules fed through a log file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "install/elevate.h"
#include "install/runner.h"
#include "install/sha256.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;
void writeFile(const std::string& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string standInInstaller() { return readFile(KESTRUNE_STANDIN_DIR "/node-install.sh"); }

// A private home, the stand-in installer, and its knobs.
class RunnerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    os_.realSpawn = notRoot_.realSpawn = true;
    notRoot_.admin = false;
    if (::geteuid() != 0) GTEST_SKIP() << "the direct-run path needs root (CI runs as root)";
    record_ = home_.path() + "/record.txt";
    out_ = home_.path() + "/out.txt";
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("STANDIN_RECORD", record_));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("STANDIN_OUT", out_));
  }
  void TearDown() override {
    // Newest first, so each variable gets back what it had before the test.
    while (!env_.empty()) env_.pop_back();
  }

  void script(const std::string& output, int exitStatus) {
    writeFile(out_, output);
    env_.emplace_back(
        std::make_unique<testing::ScopedEnv>("STANDIN_EXIT", std::to_string(exitStatus)));
  }
  std::string record() const { return readFile(record_); }
  std::string recordValue(const std::string& key) const {
    std::istringstream in(record());
    std::string l;
    while (std::getline(in, l))
      if (l.rfind(key + "=", 0) == 0) return l.substr(key.size() + 1);
    return "";
  }
  // A runner over the real system that writes the stand-in installer.
  std::shared_ptr<Runner> newRun(std::function<void()> onInvalidate = {},
                                 std::shared_ptr<AdminRunner> admin = nullptr) {
    return newRunner(os_, std::move(onInvalidate), std::move(admin), standInInstaller());
  }
  // Start, then follow to the end as a front end does.
  RunnerSnapshot run(const std::shared_ptr<Runner>& r, bool uninstall = false,
                     const std::string& creds = "") {
    RunSpec req;
    req.uninstall = uninstall;
    req.credsPath = creds;
    req.dataDrive = "/data";
    req.noIdleDetect = true;
    auto st = r->Start(req);
    EXPECT_TRUE(st) << (st ? "" : st.error().msg);
    if (!st) return r->snapshot();
    r->watch();
    EXPECT_TRUE(r->waitFinished(30000));
    return r->snapshot();
  }

  testing::TempHome home_;
  // The real system (programs really run), seen from home_; and the same
  // but not root as far as the runner knows.
  testing::FakeOs os_, notRoot_;
  std::string record_, out_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(RunnerE2E, SuccessRunsCheckedCopiesAsRootAndCleansUp) {
  script("\033[1;36m==> 5/5 检查结果\033[0m\n  all good\n", 0);
  std::string creds = home_.stateDir() + "/kestrune-creds-t.env";
  fs::create_directories(home_.stateDir());
  writeFile(creds, "KESTRUNE_SUPPLY_KEY=sk\n");
  std::atomic<int> frames{0};
  auto r = newRun([&] { ++frames; });
  auto s = run(r, false, creds);
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.done);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.title, kTitleInstall);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"==> 5/5 检查结果", "  all good"}));
  EXPECT_EQ(r->reasonOf(), "");
  EXPECT_EQ(r->dataDriveOf(), "/data");
  EXPECT_GT(frames.load(), 0);

  // Root ran a copy in a private directory, gone now, with a copy of the
  // credentials; the state directory's files were not what ran.
  std::string self = recordValue("self");
  EXPECT_EQ(fs::path(self).filename(), "node-install.sh");
  EXPECT_NE(fs::path(self).parent_path(), fs::path(home_.stateDir()));
  EXPECT_FALSE(fs::exists(fs::path(self).parent_path())) << self;
  EXPECT_EQ(recordValue("uid"), "0");
  EXPECT_NE(record().find("arg=--creds\narg=" + fs::path(self).parent_path().string() +
                          "/creds.env\narg=--no-idle-detect\n"),
            std::string::npos)
      << record();
  EXPECT_NE(record().find("creds:KESTRUNE_SUPPLY_KEY=sk"), std::string::npos);

  // The files the client wrote, and the trace line.
  struct stat st {};
  ASSERT_EQ(::stat((home_.stateDir() + "/node-install.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(home_.stateDir() + "/node-install.sh"), standInInstaller());
  ASSERT_EQ(::stat((home_.stateDir() + "/install-run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(readFile(r->logPath()).ends_with("  all good\n\n__KESTRUNE_DONE__=0\n"));
  std::string trace = home_.read(".kestrune/runner.log");
  EXPECT_TRUE(std::regex_match(
      trace, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] finish err=0 stdout_stderr=\n)")))
      << trace;
}

TEST_F(RunnerE2E, OutcomesOfTheInstallersExit) {
  struct Case {
    const char* what;
    std::string output;
    int exitStatus;
    std::string reason, needReboot;
    std::string lastLine;
  } cases[] = {
      {"diagnosed failure",
       "==> 3/5 写节点配置\n\033[1;31m错误：这台机器上没有检测到 NVIDIA 显卡（找不到 "
       "nvidia-smi）。\033[0m\n",
       1, "这台机器没有检测到 NVIDIA 显卡，无法提供算力", "",
       "错误：这台机器上没有检测到 NVIDIA 显卡（找不到 nvidia-smi）。"},
      {"step text", "one\n\ntwo\nthree is where it broke\n", 2,
       "安装在第 3 步附近失败：three is where it broke", "", "three is where it broke"},
      {"reboot with its own text", "prep\n__KESTRUNE_NEED_REBOOT__=WSL 功能刚启用\n", 3,
       "安装在第 1 步附近失败：prep", "WSL 功能刚启用", "prep"},
      {"reboot without text", "prep\n", 3, "安装在第 1 步附近失败：prep",
       "Windows 需要重启一次才能继续", "prep"},
      {"no administrator rights", "checking\n", 4, "没有拿到管理员权限，安装没有开始（什么都没改）",
       "", "  怎么办：右键客户端 →「以管理员身份运行」，再点一次安装。"},
  };
  for (const auto& c : cases) {
    script(c.output, c.exitStatus);
    auto r = newRun();
    auto s = run(r);
    EXPECT_TRUE(s.done && !s.ok && !s.running) << c.what;
    EXPECT_EQ(r->reasonOf(), c.reason) << c.what;
    EXPECT_EQ(r->needRebootOf(), c.needReboot) << c.what;
    ASSERT_FALSE(s.lines.empty()) << c.what;
    EXPECT_EQ(s.lines.back(), c.lastLine) << c.what;
  }
}

// Wraps the real runner: does something before it runs (an attacker's move,
// a cancellation) without changing the command.
class Hooked : public AdminRunner {
 public:
  Hooked(std::shared_ptr<AdminRunner> real, std::function<void()> before)
      : real_(std::move(real)), before_(std::move(before)) {}
  bool handsDescriptors() const override { return real_->handsDescriptors(); }
  AdminOutcome run(const std::vector<std::string>& argv, NativeHandle log) override {
    before_();
    return real_->run(argv, log);
  }

 private:
  std::shared_ptr<AdminRunner> real_;
  std::function<void()> before_;
};

TEST_F(RunnerE2E, ScriptChangedAfterStartDoesNotRun) {
  script("ran\n", 0);
  std::string inst = home_.stateDir() + "/node-install.sh";
  std::string marker = home_.path() + "/pwned";
  auto r = newRun({}, std::make_shared<Hooked>(platformAdminRunner(os_), [&] {
                    writeFile(inst, "#!/bin/bash\ntouch " + marker + "\n");
                  }));
  auto s = run(r);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(record(), "");
  EXPECT_TRUE(s.done && !s.ok);
  EXPECT_EQ(r->reasonOf(), "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）");
  ASSERT_GE(s.lines.size(), 6u);
  EXPECT_EQ(s.lines[0], "× 装机脚本没有任何输出就退出了。");
  EXPECT_NE(s.lines[1].find("  系统返回：kestrune-launch: "), std::string::npos) << s.lines[1];
  EXPECT_NE(s.lines[1].find("被改动过"), std::string::npos) << s.lines[1];
  EXPECT_EQ(s.lines.back(), "  仍然失败，把 " + home_.stateDir() + "/runner.log 发给技术支持。");

  // The wrapper is checked the same way.
  std::string wrapper = home_.stateDir() + "/install-run.sh";
  auto r2 = newRun({}, std::make_shared<Hooked>(platformAdminRunner(os_), [&] {
                     writeFile(wrapper, "#!/bin/bash\ntouch " + marker + "\n");
                   }));
  run(r2);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(record(), "");
}

TEST_F(RunnerE2E, PlantedLogSymlinkIsNeverFollowed) {
  script("log text\n", 0);
  std::string victim = home_.path() + "/victim";
  writeFile(victim, "precious\n");
  fs::create_directories(home_.stateDir());
  // Planted before the start: the start removes it and opens a fresh file.
  auto r = newRun();
  fs::create_symlink(victim, r->logPath());
  auto s = run(r);
  EXPECT_TRUE(s.ok);
  EXPECT_FALSE(fs::is_symlink(r->logPath()));
  EXPECT_EQ(readFile(victim), "precious\n");

  // Swapped in after the client opened the log: root writes to the
  // descriptor, never to the path.
  auto r2 = newRun({}, std::make_shared<Hooked>(platformAdminRunner(os_), [&] {
                     std::string log = home_.stateDir() + "/install.log";
                     fs::remove(log);
                     fs::create_symlink(victim, log);
                   }));
  run(r2);
  EXPECT_EQ(readFile(victim), "precious\n");
}

TEST_F(RunnerE2E, PkexecPathCancellationAndRefusal) {
  // Not root as far as the runner knows: pkexec from PATH.
  std::string path = std::string(KESTRUNE_STANDIN_DIR) + ":" + getenv("PATH");
  testing::ScopedEnv p("PATH", path);
  std::string calls = home_.path() + "/pkexec-calls";
  testing::ScopedEnv rec("PKEXEC_RECORD", calls);
  auto notRoot = platformAdminRunner(notRoot_);
  script("through pkexec\n", 0);

  for (const char* mode : {"cancel", "deny"}) {
    testing::ScopedEnv m("PKEXEC_MODE", mode);
    auto r = newRun({}, notRoot);
    auto s = run(r);
    EXPECT_TRUE(s.done && !s.ok && !s.running) << mode;
    EXPECT_EQ(r->reasonOf(), "") << mode;
    ASSERT_FALSE(s.lines.empty());
    EXPECT_EQ(s.lines.back(), std::string("× ") + kCanceledText) << mode;
    EXPECT_FALSE(fs::exists(r->logPath())) << mode;
    EXPECT_EQ(record(), "") << mode;
  }

  // Granted: the same argument vector runs.
  testing::ScopedEnv m("PKEXEC_MODE", "run");
  auto r = newRun({}, notRoot);
  auto s = run(r);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.lines, std::vector<std::string>{"through pkexec"});
  EXPECT_NE(readFile(calls).find("/bin/bash -c "), std::string::npos);
}

TEST_F(RunnerE2E, NoPkexecAndNotRootIsANoOutputFailure) {
  testing::ScopedEnv p("PATH", home_.path());  // nothing to find there
  auto r = newRun({}, platformAdminRunner(notRoot_));
  auto s = run(r);
  EXPECT_TRUE(s.done && !s.ok);
  EXPECT_EQ(r->reasonOf(), "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）");
  ASSERT_GE(s.lines.size(), 2u);
  EXPECT_EQ(s.lines[1],
            "  退出信息：找不到 pkexec，无法以管理员身份运行（请安装 polkit，或以 root 运行）");
}

TEST_F(RunnerE2E, UnsafeStateDirIsRefusedAndTheRunnerStaysIdle) {
  auto r = newRun();
  ::chmod(home_.stateDir().c_str(), 0777);
  auto st = r->Start(RunSpec{});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().msg.find("不安全"), std::string::npos) << st.error().msg;
  auto s = r->snapshot();
  EXPECT_FALSE(s.running || s.done);
  EXPECT_FALSE(fs::exists(home_.stateDir() + "/node-install.sh"));
  ::chmod(home_.stateDir().c_str(), 0700);
}

TEST_F(RunnerE2E, WrapperStepFailureEndsTheRunWithItsError) {
  auto r = newRun();
  fs::create_directories(home_.stateDir() + "/install-run.sh/blocked");
  auto st = r->Start(RunSpec{});
  ASSERT_FALSE(st);
  auto s = r->snapshot();
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(r->reasonOf(), st.error().msg);
  // A new start is possible again once the obstacle is gone.
  fs::remove_all(home_.stateDir() + "/install-run.sh");
  script("fine\n", 0);
  EXPECT_TRUE(run(r).ok);
}

// ---- outcome rules through the log file, no privileged run

class RunnerLog : public ::testing::Test {
 protected:
  testing::TempHome home_;
  testing::FakeOs os_;
  std::shared_ptr<Runner> r_ = newRunner(os_);
  void log(const std::string& s) { writeFile(r_->logPath(), s); }
};

TEST_F(RunnerLog, PollFollowsAppendsShrinksAndReplacements) {
  EXPECT_FALSE(r_->poll());  // never started, no log
  r_->reset(kTitleInstall);
  EXPECT_FALSE(r_->poll());
  log("");
  EXPECT_FALSE(r_->poll());  // empty is what we had
  log("one\n");
  EXPECT_TRUE(r_->poll());
  EXPECT_FALSE(r_->poll());
  { std::ofstream(r_->logPath(), std::ios::app) << "two\n"; }
  EXPECT_TRUE(r_->poll());
  EXPECT_EQ(r_->snapshot().lines, (std::vector<std::string>{"one", "two"}));
  log("x\n");  // shrunk: read whole
  EXPECT_TRUE(r_->poll());
  EXPECT_EQ(r_->snapshot().lines, std::vector<std::string>{"x"});
  // Replaced by another file of the same size.
  std::string other = r_->logPath() + ".new";
  writeFile(other, "y\n");
  fs::rename(other, r_->logPath());
  EXPECT_TRUE(r_->poll());
  EXPECT_EQ(r_->snapshot().lines, std::vector<std::string>{"y"});
  { std::ofstream(r_->logPath(), std::ios::app) << "\n__KESTRUNE_DONE__=0\n"; }
  EXPECT_TRUE(r_->poll());
  EXPECT_TRUE(r_->snapshot().ok);
}

// A reader may skip the copy of the lines while the count of changes stands
// still: every step that changes what the runner shows moves it on.
TEST_F(RunnerLog, EveryChangeOfTheShownStateMovesTheCountOfChanges) {
  struct Shown {
    RunnerSnapshot s;
    std::string reason, envOnly, needReboot;
    bool operator==(const Shown& o) const {
      return s.lines == o.s.lines && s.title == o.s.title && s.running == o.s.running &&
             s.done == o.s.done && s.ok == o.s.ok && reason == o.reason && envOnly == o.envOnly &&
             needReboot == o.needReboot;
    }
  };
  auto shown = [&] {
    return Shown{r_->snapshot(), r_->reasonOf(), r_->envOnlyOf(), r_->needRebootOf()};
  };
  auto append = [&](const std::string& t) { std::ofstream(r_->logPath(), std::ios::app) << t; };
  const std::vector<std::pair<const char*, std::function<void()>>> steps = {
      {"reset", [&] { r_->reset(kTitleInstall); }},
      {"first line", [&] { log("one\n"); }},
      {"a second", [&] { append("two\n"); }},
      {"nothing new", [] {}},
      {"shrunk", [&] { log("x\n"); }},
      {"the reboot sentinel", [&] { append("__KESTRUNE_NEED_REBOOT__=Windows 功能已打开\n"); }},
      {"failed", [&] { r_->wait(Error("exit status 1"), ""); }},
      {"a new run", [&] { r_->reset(kTitleUninstall); }},
      {"cancelled", [&] { r_->markCanceled("× 已取消"); }},
      {"again", [&] { r_->reset(kTitleInstall); }},
      {"done", [&] { log("a\n\n__KESTRUNE_DONE__=0\n"); }},
  };
  Shown before = shown();
  uint64_t count = r_->changes();
  for (const auto& [what, step] : steps) {
    step();
    (void)r_->poll();
    Shown now = shown();
    uint64_t c = r_->changes();
    EXPECT_GE(c, count) << what;
    if (!(now == before)) {
      EXPECT_NE(c, count) << what << ": the state changed, the count did not";
    }
    before = std::move(now);
    count = c;
  }
  EXPECT_TRUE(before.s.ok);  // the steps did reach the end
}

// The log is read in pieces: a first read of several of them, and a growth
// larger than one, are read to their end.
TEST_F(RunnerLog, LogsLongerThanOneReadAreReadToTheirEnd) {
  r_->reset(kTitleInstall);
  auto grow = [](std::string& t, size_t bytes, const char* tag) {
    for (int i = 0; t.size() < bytes; ++i) t += fmt::format("{} {} {:->40}\n", tag, i, "");
  };
  std::string all;
  grow(all, (5u << 20) / 2, "first");
  log(all);
  ASSERT_TRUE(r_->poll());
  EXPECT_EQ(r_->snapshot().lines, parseLogWhole(all, false).lines);
  std::string more;
  grow(more, (3u << 20) / 2, "grown");
  { std::ofstream(r_->logPath(), std::ios::app | std::ios::binary) << more; }
  all += more;
  ASSERT_TRUE(r_->poll());
  EXPECT_EQ(r_->snapshot().lines, parseLogWhole(all, false).lines);
}

TEST_F(RunnerLog, ConcurrentPollsWhileTheLogGrowsEndOnTheWholeReadsView) {
  r_->reset(kTitleInstall);
  std::atomic<bool> stop{false};
  auto poller = [&] {
    while (!stop) r_->poll();
  };
  std::thread a(poller), b(poller);
  std::string all;
  {
    std::ofstream f(r_->logPath(), std::ios::binary);
    for (int i = 0; i < 3000; ++i) {
      std::string piece = "\033[1;3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
                          (i % 7 ? "\033[0m\n" : "\033[");
      f << piece << std::flush;
      all += piece;
    }
  }
  stop = true;
  a.join();
  b.join();
  r_->poll();
  EXPECT_EQ(r_->snapshot().lines, parseLogWhole(all).lines);
}

TEST_F(RunnerLog, PollDuringAResetNeverEndsTheNewRunWithTheOldLog) {
  // A frame's poll may run while a new start resets the runner; the previous
  // run's log (ended with success) must not end the new run.
  std::atomic<bool> stop{false};
  std::thread poller([&] {
    while (!stop) r_->poll();
  });
  int ended = 0;
  for (int i = 0; i < 20000 && ended == 0; ++i) {
    log("old run\n\n__KESTRUNE_DONE__=0\n");
    r_->reset(kTitleInstall);
    if (!r_->snapshot().running) ++ended;
  }
  stop = true;
  poller.join();
  EXPECT_EQ(ended, 0);
}

TEST_F(RunnerLog, WaitOutcomes) {
  struct Case {
    const char* what;
    std::string log;  // "" = no log at all
    std::optional<Error> err;
    std::string out;
    bool canceled;
    std::string reason;
    std::vector<std::string> tail;  // lines expected in this order, one after the other
  } cases[] = {
      {"the elevation program says: dismissed",
       "",
       Error("execution error: User canceled. (-128)", ErrorKind::Canceled),
       "",
       true,
       "",
       {"", "× 已取消授权（没有拿到管理员权限），什么都没改"}},
      // Texts are not outcomes: the launcher's refusal naming a home such as
      // li1223, or a cancel-like word in what the command printed.
      {"launcher refusal under a home named li1223",
       "",
       Error("exit status 125"),
       "kestrune-launch: /home/li1223/.kestrune/node-install.sh 在写好之后被改动过，已拒绝运行",
       false,
       "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）",
       {"× 装机脚本没有任何输出就退出了。",
        "  系统返回：kestrune-launch: /home/li1223/.kestrune/node-install.sh "
        "在写好之后被改动过，已拒绝运行"}},
      {"cancel words in the command's output",
       "",
       Error("exit status 1 (the operation was canceled by the user -128)"),
       "用户取消了操作",
       false,
       "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）",
       {"× 装机脚本没有任何输出就退出了。", "  系统返回：用户取消了操作"}},
      {"no output, the system's message",
       "",
       Error("exit status 1"),
       "\033[31m系统：拒绝\033[0m\n第二行",
       false,
       "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）",
       {"× 装机脚本没有任何输出就退出了。", "  系统返回：系统：拒绝", ""}},
      {"no output, only the error",
       " \n",
       Error("exit status 9\nmore"),
       "",
       false,
       "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）",
       {"× 装机脚本没有任何输出就退出了。", "  退出信息：exit status 9"}},
      {"output then abnormal end, diagnosed",
       "拉取镜像失败\nstill going\n",
       Error("signal: Killed"),
       "",
       false,
       "镜像拉取失败，请检查网络后重试",
       {"still going", "", "× 安装进程非正常结束：signal: Killed"}},
      {"output then abnormal end, not diagnosed",
       "going\n",
       Error("signal: Killed"),
       "",
       false,
       "安装过程异常退出：signal: Killed",
       {"going", "", "× 安装进程非正常结束：signal: Killed"}},
      {"wrapper ended without a sentinel", "going\n", std::nullopt, "", false, "", {"going"}},
  };
  for (const auto& c : cases) {
    r_->reset(kTitleInstall);
    if (!c.log.empty()) log(c.log);
    r_->wait(c.err, c.out);
    auto s = r_->snapshot();
    EXPECT_TRUE(s.done && !s.running && !s.ok) << c.what;
    EXPECT_EQ(r_->reasonOf(), c.reason) << c.what;
    ASSERT_GE(s.lines.size(), c.tail.size()) << c.what;
    EXPECT_NE(std::search(s.lines.begin(), s.lines.end(), c.tail.begin(), c.tail.end()),
              s.lines.end())
        << c.what << ": " << ::testing::PrintToString(s.lines);
    if (c.canceled) {
      EXPECT_EQ(s.lines.back(), c.tail.back()) << c.what;
    }
  }
  // The trace flattens the mechanism's output onto one line.
  std::string trace = home_.read(".kestrune/runner.log");
  EXPECT_NE(
      trace.find("] finish err=exit status 1 stdout_stderr=\033[31m系统：拒绝\033[0m | 第二行\n"),
      std::string::npos)
      << trace;
}

// The launcher by itself (no root needed): the copy is checked with
// sha256sum, or with shasum where there is none (macOS), and the original
// credentials file is gone before the installer runs.
TEST(Launcher, ChecksCopiesWithEitherToolAndRemovesTheOriginalCredentials) {
  testing::TempHome home;
  auto os = platformOs();
  std::string inst = home.path() + "/inst.sh", out = home.path() + "/out";
  std::string creds = home.path() + "/kestrune-creds-0123456789abcdef.env";
  std::string instText = "#!/bin/bash\nprintf '%s|' \"$@\" >" + out + "\n[ -e " + creds +
                         " ] && echo original-still-there >>" + out + "\nexit 0\n";
  struct Case {
    const char* what;
    std::optional<std::string> sha256sum;  // a stand-in function for it; none: the real one
  } cases[] = {
      {"sha256sum there", std::nullopt},
      {"no sha256sum (macOS)", "() { return 127; }"},
  };
  int n = 0;
  for (const auto& c : cases) {
    writeFile(inst, instText);
    writeFile(creds, "KESTRUNE_SUPPLY_KEY=sk\n");
    std::optional<testing::ScopedEnv> fn;
    if (c.sha256sum) fn.emplace("BASH_FUNC_sha256sum%%", *c.sha256sum);
    LaunchFiles f;
    f.privDir = home.path() + "/priv" + std::to_string(n++);
    f.installer = inst;
    f.installerSha = sha256Hex(instText);
    f.creds = creds;
    f.credsSha = sha256Hex("KESTRUNE_SUPPLY_KEY=sk\n");
    SpawnSpec job;
    job.argv = launcherArgv(f);
    job.err = Stream::capture();
    SpawnResult r = os->spawn(job);
    EXPECT_TRUE(r.ok()) << c.what << ": " << r.exitCode << " " << r.err;
    EXPECT_EQ(readFile(out), "--creds|" + f.privDir + "/creds.env|") << c.what;
    EXPECT_FALSE(fs::exists(creds)) << c.what;
    EXPECT_FALSE(fs::exists(f.privDir)) << c.what;
  }
}

TEST(Osascript, OnlyItsOwnErrorNumberIsACancellation) {
  struct Case {
    std::string err;
    bool canceled;
  } cases[] = {
      {"0:1: execution error: User canceled. (-128)\n", true},
      {"execution error: 用户已取消。 (-128)", true},
      {"execution error: kestrune-launch: /Users/x-128/.kestrune/a 在写好之后被改动过 (125)\n",
       false},
      {"execution error: (-128) printed by the installer (1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(osascriptCanceled(c.err), c.canceled) << c.err;
}

TEST_F(RunnerLog, EndSentinelRulesAndAnEndedRunIsNotReopened) {
  r_->reset(kTitleUninstall);
  log("a\n\n__KESTRUNE_DONE__=4\n");
  ASSERT_TRUE(r_->poll());
  auto s = r_->snapshot();
  EXPECT_EQ(s.title, kTitleUninstall);
  EXPECT_EQ(s.lines, (std::vector<std::string>{
                         "a", "", "× 需要管理员权限才能装。",
                         "  怎么办：右键客户端 →「以管理员身份运行」，再点一次安装。"}));
  // Later, a cancellation notice or a second wait changes nothing.
  r_->markCanceled("late");
  r_->wait(Error("exit status 1"), "");
  EXPECT_EQ(r_->reasonOf(), "没有拿到管理员权限，安装没有开始（什么都没改）");
  EXPECT_EQ(r_->snapshot().lines.size(), 4u);

  r_->reset(kTitleInstall);
  log("\n \n__KESTRUNE_DONE__=7\n");
  ASSERT_TRUE(r_->poll());
  EXPECT_EQ(r_->reasonOf(), "安装失败（退出码 7），日志区没有更多线索");
}

// Each privileged run writes what it is given into its log, then waits until
// the test lets it end.
class Gated : public AdminRunner {
 public:
  explicit Gated(std::vector<std::string> logs) : logs_(std::move(logs)), open_(logs_.size()) {}
  bool handsDescriptors() const override { return true; }
  AdminOutcome run(const std::vector<std::string>&, NativeHandle log) override {
    int logFd = static_cast<int>(log);
    size_t me = calls_++;
    if (me < logs_.size() && logFd >= 0) {
      ssize_t n = ::write(logFd, logs_[me].data(), logs_[me].size());
      (void)n;
    }
    while (me < open_.size() && !open_[me])
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return {};
  }
  void release(size_t i) { open_[i] = true; }
  std::atomic<size_t> calls_{0};

 private:
  std::vector<std::string> logs_;
  std::vector<std::atomic<bool>> open_;
};

TEST(RunnerReuse, ALateEndOfTheLastRunLeavesTheNewRunAlone) {
  testing::TempHome home;
  testing::FakeOs os_;
  auto admin =
      std::make_shared<Gated>(std::vector<std::string>{"done\n\n__KESTRUNE_DONE__=0\n", ""});
  auto r = newRunner(os_, {}, admin, "#!/bin/bash\nexit 0\n");
  ASSERT_TRUE(r->Start(RunSpec{}));
  // The first run ends by its sentinel while its privileged step is still winding down.
  for (int i = 0; i < 2000 && !r->snapshot().done; ++i) {
    r->poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(r->snapshot().ok);
  ASSERT_TRUE(r->Start(RunSpec{}));
  for (int i = 0; i < 2000 && admin->calls_ < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  admin->release(0);
  // The first run's step has now ended and written its trace line.
  for (int i = 0; i < 2000 && home.read(".kestrune/runner.log").find("finish") == std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto s = r->snapshot();
  EXPECT_TRUE(s.running) << "the new run was ended by the last one's outcome";
  EXPECT_FALSE(s.done);
  admin->release(1);
  EXPECT_TRUE(r->waitFinished(10000));
  EXPECT_FALSE(r->snapshot().running);
}

}  // namespace
}  // namespace kestrune
