// What a front end does with a reply that came back after the session may
// have changed, shared by the window and the agent: a reply counts only for
// the session whose token it was asked with, and a rejection drops only the
// session the center rejected, never one that signed in meanwhile.
//
// Thread-safety: the callers hold their own state lock around the decisions;
// `forgetRejectedSessionFile` touches only session.json.
#pragma once

#include <optional>
#include <string>

#include "os/os.h"

namespace kestrune {

// Whether a reply asked with `usedToken` belongs to the session held now
// (none held: the empty token).
bool replyIsCurrent(const std::optional<std::string>& heldToken, const std::string& usedToken);

// After the center rejected `rejectedToken` (empty: whatever was used):
// deletes the session.json of `os` unless it now carries another token.
void forgetRejectedSessionFile(Os& os, const std::string& rejectedToken);

// Whether the held session goes with the rejection: no token named, nothing
// held, or the held one is the rejected one.
bool heldSessionRejected(const std::optional<std::string>& heldToken,
                         const std::string& rejectedToken);

}  // namespace kestrune
