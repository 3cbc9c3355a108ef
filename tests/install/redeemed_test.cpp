// Redeem results kept for the run after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "install/redeemed.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeOs;
using testing::TempHome;

constexpr const char* kCenter = "https://center.example";
constexpr const char* kCode = "KS-7QX4-M2PA";

RedeemResult result(const std::string& key) {
  RedeemResult r;
  r.CenterHost = "c.example.net";
  r.API = "http://c.example.net:8801";
  r.SupplyKey = key;
  r.FRPToken = "frp-" + key;
  r.Image = "kestrune-node:latest";
  r.Model = "IQ2_XS";
  r.Context = 65536;
  return r;
}

// A clock the test moves.
void manual(FakeOs& os) {
  os.manualClock = true;
  os.wall = std::chrono::system_clock::now();
}

std::string storeFile(Os& os) { return stateDir(os) + "/" + kRedeemedName; }

TEST(Redeemed, KeptForTheRunAfterARestartUnderTheSameCodeOnly) {
  TempHome home;
  {
    FakeOs first;
    ASSERT_TRUE(keepRedeemed(first, kCenter, kCode, result("sk-1")));
  }
  FakeOs restarted;  // a new process after the reboot
  auto hit = findRedeemed(restarted, kCenter, std::string("  ") + kCode + "\n");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->SupplyKey, "sk-1");
  EXPECT_EQ(hit->FRPToken, "frp-sk-1");
  EXPECT_EQ(hit->Context, 65536);
  EXPECT_EQ(hit->Model, "IQ2_XS");

  struct Miss {
    const char* center;
    const char* code;
  };
  for (const auto& m :
       {Miss{kCenter, "KS-7QX4-M2PB"}, Miss{kCenter, ""}, Miss{"https://other.example", kCode}}) {
    SCOPED_TRACE(std::string(m.center) + " " + m.code);
    EXPECT_FALSE(findRedeemed(restarted, m.center, m.code).has_value());
  }

  auto info = restarted.fileInfo(storeFile(restarted));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_TRUE(info->ownedByUs);
  const std::string text = testing::readFile(storeFile(restarted));
  EXPECT_EQ(text.find("7QX4"), std::string::npos) << "the claim code is stored in clear";
}

TEST(Redeemed, ExpiredEntryIsGoneFromLookupAndDisk) {
  TempHome home;
  FakeOs os;
  manual(os);
  ASSERT_TRUE(keepRedeemed(os, kCenter, kCode, result("sk-short"), std::chrono::hours(1)));
  ASSERT_TRUE(keepRedeemed(os, kCenter, "KS-LONG-0001", result("sk-long"), std::chrono::hours(48)));
  os.wall += std::chrono::hours(2);

  EXPECT_FALSE(findRedeemed(os, kCenter, kCode).has_value());
  EXPECT_EQ(testing::readFile(storeFile(os)).find("sk-short"), std::string::npos)
      << "an expired secret stays on disk";
  ASSERT_TRUE(findRedeemed(os, kCenter, "KS-LONG-0001").has_value());

  os.wall += std::chrono::hours(47);
  EXPECT_FALSE(findRedeemed(os, kCenter, "KS-LONG-0001").has_value());
  EXPECT_FALSE(fs::exists(storeFile(os))) << "an empty store is removed";
}

TEST(Redeemed, StartUpDropsExpiredEntriesWithoutALookup) {
  TempHome home;
  FakeOs os;
  manual(os);
  ASSERT_TRUE(keepRedeemed(os, kCenter, kCode, result("sk-short"), std::chrono::hours(1)));
  ASSERT_TRUE(keepRedeemed(os, kCenter, "KS-LONG-0001", result("sk-long"), std::chrono::hours(5)));
  ASSERT_TRUE(dropExpiredRedeemed(os));
  EXPECT_NE(testing::readFile(storeFile(os)).find("sk-short"), std::string::npos)
      << "an entry still valid was dropped";

  os.wall += std::chrono::hours(2);
  ASSERT_TRUE(dropExpiredRedeemed(os));
  const std::string text = testing::readFile(storeFile(os));
  EXPECT_EQ(text.find("sk-short"), std::string::npos);
  EXPECT_NE(text.find("sk-long"), std::string::npos);

  os.wall += std::chrono::hours(4);
  ASSERT_TRUE(dropExpiredRedeemed(os));
  EXPECT_FALSE(fs::exists(storeFile(os)));
  EXPECT_TRUE(dropExpiredRedeemed(os)) << "no store is no error";
}

TEST(Redeemed, ForgetAndReplaceTouchOnlyThatCode) {
  TempHome home;
  FakeOs os;
  ASSERT_TRUE(keepRedeemed(os, kCenter, kCode, result("sk-old")));
  ASSERT_TRUE(keepRedeemed(os, kCenter, "KS-OTHR-0002", result("sk-other")));
  ASSERT_TRUE(keepRedeemed(os, kCenter, kCode, result("sk-new")));
  EXPECT_EQ(findRedeemed(os, kCenter, kCode)->SupplyKey, "sk-new");
  EXPECT_EQ(testing::readFile(storeFile(os)).find("sk-old"), std::string::npos);

  ASSERT_TRUE(forgetRedeemed(os, kCenter, kCode));
  EXPECT_FALSE(findRedeemed(os, kCenter, kCode).has_value());
  ASSERT_TRUE(findRedeemed(os, kCenter, "KS-OTHR-0002").has_value());
  EXPECT_TRUE(forgetRedeemed(os, kCenter, "KS-NONE-0000")) << "no entry is no error";
  ASSERT_TRUE(findRedeemed(os, kCenter, "KS-OTHR-0002").has_value());
}

TEST(Redeemed, FailedWriteLeavesTheStoreAsItWas) {
  TempHome home;
  FakeOs os;
  ASSERT_TRUE(keepRedeemed(os, kCenter, kCode, result("sk-1")));
  const std::string before = testing::readFile(storeFile(os));
  os.failOp("writeFileAtomic", "disk full");
  auto st = keepRedeemed(os, kCenter, "KS-NEW0-0003", result("sk-2"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "disk full");
  EXPECT_EQ(testing::readFile(storeFile(os)), before);
  os.clearFailure("writeFileAtomic");
  EXPECT_EQ(findRedeemed(os, kCenter, kCode)->SupplyKey, "sk-1");
  // Every write went through the atomic writer.
  EXPECT_EQ(os.callsOf("writeFileAtomic " + storeFile(os)).size(), 2u);
}

TEST(Redeemed, OnlyOurOwnRegularFileIsRead) {
  TempHome home;
  FakeOs os;
  const std::string planted = home.path() + "/planted.json";
  ASSERT_TRUE(keepRedeemed(os, kCenter, kCode, result("sk-planted")));
  fs::rename(storeFile(os), planted);
  fs::create_symlink(planted, storeFile(os));
  EXPECT_FALSE(findRedeemed(os, kCenter, kCode).has_value());
}

TEST(Redeemed, SoonestToExpireMakesRoom) {
  TempHome home;
  FakeOs os;
  manual(os);
  for (size_t i = 0; i <= kRedeemedMax; ++i)
    ASSERT_TRUE(keepRedeemed(os, kCenter, "KS-" + std::to_string(i), result("sk"),
                             std::chrono::hours(1 + i)));
  EXPECT_FALSE(findRedeemed(os, kCenter, "KS-0").has_value());
  for (size_t i = 1; i <= kRedeemedMax; ++i)
    EXPECT_TRUE(findRedeemed(os, kCenter, "KS-" + std::to_string(i)).has_value()) << i;
}

}  // namespace
}  // namespace kestrune
