// `claim`: argument handling, the signed-out and refused cases, and both
// outputs, through the same entry point as the program, against a fake center.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "center/state.h"
#include "cli/claim_cmd.h"
#include "cli/cli.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::TempHome;

// center stands before centerEnv because the variable is set from its address. The commands run on
// the same os object that signIn writes to, so they find the stored session.
struct Claim : ::testing::Test {
  TempHome home;
  FakeServer center;
  testing::ScopedEnv centerEnv{"KESTRUNE_CENTER", center.url()};
  std::unique_ptr<Os> os = platformOs();

  // Stores a session with nothing but a token, which is enough for claim. Without this call the
  // command behaves as signed out.
  void signIn(const std::string& token = "tok") {
    Session s;
    s.Token = token;
    ASSERT_TRUE(saveSession(*os, s));
  }
  // The center hands out as many codes as asked, "KS-0000-0001" onwards.
  void issueCodes(int64_t ttl = 1800) {
    center.on("POST", "/api/claim", [ttl](const httplib::Request& req) {
      json b = json::parse(req.body, nullptr, false);
      json codes = json::array();
      // The number of codes follows the request, so a wrong n shows up in the printed output as
      // well as in askedCounts.
      for (int64_t i = 1; i <= b.value("n", 0); ++i)
        codes.push_back(fmt::format("KS-0000-{:04}", i));
      return testing::json(json{{"codes", codes}, {"ttl", ttl}, {"install_url", "x"}}.dump());
    });
  }
  std::string run(std::vector<std::string> args, int* rc) {
    // runMain expects the program's name first, as in argv, so the cases can leave it out.
    args.insert(args.begin(), "kestrune");
    std::ostringstream out;
    *rc = runMain(*os, args, out);
    return out.str();
  }
  // The n of every claim request the center saw.
  std::vector<int64_t> askedCounts() {
    std::vector<int64_t> n;
    for (const auto& r : center.requests())
      if (r.path == "/api/claim") n.push_back(json::parse(r.body).value("n", -1));
    // A request without n is recorded as -1, which no successful row expects, so a missing field
    // cannot pass as a count.
    return n;
  }
};

// The accepted range is 1 to 50, tested at both ends and one step beyond each. "5x" must not be
// read as 5, and the twenty-digit number, too large for int64_t, must be refused and not wrapped
// round.
TEST_F(Claim, ArgumentsGiveTheCountOrTheUsageLine) {
  signIn();
  issueCodes();
  struct Case {
    std::vector<std::string> args;
    int rc;
    int64_t asked;  // -1: the center is not asked
  } cases[] = {
      {{"claim"}, 0, 1},
      {{"claim", "--count", "1"}, 0, 1},
      {{"claim", "--count", "50"}, 0, 50},
      {{"--count", "7", "claim"}, 2, -1},  // before the command it is the command: general usage
      {{"claim", "--count", "7", "--json"}, 0, 7},
      {{"--json", "claim", "--count", "3"}, 0, 3},
      {{"claim", "--count", "0"}, 2, -1},
      {{"claim", "--count", "51"}, 2, -1},
      {{"claim", "--count", "-3"}, 2, -1},
      {{"claim", "--count", "5x"}, 2, -1},
      {{"claim", "--count", ""}, 2, -1},
      {{"claim", "--count"}, 2, -1},
      {{"claim", "--count", "99999999999999999999"}, 2, -1},
      {{"claim", "5"}, 2, -1},
      {{"claim", "--cnt", "5"}, 2, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The server keeps its requests across rows, so they are cleared to let askedCounts show this
    // row alone.
    center.clearRequests();
    int rc = -1;
    std::string out = run(c.args, &rc);
    EXPECT_EQ(rc, c.rc) << out;
    if (c.asked < 0) {
      if (c.args[0] == "claim")
        EXPECT_EQ(out, "用法：claim [--count N] [--json]   （N 为 1 到 50，需要先登录）\n");
      else
        EXPECT_EQ(out.rfind("Kestrune 客户端", 0), 0u) << out;
      EXPECT_TRUE(askedCounts().empty());
    } else {
      // Exactly one request carries the whole count; 50 codes do not mean 50 requests.
      EXPECT_EQ(askedCounts(), std::vector<int64_t>{c.asked});
    }
  }
}

TEST_F(Claim, TextIsOneCodeALineThenTheLifetime) {
  signIn("tok-1");
  issueCodes(3600);
  int rc = -1;
  EXPECT_EQ(
      run({"claim", "--count", "3"}, &rc),
      "KS-0000-0001\nKS-0000-0002\nKS-0000-0003\n以上 3 个装机码 3600 秒内有效，一码一机。\n");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(center.requests().at(0).header("Authorization"), "Bearer tok-1");
}

TEST_F(Claim, JsonIsOneObjectWithTheExpiry) {
  signIn();
  struct Case {
    int64_t ttl;
    bool expires;
  } cases[] = {{1800, true}, {0, false}};
  // A ttl of 0 means there is no expiry to report: the key expires_at stays in the object but is
  // null, so a reader can rely on finding it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    issueCodes(c.ttl);
    int rc = -1;
    // The command reads the clock somewhere between the two samples. Checking a range from before
    // + ttl to after + ttl keeps the test steady when a second ticks over in between.
    auto before = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::string out = run({"claim", "--count", "2", "--json"}, &rc);
    auto after = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    EXPECT_EQ(rc, 0);
    // The first newline is also the last character, so the output is a single line with nothing
    // after the object.
    ASSERT_EQ(out.find('\n'), out.size() - 1) << out;
    json j = json::parse(out);
    EXPECT_EQ(j["codes"], (json{"KS-0000-0001", "KS-0000-0002"}));
    EXPECT_EQ(j["ttl_seconds"], c.ttl);
    ASSERT_TRUE(j.contains("expires_at"));
    if (c.expires) {
      EXPECT_GE(j["expires_at"].get<int64_t>(), before + c.ttl);
      EXPECT_LE(j["expires_at"].get<int64_t>(), after + c.ttl);
    } else {
      EXPECT_TRUE(j["expires_at"].is_null());
    }
  }
}

TEST_F(Claim, SignedOutOrRefusedPrintsTheReasonAndEndsWithOne) {
  // asked tells whether the center may be contacted at all. Signed out, the command must stop
  // before sending anything, whereas the other rows fail on the center's reply. The last row is a
  // 200 without codes, which still counts as a failure.
  struct Case {
    const char* name;
    bool signedIn;
    int status;
    std::string body;
    std::string reason;
    bool asked;
  } cases[] = {
      {"no session", false, 200, "", "未登录", false},
      {"refused", true, 403, R"({"error":{"message":"本账号今日装机码已用完"}})",
       "本账号今日装机码已用完", true},
      {"session expired", true, 401, "", "登录已失效，请重新登录", true},
      {"no codes", true, 200, R"({"codes":[],"ttl":1800})", "中心没有给出装机码", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the session left by the row before, so that signedIn alone decides whether this row
    // has one.
    clearSession(*os);
    if (c.signedIn) signIn();
    center.clearRequests();
    center.onJson("POST", "/api/claim", c.body, c.status);
    int rc = -1;
    EXPECT_EQ(run({"claim", "--count", "2"}, &rc), "生成装机码失败：" + c.reason + "\n");
    EXPECT_EQ(rc, 1);
    // The same failure again as JSON: the reason stands alone under "error", without the prefix
    // used in the text form, and the exit code is 1 as well.
    json j = json::parse(run({"claim", "--json"}, &rc), nullptr, false);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(j, (json{{"error", c.reason}}));
    // Two requests, one for the text run and one for the JSON run. In the 401 row this also means
    // that the first refusal leaves the stored session in place; otherwise the second run would
    // report being signed out and send nothing.
    EXPECT_EQ(center.count("/api/claim"), c.asked ? 2u : 0u);
  }
}

}  // namespace
}  // namespace kestrune
