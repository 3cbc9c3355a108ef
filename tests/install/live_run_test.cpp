// The run slot: a live run is found from the state directory by any process,
// also after its starter was killed; a finished one is not.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "install/launcher.h"
#include "install/live_run.h"
#include "os/os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::TempHome;

std::string lockPath(Os& os) { return stateDir(os) + "/" + kRunLockName; }

// Runs a bash line with the slot's file as standard input, as the privileged
// command gets it; returns what it printed.
std::string runHolding(Os& os, const RunSlot& slot, const std::string& line) {
  SpawnSpec s;
  s.argv = {"/bin/bash", "-c", line};
  s.in = Stream::of(slot.handle());
  return os.spawn(s).out;
}

// Waits (up to 10 s) for the lock to be free; false when it stays held.
bool lockFreed(Os& os) {
  for (int i = 0; i < 1000; ++i) {
    auto held = os.lockTaken(lockPath(os));
    if (held && !*held) return true;
    os.sleep(std::chrono::milliseconds(10));
  }
  return false;
}

// The starter of StarterKilledRunIsFound, in a fresh process of this binary:
// claims the slot and runs a command that holds it, as the privileged run
// does; the command prints its process ID into the test's pipe (fd 3).
TEST(LiveRunHelper, Starter) {
  if (!std::getenv("KESTRUNE_LIVE_HELPER")) GTEST_SKIP() << "started by StarterKilledRunIsFound";
  auto os = platformOs();
  auto slot = claimRunSlot(*os, RunKind::Install);
  if (!slot) ::_exit(3);
  SpawnSpec s;
  s.argv = {"/bin/bash", "-c", "echo $$; exec sleep 60"};
  s.in = Stream::of(slot->handle());
  s.out = Stream::of(3);
  s.ownGroup = false;  // as pkexec is started: the starter's kill leaves it running
  (void)os->spawn(s);
  ::_exit(0);
}

// Starts `helper` of this binary in a fresh process with `pipeEnd` as its fd 3.
pid_t startHelper(const char* helper, int pipeEnd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeEnd, 3);
    ::setenv("KESTRUNE_LIVE_HELPER", "1", 1);
    std::string filter = std::string("--gtest_filter=LiveRunHelper.") + helper;
    ::execl("/proc/self/exe", "install_live_test", filter.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

TEST(LiveRun, StarterKilledRunIsFoundAndRefusesASecond) {
  TempHome home;
  auto os = platformOs();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t starter = startHelper("Starter", ready[1]);
  ASSERT_GE(starter, 0);
  ::close(ready[1]);
  std::string pidText;
  char c = 0;
  while (::read(ready[0], &c, 1) == 1 && c != '\n') pidText.push_back(c);
  ::close(ready[0]);
  ASSERT_FALSE(pidText.empty()) << "the starter's command did not start";
  const long child = std::stol(pidText);

  ASSERT_EQ(::kill(starter, SIGKILL), 0);
  int status = 0;
  ::waitpid(starter, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(os->processAlive(child));

  auto live = findLiveRun(*os);
  ASSERT_TRUE(live.has_value()) << "the run outlived its starter but was not found";
  EXPECT_EQ(live->info.pid, starter);
  EXPECT_FALSE(live->starterAlive);
  EXPECT_EQ(live->info.kind, RunKind::Install);
  EXPECT_EQ(live->info.log, stateDir(*os) + "/install.log");

  auto second = claimRunSlot(*os, RunKind::Uninstall);
  ASSERT_FALSE(second.has_value()) << "a second run was let in beside the live one";
  EXPECT_TRUE(second.error().busy);
  ASSERT_TRUE(second.error().live.has_value());
  EXPECT_EQ(second.error().live->info.pid, starter);

  // The run ends: nothing holds the file any more.
  os->killProcess(child);
  ASSERT_TRUE(lockFreed(*os));
  EXPECT_FALSE(findLiveRun(*os).has_value());
  EXPECT_TRUE(claimRunSlot(*os, RunKind::Install).has_value());
}

// The starter of WrapperRunOutlivesItsStarter: the run as the client makes
// it, the generated wrapper around a stand-in installer, with the log as
// standard output and the slot's file as standard input.
TEST(LiveRunHelper, WrapperStarter) {
  if (!std::getenv("KESTRUNE_LIVE_HELPER")) GTEST_SKIP() << "started by WrapperRun…";
  auto os = platformOs();
  auto slot = claimRunSlot(*os, RunKind::Install);
  if (!slot) ::_exit(3);
  const std::string wrapper = stateDir(*os) + "/install-run.sh";
  const std::string installer = std::string(std::getenv("HOME")) + "/installer.sh";
  if (!os->writeFileAtomic(wrapper, wrapScript(installer, wrapperArgs(false, "", false), ""), 0700))
    ::_exit(4);
  auto log = os->openAppend(slot->info().log);
  if (!log) ::_exit(5);
  if (::write(3, "x", 1) != 1) ::_exit(6);
  SpawnSpec s;
  s.argv = {"/bin/bash", wrapper};
  s.in = Stream::of(slot->handle());
  s.out = Stream::of(*log);
  s.ownGroup = false;
  (void)os->spawn(s);
  ::_exit(0);
}

TEST(LiveRun, WrapperRunOutlivesItsStarterAndEndsWithItsSentinel) {
  TempHome home;
  auto os = platformOs();
  // Leaves a daemon behind, as an installer that starts a service may.
  home.write("installer.sh",
             "echo '1/5 环境检查'\n"
             "sleep 60 >/dev/null 2>&1 &\n"
             "echo $! >\"$HOME/daemon.pid\"\n"
             "echo started\n"
             "while [ ! -e \"$HOME/go\" ]; do sleep 0.02; done\n"
             "exit 0\n");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t starter = startHelper("WrapperStarter", ready[1]);
  ASSERT_GE(starter, 0);
  ::close(ready[1]);
  char c = 0;
  const bool spawned = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ASSERT_TRUE(spawned) << "the starter could not prepare the run";
  const std::string log = home.stateDir() + "/install.log";
  bool started = false;
  for (int i = 0; i < 1000 && !started; ++i) {
    started = testing::readFile(log).find("started") != std::string::npos;
    if (!started) os->sleep(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(started) << testing::readFile(log);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);

  auto live = findLiveRun(*os);
  ASSERT_TRUE(live.has_value()) << "the wrapper and its installer run on but nobody knows";
  EXPECT_EQ(live->info.log, log);
  EXPECT_FALSE(live->starterAlive);

  home.write("go", "");
  EXPECT_TRUE(lockFreed(*os)) << "something of the finished run still holds the slot";
  EXPECT_NE(testing::readFile(log).find("__KESTRUNE_DONE__=0"), std::string::npos);
  EXPECT_FALSE(findLiveRun(*os).has_value());
  EXPECT_TRUE(claimRunSlot(*os, RunKind::Install).has_value());
  os->killProcess(std::atol(home.read("daemon.pid").c_str()));
}

TEST(LiveRun, FinishedRunsAreNotLive) {
  struct Case {
    const char* name;
    // Ends the run in its own way; returns a process left holding the file
    // (0: none).
    long (*finish)(Os& os, RunSlot& slot);
  };
  const Case cases[] = {
      {"end sentinel in the log, starter still holding",
       [](Os& os, RunSlot& slot) {
         (void)os.writeFileAtomic(slot.info().log, "\xe5\xae\x8c\n\n__KESTRUNE_DONE__=0\n");
         return 0L;
       }},
      {"coloured end sentinel",
       [](Os& os, RunSlot& slot) {
         (void)os.writeFileAtomic(slot.info().log, "x\n\033[0m__KESTRUNE_DONE__=\033[1m1\n");
         return 0L;
       }},
      {"the command returned",
       [](Os&, RunSlot& slot) {
         slot.finished();
         return 0L;
       }},
      {"the starter let go and nothing else holds the file",
       [](Os&, RunSlot& slot) {
         slot.release();
         return 0L;
       }},
      {"a process the run left behind still holds the file",
       [](Os& os, RunSlot& slot) {
         std::string out =
             runHolding(os, slot, "exec 4<&0; sleep 60 <&4 >/dev/null 2>&1 & echo $!");
         slot.finished();
         return std::atol(out.c_str());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempHome home;
    auto os = platformOs();
    auto slot = claimRunSlot(*os, RunKind::Install);
    ASSERT_TRUE(slot.has_value()) << slot.error().text;
    ASSERT_TRUE(findLiveRun(*os).has_value());
    long leftover = tc.finish(*os, *slot);
    if (leftover) {
      auto held = os->lockTaken(lockPath(*os));
      ASSERT_TRUE(held && *held) << "the fixture should keep the file held";
    }
    EXPECT_FALSE(findLiveRun(*os).has_value());
    // Nothing a finished run left behind blocks the next one.
    slot->release();
    auto next = claimRunSlot(*os, RunKind::Install);
    EXPECT_TRUE(next.has_value()) << (next ? "" : next.error().text);
    if (next) {
      EXPECT_TRUE(findLiveRun(*os).has_value());
    }
    if (leftover) os->killProcess(leftover);
  }
}

TEST(LiveRun, FrontEndQuittingDuringTheRunLeavesItLive) {
  TempHome home;
  auto os = platformOs();
  long command = 0;
  {
    auto slot = claimRunSlot(*os, RunKind::Install);
    ASSERT_TRUE(slot.has_value());
    // Stands for the privileged command, still running when the window quits.
    command = std::atol(
        runHolding(*os, *slot, "exec 4<&0; sleep 60 <&4 >/dev/null 2>&1 & echo $!").c_str());
    ASSERT_GT(command, 0);
  }
  auto live = findLiveRun(*os);
  EXPECT_TRUE(live.has_value()) << "a quit front end handed the run's slot to a second run";
  EXPECT_FALSE(claimRunSlot(*os, RunKind::Install).has_value());
  os->killProcess(command);
  EXPECT_TRUE(lockFreed(*os));
  EXPECT_FALSE(findLiveRun(*os).has_value());
}

TEST(LiveRun, BackgroundJobOfTheRunDoesNotKeepTheSlot) {
  TempHome home;
  auto os = platformOs();
  auto slot = claimRunSlot(*os, RunKind::Install);
  ASSERT_TRUE(slot.has_value());
  long job = std::atol(runHolding(*os, *slot, "sleep 60 >/dev/null 2>&1 & echo $!").c_str());
  ASSERT_GT(job, 0);
  slot->release();  // only the job could hold it now
  auto held = os->lockTaken(lockPath(*os));
  os->killProcess(job);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(*held) << "a daemon started with & would keep every later run out";
}

TEST(LiveRun, ClaimRecordsTheRunAndClearsThePreviousLog) {
  TempHome home;
  auto os = platformOs();
  const std::string log = stateDir(*os) + "/install.log";
  ASSERT_TRUE(os->writeFileAtomic(log, "old\n__KESTRUNE_DONE__=1\n"));
  auto slot = claimRunSlot(*os, RunKind::Uninstall);
  ASSERT_TRUE(slot.has_value());
  EXPECT_FALSE(os->fileInfo(log).has_value()) << "the last run's sentinel would end this one";
  ASSERT_TRUE(slot->setCreds("/x/kestrune-creds-1-ab.env"));

  auto live = findLiveRun(*os);
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->info.kind, RunKind::Uninstall);
  EXPECT_EQ(live->info.pid, os->currentPid());
  EXPECT_TRUE(live->starterAlive);
  EXPECT_EQ(live->info.creds, "/x/kestrune-creds-1-ab.env");
  EXPECT_GT(live->info.startedAt, 0);
  auto info = os->fileInfo(stateDir(*os) + "/" + kRunRecordName);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0600u);

  auto again = claimRunSlot(*os, RunKind::Install);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().busy);
  slot->release();
  EXPECT_FALSE(slot->setCreds("/y").has_value()) << "a released slot must not rewrite the record";
  EXPECT_TRUE(claimRunSlot(*os, RunKind::Install).has_value());
}

}  // namespace
}  // namespace kestrune
