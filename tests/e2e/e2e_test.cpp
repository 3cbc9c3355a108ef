// End to end: the real kestrune-devcenter process, the library's sign-in
// chain into a private HOME, and the real `kestrune status`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "center/api.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "os/base/textfmt.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::runCommand;
using testing::ScopedEnv;
using testing::TempHome;

// One kestrune-devcenter process on a free port; its output goes to a file
// (a pipe nobody drains could stall it), where the address is read from.
class DevCenterProcess {
 public:
  // Forks the program, then polls its log until the address shows up. If none does, no exception
  // is thrown: url() stays empty, and the caller has to check it.
  explicit DevCenterProcess(std::vector<std::string> extra) {
    // The pid keeps parallel test processes apart and the counter keeps instances within one
    // process apart: the second one made by pid 812 logs to kestrune-devcenter-812-1.log.
    logPath_ = (std::filesystem::temp_directory_path() /
                ("kestrune-devcenter-" + std::to_string(::getpid()) + "-" +
                 std::to_string(counter_++) + ".log"))
                   .string();
    std::vector<std::string> argv = {KESTRUNE_DEVCENTER, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> cargv;
    // These pointers lead into argv's strings, so argv must stay alive and unchanged until the
    // execv below.
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    // The child leaves through _exit when execv fails, so it never runs the test process's exit
    // handlers or returns into gtest.
    if (pid_ == 0) {
      int fd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    std::regex addr(R"(http://127\.0\.0\.1:[0-9]+)");
    for (int i = 0; i < 1500 && url_.empty(); ++i) {  // up to 30 s on a loaded machine
      std::smatch m;
      // The whole log is read again on each pass. Before the child has created it, output() gives
      // an empty string and the loop just waits 20 ms more.
      std::string text = output();
      if (std::regex_search(text, m, addr))
        url_ = m[0];
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~DevCenterProcess() {
    // After a failed fork pid_ is -1, and kill(-1, ...) would signal every process this user may
    // signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      // waitpid returns 0 while the child still runs, so this allows 250 x 20 ms = 5 s for a
      // normal exit.
      for (int i = 0; i < 250 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // If the loop already reaped the child, this call returns -1 rather than 0 and SIGKILL is
      // not sent to a pid that may have been reused.
      if (::waitpid(pid_, &st, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
      }
    }
    std::remove(logPath_.c_str());
  }
  const std::string& url() const { return url_; }
  std::string output() const {
    std::string s;
    if (FILE* f = std::fopen(logPath_.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
      std::fclose(f);
    }
    return s;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::string logPath_, url_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void start(std::vector<std::string> extra = {}) {
    sim_ = std::make_unique<DevCenterProcess>(std::move(extra));
    ASSERT_FALSE(sim_->url().empty()) << "no address printed:\n" << sim_->output();
    // One simulator plays both services. signInAndSave() reads these variables back, so start()
    // has to come first.
    env_.push_back(std::make_unique<ScopedEnv>("KESTRUNE_CENTER", sim_->url()));
    env_.push_back(std::make_unique<ScopedEnv>("KESTRUNE_WRENLY_BASE", sim_->url()));
  }
  // The chain both front ends run: account-center login, then the exchange.
  void signInAndSave() {
    auto login = WrenlyLoginPassword(WrenlyBase(envOr("KESTRUNE_WRENLY_BASE")), "demo", "demo123");
    ASSERT_TRUE(login) << login.error().msg;
    auto sess = exchangeForCenterSession(CenterBase(envOr("KESTRUNE_CENTER")), login->APIKey,
                                         login->User.ID, login->User.Name);
    ASSERT_TRUE(sess) << sess.error().msg;
    ASSERT_TRUE(saveSession(*platformOs(), *sess));
    token_ = sess->Token;
  }
  testing::RunResult status() {
    return runCommand({KESTRUNE_BINARY, "status"}, {"KESTRUNE_CENTER=" + sim_->url()});
  }

  // Members are destroyed in reverse order: the simulator stops before the environment objects and
  // the temporary home go away.
  TempHome home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<DevCenterProcess> sim_;
  std::string token_;
};

TEST_F(EndToEnd, StatusShowsTheSignedInAccountAndItsDevices) {
  start();
  signInAndSave();
  ASSERT_FALSE(home_.read(".kestrune/session.json").empty());

  Client c = NewClient(sim_->url());
  c.Token = token_;
  auto me = c.Me();
  ASSERT_TRUE(me) << me.error().msg;
  // A minimum count also keeps the loop over the nodes below from passing on an empty list.
  ASSERT_GE(me->Nodes.size(), 10u);

  auto r = status();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("账号：演示用户（demo）\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("设备 " + std::to_string(me->Nodes.size()) + " 台：\n"), std::string::npos)
      << r.out;
  for (const auto& n : me->Nodes) {
    // With an ASCII name under 24 characters and a state under 8, the state starts at offset 27
    // and the GPU at 36.
    std::string line = "  " + padRight(n.Name, 24) + " " + padRight(n.State, 8) + " " + n.GPU;
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

TEST_F(EndToEnd, RejectedTokenFallsBackToThePlatformFigures) {
  start({"--reject-tokens"});
  signInAndSave();
  auto pub = NewClient(sim_->url()).Public();
  ASSERT_TRUE(pub) << pub.error().msg;

  auto r = status();
  EXPECT_EQ(r.status, 0) << r.out;
  std::regex line(R"(未登录。平台当前：在线 (\d+) / 共 (\d+) 台，累计 (\d+) tokens)");
  std::smatch m;
  // The matches in m point into r.out, so r must outlive them.
  ASSERT_TRUE(std::regex_search(r.out, m, line)) << r.out;
  EXPECT_EQ(m[1], std::to_string(pub->OnlineNodes));
  EXPECT_EQ(m[2], std::to_string(pub->TotalNodes));
  // status ran after Public(), so a total that has grown since passes. The comparison is numeric
  // because as text "1000" sorts before "999".
  EXPECT_GE(std::stoll(m[3]), pub->TokensServed);
  EXPECT_EQ(r.out.find("账号："), std::string::npos);
}

// The helper the demo script uses: the same chain, run by the simulator's
// own executable into a given home, and never against a real center.
TEST_F(EndToEnd, SignInHelperStoresASessionStatusCanUse) {
  start();
  // This test never calls signInAndSave(), so a session in this folder can only come from the
  // helper.
  std::string demoHome = home_.path() + "/demo-home";
  auto r = runCommand({KESTRUNE_DEVCENTER, "--sign-in", demoHome},
                      {"KESTRUNE_CENTER=" + sim_->url()}, true);
  ASSERT_EQ(r.status, 0) << r.out;
  auto st = runCommand({KESTRUNE_BINARY, "status"}, {"HOME=" + demoHome}, true);
  EXPECT_NE(st.out.find("账号：演示用户（demo）"), std::string::npos) << st.out;

  // A separate folder, so the session stored above cannot be mistaken for one written by the
  // refused run.
  std::string other = home_.path() + "/elsewhere";
  auto refused = runCommand({KESTRUNE_DEVCENTER, "--sign-in", other},
                            {"KESTRUNE_CENTER=https://center.kestrune.com"}, true);
  EXPECT_EQ(refused.status, 2) << refused.out;
  EXPECT_FALSE(std::filesystem::exists(other + "/.kestrune/session.json"));
}

}  // namespace
}  // namespace kestrune
