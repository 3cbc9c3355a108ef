// State files under SIGKILL: a helper process (this test binary run again as
// KillHelper.Loop, so it is a fresh process as the client's own are) rewrites
// one file in a loop and is killed at a random moment, a few hundred times.
// After every kill the file is one of the two records the helper alternates
// between, whole; a secret file is 0600; and once the next write has run no
// temporary file is left beside it.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/pack.h"
#include "center/state.h"
#include "os/os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::TempHome;

constexpr int kRounds = 300;

// Entries of `dir` other than `keep`.
std::vector<std::string> strays(const std::string& dir, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && !keep.count(n)) out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Starts the helper running loop `name`, waits until it has written once,
// kills it after a random pause (up to 8 ms) and calls `afterKill`, kRounds
// times. Returns how many rounds found a stray file (any entry of `dir`
// outside `keep`) right after the kill.
int killRounds(const std::string& name, const std::function<void()>& afterKill,
               const std::string& dir, const std::set<std::string>& keep) {
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> pause(0, 8000);
  int strayRounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    int ready[2];
    if (::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed";
      return strayRounds;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return strayRounds;
    }
    if (pid == 0) {
      ::dup2(ready[1], 3);
      ::setenv("KESTRUNE_KILL_HELPER", name.c_str(), 1);
      ::setenv("KESTRUNE_KILL_ROUND", std::to_string(round).c_str(), 1);
      ::execl("/proc/self/exe", "kill_test", "--gtest_filter=KillHelper.Loop", nullptr);
      ::_exit(127);
    }
    ::close(ready[1]);
    char c = 0;
    const bool started = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(pause(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!started) {
      ADD_FAILURE() << "the helper did not start";
      return strayRounds;
    }
    if (!strays(dir, keep).empty()) ++strayRounds;
    afterKill();
    if (::testing::Test::HasFailure()) return strayRounds;
  }
  return strayRounds;
}

// ---- what the helper writes ----

Session record(const std::string& token, int64_t id) {
  Session s;
  s.Center = "https://center.example";
  s.Token = token;
  s.Account.ID = id;
  s.Account.Name = "小明";
  s.Account.Username = "xiaoming";
  return s;
}
// Of very different lengths, so a torn or mixed file cannot pass for either.
const Session kSessions[2] = {record("short", 1), record(std::string(6000, 'b'), 2)};

const int kPorts[2] = {8, 65001};
// What the agent writes at start-up, in its order.
void writePorts(unsigned long i) {
  const int p = kPorts[i % 2];
  (void)platformOs()->writeFileAtomic(dir(*platformOs()) + "/agent.port", std::to_string(p), 0600);
  (void)platformOs()->writeFileAtomic(dir(*platformOs()) + "/agent.json",
                                      agentInfoText(p, 4000 + p), 0600);
}

const std::string kPacks[2] = {std::string(64 << 10, 'a'), std::string(160 << 10, 'b')};
std::string homePath() { return std::getenv("HOME"); }
// A finished zip in the export's own folder, then moved to Downloads.
void savePack(unsigned long i) {
  static auto os = platformOs();
  const std::string src = homePath() + "/work/pack-" + std::to_string(::getpid()) + ".zip";
  (void)os->writeFileAtomic(src, kPacks[i % 2], 0644);
  (void)savePackTo(src, kPackFileName, *os);
}

void writeOnce(const std::string& loop, unsigned long i) {
  if (loop == "session")
    (void)saveSession(*platformOs(), kSessions[i % 2]);
  else if (loop == "ports")
    writePorts(i);
  else if (loop == "pack")
    savePack(i);
}

// The helper: the loop named in KESTRUNE_KILL_HELPER until it is killed.
TEST(KillHelper, Loop) {
  const char* loop = std::getenv("KESTRUNE_KILL_HELPER");
  if (!loop) GTEST_SKIP() << "run by the kill tests only";
  unsigned long i = std::strtoul(std::getenv("KESTRUNE_KILL_ROUND"), nullptr, 10);
  writeOnce(loop, i++);
  char c = 'r';
  (void)!::write(3, &c, 1);
  for (;; ++i) writeOnce(loop, i);
}

// ---- the tests ----

TEST(KillTest, SessionFileIsAlwaysTheOldOrTheNewRecordWhole) {
  TempHome home;
  const std::string aText = writeJSON(toJson(kSessions[0]));
  const std::string bText = writeJSON(toJson(kSessions[1]));
  ASSERT_TRUE(saveSession(*platformOs(), kSessions[0]));
  const std::string state = home.stateDir();

  int strayRounds = killRounds("session",
                               [&] {
                                 auto s = loadSession(*platformOs());
                                 ASSERT_TRUE(s.has_value())
                                     << "session.json missing or torn after a kill";
                                 const std::string got = writeJSON(toJson(*s));
                                 ASSERT_TRUE(got == aText || got == bText) << got.substr(0, 200);
                                 ASSERT_EQ(modeOf(sessionPath(*platformOs())), 0600u);
                               },
                               state, {"session.json"});
  std::printf("session.json: %d of %d kills left a temporary file until the next write\n",
              strayRounds, kRounds);

  // The next write (and so the next sign-in) clears what a killed one left.
  ASSERT_TRUE(saveSession(*platformOs(), kSessions[0]));
  EXPECT_EQ(strays(state, {"session.json"}), std::vector<std::string>{});
}

TEST(KillTest, AgentPortFilesAreAlwaysTheOldOrTheNewRecordWhole) {
  TempHome home;
  const std::string state = dir(*platformOs());
  writePorts(0);
  const std::set<std::string> ports = {"8", "65001"};
  const std::set<std::string> infos = {agentInfoText(8, 4008), agentInfoText(65001, 69001)};

  int strayRounds = killRounds("ports",
                               [&] {
                                 ASSERT_TRUE(ports.count(home.read(".kestrune/agent.port")))
                                     << "agent.port: [" << home.read(".kestrune/agent.port") << "]";
                                 ASSERT_TRUE(infos.count(home.read(".kestrune/agent.json")))
                                     << "agent.json: [" << home.read(".kestrune/agent.json") << "]";
                                 ASSERT_EQ(modeOf(state + "/agent.port"), 0600u);
                                 ASSERT_EQ(modeOf(state + "/agent.json"), 0600u);
                               },
                               state, {"agent.port", "agent.json"});
  std::printf("agent.port/agent.json: %d of %d kills left a temporary file until the next write\n",
              strayRounds, kRounds);

  writePorts(0);
  EXPECT_EQ(strays(state, {"agent.port", "agent.json"}), std::vector<std::string>{});
}

TEST(KillTest, PackDestinationIsAlwaysTheOldOrTheNewPackWhole) {
  TempHome home;
  const std::string downloads = home.path() + "/Downloads";
  ASSERT_EQ(::mkdir(downloads.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.path() + "/work").c_str(), 0700), 0);
  savePack(0);
  const std::string dest = downloads + "/" + kPackFileName;

  int strayRounds = killRounds("pack",
                               [&] {
                                 const std::string got = testing::readFile(dest);
                                 ASSERT_TRUE(got == kPacks[0] || got == kPacks[1])
                                     << "the saved pack is " << got.size()
                                     << " bytes, neither pack whole";
                               },
                               downloads, {kPackFileName});
  std::printf("Downloads: %d of %d kills left a stray file until the next save\n", strayRounds,
              kRounds);

  savePack(1);
  EXPECT_EQ(strays(downloads, {kPackFileName}), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestrune
