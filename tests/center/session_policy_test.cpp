// The reply and rejection rules the window and the agent share.
#include "center/session_policy.h"

#include <gtest/gtest.h>

#include "center/state.h"
#include "support/temp_home.h"

namespace kestrune {
namespace {

// The first argument is the token held now, the second the one the request was sent with, where
// empty stands for signed out. An answer asked for with t1 is dropped once t2 is held.
TEST(SessionPolicy, RepliesCountOnlyForTheSessionTheyWereAskedWith) {
  EXPECT_TRUE(replyIsCurrent(std::string("t1"), "t1"));
  EXPECT_FALSE(replyIsCurrent(std::string("t2"), "t1"));
  EXPECT_FALSE(replyIsCurrent(std::nullopt, "t1"));
  EXPECT_TRUE(replyIsCurrent(std::nullopt, ""));  // signed out then, signed out now
}

TEST(SessionPolicy, ARejectionDropsOnlyTheRejectedSession) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // session.json's token before
    std::optional<std::string> held;
    std::string rejected;
    bool fileStays;
    bool heldGoes;
  } cases[] = {
      {"the rejected session itself", "t1", "t1", "t1", false, true},
      {"a sign-in landed meanwhile", "t2", "t2", "t1", true, false},
      {"no token named drops whatever is there", "t2", "t2", "", false, true},
      {"nothing stored, nothing held", std::nullopt, std::nullopt, "t1", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    if (c.stored) {
      Session s;
      s.Token = *c.stored;
      ASSERT_TRUE(saveSession(*platformOs(), s));
    }
    // The file goes only if its token equals the rejected one or no token is named, so a late
    // rejection of t1 cannot undo a sign-in that stored t2.
    forgetRejectedSessionFile(*platformOs(), c.rejected);
    auto after = loadSession(*platformOs());
    EXPECT_EQ(after.has_value(), c.fileStays);
    if (after && c.stored) {
      EXPECT_EQ(after->Token, *c.stored);
    }
    // The same rule applied to the token in memory; holding nothing counts as rejected.
    EXPECT_EQ(heldSessionRejected(c.held, c.rejected), c.heldGoes);
  }
}

}  // namespace
}  // namespace kestrune
