// The install credentials file and the redeem step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "install/creds.h"
#include "install/launcher.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

// Shared input for the tests below. EightLinesWithOverridesAndFallbacks spells these values out
// again in its expected file text, so a change here has to be made there too.
RedeemResult sample() {
  RedeemResult r;
  r.CenterHost = "c.example.net";
  r.API = "http://c.example.net:8801";
  r.SupplyKey = "sk-secret";
  r.FRPToken = "frp-secret";
  r.Image = "kestrune-node:latest";
  r.Model = "IQ2_XS";
  r.Context = 65536;
  return r;
}

// Finds credentials files by their name prefix. The error_code form of the iterator turns a
// missing folder into an empty list instead of an exception, so an empty result does not prove
// that the folder exists.
std::vector<std::string> credsFiles(const std::string& d) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec))
    if (e.path().filename().string().rfind("kestrune-creds-", 0) == 0) v.push_back(e.path());
  return v;
}

TEST(WriteCreds, EightLinesWithOverridesAndFallbacks) {
  // The first fields are input: model and context are the overrides, where "" and 0 mean none, and
  // resultContext replaces the context of sample(). The last three are the text expected after the
  // equals signs.
  struct Case {
    const char* what;
    std::string model;
    int64_t context;
    int64_t resultContext;
    std::string name;
    std::string quant, ctx, nodeName;
  } cases[] = {
      {"result values", "", 0, 65536, "gpu-box", "IQ2_XS", "65536", "gpu-box"},
      {"--model and --context win", "IQ3_S", 32768, 65536, "n", "IQ3_S", "32768", "n"},
      {"context 0 everywhere stays empty", "", 0, 0, "n", "IQ2_XS", "", "n"},
      {"empty name is the host name", "", 0, 1, "", "IQ2_XS", "1", "rack-07"},
      {"shell characters kept as they are", "", 0, 1, "a b 'q' \"d\" $(id); x", "IQ2_XS", "1",
       "a b 'q' \"d\" $(id); x"},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    testing::FakeOs os;                // its home is the one just made
    os.host = std::string("rack-07");  // the host name comes from the os seam
    RedeemResult r = sample();
    r.Context = c.resultContext;
    // The override is taken before the redeemed value: 32768 against a result of 65536 writes
    // 32768, while 0 against 65536 writes 65536. With 0 on both sides the line stays, with nothing
    // after its equals sign.
    auto f = writeCreds(os, r, c.name, {}, CredsOverrides{c.model, c.context});
    ASSERT_TRUE(f) << c.what << ": " << f.error().msg;
    EXPECT_EQ(fs::path(f->path).parent_path(), fs::path(home.stateDir())) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
    // Comparing the whole text pins the order of the lines, the final line break and the absence
    // of any quoting or escaping, which a search for single keys would let slip.
    EXPECT_EQ(readFile(f->path),
              "KESTRUNE_CENTER_HOST=c.example.net\n"
              "KESTRUNE_API=http://c.example.net:8801\n"
              "KESTRUNE_SUPPLY_KEY=sk-secret\n"
              "KESTRUNE_FRP_TOKEN=frp-secret\n"
              "KESTRUNE_IMAGE=kestrune-node:latest\n"
              "KESTRUNE_QUANT=" +
                  c.quant +
                  "\n"
                  "KESTRUNE_CONTEXT=" +
                  c.ctx +
                  "\n"
                  "KESTRUNE_NODE_NAME=" +
                  c.nodeName + "\n")
        << c.what;
    f->cleanup();
    EXPECT_FALSE(fs::exists(f->path));
    f->cleanup();  // a second run (file gone) is harmless
  }
}

TEST(WriteCreds, EachCallMakesItsOwnFile) {
  testing::TempHome home;
  testing::FakeOs os;
  auto a = writeCreds(os, sample(), "x");
  // The first file is still there at this point, so the second call has to find a free name rather
  // than reuse or overwrite it.
  auto b = writeCreds(os, sample(), "x");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(credsFiles(home.stateDir()).size(), 2u);
}

TEST(WriteCreds, NamesAreRandomThroughout) {
  testing::TempHome home;
  testing::FakeOs os;
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto f = writeCreds(os, sample(), "x");
    ASSERT_TRUE(f) << f.error().msg;
    std::string name = fs::path(f->path).filename();
    std::smatch m;
    // The match has to be an assertion: the groups read below hold text only after a match, and
    // the 16 digits it guarantees keep the index in the last loop in range. The groups point into
    // name, which therefore has to outlive them.
    ASSERT_TRUE(
        std::regex_match(name, m, std::regex("kestrune-creds-([0-9]+)-([0-9a-f]{16})\\.env")))
        << name;
    // The writer's own ID, so a later start can tell when it is gone.
    EXPECT_EQ(m[1], std::to_string(os.pid));
    // Keeps just the random digits; the process ID is the same in all eight names and would say
    // nothing about randomness.
    seen.insert(m[2]);
    f->cleanup();
  }
  // No fixed part inside the random one: every position varies.
  for (size_t i = 0; i < 16; ++i) {
    std::set<char> at;
    for (const auto& r : seen) at.insert(r[i]);
    // With eight independent uniform hex digits, one position shows a single value with a chance
    // of 1 in 16^7, about 1 in 268 million, so a failure here points to a fixed digit and not to
    // bad luck.
    EXPECT_GT(at.size(), 1u) << "position " << i;
  }
}

// A child process writes a credentials file and is then ended by `sig`;
// the file must be gone afterwards. `before` runs in the child first.
void expectRemovedWhenEndedBy(Os& os, int sig, const std::function<void()>& before) {
  // Carries the path from child to parent, since the random name is known only to the process that
  // made the file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Running this after the fork keeps whatever signal handling it sets up out of the test
    // process.
    before();
    auto f = writeCreds(os, sample(), "x");
    // A failed write still sends a line break, so the parent reads an empty path and fails its
    // assertion instead of waiting for a name.
    std::string path = f ? f->path + "\n" : "\n";
    if (::write(fds[1], path.data(), path.size()) < 0) _exit(3);
    // The child must not return from here, or it would go on running the parent's tests. It stays
    // until the signal ends it.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now, so a child that dies early gives end of file
  // here rather than a read that blocks for good.
  std::string path;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') path.push_back(c);
  ::close(fds[0]);
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(fs::exists(path));
  ::kill(pid, sig);
  int ws = 0;
  // Waiting comes before the last check: once the child has been reaped, no removal can still be
  // under way.
  ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
  // The process has to die of the signal itself. A handler that removed the file and then called
  // exit would fail here, because the parent would see a normal exit.
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == sig) << ws;
  EXPECT_FALSE(fs::exists(path)) << "signal " << sig;
}

TEST(PendingCreds, TerminationSignalsRemoveTheFile) {
  testing::TempHome home;
  testing::FakeOs os;
  for (int sig : {SIGTERM, SIGHUP})
    expectRemovedWhenEndedBy(os, sig, [] { removeCredsOnTermination(); });
}

TEST(PendingCreds, RemovedOnDemandUntilCleanedUp) {
  testing::TempHome home;
  testing::FakeOs os;
  auto a = writeCreds(os, sample(), "a");
  auto b = writeCreds(os, sample(), "b");
  ASSERT_TRUE(a && b);
  a->cleanup();
  // A new file at a's old path is no longer ours to remove.
  std::ofstream(a->path) << "someone else's";
  removePendingCreds();
  EXPECT_FALSE(fs::exists(b->path));
  EXPECT_TRUE(fs::exists(a->path));
  b->cleanup();  // harmless once gone
}

// Whatever can be checked is checked before the code is spent.
TEST(RedeemClaim, ARunThatCannotStartSpendsNoCode) {
  testing::TempHome home;
  testing::FakeOs os;
  testing::FakeServer center;
  // A complete, valid answer, so a refusal in the loop cannot come from the server. The successful
  // call at the end uses the same answer.
  center.on("POST", "/node/claim", [&](const httplib::Request&) {
    return testing::json(R"({"center_host":"h","api":"http://h:8801","supply_key":"sk",)"
                         R"("frp_token":"ft","image":"img","model":"Q2_0","context":0})");
  });
  fs::create_directories(home.stateDir());
  auto noElevation = [] { return Status(fail("找不到 pkexec")); };
  // An empty elevation means that no such check is passed in. The name is a std::string because
  // one row holds a NUL, built with an explicit length of 3; a plain literal would end at "a".
  struct Case {
    const char* what;
    std::string name;
    unsigned dirMode;
    std::function<Status()> elevation;
    std::string text;
  } cases[] = {
      {"state directory writable by the group", "n", 0770, {}, "不安全"},
      {"state directory writable by everyone", "n", 0777, {}, "不安全"},
      {"line break in the name", "a\nKESTRUNE_IMAGE=x", 0700, {}, "设备名含有换行"},
      {"NUL in the name", std::string("a\0b", 3), 0700, {}, "设备名含有换行"},
      {"no elevation program", "n", 0700, noElevation, "找不到 pkexec"},
  };
  for (const auto& c : cases) {
    ::chmod(home.stateDir().c_str(), c.dirMode);
    auto r = redeemClaim(os, center.url(), "CODE", c.name, kAgentRedeemTexts, {}, c.elevation);
    ::chmod(home.stateDir().c_str(), 0700);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().stage, RedeemStage::Check) << c.what;
    EXPECT_NE(r.error().text.find(c.text), std::string::npos) << c.what << ": " << r.error().text;
    // The count runs on through the whole test, so zero here covers the rows before this one as
    // well.
    EXPECT_EQ(center.count("/node/claim"), 0u) << c.what;
  }
  // The counterpart to the rows above: same server and code, but a sound folder, a plain name and
  // an elevation check that passes. It shows that the refusals came from the conditions under
  // test.
  auto ok =
      redeemClaim(os, center.url(), "CODE", "n", kAgentRedeemTexts, {}, [] { return Status(); });
  ASSERT_TRUE(ok) << ok.error().text;
  ok->creds.cleanup();
}

// What the state folder must be before anything runs as root from it, seen
// by an unprivileged user (the owner compared is the Os's user).
TEST(StateDirCheck, OnlyOurOwnFolderClosedToOthersPasses) {
  testing::TempHome home;
  testing::FakeOs os;
  const std::string d = home.stateDir();
  const std::string other = home.path() + "/real-state";
  // The setUp functions change the folder that the loop has just rebuilt. In the mode rows the
  // write bits for group and others decide: 0755 has none of them, 0770 has the group's and 0703
  // has the others'.
  struct Case {
    const char* what;
    std::function<void()> setUp;
    bool asSomeoneElse;
    bool ok;
    const char* says;
  } cases[] = {
      {"ours, 0700", [&] { fs::permissions(d, fs::perms(0700)); }, false, true, ""},
      {"ours, 0755", [&] { fs::permissions(d, fs::perms(0755)); }, false, true, ""},
      {"group may write", [&] { fs::permissions(d, fs::perms(0770)); }, false, false, "不安全"},
      {"others may write", [&] { fs::permissions(d, fs::perms(0703)); }, false, false, "不安全"},
      {"someone else's", [&] { fs::permissions(d, fs::perms(0700)); }, true, false, "不安全"},
      {"a file, not a folder",
       [&] {
         fs::remove_all(d);
         std::ofstream(d) << "x";
       },
       false, false, "Not a directory"},
      {"missing", [&] { fs::remove_all(d); }, false, false, "读不到"},
      {"a link to our good folder",
       [&] {
         // The folder itself gives way to a link. That this row passes shows the check judges the
         // target's owner and mode, not the link's.
         fs::remove_all(d);
         fs::create_directories(other);
         fs::permissions(other, fs::perms(0700));
         fs::create_directory_symlink(other, d);
       },
       false, true, ""},
  };
  for (const auto& c : cases) {
    // Removing a link leaves its target alone, so the target folder is cleared separately. Without
    // both removals one row's leftovers would decide the next.
    fs::remove_all(d);
    fs::remove_all(other);
    fs::create_directories(d);
    c.setUp();
    // Shifts the user that the Os reports instead of the folder's owner, because giving a folder
    // away with chown needs root.
    os.uid = c.asSomeoneElse ? static_cast<std::int64_t>(::geteuid()) + 1 : ::geteuid();
    auto st = checkStateDirSafe(os, d);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.what;
    if (!st) {
      EXPECT_NE(st.error().msg.find(c.says), std::string::npos) << c.what;
    }
  }
}

TEST(StateDirCheck, AsRootTheInvokingUsersFolderIsAccepted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::TempHome home;
  testing::FakeOs os;
  fs::create_directories(home.stateDir());
  // A test run started through sudo brings its own SUDO_UID, which would change the outcome of the
  // rows that name none.
  testing::ScopedEnv su("SUDO_UID", std::nullopt), pk("PKEXEC_UID", std::nullopt);
  struct Case {
    const char* what;
    // The owners are bare numbers; chown takes an ID that belongs to no account.
    unsigned homeOwner, dirOwner, mode;
    std::optional<std::string> sudoUid;
    bool ok;
  } cases[] = {
      {"root's own", 0, 0, 0700, std::nullopt, true},
      {"sudo with the user's HOME", 54321, 54321, 0700, std::nullopt, true},
      {"SUDO_UID names the owner", 0, 54321, 0700, "54321", true},
      {"a third user's folder", 0, 54321, 0700, std::nullopt, false},
      {"SUDO_UID names someone else", 54321, 54321, 0700, "777", false},
      {"the user's, but open to the group", 54321, 54321, 0770, std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Lives for one round, so a SUDO_UID set for one row is gone before the next.
    std::optional<testing::ScopedEnv> s;
    if (c.sudoUid) s.emplace("SUDO_UID", *c.sudoUid);
    ASSERT_EQ(::chown(home.path().c_str(), c.homeOwner, 0), 0);
    // Owner 54321 is accepted when the home has the same owner or SUDO_UID names it. A SUDO_UID of
    // 777 is refused although the home's owner matches, so the variable outranks the home. A
    // matching owner does not excuse mode 0770.
    ASSERT_EQ(::chown(home.stateDir().c_str(), c.dirOwner, 0), 0);
    ::chmod(home.stateDir().c_str(), c.mode);
    EXPECT_EQ(static_cast<bool>(checkStateDirSafe(os, home.stateDir())), c.ok) << c.what;
  }
  ::chown(home.path().c_str(), 0, 0);
  ::chown(home.stateDir().c_str(), 0, 0);
  ::chmod(home.stateDir().c_str(), 0700);
}

TEST(WriteCreds, FallsBackToTheNextPlaceAndFailsCleanly) {
  testing::TempHome home;
  testing::FakeOs os;
  std::string missing = home.path() + "/no/such/dir";
  std::string tmp = home.path() + "/tmp";
  fs::create_directories(tmp);
  // Places are tried in the order given. The first is passed over, not created, so the file lands
  // in the second.
  auto f = writeCreds(os, sample(), "x", {missing, tmp});
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(fs::path(f->path).parent_path(), fs::path(tmp));

  auto none = writeCreds(os, sample(), "x", {missing, missing + "2"});
  ASSERT_FALSE(none);
  // The error has to name the last place tried; the trailing 2 tells it apart from the first.
  EXPECT_NE(none.error().msg.find("no/such/dir2"), std::string::npos) << none.error().msg;
}

// Every way the file can fail to come about ends in the error of that step,
// with no file left behind holding part of the secret.
TEST(WriteCreds, AFailedStepIsReportedAndLeavesNoFile) {
  testing::TempHome home;
  for (const char* op : {"randomBytes", "createExclusive", "writeAll", "syncHandle"}) {
    // A new Os for each step, so that a failure injected in one round does not carry over into the
    // next.
    testing::FakeOs os;
    os.failOp(op, std::string("injected ") + op);
    auto f = writeCreds(os, sample(), "x");
    ASSERT_FALSE(f) << op;
    EXPECT_NE(f.error().msg.find(std::string("injected ") + op), std::string::npos)
        << op << ": " << f.error().msg;
    EXPECT_TRUE(credsFiles(home.stateDir()).empty()) << op;
    // The temporary folder is the second default place, so a partial file could be left there as
    // well.
    EXPECT_TRUE(credsFiles(os.tempDir()).empty()) << op;
  }
}

// The umask may take bits from a mode, never add them: the file is 0600
// whatever it is, and nothing of the text is lost.
TEST(WriteCreds, ExactlyOwnerOnlyWhateverTheUmask) {
  testing::TempHome home;
  testing::FakeOs os;
  // Mask 0 takes nothing away and would expose a file created with a wider mode, such as 0666.
  // Mask 0177 leaves at most 0600, so a correct file must come through it unchanged.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0177}}) {
    // The umask belongs to the whole process. It is put back right after the write, before an
    // assertion can leave the function.
    mode_t old = ::umask(mask);
    auto f = writeCreds(os, sample(), "x");
    ::umask(old);
    ASSERT_TRUE(f) << f.error().msg;
    struct stat st {};
    ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
    // The wider mask also covers the setuid, setgid and sticky bits, which the 0777 comparison in
    // the first test does not see.
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(readFile(f->path), credsText(sample(), "x", "fake-host", {}));
    f->cleanup();
    EXPECT_FALSE(fs::exists(f->path));
  }
}

TEST(WriteCreds, DefaultPlacesAreStateDirThenTheSystemsTemporaryFolder) {
  testing::TempHome home;
  testing::FakeOs os;
  std::string tmp = home.path() + "/tmp";
  fs::create_directories(tmp);
  os.temp = tmp;
  // A state "directory" that is a file cannot take the credentials.
  fs::remove_all(home.stateDir());
  std::ofstream(home.stateDir()) << "not a folder";
  auto f = writeCreds(os, sample(), "x");
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(fs::path(f->path).parent_path(), fs::path(tmp));
  f->cleanup();
}

TEST(WriteCreds, LineBreaksInValuesAreRefusedAndNothingIsLeft) {
  testing::TempHome home;
  testing::FakeOs os;
  RedeemResult r = sample();
  // The file holds one setting per line, so this name would otherwise add a second KESTRUNE_IMAGE
  // line. The error names the key whose value was refused.
  auto f = writeCreds(os, r, "name\nKESTRUNE_IMAGE=evil/image");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().msg.find("KESTRUNE_NODE_NAME"), std::string::npos);
  // A lone carriage return counts as a line break too, and values from the redeem result are held
  // to the same rule as the name. The name passed next is a good one, so the image alone causes
  // the refusal.
  r.Image = "img\r";
  EXPECT_FALSE(writeCreds(os, r, "ok"));
  EXPECT_TRUE(credsFiles(home.stateDir()).empty());
}

TEST(RedeemClaim, FrontEndTextsAndOrder) {
  testing::TempHome home;
  testing::FakeOs os;
  testing::FakeServer center;
  std::string body;
  center.on("POST", "/node/claim", [&](const httplib::Request& req) {
    body = req.body;
    return testing::json(R"({"center_host":"h","api":"http://h:8801","supply_key":"sk",)"
                         R"("frp_token":"ft","image":"img","model":"Q2_0","context":0})");
  });

  // Spaces and tabs alone count as no code, and the refusal comes before a request is sent.
  auto blank = redeemClaim(os, center.url(), " \t ", "", kAgentRedeemTexts);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().stage, RedeemStage::EmptyCode);
  EXPECT_EQ(blank.error().text, "请输入装机码");
  EXPECT_EQ(center.count("/node/claim"), 0u);

  // Without this flag the expectations inside the callback would pass unnoticed if it were never
  // called.
  bool called = false;
  auto ok = redeemClaim(os, center.url(), "  CODE-1 \n", "", kWindowRedeemTexts,
                        [&](const RedeemResult& r) {
                          called = true;
                          EXPECT_EQ(r.SupplyKey, "sk");
                          EXPECT_TRUE(credsFiles(home.stateDir()).empty());  // the file comes after
                        });
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(called);
  EXPECT_NE(body.find("\"code\":\"CODE-1\""), std::string::npos) << body;
  // An empty device name is sent as the local host name.
  EXPECT_NE(body.find("\"hostname\":\"" + localHostName(os) + "\""), std::string::npos) << body;
  EXPECT_NE(readFile(ok->creds.path).find("KESTRUNE_QUANT=Q2_0\nKESTRUNE_CONTEXT=\n"),
            std::string::npos);
  // Has to go before the failing redeem below, or the last check would find this file and blame
  // the wrong call.
  ok->creds.cleanup();

  center.on("POST", "/node/claim", [](const httplib::Request&) {
    return testing::json(R"({"error":"装机码无效"})", 400);
  });
  auto bad = redeemClaim(os, center.url(), "CODE-2", "", kCliRedeemTexts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().stage, RedeemStage::Redeem);
  // Finding the text at position 0 makes this a prefix check; what follows the prefix is left
  // open.
  EXPECT_EQ(bad.error().text.rfind("装机码兑换失败：", 0), 0u) << bad.error().text;
  EXPECT_TRUE(credsFiles(home.stateDir()).empty());
}

}  // namespace
}  // namespace kestrune
