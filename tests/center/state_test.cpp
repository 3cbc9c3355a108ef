/*
 * Exercises the state directory and the files in it, mostly on a real file system under a
 * temporary home. Session tests save, load and clear through an Os argument, then look at the
 * text, mode, owner and leftovers on disk. Some pass platformOs(), which takes the home from the
 * environment; others pass a FakeOs whose home, uid, live processes and failures the test sets.
 * Some tests change the working directory, a file-size limit or a signal handler, which belong to
 * the whole process, so their restoring lines matter to later tests.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "center/state.h"
#include "os/os.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::TempHome;
namespace fs = std::filesystem;

// The struct starts zeroed, so a path that cannot be read gives mode 0, which matches no expected
// mode. The mask drops the file type bits and leaves only the permissions.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(StateDir, IsDotKestruneInHomeWithMode0700) {
  TempHome home;
  EXPECT_EQ(dir(*platformOs()), home.stateDir());
  EXPECT_EQ(modeOf(home.stateDir()), 0700u);
  EXPECT_EQ(sessionPath(*platformOs()), home.stateDir() + "/session.json");
}

TEST(StateDir, MissingHomeFoldersAreCreatedPrivate) {
  TempHome home;
  // Neither a nor b exists yet. Asking for the directory has to create every level, and each level
  // must get 0700, not just the last one.
  testing::ScopedEnv deeper("HOME", home.path() + "/a/b");
  EXPECT_EQ(dir(*platformOs()), home.path() + "/a/b/.kestrune");
  for (const char* p : {"/a", "/a/b", "/a/b/.kestrune"})
    EXPECT_EQ(modeOf(home.path() + p), 0700u) << p;
}

TEST(StateDir, WithoutHomeUsesTheWorkingDirectory) {
  TempHome home;
  // The working directory is shared by the whole process, so it is kept here and put back at the
  // end. The inner block ends first, which brings HOME back before that.
  auto cwd = fs::current_path();
  fs::current_path(home.path());
  {
    testing::ScopedEnv noHome("HOME", std::nullopt);
    EXPECT_EQ(dir(*platformOs()), home.path() + "/.kestrune");
  }
  fs::current_path(cwd);
}

TEST(SessionStore, SaveWritesTwoSpaceIndentedJsonWith0600) {
  TempHome home;
  Session s;
  s.Center = "https://c";
  s.Token = "tok";
  s.Account.ID = 3;
  s.Account.Username = "u";
  ASSERT_TRUE(saveSession(*platformOs(), s));
  // The text is compared whole: two spaces per level, no newline at the end, and no wrenly_api_key
  // because it is empty.
  EXPECT_EQ(home.read(".kestrune/session.json"),
            "{\n  \"center\": \"https://c\",\n  \"token\": \"tok\",\n  \"account\": {\n"
            "    \"id\": 3,\n    \"name\": \"\",\n    \"username\": \"u\",\n    \"email\": \"\"\n"
            "  }\n}");
  EXPECT_EQ(modeOf(sessionPath(*platformOs())), 0600u);
  auto back = loadSession(*platformOs());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "tok");
  EXPECT_EQ(back->Account.ID, 3);
  clearSession(*platformOs());
  EXPECT_FALSE(loadSession(*platformOs()));
  clearSession(*platformOs());  // a missing file is fine
}

// An empty object is a session with an empty token, but a token of the wrong type makes the whole
// file count as no session. Loading must not repair or delete what it cannot read.
TEST(SessionStore, LoadToleratesAndLeavesBadFiles) {
  TempHome home;
  struct Case {
    const char* content;
    bool loads;
    const char* token;
  } cases[] = {{"{}", true, ""},
               {"not json", false, ""},
               {R"({"token":5})", false, ""},
               {R"({"token":"x","account":{"id":2}})", true, "x"}};
  for (const auto& c : cases) {
    home.write(".kestrune/session.json", c.content);
    auto s = loadSession(*platformOs());
    EXPECT_EQ(s.has_value(), c.loads) << c.content;
    if (s) {
      EXPECT_EQ(s->Token, c.token);
    }
    EXPECT_EQ(home.read(".kestrune/session.json"), c.content) << "left unchanged";
  }
}

TEST(SessionStore, FailedWriteKeepsTheOldFile) {
  TempHome home;
  Session s;
  s.Token = "old";
  ASSERT_TRUE(saveSession(*platformOs(), s));
  std::string before = home.read(".kestrune/session.json");
  // A file-size limit makes the write itself fail (for root too), as a full disk would.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Passing the file-size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error instead, and that is the path under test.
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit drops to 64 bytes. The hard limit keeps its value, since a process without
  // privileges could not raise it again afterwards.
  rlimit tiny{64, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  // A 4096-byte token takes the JSON far past the 64 bytes.
  s.Token = std::string(4096, 't');
  auto st = saveSession(*platformOs(), s);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are put back before the assertions, because a failing ASSERT leaves the
  // function at once and later tests would inherit both.
  std::signal(SIGXFSZ, oldHandler);
  ASSERT_FALSE(st);
  EXPECT_EQ(home.read(".kestrune/session.json"), before);
  for (const auto& e : fs::directory_iterator(home.stateDir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(SessionStore, WriteFailureMidwayLeavesOldContentAndNoTemp) {
  TempHome home;
  Session s;
  s.Token = "old";
  ASSERT_TRUE(saveSession(*platformOs(), s));
  std::string before = home.read(".kestrune/session.json");
  // A directory where the file should be makes the final rename fail.
  std::string target = home.stateDir() + "/blocked.json";
  fs::create_directories(target + "/inside");
  auto st = platformOs()->writeFileAtomic(target, "{}");
  EXPECT_FALSE(st);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(home.read(".kestrune/session.json"), before);
  // When the rename fails, the temporary file has already been written, so its removal has to
  // happen on that error path as well.
  for (const auto& e : fs::directory_iterator(home.stateDir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// A pid that existed and is gone: a child that ended and was reaped.
long deadPid() {
  pid_t p = ::fork();
  // _exit skips the exit handlers and does not flush the output buffers copied from the parent,
  // which would otherwise print pending test output twice.
  if (p == 0) _exit(0);
  // Until it is waited for, the ended child is a zombie whose pid still exists, and a liveness
  // check could take it for running.
  int ws = 0;
  ::waitpid(p, &ws, 0);
  return p;
}

TEST(SessionStore, StaleTemporaryFilesGoAtTheNextWriteAtSignOutAndAtStart) {
  TempHome home;
  fs::create_directories(home.stateDir());
  struct Temp {
    std::string name;
    bool old;    // last written two hours ago
    bool stale;  // to be removed
  };
  // Built anew for each round, so the names carry a fresh dead pid. A name with a pid is judged by
  // whether that process lives, whatever its age; a name without one is judged by age.
  // "11aa11bb22cc33dd" starts with digits but has no second dash, so it is not read as pid 11, and
  // being fresh it stays.
  auto temps = [&] {
    return std::vector<Temp>{
        {".session.json.tmp-" + std::to_string(deadPid()) + "-00aa11bb22cc33dd", false, true},
        {".session.json.tmp-" + std::to_string(::getpid()) + "-00aa11bb22cc33dd", false, false},
        {".session.json.tmp-1-00aa11bb22cc33dd", false, false},  // init lives: being written
        {".session.json.tmp-00aa11bb22cc33dd", true, true},      // no writer named, old
        {".session.json.tmp-11aa11bb22cc33dd", false, false},    // no writer named, fresh
        {".agent.port.tmp-" + std::to_string(deadPid()) + "-1", false, true},
        {"session.json.tmp-" + std::to_string(deadPid()) + "-1", false, false},  // not our pattern
    };
  };
  auto plant = [&](const std::vector<Temp>& ts) {
    for (const auto& t : ts) {
      home.write(".kestrune/" + t.name, "{\"token\":\"secret\"}");
      if (t.old) {
        auto p = home.stateDir() + "/" + t.name;
        // Age is taken from the modification time, so the time the write just set is moved back by
        // two hours.
        fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(2));
      }
    }
  };
  auto check = [&](const std::vector<Temp>& ts, const char* when) {
    for (const auto& t : ts) {
      EXPECT_EQ(fs::exists(home.stateDir() + "/" + t.name), !t.stale) << when << " " << t.name;
      // Files that rightly stayed are removed here, so the next round starts without them.
      // Removing one that is already gone is no error.
      fs::remove(home.stateDir() + "/" + t.name);
    }
  };
  Session s;
  s.Token = "tok";
  auto ts = temps();
  plant(ts);
  // Saving session.json must also remove the .agent.port leftover: the sweep covers the directory,
  // not just the file being written.
  ASSERT_TRUE(saveSession(*platformOs(), s));
  check(ts, "write");
  ts = temps();
  plant(ts);
  clearSession(*platformOs());
  check(ts, "sign-out");
  ts = temps();
  plant(ts);
  removeStaleTempFiles(*platformOs(), home.stateDir());
  check(ts, "start");
}

// Whether a temporary file's writer lives is the Os's answer, and the removal
// goes through it too.
TEST(SessionStore, StaleTemporaryFilesAreJudgedAndRemovedThroughTheOs) {
  TempHome home;
  testing::FakeOs os;
  fs::create_directories(home.stateDir());
  const std::string live = ".session.json.tmp-777-00aa", gone = ".session.json.tmp-778-00aa";
  for (const auto& n : {live, gone}) home.write(".kestrune/" + n, "{\"token\":\"secret\"}");
  // Only this list decides who lives, so it makes no difference whether the machine runs a process
  // 777 or 778.
  os.alive = {777};
  removeStaleTempFiles(os, home.stateDir());
  EXPECT_TRUE(fs::exists(home.stateDir() + "/" + live));
  EXPECT_FALSE(fs::exists(home.stateDir() + "/" + gone));
  EXPECT_EQ(os.callsOf("remove "),
            std::vector<std::string>{"remove " + home.stateDir() + "/" + gone});
  EXPECT_FALSE(os.callsOf("processAlive 778").empty());
}

TEST(SessionStore, FilesOfAnotherOwnerAreNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  TempHome home;
  Session s;
  s.Token = "tok";
  ASSERT_TRUE(saveSession(*platformOs(), s));
  ASSERT_TRUE(loadSession(*platformOs()));
  // The content stays the same and only the owner changes, so the refusal that follows can come
  // only from the owner check.
  ASSERT_EQ(::chown(sessionPath(*platformOs()).c_str(), 54321, 54321), 0);
  EXPECT_FALSE(loadSession(*platformOs()));
  // As root, the invoking user's own files are theirs to trust.
  testing::ScopedEnv sudo("SUDO_UID", "54321");
  EXPECT_TRUE(loadSession(*platformOs()));
  // Never through a link.
  testing::ScopedEnv none("SUDO_UID", std::nullopt);
  // Back to root as owner, with SUDO_UID unset, this file would load again under its own name.
  // That leaves the link as the only reason for the refusal below.
  ASSERT_EQ(::chown(sessionPath(*platformOs()).c_str(), 0, 0), 0);
  fs::rename(sessionPath(*platformOs()), home.path() + "/elsewhere.json");
  fs::create_symlink(home.path() + "/elsewhere.json", sessionPath(*platformOs()));
  EXPECT_FALSE(loadSession(*platformOs()));
}

// The store reads, writes and checks through the Os it is handed: another
// home there is another state directory, and a failing read is no session.
TEST(SessionStore, GoesThroughTheCallersOs) {
  TempHome home;
  testing::FakeOs os;
  os.home = home.path() + "/other";
  Session s;
  s.Token = "tok";
  ASSERT_TRUE(saveSession(os, s));
  EXPECT_EQ(sessionPath(os), home.path() + "/other/.kestrune/session.json");
  EXPECT_FALSE(fs::exists(home.stateDir() + "/session.json")) << "not the process's own home";
  ASSERT_TRUE(loadSession(os));
  EXPECT_EQ(loadSession(os)->Token, "tok");
  EXPECT_FALSE(loadSession(*platformOs())) << "nothing in $HOME";
  EXPECT_FALSE(os.callsOf("readFileNoFollow " + sessionPath(os)).empty());
  os.failOp("readFileNoFollow", "open: Permission denied");
  EXPECT_FALSE(loadSession(os));
  // Cleared so that the last refusal cannot come from the read. Raising the caller's uid by one
  // then makes the file someone else's without a chown, which would need root.
  os.clearFailure("readFileNoFollow");
  // A file owned by someone we do not trust is no session.
  os.uid = os.uid + 1;
  EXPECT_FALSE(loadSession(os));
}

TEST(SessionStore, WhoseFilesAreTrusted) {
  TempHome home;
  // The temporary home is made by this process, so its owner is the effective uid.
  const std::int64_t homeOwner = static_cast<std::int64_t>(::geteuid());
  // Only uid 0 looks beyond its own files: first at SUDO_UID, then PKEXEC_UID, then the owner of
  // the home, and the first usable one decides. With SUDO_UID 54321 and PKEXEC_UID 777, owner 777
  // is refused; with SUDO_UID "12x", which is no number, 777 is accepted. For uid 1000 the
  // variable changes nothing.
  struct Case {
    const char* name;
    std::int64_t self;
    std::optional<std::string> sudoUid, pkexecUid;
    std::int64_t owner;
    bool trusted;
  } cases[] = {
      {"our own", 1000, std::nullopt, std::nullopt, 1000, true},
      {"another user's", 1000, "2000", std::nullopt, 2000, false},
      {"root's, to a user", 1000, std::nullopt, std::nullopt, 0, false},
      {"root: the sudo user's", 0, "54321", std::nullopt, 54321, true},
      {"root: not the sudo user's", 0, "54321", "777", 777, false},
      {"root: a bad SUDO_UID is skipped", 0, "12x", "777", 777, true},
      {"root: the home owner's", 0, std::nullopt, std::nullopt, homeOwner, true},
      {"root: not the home owner's", 0, std::nullopt, std::nullopt, homeOwner + 54321, false},
  };
  for (const auto& c : cases) {
    testing::FakeOs os;
    os.home = home.path();
    os.uid = c.self;
    os.setEnv("SUDO_UID", c.sudoUid);
    os.setEnv("PKEXEC_UID", c.pkexecUid);
    EXPECT_EQ(trustedOwner(os, c.owner), c.trusted) << c.name;
  }
}

TEST(CrashLog, TwoCrashesMakeTwoBlocks) {
  TempHome home;
  ::testing::internal::CaptureStderr();
  writeCrashLog(*platformOs(), "panic: one");
  writeCrashLog(*platformOs(), "panic: two");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string log = home.read(".kestrune/crash.log");
  // The version is spelled out in the pattern, so it has to change together with the program's.
  std::regex block(R"(=== \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[linux/(amd64|arm64) v0\.4\.19\] ===\n)");
  auto first = log.find("panic: one\n\n");
  auto second = log.find("panic: two\n\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  // A default-constructed iterator marks the end, so the distance is the number of headers found.
  // Two means the second crash was appended and did not replace the first.
  EXPECT_EQ(
      std::distance(std::sregex_iterator(log.begin(), log.end(), block), std::sregex_iterator()),
      2);
  EXPECT_TRUE(log.ends_with("panic: two\n\n"));
  EXPECT_EQ(modeOf(home.stateDir() + "/crash.log"), 0600u);
  // The note naming the log file belongs only to a write that worked.
  EXPECT_NE(err.find("crash: panic: one （已写入 " + home.stateDir() + "/crash.log ）\n"),
            std::string::npos)
      << err;
}

TEST(CrashLog, UnwritableLogStillTellsStandardError) {
  TempHome home;
  // A folder in the crash log's place cannot be opened for appending.
  fs::create_directories(home.stateDir() + "/crash.log");
  ::testing::internal::CaptureStderr();
  // The exact match shows that the note about the file is left out when the log cannot be opened,
  // while the message itself still gets through.
  writeCrashLog(*platformOs(), "panic: x");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "crash: panic: x\n");
}

TEST(FatalError, PrintsTitleAndDetail) {
  ::testing::internal::CaptureStdout();
  // This goes to standard output, unlike the crash message, which goes to standard error.
  showFatalError("窗口初始化失败", "no display");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n=== 窗口初始化失败 ===\nno display\n");
}

}  // namespace
}  // namespace kestrune
