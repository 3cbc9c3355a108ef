// Redeem results kept for the run after a restart.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "install/redeemed.h"
#include "install/redeemed_guard.h"
#include "support/fake_os.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing::FakeOs;
using testing::TempHome;

// Exercises the store of redeem results and, apart from it, the rule that judges who may access it
// on Windows. The store tests each set up a temporary home and a fake system, keep results under a
// center and claim code, then check both what a lookup returns and what the file on disk holds.
// Since entries live in that file, state carries over from one system object to the next as long
// as the home stays. Expiry tests must switch to the manual clock before the first keep, because
// lifetimes are measured from the clock's time at that moment. The access rule is fed made-up
// access lists, so it needs no files.
constexpr const char* kCenter = "https://center.example";
constexpr const char* kCode = "KS-7QX4-M2PA";

// The key also goes into the token, so one string tells which entry a lookup returned or which one
// is still in the file.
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
  // With the wall clock under the test's control, hours pass by adding to it, so expiry needs no
  // waiting.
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
  // The code comes back padded with spaces and a newline, and must still match the entry kept
  // without them.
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
  // Center and code must both match: the misses are a code that differs in its last letter, an
  // empty code, and the right code under another center.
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
  // Two hours outlive the one-hour entry but not the 48-hour one.
  os.wall += std::chrono::hours(2);

  EXPECT_FALSE(findRedeemed(os, kCenter, kCode).has_value());
  // No other store call runs between the lookup and this read, so the failed lookup itself must
  // have rewritten the file.
  EXPECT_EQ(testing::readFile(storeFile(os)).find("sk-short"), std::string::npos)
      << "an expired secret stays on disk";
  ASSERT_TRUE(findRedeemed(os, kCenter, "KS-LONG-0001").has_value());

  // 2 + 47 = 49 hours have now passed, one more than the long entry's 48.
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
  // The clock has not moved, so nothing is due. Finding the key in the file here also shows that
  // the later searches for its absence look for text that really would be there.
  ASSERT_TRUE(dropExpiredRedeemed(os));
  EXPECT_NE(testing::readFile(storeFile(os)).find("sk-short"), std::string::npos)
      << "an entry still valid was dropped";

  os.wall += std::chrono::hours(2);
  ASSERT_TRUE(dropExpiredRedeemed(os));
  const std::string text = testing::readFile(storeFile(os));
  EXPECT_EQ(text.find("sk-short"), std::string::npos);
  EXPECT_NE(text.find("sk-long"), std::string::npos);

  // At six hours the five-hour entry is over too, and with no entries left the file itself goes.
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
  // Keeping the same center and code again replaces the entry: the old key must also vanish from
  // the file, not just lose to the new one in lookups.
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
  // The whole text is compared later, so even a partial or reordered rewrite would show.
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
  // The link leads to the very file the store wrote, with a valid entry for this code, so only its
  // being a link can cause the miss.
  fs::create_symlink(planted, storeFile(os));
  EXPECT_FALSE(findRedeemed(os, kCenter, kCode).has_value());
}

TEST(Redeemed, SoonestToExpireMakesRoom) {
  TempHome home;
  FakeOs os;
  manual(os);
  // The loop keeps one entry more than the limit, with lifetimes of 1, 2, 3 hours and so on. The
  // clock stands still, so KS-0 is missing because it was pushed out, not because it expired.
  for (size_t i = 0; i <= kRedeemedMax; ++i)
    ASSERT_TRUE(keepRedeemed(os, kCenter, "KS-" + std::to_string(i), result("sk"),
                             std::chrono::hours(1 + i)));
  EXPECT_FALSE(findRedeemed(os, kCenter, "KS-0").has_value());
  for (size_t i = 1; i <= kRedeemedMax; ++i)
    EXPECT_TRUE(findRedeemed(os, kCenter, "KS-" + std::to_string(i)).has_value()) << i;
}

// The Windows store's access rule, over the lists Windows reports: owned by
// Administrators or SYSTEM, and nobody else may change it (nor, for the
// file, read it).
TEST(RedeemedGuard, OnlyAdministratorsAndSystemOwnOrChangeTheStore) {
  const std::string ba(kSidAdministrators), sy(kSidSystem);
  const std::string user = "S-1-5-21-1-2-3-1001", users = "S-1-5-32-545", everyone = "S-1-1-0",
                    creatorOwner = "S-1-3-0";
  const std::vector<std::string> trusted = {ba, sy};
  constexpr uint32_t kFull = 0x1f01ff, kReadExec = 0x1200a9, kAddFile = 0x2;
  // Each case starts from this accepted list and changes one aspect, so a verdict can be traced to
  // that change.
  auto made = [&] {
    AccessView v;
    v.ownerSid = ba;
    v.entries = {{ba, kFull}, {sy, kFull}};
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(AccessView&)> change;
    Guard folder, file;
  } cases[] = {
      {"as made", [](AccessView&) {}, Guard::Ok, Guard::Ok},
      {"owned by SYSTEM", [&](AccessView& v) { v.ownerSid = sy; }, Guard::Ok, Guard::Ok},
      {"owned by the user who made it", [&](AccessView& v) { v.ownerSid = user; },
       Guard::OwnerNotTrusted, Guard::OwnerNotTrusted},
      {"null list",
       [](AccessView& v) {
         // On Windows a missing list lets everyone in, unlike a present but empty one, which lets
         // nobody in; hence the separate flag.
         v.hasList = false;
         v.entries.clear();
       },
       Guard::NoList, Guard::NoList},
      {"users may add files",
       [&](AccessView& v) {
         v.entries.push_back({users, kAddFile});
       },
       Guard::OthersMayChange, Guard::OthersMayChange},
      {"everyone generic write",
       [&](AccessView& v) {
         // This generic bit lies outside kFull, so a check against the file-specific bits alone
         // would miss it.
         v.entries.push_back({everyone, 0x40000000});
       },
       Guard::OthersMayChange, Guard::OthersMayChange},
      {"a user may rewrite the list",
       [&](AccessView& v) {
         // Whoever may rewrite the list can grant themselves the rest, so this counts as a change
         // even without a right to write data.
         v.entries.push_back({user, 0x40000});
       },
       Guard::OthersMayChange, Guard::OthersMayChange},
      {"creator owner full, inherit only",
       [&](AccessView& v) {
         // Inherit-only entries do not apply to the object itself but pass to what is created
         // inside, so they still count.
         v.entries.push_back({creatorOwner, kFull, true, true});
       },
       Guard::OthersMayChange, Guard::OthersMayChange},
      {"users may read",
       [&](AccessView& v) {
         // Reading is where the two verdicts part: the folder may be listed by others, the file
         // may not be read by them.
         v.entries.push_back({users, kReadExec});
       },
       Guard::Ok, Guard::OthersMayRead},
      {"everyone generic read",
       [&](AccessView& v) {
         v.entries.push_back({everyone, 0x80000000});
       },
       Guard::Ok, Guard::OthersMayRead},
      {"a deny entry takes rights away",
       [&](AccessView& v) {
         // The same mask in an allow entry would be refused; the false marks it as a deny entry,
         // which grants nothing.
         v.entries.push_back({everyone, kFull, false});
       },
       Guard::Ok, Guard::Ok},
      {"users may only see its attributes and list",
       [&](AccessView& v) {
         // Both bits are also part of kReadExec, which the file refuses above, so that refusal
         // must rest on the other bits of that mask.
         v.entries.push_back({users, 0x20080});
       },
       Guard::Ok, Guard::Ok},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccessView v = made();
    c.change(v);
    EXPECT_EQ(judgeAccess(v, trusted, false), c.folder);
    EXPECT_EQ(judgeAccess(v, trusted, true), c.file);
  }
  // The same list is fine once its owner is trusted (the Wine stand-in).
  AccessView v = made();
  v.ownerSid = user;
  // Trust covers the entries as well as the owner: full access for this user passes only because
  // the list of trusted accounts now names it.
  v.entries.push_back({user, kFull});
  EXPECT_EQ(judgeAccess(v, std::vector<std::string>{ba, sy, user}, true), Guard::Ok);
}

}  // namespace
}  // namespace kestrune
