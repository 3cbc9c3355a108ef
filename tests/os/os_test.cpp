// The real twin of the seam on this machine: the one spawner, the PATH rule,
// files and the state directory.
#include "os/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace kestrune {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

SpawnSpec sh(const std::string& script) {
  SpawnSpec s;
  s.argv = {"sh", "-c", script};
  s.timeout = 5s;
  return s;
}

TEST(Spawn, StreamsExitStatusesAndSignals) {
  auto os = platformOs();
  struct Case {
    const char* name;
    SpawnSpec launch;
    bool ok;
    int exitCode;
    std::string out, err;
  };
  SpawnSpec both = sh("printf out; printf err >&2");
  both.err = Stream::capture();
  SpawnSpec merged = sh("printf a; printf b >&2; printf c");
  merged.err = Stream::toOut();
  SpawnSpec capped = sh("printf 0123456789");
  capped.out = Stream::capture(4);
  SpawnSpec nullIn = sh("cat; printf done");
  Case cases[] = {
      {"standard error is dropped by default", sh("printf 'a b\\n'; echo e >&2"), true, 0, "a b\n",
       ""},
      {"both captured apart", both, true, 0, "out", "err"},
      {"error merged into output", merged, true, 0, "abc", ""},
      {"output beyond the cap is drained, not kept", capped, true, 0, "0123", ""},
      {"standard input is the null device", nullIn, true, 0, "done", ""},
      {"non-zero exit keeps partial output", sh("printf partial; exit 3"), false, 3, "partial", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = os->spawn(c.launch);
    EXPECT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  auto killed = os->spawn(sh("kill -TERM $$"));
  EXPECT_TRUE(killed.signaled);
  EXPECT_FALSE(killed.ok());
  EXPECT_EQ(killed.exitCode, -1);
  EXPECT_FALSE(killed.signalName.empty());

  auto missing = os->spawn(SpawnSpec{.argv = {"kestrune-no-such-program"}});
  EXPECT_FALSE(missing.started);
  EXPECT_EQ(missing.startError,
            "exec: \"kestrune-no-such-program\": executable file not found in $PATH");
  EXPECT_FALSE(os->spawn(SpawnSpec{}).started);
}

TEST(Spawn, GivenDescriptorReceivesTheOutput) {
  testing::TempHome home;
  auto os = platformOs();
  std::string log = home.path() + "/out.log";
  auto fd = os->openAppend(log);
  ASSERT_TRUE(fd) << fd.error().msg;
  SpawnSpec s = sh("printf to-log; printf err >&2");
  s.out = Stream::of(*fd);
  s.err = Stream::capture();
  auto r = os->spawn(s);
  os->closeHandle(*fd);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "err");
  EXPECT_EQ(testing::readFile(log), "to-log");
}

TEST(Spawn, TimeLimitKillsTheGroupAlsoWhenAChildHoldsTheOutput) {
  auto os = platformOs();
  auto t0 = std::chrono::steady_clock::now();
  SpawnSpec s = sh("printf early; sleep 30 & sleep 30");
  s.timeout = 300ms;
  auto r = os->spawn(s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.out, "early");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);

  // The program ended but left a child holding the output: with
  // waitForOutputEnd off the run ends with the program.
  SpawnSpec left = sh("printf x; sleep 30 &");
  left.waitForOutputEnd = false;
  left.timeout = 20s;
  t0 = std::chrono::steady_clock::now();
  auto l = os->spawn(left);
  EXPECT_TRUE(l.ok());
  EXPECT_EQ(l.out, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

TEST(FindProgram, EmptyAndRelativePathEntriesAreNeverTheWorkingDirectory) {
  testing::TempHome home;
  auto os = platformOs();
  // An executable "sh" in the working directory must not be found through
  // an empty, "." or relative entry.
  std::string here = home.path() + "/cwd";
  fs::create_directories(here + "/bin");
  for (std::string p : {here + "/sh", here + "/bin/sh"}) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0755);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto old = fs::current_path();
  fs::current_path(here);
  {
    testing::ScopedEnv path("PATH", std::string(":.:bin"));
    EXPECT_FALSE(os->findProgram("sh"));
    auto r = os->spawn(SpawnSpec{.argv = {"sh", "-c", "true"}});
    EXPECT_FALSE(r.started);
  }
  {
    testing::ScopedEnv path("PATH", std::string("::/bin"));
    EXPECT_EQ(os->findProgram("sh"), "/bin/sh");
  }
  fs::current_path(old);
  EXPECT_EQ(os->findProgram("/bin/sh"), "/bin/sh");
  EXPECT_FALSE(os->findProgram(here));  // a folder is no program
  EXPECT_FALSE(os->findProgram("kestrune-no-such-program"));
  EXPECT_FALSE(os->findProgram(""));
}

TEST(Processes, AliveAndKill) {
  auto os = platformOs();
  EXPECT_TRUE(os->processAlive(os->parentPid()));
  EXPECT_TRUE(os->processAlive(1));  // exists, and may belong to someone else (EPERM)
  EXPECT_FALSE(os->processAlive(0));
  EXPECT_FALSE(os->processAlive(-1));
  EXPECT_EQ(os->currentPid(), ::getpid());

  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    pause();
    _exit(0);
  }
  EXPECT_TRUE(os->processAlive(child));
  os->killProcess(child);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_FALSE(os->processAlive(child)) << "a reaped process ID is gone";
  os->killProcess(0);   // would address our own group: ignored
  os->killProcess(-1);  // would address every process: ignored
}

TEST(Files, AtomicWriteRenameTempDirsAndRemoval) {
  testing::TempHome home;
  auto os = platformOs();
  std::string d = home.path() + "/a/b/c";
  ASSERT_TRUE(os->makeDirs(d, 0700));
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(os->makeDirs(d));  // existing: fine

  std::string f = d + "/x.json";
  ASSERT_TRUE(os->writeFileAtomic(f, "one", 0600));
  ASSERT_TRUE(os->writeFileAtomic(f, "two", 0600));
  EXPECT_EQ(os->readFile(f).value_or(""), "two");
  EXPECT_EQ(os->readFile(f, 2).value_or(""), "tw");
  EXPECT_EQ(std::distance(fs::directory_iterator(d), fs::directory_iterator()), 1)
      << "no temporary file is left behind";
  auto fi = os->fileInfo(f);
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->type, FileInfo::Type::Regular);
  EXPECT_EQ(fi->mode, 0600u);
  EXPECT_TRUE(fi->ownedByUs);
  EXPECT_EQ(fi->owner, static_cast<std::int64_t>(::geteuid()));

  ASSERT_TRUE(os->makeDirs(d + "/sub"));
  auto names = os->listDir(d);
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"sub", "x.json"}));
  EXPECT_EQ(os->listDir(d + "/sub").value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  EXPECT_FALSE(os->listDir(d + "/missing"));
  EXPECT_TRUE(os->remove(d + "/sub"));

  ASSERT_TRUE(os->rename(f, d + "/y.json"));
  EXPECT_FALSE(os->readFile(f));
  EXPECT_FALSE(os->rename(f, d + "/z.json"));

  auto t = os->makeTempDir(home.path(), "ks-test-");
  ASSERT_TRUE(t);
  EXPECT_TRUE(fs::path(*t).filename().string().starts_with("ks-test-"));
  EXPECT_EQ(os->fileInfo(*t)->mode, 0700u);
  ASSERT_TRUE(os->writeFileAtomic(*t + "/in", "x"));
  EXPECT_TRUE(os->removeAll(*t));
  EXPECT_FALSE(os->fileInfo(*t));
  EXPECT_TRUE(os->remove(*t));  // missing: no error

  // A link is never written through.
  fs::create_symlink(d + "/y.json", d + "/link");
  EXPECT_FALSE(os->openAppend(d + "/link"));
  EXPECT_EQ(os->fileInfo(d + "/link")->type, FileInfo::Type::Link);
}

TEST(Environment, HomeStateDirTempAndSelf) {
  testing::TempHome home;
  auto os = platformOs();
  EXPECT_EQ(os->homeDir(), home.path());
  std::string st = stateDir(*os);
  EXPECT_EQ(st, home.path() + "/.kestrune");
  EXPECT_EQ(os->fileInfo(st)->mode, 0700u);
  {
    testing::ScopedEnv tmp("TMPDIR", std::string(""));
    EXPECT_EQ(os->tempDir(), "/tmp");
  }
  {
    testing::ScopedEnv tmp("TMPDIR", std::string("/var/tmp"));
    EXPECT_EQ(os->tempDir(), "/var/tmp");
  }
  EXPECT_TRUE(fs::path(os->selfExe()).is_absolute());
  EXPECT_EQ(fs::path(os->selfExe()).filename(), "os_test");
  auto h = os->hostName();
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->empty());
}

}  // namespace
}  // namespace kestrune
