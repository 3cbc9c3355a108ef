/*
 * Checks the command line from argument parsing to printed output, mostly inside the test process.
 * Some tests call the parser and claim-code helpers directly with tables of arguments, while
 * others go through runMain or the status commands and compare exit statuses and exact text.
 * Network replies come from fake servers on which a test registers answers before the command runs
 * and whose recorded requests it inspects afterwards. Tests that touch user state hold a temporary
 * home for their whole body, and one test starts the real executable as a separate process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "center/state.h"
#include "cli/claim_arg.h"
#include "cli/cli.h"
#include "cli/json_out.h"
#include "support/fake_os.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using testing::FakeServer;
using testing::TempHome;

// Binary mode keeps the file's bytes as they are, so line endings count in the comparison. A file
// that cannot be opened gives an empty string, which shows up as a text mismatch and not as a read
// error.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(KESTRUNE_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns what runMain wrote to the stream and hands back the exit status through rc when the
// caller wants it. The Os is static, so one instance serves all calls in the process, across
// tests.
std::string run(const std::vector<std::string>& argv, int* rc = nullptr) {
  std::ostringstream out;
  static auto os = platformOs();
  int r = runMain(*os, argv, out);
  if (rc) *rc = r;
  return out.str();
}

TEST(Usage, MatchesGoldenTextAndStripsExe) {
  TempHome home;
  int rc = -1;
  EXPECT_EQ(run({"/usr/bin/kestrune", "--help"}, &rc), golden("usage.txt"));
  EXPECT_EQ(rc, 0);
  // An unknown command prints usage with status 2, where --help gives 0. The program name in that
  // text comes from argv[0]: "C:/tools/kestrune.exe" loses its directory and its suffix and leaves
  // "kestrune".
  std::string exe = run({"C:/tools/kestrune.exe", "bogus"}, &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(exe.find("  kestrune status "), std::string::npos);
  EXPECT_EQ(exe.find(".exe"), std::string::npos);
  // The suffix goes even when nothing is left of the name, but the dot belongs to it: "exe" alone
  // stays whole.
  EXPECT_EQ(binName(".exe"), "");
  EXPECT_EQ(binName("a.exe"), "a");
  EXPECT_EQ(binName("exe"), "exe");
}

TEST(ParseGlobal, OptionsAnywhereAndTheirValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::string center, name, model, creds;
    // Takes the leading number and ignores what follows: "8192x" gives 8192, "abc" gives 0, and
    // "-5" is kept as a negative value.
    int64_t context;
    bool noIdle;
  } cases[] = {
      {{"--center", "http://a/", "status"}, {"status"}, "http://a/", "", "", "", 0, false},
      {{"status", "--center", "http://a/"}, {"status"}, "http://a/", "", "", "", 0, false},
      {{"install", "KS-1", "--name", "我的 机器", "--model", "IQ2_XS", "--context", "8192x"},
       {"install", "KS-1"},
       "",
       "我的 机器",
       "IQ2_XS",
       "",
       8192,
       false},
      {{"--context", "abc"}, {}, "", "", "", "", 0, false},
      {{"--context", "-5"}, {}, "", "", "", "", -5, false},
      {{"--cpu", "-Cpu", "--force-cpu", "--json", "status"}, {"status"}, "", "", "", "", 0, false},
      {{"--no-idle-detect", "x"}, {"x"}, "", "", "", "", 0, true},
      {{"-NoIdleDetect", "--idle-detect"}, {}, "", "", "", "", 0, false},
      {{"--creds", "/tmp/c.env", "install"}, {"install"}, "", "", "", "/tmp/c.env", 0, false},
      {{"--name"}, {}, "", "", "", "", 0, false},
      {{"--name", "a", "--name", "b", "--unknown"}, {"--unknown"}, "", "b", "", "", 0, false},
      {{"", "ui"}, {"", "ui"}, "", "", "", "", 0, false},
  };
  // rest must hold exactly what no option consumed, in order. A trailing "--name" without a value
  // disappears and leaves the name empty, a repeated option keeps its last value, and unknown
  // options and empty arguments stay in rest for the dispatcher. For the idle switches too the
  // later one wins, so "-NoIdleDetect" followed by "--idle-detect" ends as false.
  for (const auto& c : cases) {
    auto p = parseGlobal(c.args);
    const Options& o = p.options;
    EXPECT_FALSE(p.help);
    EXPECT_EQ(p.rest, c.rest);
    EXPECT_EQ(o.center, c.center);
    EXPECT_EQ(o.name, c.name);
    EXPECT_EQ(o.model, c.model);
    EXPECT_EQ(o.creds, c.creds);
    EXPECT_EQ(o.context, c.context);
    EXPECT_EQ(o.noIdleDetect, c.noIdle);
  }
  EXPECT_TRUE(parseGlobal({"status", "-h"}).help);
  // Start at login runs `kestrune --tray`: an option, not the command word.
  auto tray = parseGlobal({"--tray"});
  EXPECT_TRUE(tray.options.tray);
  EXPECT_TRUE(tray.rest.empty());
  EXPECT_FALSE(parseGlobal({"ui"}).options.tray);
}

// KESTRUNE_NAME names the device when --name does not; --name, even empty, wins.
TEST(ParseGlobal, DeviceNameFromTheEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string name;
  } cases[] = {
      {{"install", "KS-1"}, "lab-01", "lab-01"},
      {{"install", "KS-1", "--name", "rig-2"}, "lab-01", "rig-2"},
      {{"--name", "", "install", "KS-1"}, "lab-01", ""},
      {{"install", "KS-1"}, std::nullopt, ""},
  };
  // The third row is the delicate one: the parser has to know that --name was given, since testing
  // the name for emptiness would let "lab-01" in.
  for (const auto& c : cases) EXPECT_EQ(parseGlobal(c.args, c.env).options.name, c.name);
}

TEST(Dispatch, ExitStatusesOfTheShortCommands) {
  TempHome home;
  int rc = -1;
  // Version and platform are literal here, so this expectation has to change along with either of
  // them.
  EXPECT_EQ(run({"kestrune", "version"}, &rc), "Kestrune client 0.4.19 (linux/amd64)\n");
  EXPECT_EQ(rc, 0);
  // --creds takes "/tmp/x.env" as its value, which leaves "install" without a code. Ready
  // credentials do not lift the need for that word on the command line.
  EXPECT_EQ(run({"kestrune", "install", "--creds", "/tmp/x.env"}, &rc),
            "用法：install <装机码>   （装机码在客户端窗口里生成）\n");
  EXPECT_EQ(rc, 2);
  EXPECT_EQ(run({"kestrune", "--weird"}, &rc), golden("usage.txt"));
  EXPECT_EQ(rc, 2);
}

// The command line resolves the center once (--center, then KESTRUNE_CENTER
// as this process sees it, each trimmed of trailing "/") and the command asks
// that address alone.
TEST(Dispatch, CenterFromTheOptionThenTheEnvironment) {
  struct Case {
    const char* what;
    bool flag;  // --center names server A (with a trailing "/")
    bool env;   // KESTRUNE_CENTER names server B (with "//")
    bool askedA, askedB;
  } cases[] = {
      {"the option wins", true, true, true, false},
      {"the variable without the option", false, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    FakeServer a, b;
    a.onJson("GET", "/api/public", "{}");
    b.onJson("GET", "/api/public", "{}");
    testing::FakeOs os;
    os.setEnv("KESTRUNE_CENTER", c.env ? std::optional(b.url() + "//") : std::nullopt);
    std::vector<std::string> argv{"kestrune", "status"};
    if (c.flag) argv.insert(argv.end(), {"--center", a.url() + "/"});
    std::ostringstream out;
    // The exit status is deliberately not looked at: the test is about which server receives
    // requests, whatever the command makes of the replies.
    runMain(os, argv, out);
    // Both servers are checked in each row, so asking the chosen center and then falling back to
    // the other one would fail too.
    for (auto [srv, asked] : {std::pair{&a, c.askedA}, std::pair{&b, c.askedB}}) {
      auto reqs = srv->requests();
      EXPECT_EQ(!reqs.empty(), asked) << out.str();
      // Trimmed: no "//api/…" from the trailing slashes.
      for (const auto& r : reqs) EXPECT_EQ(r.path.rfind("/api/", 0), 0u) << r.path;
    }
  }
}

// The executable finds the code to wipe by the same rules as parseGlobal:
// the argument it names is the one `install` would use, and nothing else is
// touched.
TEST(ClaimCodeArg, FoundWhereParseGlobalTakesIt) {
  struct Case {
    std::vector<std::string> argv;
    // Counts from the program name at 0. In the second row --center takes index 2 as its value, so
    // the command word is at 3 and the code at 4.
    int want;  // index into argv, -1: nothing to wipe
  } cases[] = {
      {{"kestrune", "install", "KS-1"}, 2},
      {{"kestrune", "--center", "install", "install", "KS-1"}, 4},  // "install" as a value
      {{"kestrune", "--name", "KS-name", "install", "KS-1"}, 4},
      {{"kestrune", "--json", "--cpu", "install", "--no-idle-detect", "KS-1", "extra"}, 5},
      {{"kestrune", "install", "--creds", "/tmp/c.env", "KS-1"}, 4},
      {{"kestrune", "install", "--context", "KS-1"}, -1},  // the value of --context
      {{"kestrune", "install", "-"}, -1},                  // read from standard input
      {{"kestrune", "install"}, -1},
      {{"kestrune", "status", "KS-1"}, -1},
      {{"kestrune", "--help", "install", "KS-1"}, -1},
      {{"kestrune", "--name"}, -1},
  };
  for (const auto& c : cases) {
    // Builds the array in the shape main receives: pointers into the row's own strings with a
    // closing null that the count leaves out. The strings must outlive the call, which they do as
    // part of the table.
    std::vector<char*> argv;
    for (const auto& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int got = claimCodeArgIndex(static_cast<int>(c.argv.size()), argv.data());
    EXPECT_EQ(got, c.want) << c.argv.size() << " arguments, the last " << c.argv.back();
    // parseGlobal takes the arguments without the program name, hence the + 1, while
    // claimCodeArgIndex counts it.
    ParsedArgs p = parseGlobal({c.argv.begin() + 1, c.argv.end()});
    if (got >= 0) {
      // Has to stop the test here, because the next line reads rest[1].
      ASSERT_GE(p.rest.size(), 2u);
      EXPECT_EQ(p.rest[1], c.argv[got]);
    }
  }
}

TEST(ClaimCodeOf, ArgumentStandardInputOrEnvironment) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::optional<std::string> env;
    // No value means that no source offered a code; an empty string means that "-" was given and
    // the input was empty. Standard input counts only with "-", and then just its first line:
    // "KS-IN\nmore\n" gives "KS-IN".
    std::optional<std::string> want;
  } cases[] = {
      {{"install", "KS-ARG"}, "", std::nullopt, "KS-ARG"},
      {{"install", "KS-ARG"}, "", "KS-ENV", "KS-ARG"},  // an argument wins
      {{"install", "-"}, "KS-IN\nmore\n", "KS-ENV", "KS-IN"},
      {{"install", "-"}, "KS-CRLF\r\n", std::nullopt, "KS-CRLF"},  // piped from a batch file
      {{"install", "-"}, "", std::nullopt, ""},  // nothing arrives: the blank code
      {{"install"}, "", "KS-ENV", "KS-ENV"},
      {{"install"}, "KS-IN\n", "", std::nullopt},  // an empty variable is no code
      {{"install"}, "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new Os for each row keeps one row's variable from reaching the next.
    testing::FakeOs os;
    os.setEnv("KESTRUNE_CLAIM_CODE", c.env);
    std::istringstream in(c.input);
    ParsedArgs p = parseGlobal(c.args);
    EXPECT_EQ(claimCodeOf(os, p, in), c.want) << c.args.back() << " / " << c.input;
  }
}

// The code from standard input or the environment goes the whole way: the
// center is asked to redeem exactly it.
TEST(ClaimCodeOf, ReachesTheRedeem) {
  TempHome home;
  FakeServer center;
  std::vector<std::string> redeemed;
  // Records the code and then refuses it, so the install ends right after the redeem with status
  // 1. The installer text passed below would exit with 0, so it cannot be the source of that
  // status.
  center.on("POST", "/node/claim", [&](const httplib::Request& r) {
    redeemed.push_back(nlohmann::json::parse(r.body).value("code", ""));
    return testing::json(R"({"error":"装机码已经用过了"})", 400);
  });
  testing::FakeOs os;
  // As administrator the install does not authenticate through sudo before redeeming.
  os.admin = true;
  os.setEnv("KESTRUNE_CLAIM_CODE", "KS-ENV-0001");
  // "-" reads standard input although the variable is set as well. The empty entry adds no
  // argument, so the variable is used although input is waiting. The blanks around the input code
  // must be gone by the time it reaches the center.
  for (const std::string arg : {"-", ""}) {
    std::istringstream in("  KS-STDIN-0001  \n");
    std::ostringstream out;
    std::vector<std::string> argv = {"kestrune", "--center", center.url(), "install"};
    if (!arg.empty()) argv.push_back(arg);
    EXPECT_EQ(runMain(os, argv, out, std::string("exit 0\n"), in), 1) << out.str();
  }
  EXPECT_EQ(redeemed, (std::vector<std::string>{"KS-STDIN-0001", "KS-ENV-0001"}));
}

// Members are built in this order and destroyed in reverse, so the temporary home exists before
// the server and the Os and outlives both.
struct StatusFixture : ::testing::Test {
  TempHome home;
  FakeServer center;
  std::unique_ptr<Os> os = platformOs();
  Options opts;
  // These tests call the status commands directly, without parseGlobal, so the extra slashes have
  // to be dealt with on the way to "/api/me".
  StatusFixture() { opts.center = center.url() + "//"; }
};

// Names are padded to 24 characters, not bytes: the five-character name, 15 bytes in UTF-8, gets
// 19 blanks and then the separating one. The state is padded to 8 in the same way. Longer values
// are printed whole and push the rest of the line to the right, and an empty gpu and quant still
// leave their separators.
TEST_F(StatusFixture, SignedInListsDevicesPaddedByCharacters) {
  Session s;
  s.Center = "https://elsewhere.invalid";  // the session's own center is not used
  s.Token = "tok";
  // Saved through another Os instance than the one the command uses; the two meet in the temporary
  // home. Without the file the command would run with no token, so a failed save ends the test.
  ASSERT_TRUE(saveSession(*platformOs(), s));
  center.onJson("GET", "/api/me", R"({"account":{"name":"李雷","username":"lilei"},"nodes":[
    {"name":"书房的机器","state":"online","gpu":"RTX 4090","quant":"IQ2_XS"},
    {"name":"a-very-long-node-name-longer-than-24","state":"downloading","gpu":"","quant":""}]})");
  std::ostringstream out;
  EXPECT_EQ(cmdStatus(*os, opts, out), 0);
  EXPECT_EQ(out.str(),
            "账号：李雷（lilei）\n设备 2 台：\n"
            "  书房的机器                    online   RTX 4090 IQ2_XS\n"
            "  a-very-long-node-name-longer-than-24 downloading  \n");
  EXPECT_EQ(center.requests().at(0).header("Authorization"), "Bearer tok");
}

TEST_F(StatusFixture, MissingAccountKeysPrintNil) {
  // A number in place of the name is printed as it is, and the absent username becomes "<nil>";
  // neither makes the command fail.
  center.onJson("GET", "/api/me", R"({"account":{"name":7},"nodes":[]})");
  std::ostringstream out;
  EXPECT_EQ(cmdStatus(*os, opts, out), 0);
  EXPECT_EQ(out.str(), "账号：7（<nil>）\n设备 0 台：\n");
  EXPECT_EQ(center.requests().at(0).header("Authorization"), "") << "no session, no token";
}

// A 200 whose body is no account object is neither an account nor "signed
// out": both forms fail with the one text, and the public figures are not asked.
TEST_F(StatusFixture, AReplyWithoutAnAccountIsAFailure) {
  center.onJson("GET", "/api/public", R"({"online_nodes":1,"total_nodes":2})");
  for (const char* body : {"", "null", "[]", "{}", R"({"account":null,"nodes":[]})",
                           R"({"account":"小明"})", R"("account")"}) {
    SCOPED_TRACE(body);
    center.onJson("GET", "/api/me", body);
    // Forgets the previous body's requests, so the count at the end covers both output forms for
    // this body alone.
    center.clearRequests();
    std::ostringstream out, js;
    EXPECT_EQ(cmdStatus(*os, opts, out), 1);
    EXPECT_EQ(out.str(), "拿不到状态： 中心的回复里没有账号信息，请稍后再试\n");
    EXPECT_EQ(cmdStatusJson(*os, opts, js), 1);
    EXPECT_NE(js.str().find("中心的回复里没有账号信息"), std::string::npos) << js.str();
    EXPECT_EQ(center.count("/api/public"), 0u);
  }
}

TEST_F(StatusFixture, SignedOutShowsPublicFigures) {
  // The 401 is what marks the user as signed out: the command turns to the public figures and
  // still succeeds with status 0.
  center.onJson("GET", "/api/me", "", 401);
  center.onJson("GET", "/api/public",
                R"({"online_nodes":12,"total_nodes":30,"tokens_served":987654321})");
  std::ostringstream out;
  EXPECT_EQ(cmdStatus(*os, opts, out), 0);
  EXPECT_EQ(out.str(), "未登录。平台当前：在线 12 / 共 30 台，累计 987654321 tokens\n");
}

TEST_F(StatusFixture, BothFailingPrintsTheMeError) {
  // The message is dug out of the nested error object. Unlike a 401, this status is a failure, and
  // the 500 from the public figures adds nothing to the text.
  center.onJson("GET", "/api/me", R"({"error":{"message":"维护中"}})", 503);
  center.onJson("GET", "/api/public", "", 500);
  std::ostringstream out;
  EXPECT_EQ(cmdStatus(*os, opts, out), 1);
  EXPECT_EQ(out.str(), "拿不到状态： 维护中\n");
}

TEST(StatusBinary, UnreachableCenterAfterThreeAttempts) {
  TempHome home;
  int port = testing::closedPort();
  auto r = testing::runCommand(
      {KESTRUNE_BINARY, "status", "--center", "http://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 matches at the start only, so this is a prefix test that leaves the rest
  // of the message open.
  EXPECT_EQ(r.out.rfind("拿不到状态： 连不上中心（http://127.0.0.1:" + std::to_string(port) +
                            "）（连接被拒：" + std::to_string(port) + " 端口不通",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("已自动重试 3 次仍未成功。"), std::string::npos);
}

// The pauses between the attempts are the sleeps of the Os the command is
// given (on a manual clock they take no time), in the text and the JSON form.
TEST(StatusInProcess, RetryPausesAreTheSleepsOfTheGivenOs) {
  using std::chrono::milliseconds;
  for (const char* form : {"", "--json"}) {
    SCOPED_TRACE(form);
    TempHome home;
    testing::FakeOs os;
    os.manualClock = true;
    std::vector<std::string> argv{"kestrune", "status", "--center",
                                  "http://127.0.0.1:" + std::to_string(testing::closedPort())};
    // The empty form must not be appended: an empty argument is not dropped by the parser but
    // stays in rest.
    if (*form) argv.emplace_back(form);
    std::ostringstream out;
    // Three attempts have two pauses between them, 400 ms and then 1200 ms, and none after the
    // last. The second question starts again at 400, which makes four sleeps in all.
    EXPECT_EQ(runMain(os, argv, out), 1) << out.str();
    // Two questions (the account, then the public figures), three attempts each.
    EXPECT_EQ(os.sleeps(), (std::vector<milliseconds>{milliseconds(400), milliseconds(1200),
                                                      milliseconds(400), milliseconds(1200)}));
  }
}

}  // namespace
}  // namespace kestrune
