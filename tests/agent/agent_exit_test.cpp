// The agent's ways out and its start checks: a credentials file of a run
// that had not reached its launcher yet is removed when the parent dies (the
// watchdog) and on SIGTERM/SIGHUP; a state directory others can write to is
// refused; port files of another owner are not trusted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "agent/agent.h"
#include "agent/agent_main.h"
#include "install/creds.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

RedeemResult sample() {
  RedeemResult r;
  r.SupplyKey = "sk-secret";
  r.FRPToken = "frp-secret";
  return r;
}

// Runs the agent in a child process holding a fresh credentials file (as an
// install waiting for its authorisation does); `parentAlive` feeds the
// watchdog. Returns the child's pid and the file's path.
std::pair<pid_t, std::string> agentHoldingCreds(bool parentAlive) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    testing::FakeOs writer;
    auto f = writeCreds(writer, sample(), "x");
    std::string line = (f ? f->path : std::string()) + "\n";
    if (::write(fds[1], line.data(), line.size()) < 0) _exit(3);
    ::close(fds[1]);
    testing::FakeOs os;
    // The file's writer is this very process: not a stale file to sweep.
    os.alive.insert(::getpid());
    if (parentAlive) os.alive.insert(os.ppid);
    std::ostringstream out, err;
    _exit(agentMain(os, out, err) == 0 ? 0 : 4);
  }
  ::close(fds[1]);
  std::string path;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(fds[0]);
  return {pid, path};
}

int waitFor(pid_t pid) {
  int ws = 0;
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, &ws, WNOHANG) == pid) return ws;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &ws, 0);
  ADD_FAILURE() << "the agent did not end";
  return ws;
}

// The port, token and info files are gone once the agent has ended.
void expectNoAgentFiles(const testing::TempHome& home) {
  for (const char* f : {"agent.port", "agent.token", "agent.json"})
    EXPECT_FALSE(fs::exists(home.stateDir() + "/" + f)) << f;
}

// What an ending agent removes depends on what its files name: another
// agent's port or token stays, its own files go, also when the end comes
// before the port file was written.
TEST(AgentExit, OnlyTheEndingAgentsOwnFilesGo) {
  struct Case {
    const char* what;
    const char* port;   // agent.port's text, nullptr for none
    const char* token;  // agent.token's text
    bool tokenStays;
  };
  const Case cases[] = {
      {"a newer agent's port and token", "4101", "newer\n", true},
      {"our port", "4100", "ours\n", false},
      {"no port yet, our token", nullptr, "ours\n", false},
      {"no port yet, a newer agent's token", nullptr, "newer\n", true},
  };
  for (const Case& c : cases) {
    testing::TempHome home;
    fs::create_directories(home.stateDir());
    removeAgentFilesOnExit(home.stateDir(), 4100, "ours");
    if (c.port) home.write(".kestrune/agent.port", c.port);
    home.write(".kestrune/agent.token", c.token);
    removeAgentFilesNow();
    EXPECT_EQ(fs::exists(home.stateDir() + "/agent.token"), c.tokenStays) << c.what;
    if (c.port) {
      EXPECT_EQ(fs::exists(home.stateDir() + "/agent.port"), c.tokenStays) << c.what;
    }
  }
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal(SIGHUP, SIG_DFL);
}

TEST(AgentExit, WatchdogExitRemovesPendingCredentials) {
  testing::TempHome home;
  auto [pid, path] = agentHoldingCreds(false);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(path.empty());
  int ws = waitFor(pid);
  EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << ws;
  EXPECT_FALSE(fs::exists(path));
  expectNoAgentFiles(home);
}

TEST(AgentExit, TermAndHangupRemovePendingCredentials) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    testing::TempHome home;
    auto [pid, path] = agentHoldingCreds(true);
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(path.empty());
    // Serving once its port file is there.
    for (int i = 0; i < 200 && !fs::exists(home.stateDir() + "/agent.port"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    EXPECT_TRUE(fs::exists(path)) << sig;
    ::kill(pid, sig);
    int ws = waitFor(pid);
    EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << sig << " " << ws;
    EXPECT_FALSE(fs::exists(path)) << sig;
    expectNoAgentFiles(home);
  }
}

TEST(AgentStart, StateDirectoryOthersCanWriteIsRefused) {
  testing::TempHome home;
  fs::create_directories(home.stateDir());
  for (unsigned mode : {0777u, 0770u, 0702u}) {
    ::chmod(home.stateDir().c_str(), mode);
    testing::FakeOs os;
    std::ostringstream out, err;
    EXPECT_EQ(agentMain(os, out, err), 1) << std::oct << mode;
    EXPECT_NE(err.str().find("不安全"), std::string::npos) << err.str();
    EXPECT_FALSE(fs::exists(home.stateDir() + "/agent.port"));
  }
  ::chmod(home.stateDir().c_str(), 0700);
}

TEST(AgentStart, PortFileOfAnotherOwnerIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testing::TempHome home;
  testing::FakeServer older;
  const std::string token(64, 'd');
  older.on("GET", "/api/ping", [&token](const httplib::Request& req) {
    return testing::json(R"({"ok":true,"version":"0.0.1","proof":")" +
                         pingProof(token, req.get_header_value(kChallengeHeader)) + "\"}");
  });
  fs::create_directories(home.stateDir());
  std::string portFile = home.stateDir() + "/agent.port";
  std::string url = older.url();
  home.write(".kestrune/agent.port", url.substr(url.rfind(':') + 1));
  home.write(".kestrune/agent.token", token);
  testing::FakeOs os;
  EXPECT_EQ(takeOverStaleAgent(os, portFile, 1, [](int) {}), Takeover::Replaced);
  ASSERT_EQ(::chown(portFile.c_str(), 54321, 54321), 0);
  EXPECT_EQ(takeOverStaleAgent(os, portFile, 1, [](int) {}), Takeover::None);
}

}  // namespace
}  // namespace kestrune
