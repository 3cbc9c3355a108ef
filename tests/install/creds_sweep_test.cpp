// Credentials files whose writer was killed are swept by the next start;
// files still in use are kept.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "install/creds.h"
#include "install/creds_sweep.h"
#include "install/live_run.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeOs;
using testing::TempHome;

// Uses symlink_status, so a link counts as present by itself whatever its target is; the
// error_code overload keeps a failed lookup from throwing.
bool exists(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found;
}

// The ASSERT returns only from this helper, so a calling test runs on after a failed open, though
// it is marked failed.
void touch(const std::string& p, const std::string& text = "KESTRUNE_SUPPLY_KEY=sk\n") {
  FILE* f = std::fopen(p.c_str(), "w");
  ASSERT_NE(f, nullptr) << p;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// A writer in a fresh process of this binary: writes a credentials file into
// the state directory, tells the test its path (fd 3) and waits to be killed.
TEST(SweepHelper, Writer) {
  // An ordinary run of the binary skips this test; only the child made by startWriter has the
  // variable set, and without the skip the run would block in pause.
  if (!std::getenv("KESTRUNE_SWEEP_HELPER")) GTEST_SKIP() << "started by KilledWriter…";
  auto os = platformOs();
  RedeemResult r;
  r.SupplyKey = "sk-secret";
  r.FRPToken = "frp-secret";
  auto f = writeCreds(*os, r, "lab-01", {stateDir(*os)});
  if (!f) ::_exit(3);
  std::string line = f->path + "\n";
  if (::write(3, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  ::pause();
  ::_exit(0);
}

// An empty path means the child never reported a file, whether pipe, fork, exec or the write
// failed.
struct Writer {
  pid_t pid = -1;
  std::string path;
};

// Forks and re-executes this binary with only the helper test selected, then blocks until the
// child reports. The child writes the path after writeCreds has returned, so a non-empty path
// names a file already on disk.
Writer startWriter() {
  Writer w;
  int fds[2];
  if (::pipe(fds) != 0) return w;
  w.pid = ::fork();
  if (w.pid == 0) {
    ::dup2(fds[1], 3);
    ::setenv("KESTRUNE_SWEEP_HELPER", "1", 1);
    ::execl("/proc/self/exe", "install_live_test", "--gtest_filter=SweepHelper.Writer", nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is already closed, so a child that dies early gives end of file here
  // and the loop ends instead of waiting forever.
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') w.path.push_back(c);
  ::close(fds[0]);
  return w;
}

// Call only once the path is known to be non-empty: pid stays -1 after a failed start, and kill
// would take that as every process it may signal. The waitpid matters too, since an unreaped child
// still holds its process ID and could pass for a running writer.
void killWriter(const Writer& w) {
  ::kill(w.pid, SIGKILL);
  int st = 0;
  ::waitpid(w.pid, &st, 0);
}

TEST(SweepStaleCreds, KilledWritersFileGoesLiveWritersFileStays) {
  TempHome home;
  auto os = platformOs();
  Writer killed = startWriter(), running = startWriter();
  ASSERT_FALSE(killed.path.empty());
  ASSERT_FALSE(running.path.empty());
  killWriter(killed);
  ASSERT_TRUE(exists(killed.path)) << "SIGKILL leaves the file: nothing to sweep";

  auto removed = sweepStaleCreds(*os);
  EXPECT_EQ(removed, std::vector<std::string>{killed.path});
  EXPECT_FALSE(exists(killed.path));
  EXPECT_TRUE(exists(running.path)) << "a file still in use was swept";

  // The same file that was just spared must go once its writer is dead, so the writer's life alone
  // decided the first result.
  killWriter(running);
  EXPECT_EQ(sweepStaleCreds(*os), std::vector<std::string>{running.path});
  EXPECT_FALSE(exists(running.path));
}

TEST(SweepStaleCreds, OnlyOurOwnRegularFilesOfGoneWriters) {
  TempHome home;
  FakeOs os;
  // 4242 is deliberately not listed as alive, so its row below holds only if the sweep recognises
  // its own process ID.
  os.alive = {777};
  const std::string a = home.path() + "/state", b = home.path() + "/tmp";
  fs::create_directories(a);
  fs::create_directories(b);
  // Lies outside both swept folders and is reachable only through the link; its text is compared
  // at the end to show the target was left alone.
  const std::string secret = home.path() + "/elsewhere.env";
  touch(secret, "keep me\n");

  struct Case {
    std::string path;
    enum { File, Link, Folder, OldFile } kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {a + "/kestrune-creds-999-00aa.env", Case::File, true},             // writer gone
      {a + "/kestrune-creds-777-00bb.env", Case::File, false},            // writer running
      {a + "/kestrune-creds-4242-00cc.env", Case::File, false},           // this process
      {a + "/kestrune-creds-998-00dd.env", Case::Link, false},            // a link: not followed
      {a + "/kestrune-creds-997-00ee.env", Case::Folder, false},          // not a file
      {a + "/kestrune-creds-996-00ff.txt", Case::File, false},            // not our name
      {a + "/other-creds-995-0011.env", Case::File, false},               // not our name
      {a + "/kestrune-creds-00000000000000aa.env", Case::File, false},    // older name, recent
      {a + "/kestrune-creds-00000000000000ab.env", Case::OldFile, true},  // older name, old
      {a + "/kestrune-creds-x-0022.env", Case::File, false},   // no ID: treated as recent
      {b + "/kestrune-creds-994-0033.env", Case::File, true},  // the second place
  };
  for (const auto& c : cases) {
    switch (c.kind) {
      case Case::File:
        touch(c.path);
        break;
      case Case::OldFile:
        touch(c.path);
        // The name carries no writer ID, so age decides: eleven hours back counts as old, while a
        // file touched just now stays.
        fs::last_write_time(c.path, fs::file_time_type::clock::now() - std::chrono::hours(11));
        break;
      case Case::Link:
        fs::create_symlink(secret, c.path);
        break;
      case Case::Folder:
        fs::create_directories(c.path);
        break;
    }
  }

  auto removed = sweepStaleCreds(os, {a, b});
  std::set<std::string> got(removed.begin(), removed.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(got.contains(c.path), c.removed);
    EXPECT_EQ(exists(c.path), !c.removed);
  }
  // The set drops repeats, so equal sizes mean no path was reported twice.
  EXPECT_EQ(got.size(), removed.size());
  EXPECT_EQ(testing::readFile(secret), "keep me\n");
}

TEST(SweepStaleCreds, LiveRunKeepsItsFile) {
  TempHome home;
  FakeOs os;
  const std::string d = stateDir(os);
  const std::string mine = d + "/kestrune-creds-990-0aaa.env";
  const std::string other = d + "/kestrune-creds-991-0bbb.env";
  touch(mine);
  touch(other);
  {
    // The claim lasts until the end of this block; the final sweep, made with no run active, takes
    // the file spared here.
    auto slot = claimRunSlot(os, RunKind::Install);
    ASSERT_TRUE(slot.has_value());
    // Its starter was killed while the elevation dialog was still open: the
    // command has not read the file yet.
    ASSERT_TRUE(slot->setCreds(mine));
    EXPECT_EQ(sweepStaleCreds(os, {d}), std::vector<std::string>{other});
    EXPECT_TRUE(exists(mine));
  }
  // The first sweep removed this file, so it is made again for the next two.
  touch(other);
  {
    auto slot = claimRunSlot(os, RunKind::Install);
    ASSERT_TRUE(slot.has_value());
    EXPECT_TRUE(sweepStaleCreds(os, {d}).empty()) << "a run that names no file may need any";
  }
  auto removed = sweepStaleCreds(os, {d});
  // Sorted so that the comparison does not depend on the order in which the folder is read.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{mine, other}));
}

TEST(CredsFileName, WriterIdRoundTrips) {
  EXPECT_EQ(credsWriterPid(credsFileName(31337, "0123456789abcdef")), 31337);
  // Each name breaks one rule: no separate ID, an empty ID, nothing after the ID, ID zero, a
  // letter in the ID, a wrong extension, a wrong prefix.
  for (const char* n : {"kestrune-creds-0123456789abcdef.env", "kestrune-creds--ab.env",
                        "kestrune-creds-12-.env", "kestrune-creds-0-ab.env",
                        "kestrune-creds-12x-ab.env", "kestrune-creds-12-ab.txt", "x-12-ab.env"})
    EXPECT_FALSE(credsWriterPid(n).has_value()) << n;
}

}  // namespace
}  // namespace kestrune
