// `install` and `uninstall` against the fake center with a stand-in
// installer: exit statuses, the printed lines, the credentials file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "center/api.h"
#include "cli/cli.h"
#include "cli/install_cmd.h"
#include "install/runner.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

const std::string kHead1 = "\n\033[1;36m==> 1/3 用装机码向中心换取凭据\033[0m\n  中心：";
const std::string kRedeemed =
    "  成功：这是账号 （装机码所属账号） 的一台设备\n"
    "\n\033[1;36m==> 2/3 准备安装（需要管理员权限装 Docker / 拉镜像）\033[0m\n";
const std::string kDone =
    "\n\033[1;36m==> 3/3 完成\033[0m\n  这台机器已经作为节点接入了。窗口里刷新即可看到它。\n";
const std::string kReboot =
    "\n\033[1;33m⏳ 需要重启一次 Windows，重启后再双击这个 bat 即可（装机码不会被消耗）。\033[0m\n";

class InstallCmd : public ::testing::Test {
 protected:
  Options opts_;
  void SetUp() override {
    os_.realSpawn = true;
    if (::geteuid() != 0) GTEST_SKIP() << "the direct-run path needs root (CI runs as root)";
    installer_ = readFile(KESTRUNE_STANDIN_DIR "/node-install.sh");
    record_ = home_.path() + "/record.txt";
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("STANDIN_RECORD", record_));
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("STANDIN_OUT", std::nullopt));
    opts_.center = center_.url();
    center_.on("POST", "/node/claim", [](const httplib::Request&) {
      return testing::json(R"({"center_host":"h","api":"http://h:8801","supply_key":"sk-1",)"
                           R"("frp_token":"ft-1","image":"img","model":"IQ2_XS","context":4096})");
    });
  }
  void TearDown() override {
    // Newest first, so each variable gets back what it had before the test.
    while (!env_.empty()) env_.pop_back();
  }
  void exitWith(int status) {
    env_.emplace_back(std::make_unique<testing::ScopedEnv>("STANDIN_EXIT", std::to_string(status)));
  }
  std::vector<std::string> credsLeft() const {
    std::vector<std::string> v;
    for (const auto& d : {home_.stateDir(), std::string("/tmp")}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(d, ec))
        if (e.path().filename().string().rfind("kestrune-creds-", 0) == 0 &&
            readFile(e.path()).find("sk-1") != std::string::npos)
          v.push_back(e.path());
    }
    return v;
  }

  testing::TempHome home_;
  testing::FakeOs os_;     // the real system underneath, seen from home_
  std::string installer_;  // the stand-in every run writes and runs
  testing::FakeServer center_;
  std::string record_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
};

TEST_F(InstallCmd, ClaimCodeWayStatusesLinesAndCleanup) {
  struct Case {
    int installerExit;
    int status;
    std::string tail;
    size_t redeemsSoFar;  // a success lets the kept result go; a reboot keeps it
  } cases[] = {
      {0, 0, kDone, 1},
      {3, 3, kReboot, 2},
      {1, 1, "\033[1;31m安装失败：exit status 1\033[0m\n", 2},
  };
  for (const auto& c : cases) {
    exitWith(c.installerExit);
    fs::remove(record_);
    std::ostringstream out;
    EXPECT_EQ(cmdInstall(os_, opts_, "  CODE-9  ", out, installer_), c.status) << c.installerExit;
    EXPECT_EQ(out.str(), kHead1 + center_.url() + "\n" + kRedeemed + c.tail) << c.installerExit;
    EXPECT_TRUE(credsLeft().empty()) << c.installerExit;
    std::string rec = readFile(record_);
    EXPECT_NE(rec.find("creds:KESTRUNE_SUPPLY_KEY=sk-1\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("creds:KESTRUNE_CONTEXT=4096\n"), std::string::npos) << rec;
    EXPECT_EQ(center_.count("/node/claim"), c.redeemsSoFar) << c.installerExit;
  }
}

TEST_F(InstallCmd, CtrlCDuringTheRunStillRemovesTheCredentials) {
  // The terminal's SIGINT reaches the client and the installer alike.
  testing::ScopedEnv i("STANDIN_INTERRUPT", std::to_string(::getpid()));
  std::ostringstream out;
  EXPECT_EQ(cmdInstall(os_, opts_, "CODE", out, installer_), 1);
  EXPECT_NE(out.str().find("\033[1;31m安装失败："), std::string::npos) << out.str();
  EXPECT_NE(readFile(record_).find("creds:KESTRUNE_SUPPLY_KEY=sk-1\n"), std::string::npos);
  EXPECT_TRUE(credsLeft().empty());
  // Ctrl-C ends this process again once the command is over.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
}

TEST_F(InstallCmd, BlankCodeAndRefusedCode) {
  // Unicode white space is white space too (a pasted ideographic space).
  for (const char* code : {" \t ", "\u3000", "\u00a0\u3000\n"}) {
    std::ostringstream blank;
    EXPECT_EQ(cmdInstall(os_, opts_, code, blank, installer_), 2) << code;
    EXPECT_EQ(blank.str(), "装机码不能为空\n") << code;
  }
  EXPECT_EQ(center_.count("/node/claim"), 0u);

  center_.on("POST", "/node/claim", [](const httplib::Request&) {
    return testing::json(R"({"error":"装机码无效"})", 400);
  });
  std::ostringstream bad;
  EXPECT_EQ(cmdInstall(os_, opts_, "X", bad, installer_), 1);
  EXPECT_EQ(bad.str().rfind(kHead1 + center_.url() + "\n\033[1;31m装机码兑换失败：", 0), 0u)
      << bad.str();
  EXPECT_EQ(bad.str().substr(bad.str().size() - 5), "\033[0m\n");
  EXPECT_EQ(readFile(record_), "");  // the installer never ran
}

TEST_F(InstallCmd, ReadyCredentialsWayIgnoresTheCode) {
  std::string creds = home_.path() + "/batch-creds.env";
  struct Case {
    int installerExit;
    int status;
    std::string tail;
  } cases[] = {
      {0, 0, "\n✅ 完成。回窗口刷新即可看到这台设备。\n"},
      {3, 3, kReboot},
      {2, 1, "\033[1;31m安装失败：exit status 2\033[0m\n"},
  };
  for (const auto& c : cases) {
    std::ofstream(creds) << "KESTRUNE_SUPPLY_KEY=sk-batch\n";
    opts_.creds = creds;
    opts_.noIdleDetect = true;
    exitWith(c.installerExit);
    fs::remove(record_);
    std::ostringstream out;
    EXPECT_EQ(cmdInstall(os_, opts_, "ignored-word", out, installer_), c.status);
    EXPECT_EQ(out.str(), "\n\033[1;36m==> 用已换好的凭据安装\033[0m\n" + c.tail);
    std::string rec = readFile(record_);
    EXPECT_NE(rec.find("creds:KESTRUNE_SUPPLY_KEY=sk-batch\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("arg=--no-idle-detect\n"), std::string::npos) << rec;
    // The installer consumed (a copy of) it, so it is gone as it would be.
    EXPECT_FALSE(fs::exists(creds));
  }
  EXPECT_EQ(center_.count("/node/claim"), 0u);
}

// The device name reaches the redeem and the credentials file through the
// options, from --name or else KESTRUNE_NAME (which would not survive sudo);
// this process's environment is left as it was.
TEST_F(InstallCmd, DeviceNameReachesTheRedeemAndTheFile) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string name;
  } cases[] = {
      {{"kestrune", "install", "C", "--name", "rack 7 'gpu'"}, std::nullopt, "rack 7 'gpu'"},
      {{"kestrune", "install", "C"}, "lab-01", "lab-01"},
      {{"kestrune", "--name", "rig-2", "install", "C"}, "lab-01", "rig-2"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv n("KESTRUNE_NAME", c.env);
    testing::ScopedEnv at("KESTRUNE_CENTER", center_.url());
    center_.clearRequests();
    fs::remove(record_);
    std::vector<std::string> args = c.args;
    std::ostringstream out;
    EXPECT_EQ(runMain(os_, args, out, installer_), 0) << out.str();
    EXPECT_NE(readFile(record_).find("creds:KESTRUNE_NODE_NAME=" + c.name + "\n"),
              std::string::npos)
        << c.name << ": " << readFile(record_);
    auto reqs = center_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(reqs[0].body).value("hostname", ""), c.name);
    const char* env = getenv("KESTRUNE_NAME");
    EXPECT_EQ(env ? std::optional<std::string>(env) : std::nullopt, c.env);
  }
}

TEST_F(InstallCmd, UninstallAndTheDispatch) {
  std::ostringstream ok;
  EXPECT_EQ(runMain(os_, {"kestrune", "uninstall"}, ok, installer_), 0);
  EXPECT_EQ(ok.str(), "\n==> 卸载本机节点（保留权重卷）\n");
  EXPECT_NE(readFile(record_).find("arg=--uninstall\n"), std::string::npos);

  exitWith(5);
  std::ostringstream bad;
  EXPECT_EQ(cmdUninstall(os_, opts_, bad, installer_), 1);
  EXPECT_EQ(bad.str(),
            "\n==> 卸载本机节点（保留权重卷）\n\033[1;31m卸载失败：exit status 5\033[0m\n");

  exitWith(0);
  std::ostringstream inst;
  EXPECT_EQ(
      runMain(os_, {"kestrune", "--center", center_.url(), "install", "CODE"}, inst, installer_),
      0);
  EXPECT_EQ(inst.str().substr(inst.str().size() - kDone.size()), kDone);
}

TEST_F(InstallCmd, NotRootGoesThroughSudoWithTheSameVector) {
  os_.admin = false;
  testing::ScopedEnv p("PATH", std::string(KESTRUNE_STANDIN_DIR) + ":" + getenv("PATH"));
  std::string calls = home_.path() + "/sudo-calls";
  testing::ScopedEnv rec("SUDO_RECORD", calls);
  std::ostringstream out;
  EXPECT_EQ(cmdUninstall(os_, opts_, out, installer_), 0);
  // sudo authenticates first, as for an install, then runs the launcher.
  EXPECT_EQ(readFile(calls).rfind("-v\n/bin/bash -c ", 0), 0u) << readFile(calls);
  EXPECT_NE(readFile(record_).find("arg=--uninstall\n"), std::string::npos);
  // Both sudo runs are the terminal's: its Ctrl-C reaches them, not us.
  int sudoRuns = 0;
  for (const SpawnSpec& s : os_.spawns()) {
    if (s.argv.empty() || fs::path(s.argv[0]).filename() != "sudo") continue;
    ++sudoRuns;
    EXPECT_TRUE(s.foreground && !s.ownGroup) << s.argv.back();
  }
  EXPECT_EQ(sudoRuns, 2);

  // No sudo to be found: nothing runs, reported.
  testing::ScopedEnv none("PATH", home_.path());
  std::ostringstream bad;
  fs::remove(record_);
  EXPECT_EQ(cmdUninstall(os_, opts_, bad, installer_), 1);
  EXPECT_NE(bad.str().find("卸载失败：找不到 sudo"), std::string::npos) << bad.str();
  EXPECT_FALSE(fs::exists(record_));
}

// Not root: sudo authenticates before the code is spent.
TEST_F(InstallCmd, NotRootAsksSudoBeforeTheCodeIsSpent) {
  os_.admin = false;
  testing::ScopedEnv p("PATH", std::string(KESTRUNE_STANDIN_DIR) + ":" + getenv("PATH"));
  std::string calls = home_.path() + "/sudo-calls";
  testing::ScopedEnv rec("SUDO_RECORD", calls);

  {
    testing::ScopedEnv v("SUDO_V_EXIT", "1");  // a wrong password, three times
    std::ostringstream out;
    EXPECT_EQ(cmdInstall(os_, opts_, "CODE", out, installer_), 1);
    EXPECT_NE(out.str().find("sudo 没有通过认证，装机码还没有用掉"), std::string::npos)
        << out.str();
    EXPECT_EQ(center_.count("/node/claim"), 0u);
    EXPECT_EQ(readFile(calls), "-v\n");
  }
  {
    testing::ScopedEnv none("PATH", home_.path());  // no sudo at all
    std::ostringstream out;
    EXPECT_EQ(cmdInstall(os_, opts_, "CODE", out, installer_), 1);
    EXPECT_NE(out.str().find("找不到 sudo"), std::string::npos) << out.str();
    EXPECT_EQ(center_.count("/node/claim"), 0u);
  }
  fs::remove(calls);
  std::ostringstream out;
  EXPECT_EQ(cmdInstall(os_, opts_, "CODE", out, installer_), 0) << out.str();
  EXPECT_EQ(center_.count("/node/claim"), 1u);
  EXPECT_EQ(readFile(calls).rfind("-v\n/bin/bash -c ", 0), 0u) << readFile(calls);
  EXPECT_TRUE(credsLeft().empty());
}

TEST_F(InstallCmd, ChecksThatCannotPassSpendNoCode) {
  struct Case {
    const char* what;
    std::function<void()> arrange, undo;
    std::string text;
  } cases[] = {
      {"state directory open to others", [&] { ::chmod(home_.stateDir().c_str(), 0777); },
       [&] { ::chmod(home_.stateDir().c_str(), 0700); }, "不安全"},
      {"a line break in the device name", [&] { opts_.name = "rack\nKESTRUNE_IMAGE=evil"; },
       [&] { opts_.name.clear(); }, "设备名含有换行"},
  };
  fs::create_directories(home_.stateDir());
  for (const auto& c : cases) {
    c.arrange();
    std::ostringstream out;
    EXPECT_EQ(cmdInstall(os_, opts_, "CODE", out, installer_), 1) << c.what;
    c.undo();
    EXPECT_NE(out.str().find(c.text), std::string::npos) << c.what << ": " << out.str();
    EXPECT_EQ(center_.count("/node/claim"), 0u) << c.what;
  }
}

// The terminal closes, or the client is killed, while sudo waits for its
// password: the credentials file goes with the client.
TEST_F(InstallCmd, HangupOrTermDuringTheRunRemovesTheCredentials) {
  testing::ScopedEnv p("PATH", std::string(KESTRUNE_STANDIN_DIR) + ":" + getenv("PATH"));
  // The install runs in a fresh process (this binary again, InstallCmdChild.Run): a child
  // forked from this one would inherit the fake center's threads' locks and could hang.
  testing::ScopedEnv child("KESTRUNE_INSTALL_CHILD", "1");
  testing::ScopedEnv center("KESTRUNE_CENTER", center_.url());
  for (const char* sig : {"HUP", "TERM"}) {
    testing::ScopedEnv s("SUDO_SIGNAL", sig);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::execl("/proc/self/exe", "install_cmd_test", "--gtest_filter=InstallCmdChild.Run", nullptr);
      ::_exit(127);
    }
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == (std::string(sig) == "HUP" ? SIGHUP : SIGTERM))
        << sig << " " << ws;
    EXPECT_TRUE(credsLeft().empty()) << sig;
    // The killed client's sudo still holds the run's slot for a moment.
    for (int i = 0; i < 100 && findLiveRun(os_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The killed run's redeem is kept: the second goes on without a new one.
  EXPECT_EQ(center_.count("/node/claim"), 1u);
}

// The other side of the test above: `install` as a user who is not root, in
// the HOME and against the center it was given, until sudo's signal ends it.
TEST(InstallCmdChild, Run) {
  if (!std::getenv("KESTRUNE_INSTALL_CHILD")) GTEST_SKIP() << "run by the hang-up test only";
  testing::FakeOs os;
  os.realSpawn = true;
  os.admin = false;
  std::ostringstream out;
  Options opts;
  opts.center = CenterBase(envOr("KESTRUNE_CENTER"));
  cmdInstall(os, opts, "CODE", out, readFile(KESTRUNE_STANDIN_DIR "/node-install.sh"));
  ::_exit(0);
}

// The real executable waits in a slow sudo password prompt while another
// user's process reads its /proc/<pid>/cmdline: the claim code is not there,
// however it was given. (As root the command runs as an unprivileged user,
// so that it asks sudo at all, and root is the other user reading.)
TEST(InstallCmdLine, ClaimCodeIsNotInTheCommandLineDuringSudo) {
  const bool root = ::geteuid() == 0;
  if (root && ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const std::string code = "KS-SECR-ET42";
  struct Case {
    const char* how;
    std::vector<std::string> args;  // after "install"
    std::string stdinText;
    bool env;
  } cases[] = {
      {"argument", {code}, "", false},
      {"argument before options", {code, "--name", "rig"}, "", false},
      {"standard input", {"-"}, code + "\n", false},
      {"environment", {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    testing::TempHome home;
    const std::string wait = home.path() + "/sudo-waiting";
    if (root) {
      ASSERT_EQ(::chown(home.path().c_str(), 54321, 54321), 0);
      ::chmod(home.path().c_str(), 0755);
    }
    std::vector<std::string> argv;
    if (root) argv = {"/usr/bin/setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"};
    for (std::string a : {std::string(KESTRUNE_BINARY), std::string("--center"),
                          std::string("http://127.0.0.1:9"), std::string("install")})
      argv.push_back(a);
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = {"HOME=" + home.path(),
                                    "PATH=" + std::string(KESTRUNE_STANDIN_DIR) + ":/usr/bin:/bin",
                                    "SUDO_V_WAIT=" + wait, "SUDO_V_EXIT=1"};
    if (c.env) env.push_back("KESTRUNE_CLAIM_CODE=" + code);
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : env) ev.push_back(e.data());
    ev.push_back(nullptr);
    const std::string outPath = home.path() + "/out.txt";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(in[0], 0);
      int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
    ::close(in[0]);
    if (!c.stdinText.empty()) {
      EXPECT_EQ(::write(in[1], c.stdinText.data(), c.stdinText.size()),
                static_cast<ssize_t>(c.stdinText.size()));
    }
    ::close(in[1]);
    for (int i = 0; i < 400 && !fs::exists(wait); ++i) ::usleep(25000);
    EXPECT_TRUE(fs::exists(wait)) << readFile(outPath);
    std::string cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    EXPECT_NE(cmdline.find(" install"), std::string::npos) << cmdline;  // the right process
    EXPECT_EQ(cmdline.find("SECR"), std::string::npos) << cmdline;
    std::ofstream(wait + ".go").put('\n');
    int ws = 0;
    ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
    EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 1) << ws;
    // The refused password is what ended it; the code was never spent.
    EXPECT_NE(readFile(outPath).find("sudo 没有通过认证，装机码还没有用掉"), std::string::npos)
        << readFile(outPath);
  }
}

TEST(ExitCodeOf, KindsOfChildErrors) {
  EXPECT_EQ(exitCodeOf(ChildStatus{}), 0);
  EXPECT_EQ(exitCodeOf(std::unexpected(ChildError{ChildError::Kind::Exited, 3, "exit status 3"})),
            3);
  EXPECT_EQ(
      exitCodeOf(std::unexpected(ChildError{ChildError::Kind::Signaled, -1, "signal: Killed"})),
      -1);
  EXPECT_EQ(exitCodeOf(std::unexpected(ChildError{ChildError::Kind::Other, 0, "not found"})), 0);
}

}  // namespace
}  // namespace kestrune
