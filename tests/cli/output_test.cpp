// `--json` output and NO_COLOR, through the same entry point as the program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "center/state.h"
#include "cli/claim_cmd.h"
#include "cli/cli.h"
#include "cli/json_out.h"
#include "cli/no_color.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

using nlohmann::json;
using testing::FakeServer;
using testing::ScopedEnv;
using testing::TempHome;

std::string run(const std::vector<std::string>& argv, int* rc) {
  std::ostringstream out;
  static auto os = platformOs();
  *rc = runMain(*os, argv, out);
  return out.str();
}

std::set<std::string> keysOf(const json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

// One object on one line: a script can read it with a single line read.
json oneObject(const std::string& out) {
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  json j = json::parse(out, nullptr, false);
  EXPECT_TRUE(j.is_object()) << out;
  return j;
}

TEST(VersionJson, ProductVersionOsArch) {
  TempHome home;
  int rc = -1;
  for (auto argv : {std::vector<std::string>{"kestrune", "version", "--json"},
                    std::vector<std::string>{"kestrune", "--json", "version"}}) {
    json j = oneObject(run(argv, &rc));
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(keysOf(j), (std::set<std::string>{"product", "version", "os", "arch"}));
    EXPECT_EQ(j.value("product", ""), "Kestrune");
    EXPECT_EQ(j.value("version", ""), "0.4.19");
    EXPECT_EQ(j.value("os", ""), "linux");
    EXPECT_TRUE(j.value("arch", "") == "amd64" || j.value("arch", "") == "arm64") << j;
  }
  // Without the option the line is the human one.
  EXPECT_EQ(run({"kestrune", "version"}, &rc).rfind("Kestrune client 0.4.19 (", 0), 0u);
}

struct StatusJson : ::testing::Test {
  TempHome home;
  FakeServer center;
  // The center address as the environment gives it (after the home cleared it).
  testing::ScopedEnv centerEnv{"KESTRUNE_CENTER", center.url()};
  // This machine's node container, from a stand-in engine program (no socket
  // to ask: the address is not a local one, and nothing connects to it).
  std::string bin = home.path() + "/bin";
  testing::ScopedEnv engineHost{"DOCKER_HOST", "tcp://127.0.0.1:9"};
  testing::ScopedEnv path{"PATH", bin + ":" + std::getenv("PATH")};
  void SetUp() override {
    home.write(
        "bin/docker",
        "#!/bin/sh\n[ \"$1 $4\" = 'inspect kestrune-node' ] && echo exited && exit 0\nexit 1\n");
    ASSERT_EQ(::chmod((bin + "/docker").c_str(), 0755), 0);
  }
};

TEST_F(StatusJson, EachOutcomeHasItsKeysAndExitStatus) {
  struct Case {
    const char* name;
    int meStatus;
    std::string meBody;
    int publicStatus;
    std::string publicBody;
    int rc;
    std::set<std::string> keys;
  } cases[] = {
      {"signed in",
       200,
       R"({"account":{"name":"李雷","username":"lilei","phone":"138"},"nodes":[
         {"node_id":"n1","name":"书房的机器","state":"online","gpu":"RTX 4090","gpu_mem_mib":24564,
          "quant":"IQ2_XS","os":"linux","arch":"amd64","last_heartbeat":1700000000,"last_ip":"10.0.0.2"}]})",
       500,
       "",
       0,
       {"signed_in", "account", "devices", "local_node"}},
      {"signed out",
       401,
       "",
       200,
       R"({"online_nodes":12,"total_nodes":30,"tokens_served":987654321,"requests":55})",
       0,
       {"signed_in", "public", "local_node"}},
      {"neither",
       503,
       R"({"error":{"message":"维护中"}})",
       500,
       "",
       1,
       {"signed_in", "error", "local_node"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    center.onJson("GET", "/api/me", c.meBody, c.meStatus);
    center.onJson("GET", "/api/public", c.publicBody, c.publicStatus);
    int rc = -1;
    json j = oneObject(run({"kestrune", "status", "--json"}, &rc));
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(keysOf(j), c.keys);
    EXPECT_EQ(j.value("signed_in", c.meStatus != 200), c.meStatus == 200);
    // Whatever the center said: the container is this machine's own.
    EXPECT_EQ(j.value("local_node", ""), "exited");
  }
}

TEST_F(StatusJson, FieldsCarryTheCenterValues) {
  center.onJson("GET", "/api/me", R"({"account":{"name":7},"nodes":[
    {"node_id":"n1","name":"书房的机器","state":"online","gpu":"RTX 4090","gpu_mem_mib":24564,
     "quant":"IQ2_XS","os":"linux","arch":"amd64","last_heartbeat":1700000000},
    {"node_id":"n2","name":"b","state":"downloading"}]})");
  int rc = -1;
  json j = oneObject(run({"kestrune", "--json", "status"}, &rc));
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(j["account"], (json{{"name", 7}, {"username", nullptr}}));
  ASSERT_EQ(j["devices"].size(), 2u);
  const json& d = j["devices"][0];
  EXPECT_EQ(keysOf(d), (std::set<std::string>{"node_id", "name", "state", "gpu", "gpu_mem_mib",
                                              "quant", "os", "arch", "last_heartbeat"}));
  EXPECT_EQ(d["name"], "书房的机器");
  EXPECT_EQ(d["gpu_mem_mib"], 24564);
  EXPECT_EQ(d["last_heartbeat"], 1700000000);
  EXPECT_EQ(j["devices"][1]["state"], "downloading");
  EXPECT_EQ(j["devices"][1]["gpu"], "");

  center.onJson("GET", "/api/me", "", 401);
  center.onJson("GET", "/api/public",
                R"({"online_nodes":12,"total_nodes":30,"tokens_served":987654321})");
  j = oneObject(run({"kestrune", "status", "--json"}, &rc));
  EXPECT_EQ(j["public"], (json{{"online_nodes", 12},
                               {"total_nodes", 30},
                               {"tokens_served", 987654321},
                               {"requests", 0}}));

  center.onJson("GET", "/api/me", R"({"error":{"message":"维护中"}})", 503);
  center.onJson("GET", "/api/public", "", 500);
  j = oneObject(run({"kestrune", "status", "--json"}, &rc));
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(j["error"], "维护中");
}

TEST(StatusJsonBinary, UnreachableCenterIsStillOneObject) {
  TempHome home;
  int port = testing::closedPort();
  auto r = testing::runCommand({KESTRUNE_BINARY, "status", "--json", "--center",
                                "http://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 1);
  json j = oneObject(r.out);
  EXPECT_EQ(j.value("signed_in", true), false);
  EXPECT_NE(j.value("error", "").find("连不上中心"), std::string::npos) << r.out;
}

// Every key at any depth, objects inside lists included.
void collectKeys(const json& j, std::set<std::string>& into) {
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it) {
      into.insert(it.key());
      collectKeys(it.value(), into);
    }
  else if (j.is_array())
    for (const auto& e : j) collectKeys(e, into);
}

// The `words` of the key table under a heading that names `--json`: every
// table row's cells after the first (which names the command and case).
std::set<std::string> documentedKeys(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path;
  std::set<std::string> keys;
  bool inSection = false;
  const std::regex word("`([^`]+)`");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) {
      inSection = line.find("(`--json`)") != std::string::npos;
      continue;
    }
    if (!inSection || !line.starts_with("|") || line.starts_with("|---")) continue;
    std::string cells = line.substr(line.find('|', 1));
    for (std::sregex_iterator m(cells.begin(), cells.end(), word), end; m != end; ++m)
      keys.insert((*m)[1]);
  }
  return keys;
}

// The user guide in the packages and the README list exactly the keys the
// program writes: a key added, renamed or dropped on either side shows here.
TEST(JsonKeys, DocumentedWhereTheManualPagePoints) {
  State me;
  me.Account = json{{"name", "李雷"}, {"username", "lilei"}};
  me.Nodes.push_back(Node{});
  std::set<std::string> written;
  ClaimResult claim;
  claim.Codes = {"KS-ABCD-1234"};
  claim.TTL = 600;
  for (const json& j : {versionJson(), statusSignedInJson(me), statusPublicJson(PublicInfo{}),
                        statusErrorJson("x"), claimJson(claim, 0)})
    collectKeys(j, written);
  // What the command adds to every status object, from a real run.
  FakeServer center;
  center.onJson("GET", "/api/me", R"({"error":{"message":"维护中"}})", 503);
  center.onJson("GET", "/api/public", "", 500);
  ScopedEnv env("KESTRUNE_CENTER", center.url());
  TempHome home;
  int rc = -1;
  collectKeys(json::parse(run({"kestrune", "status", "--json"}, &rc)), written);
  ASSERT_TRUE(written.contains("last_heartbeat"));  // the devices' keys were reached
  for (const char* doc : {"docs/user-guide.md", "README.md"}) {
    SCOPED_TRACE(doc);
    EXPECT_EQ(documentedKeys(std::string(KESTRUNE_SOURCE_DIR) + "/" + doc), written);
  }
}

// The failed redeem prints a coloured step header and a red error, and runs
// no installer: enough to see the colour sequences come and go.
TEST(NoColor, StripsColourOnlyWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> value;
    bool coloured;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"no", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    TempHome home;
    ScopedEnv noColor("NO_COLOR", c.value);
    FakeServer center;
    center.onJson("POST", "/node/claim", R"({"error":"claim code not found"})", 404);
    int rc = -1;
    std::string out = run({"kestrune", "install", "KS-AAAA-BBBB", "--center", center.url()}, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("==> 1/3 用装机码向中心换取凭据"), std::string::npos) << out;
    EXPECT_EQ(out.find('\033') != std::string::npos, c.coloured) << out;
  }
}

TEST(NoColor, StripBufferDropsWholeSequencesAcrossWrites) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {{"\033[1;31m错误\033[0m\n"}, "错误\n"},
      {{"a\033", "[1;3", "6mb\033[", "0m"}, "ab"},
      {{"[1;31m is text"}, "[1;31m is text"},
      {{"\033(B x"}, "\033(B x"},          // not a control sequence: kept
      {{"\033[1;\n ok"}, "\033[1;\n ok"},  // broken sequence: nothing lost
      {{"\033[K", "line"}, "line"},
  };
  for (const auto& c : cases) {
    std::ostringstream sink;
    ColorStripBuf buf(sink.rdbuf());
    std::ostream o(&buf);
    for (const auto& w : c.writes) o << w;
    o.flush();
    EXPECT_EQ(sink.str(), c.want);
  }
}

}  // namespace
}  // namespace kestrune
