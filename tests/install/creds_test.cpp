// The install credentials file and the redeem step.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "center/flags.h"
#include "install/creds.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;

using testing::readFile;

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

std::vector<std::string> credsFiles(const std::string& d) {
  std::vector<std::string> v;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec))
    if (e.path().filename().string().rfind("kestrune-creds-", 0) == 0) v.push_back(e.path());
  return v;
}

TEST(WriteCreds, EightLinesWithOverridesAndFallbacks) {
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
      {"empty name is the host name", "", 0, 1, "", "IQ2_XS", "1", localHostName()},
      {"shell characters kept as they are", "", 0, 1, "a b 'q' \"d\" $(id); x", "IQ2_XS", "1",
       "a b 'q' \"d\" $(id); x"},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    flagModel = c.model;
    flagContext = c.context;
    RedeemResult r = sample();
    r.Context = c.resultContext;
    auto f = writeCreds(r, c.name);
    ASSERT_TRUE(f) << c.what << ": " << f.error().msg;
    EXPECT_EQ(fs::path(f->path).parent_path(), fs::path(home.stateDir())) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(f->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.what;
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
  auto a = writeCreds(sample(), "x");
  auto b = writeCreds(sample(), "x");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  EXPECT_EQ(credsFiles(home.stateDir()).size(), 2u);
}

TEST(WriteCreds, FallsBackToTheNextPlaceAndFailsCleanly) {
  testing::TempHome home;
  std::string missing = home.path() + "/no/such/dir";
  std::string tmp = home.path() + "/tmp";
  fs::create_directories(tmp);
  auto f = writeCreds(sample(), "x", {missing, tmp});
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(fs::path(f->path).parent_path(), fs::path(tmp));

  auto none = writeCreds(sample(), "x", {missing, missing + "2"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().msg.find("no/such/dir2"), std::string::npos) << none.error().msg;
}

TEST(WriteCreds, DefaultPlacesAreStateDirThenTmpdir) {
  testing::TempHome home;
  std::string tmp = home.path() + "/tmp";
  fs::create_directories(tmp);
  testing::ScopedEnv t("TMPDIR", tmp);
  // A state "directory" that is a file cannot take the credentials.
  fs::remove_all(home.stateDir());
  std::ofstream(home.stateDir()) << "not a folder";
  auto f = writeCreds(sample(), "x");
  ASSERT_TRUE(f) << f.error().msg;
  EXPECT_EQ(fs::path(f->path).parent_path(), fs::path(tmp));
  f->cleanup();
}

TEST(WriteCreds, LineBreaksInValuesAreRefusedAndNothingIsLeft) {
  testing::TempHome home;
  RedeemResult r = sample();
  auto f = writeCreds(r, "name\nKESTRUNE_IMAGE=evil/image");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().msg.find("KESTRUNE_NODE_NAME"), std::string::npos);
  r.Image = "img\r";
  EXPECT_FALSE(writeCreds(r, "ok"));
  EXPECT_TRUE(credsFiles(home.stateDir()).empty());
}

TEST(RedeemClaim, FrontEndTextsAndOrder) {
  testing::TempHome home;
  testing::FakeServer center;
  flagCenter = center.url();
  std::string body;
  center.on("POST", "/node/claim", [&](const httplib::Request& req) {
    body = req.body;
    return testing::json(R"({"center_host":"h","api":"http://h:8801","supply_key":"sk",)"
                         R"("frp_token":"ft","image":"img","model":"Q2_0","context":0})");
  });

  auto blank = redeemClaim(" \t ", "", kAgentRedeemTexts);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().stage, RedeemStage::EmptyCode);
  EXPECT_EQ(blank.error().text, "请输入装机码");
  EXPECT_EQ(center.count("/node/claim"), 0u);

  bool called = false;
  auto ok = redeemClaim("  CODE-1 \n", "", kWindowRedeemTexts, [&](const RedeemResult& r) {
    called = true;
    EXPECT_EQ(r.SupplyKey, "sk");
    EXPECT_TRUE(credsFiles(home.stateDir()).empty());  // the file comes after
  });
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_TRUE(called);
  EXPECT_NE(body.find("\"code\":\"CODE-1\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"hostname\":\"" + localHostName() + "\""), std::string::npos) << body;
  EXPECT_NE(readFile(ok->creds.path).find("KESTRUNE_QUANT=Q2_0\nKESTRUNE_CONTEXT=\n"),
            std::string::npos);
  ok->creds.cleanup();

  center.on("POST", "/node/claim", [](const httplib::Request&) {
    return testing::json(R"({"error":"装机码无效"})", 400);
  });
  auto bad = redeemClaim("CODE-2", "", kCliRedeemTexts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().stage, RedeemStage::Redeem);
  EXPECT_EQ(bad.error().text.rfind("装机码兑换失败：", 0), 0u) << bad.error().text;
  EXPECT_TRUE(credsFiles(home.stateDir()).empty());
}

}  // namespace
}  // namespace kestrune
