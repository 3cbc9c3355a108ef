/*
 * Compares tokens to decide whether a late reply or rejection still concerns the current session.
 */
#include "center/session_policy.h"

#include "center/state.h"

namespace kestrune {

bool replyIsCurrent(const std::optional<std::string>& heldToken, const std::string& usedToken) {
  return heldToken.value_or(std::string()) == usedToken;
}

void forgetRejectedSessionFile(Os& os, const std::string& rejectedToken) {
  // A file that does not load is deleted too; a stored "b" survives the rejection of "a".
  if (!rejectedToken.empty())
    if (auto stored = loadSession(os); stored && stored->Token != rejectedToken) return;
  clearSession(os);
}

bool heldSessionRejected(const std::optional<std::string>& heldToken,
                         const std::string& rejectedToken) {
  return rejectedToken.empty() || !heldToken || *heldToken == rejectedToken;
}

}  // namespace kestrune
