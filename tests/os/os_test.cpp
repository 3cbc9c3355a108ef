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
#include <functional>
#include <thread>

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

// The credentials channel: a child reads from one end what this process
// sends on the other; a shutdown ends the child's input although this
// process still holds the child's end, and a gone peer is an error.
TEST(Channels, TimedReadSendShutdownAndAGonePeer) {
  auto os = platformOs();
  auto pair = os->channelPair();
  ASSERT_TRUE(pair) << pair.error().msg;
  auto [ours, theirs] = *pair;

  auto t0 = std::chrono::steady_clock::now();
  auto nothing = os->channelRead(ours, 16, 60ms);
  ASSERT_TRUE(nothing) << nothing.error().msg;
  EXPECT_FALSE(nothing->has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  SpawnResult child;
  std::thread run([&] {
    SpawnSpec s = sh("printf 'ready\\n'; cat");
    s.in = Stream::of(theirs);
    s.out = Stream::capture();
    s.err = Stream::capture();
    child = os->spawn(s);
  });
  // The child's standard output is captured, so "ready" reaches us through
  // the child's own pipe; the channel carries what we send.
  ASSERT_TRUE(os->channelSend(ours, "secret-text", 5s));
  os->channelShutdown(ours);
  run.join();
  EXPECT_TRUE(child.ok()) << child.err;
  EXPECT_EQ(child.out, "ready\nsecret-text");
  os->closeHandle(ours);
  os->closeHandle(theirs);

  auto again = os->channelPair();
  ASSERT_TRUE(again) << again.error().msg;
  ASSERT_TRUE(os->channelSend(again->second, "ready\n", 1s));
  auto got = os->channelRead(again->first, 16, 1s);
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(**got, "ready\n");
  os->closeHandle(again->second);
  auto closed = os->channelRead(again->first, 16, 1s);
  ASSERT_TRUE(closed && closed->has_value());
  EXPECT_EQ(**closed, "");
  // No SIGPIPE ends this test process: the send fails instead.
  EXPECT_FALSE(os->channelSend(again->first, "late", 1s));
  os->closeHandle(again->first);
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

// What a secret-file writer and a checked reader stand on: nothing is read or
// created through a link, an existing name is never taken over, and a file
// swapped in under the same name is told apart by its identity.
TEST(Files, NoFollowExclusiveAndIdentity) {
  testing::TempHome home;
  auto os = platformOs();
  const std::string d = home.path();
  const std::string real = d + "/real", link = d + "/link", fresh = d + "/fresh";
  ASSERT_TRUE(os->writeFileAtomic(real, "secret", 0600));
  fs::create_symlink(real, link);
  fs::create_symlink(d + "/nowhere", d + "/dangling");
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);

  auto got = os->readFileNoFollow(real);
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->content, "secret");
  EXPECT_EQ(got->info.type, FileInfo::Type::Regular);
  EXPECT_EQ(got->info.owner, os->userId());
  EXPECT_EQ(os->readFileNoFollow(real, 3)->content, "sec");
  // A link, a folder and a pipe (which would block a plain open) are refused unread.
  for (const std::string& p : {link, d, d + "/pipe", d + "/missing"}) {
    EXPECT_FALSE(os->readFileNoFollow(p)) << p;
    EXPECT_FALSE(os->openRead(p)) << p;
  }

  // Exclusive: an existing file, a link and a dangling link are all taken names.
  for (const std::string& p : {real, link, d + "/dangling"})
    EXPECT_FALSE(os->createExclusive(p)) << p;
  EXPECT_FALSE(fs::exists(d + "/nowhere")) << "nothing was created through the dangling link";
  mode_t old = ::umask(0277);  // a umask that would strip the owner's write bit
  auto h = os->createExclusive(fresh, 0640);
  ::umask(old);
  ASSERT_TRUE(h) << h.error().msg;
  ASSERT_TRUE(os->writeAll(*h, std::string(300000, 'x')));
  ASSERT_TRUE(os->syncHandle(*h));
  auto hi = os->handleInfo(*h);
  os->closeHandle(*h);
  ASSERT_TRUE(hi);
  EXPECT_EQ(hi->mode, 0640u) << "exactly the asked mode, whatever the umask";
  EXPECT_EQ(hi->size, 300000u);
  EXPECT_EQ(os->readFile(fresh)->size(), 300000u);

  // Truncating open: empties a file, refuses a link and leaves its target alone.
  auto t = os->openTruncate(fresh, 0600);
  ASSERT_TRUE(t);
  ASSERT_TRUE(os->writeAll(*t, "ab"));
  os->closeHandle(*t);
  EXPECT_EQ(os->readFile(fresh).value_or(""), "ab");
  EXPECT_FALSE(os->openTruncate(link));
  EXPECT_EQ(os->readFile(real).value_or(""), "secret");

  // Reading by handle, piece by piece to the end.
  auto r = os->openRead(fresh);
  ASSERT_TRUE(r);
  EXPECT_EQ(os->readSome(*r, 1).value_or("?"), "a");
  EXPECT_EQ(os->readSome(*r, 10).value_or("?"), "b");
  EXPECT_EQ(os->readSome(*r, 10).value_or("?"), "");
  // From an offset, whatever the handle's own place.
  EXPECT_EQ(os->readAt(*r, 1, 10).value_or("?"), "b");
  EXPECT_EQ(os->readAt(*r, 0, 1).value_or("?"), "a");
  EXPECT_EQ(os->readAt(*r, 9, 10).value_or("?"), "");
  auto before = os->handleInfo(*r);
  os->closeHandle(*r);

  // A replace under the same name is another file.
  ASSERT_TRUE(os->writeFileAtomic(fresh, "ab", 0600));
  auto after = os->fileInfo(fresh);
  ASSERT_TRUE(before && after);
  EXPECT_EQ(before->device, after->device);
  EXPECT_NE(before->inode, after->inode);
  EXPECT_EQ(os->fileInfo(real)->inode, got->info.inode) << "the file itself was read";
}

// Writes by position and a length cut or grown through a write-only handle,
// as an archive writer seeks back into its file: each step read back whole.
TEST(Files, WritesAtAPlaceAndResizes) {
  testing::TempHome home;
  auto os = platformOs();
  const std::string path = home.path() + "/archive";
  auto h = os->openTruncate(path, 0600);
  ASSERT_TRUE(h) << h.error().msg;
  struct Step {
    const char* what;
    std::function<Status()> act;
    std::string want;
  } steps[] = {
      {"at the start", [&] { return os->writeAt(*h, 0, "hello world"); }, "hello world"},
      {"over the middle", [&] { return os->writeAt(*h, 6, "WORLD"); }, "hello WORLD"},
      {"past the end", [&] { return os->writeAt(*h, 13, "!"); },
       std::string("hello WORLD\0\0!", 14)},
      {"cut", [&] { return os->resizeHandle(*h, 5); }, "hello"},
      {"grown", [&] { return os->resizeHandle(*h, 7); }, std::string("hello\0\0", 7)},
      {"emptied", [&] { return os->resizeHandle(*h, 0); }, ""},
      {"again after emptying", [&] { return os->writeAt(*h, 0, "ab"); }, "ab"},
  };
  for (const Step& st : steps) {
    auto done = st.act();
    ASSERT_TRUE(done) << st.what << ": " << done.error().msg;
    EXPECT_EQ(os->readFile(path).value_or("?"), st.want) << st.what;
    EXPECT_EQ(os->handleInfo(*h)->size, st.want.size()) << st.what;
  }
  os->closeHandle(*h);
}

TEST(Environment, RandomBytesAreFreshEachTime) {
  auto os = platformOs();
  auto a = os->randomBytes(300), b = os->randomBytes(300);  // over one call's 256
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 300u);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->substr(256), std::string(44, '\0')) << "the part past the first call is filled";
  EXPECT_EQ(os->randomBytes(0).value_or("?"), "");
}

TEST(Spawn, ForegroundRunKeepsUsThroughAnInterruptAndRestoresTheKey) {
  auto os = platformOs();
  // The program interrupts its parent the way the terminal would; a
  // foreground run outlives it.
  SpawnSpec s = sh("kill -INT $PPID; echo ran");
  s.foreground = true;
  auto r = os->spawn(s);
  EXPECT_TRUE(r.ok()) << r.startError;
  EXPECT_EQ(r.out, "ran\n");
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL) << "the old handling is back after the run";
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
