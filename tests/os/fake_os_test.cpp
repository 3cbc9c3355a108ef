// The fake itself: what other tests rely on when they swap it in.
#include "support/fake_os.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace kestrune::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(FakeOs, AnswersRecordsAndInjectsFailures) {
  TempHome home;
  FakeOs os;
  // One call sets up both the reply to spawn and the path that findProgram returns.
  os.answer("nvidia-smi", 0, "RTX\n");
  auto r = os.spawn(SpawnSpec{.argv = {"nvidia-smi", "-q"}});
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.out, "RTX\n");
  // A program without an answer does not start, yet the attempt is recorded, as the call list
  // below shows.
  EXPECT_FALSE(os.spawn(SpawnSpec{.argv = {"lspci"}}).started);
  EXPECT_EQ(os.findProgram("nvidia-smi"), "/usr/bin/nvidia-smi");
  EXPECT_FALSE(os.findProgram("lspci"));
  EXPECT_EQ(os.callsOf("spawn"), (std::vector<std::string>{"spawn nvidia-smi -q", "spawn lspci"}));

  std::string f = home.path() + "/f";
  ASSERT_TRUE(os.writeFileAtomic(f, "x"));
  // The failure stays in force until clearFailure. The real file is not moved meanwhile, so the
  // same rename can succeed afterwards.
  os.failOp("rename", "rename: cross-device link");
  auto moved = os.rename(f, f + "2");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().msg, "rename: cross-device link");
  os.clearFailure("rename");
  EXPECT_TRUE(os.rename(f, f + "2"));

  os.file("/proc/meminfo", "MemTotal: 1 kB\n");
  EXPECT_EQ(os.readFile("/proc/meminfo").value_or(""), "MemTotal: 1 kB\n");
  // Listings come from the given files; the machine's own /proc never answers.
  os.file("/proc/7/cgroup", "0::/\n");
  os.file("/proc/7/status", "");
  // Folders are derived from the registered paths: two files under /proc/7 give a single "7", and
  // the names come sorted.
  EXPECT_EQ(os.listDir("/proc").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"7", "meminfo"}));
  EXPECT_EQ(os.listDir("/proc/7/").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"cgroup", "status"}));
  // A /proc or /sys folder with no registered file is an error, not an empty list.
  EXPECT_FALSE(os.listDir("/proc/8"));
  EXPECT_FALSE(os.listDir("/sys/class"));
  // A path outside those trees is listed from the real disk, where f has become f2.
  EXPECT_EQ(os.listDir(home.path()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"f2"});

  os.manualClock = true;
  auto t0 = os.now();
  // With the manual clock, sleep moves the time forward by the given amount and notes it down.
  os.sleep(280ms);
  EXPECT_EQ(os.now() - t0, 280ms);
  EXPECT_EQ(os.sleeps(), (std::vector<std::chrono::milliseconds>{280ms}));
}

TEST(FakeOs, CheckedFileCallsRecordAnswerFixturesAndFail) {
  TempHome home;
  FakeOs os;
  os.uid = 1234;
  os.file("/proc/self/status", "Uid: 1234\n");
  auto fixture = os.readFileNoFollow("/proc/self/status");
  ASSERT_TRUE(fixture);
  EXPECT_EQ(fixture->content, "Uid: 1234\n");
  // The owner of a registered file is the fake's uid, so a test can pose as any user.
  EXPECT_EQ(fixture->info.owner, 1234);
  EXPECT_FALSE(os.readFileNoFollow("/proc/cpuinfo")) << "the machine's own /proc never answers";

  const std::string f = home.path() + "/secret";
  auto h = os.createExclusive(f);
  ASSERT_TRUE(h);
  ASSERT_TRUE(os.writeAll(*h, "abc"));
  ASSERT_TRUE(os.syncHandle(*h));
  os.closeHandle(*h);
  EXPECT_EQ(os.readFileNoFollow(f)->content, "abc") << "other paths reach the real files";

  // Each operation fails on its own when asked to, with the given text.
  for (const char* op : {"readFileNoFollow", "createExclusive", "openTruncate", "openRead",
                         "writeAll", "syncHandle", "readSome", "readAt"})
    os.failOp(op, std::string(op) + ": injected");
  EXPECT_EQ(os.readFileNoFollow(f).error().msg, "readFileNoFollow: injected");
  EXPECT_EQ(os.createExclusive(f + "2").error().msg, "createExclusive: injected");
  EXPECT_EQ(os.openTruncate(f).error().msg, "openTruncate: injected");
  EXPECT_EQ(os.openRead(f).error().msg, "openRead: injected");
  // Reading needs a real handle, so only this failure is lifted; readSome and readAt still fail on
  // the open file.
  os.clearFailure("openRead");
  auto r = os.openRead(f);
  ASSERT_TRUE(r);
  EXPECT_EQ(os.readSome(*r, 8).error().msg, "readSome: injected");
  EXPECT_EQ(os.readAt(*r, 1, 8).error().msg, "readAt: injected");
  os.closeHandle(*r);
  // An injected failure comes before the real operation, so no file was created.
  EXPECT_FALSE(fs::exists(f + "2"));
  // Failed calls are recorded as well: the second entry is the refused one.
  EXPECT_EQ(os.callsOf("createExclusive"),
            (std::vector<std::string>{"createExclusive " + f, "createExclusive " + f + "2"}));
  // Only the byte count of a write is recorded, 3 for "abc", not its content.
  EXPECT_EQ(os.callsOf("writeAll"), std::vector<std::string>{"writeAll 3"});
}

}  // namespace
}  // namespace kestrune::testing
