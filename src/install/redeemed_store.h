// Where the redeem results of redeemed.h live, read and written whole.
// POSIX: redeemed.json in the state directory, a regular file of this user
// (0600, replaced atomically). Windows: a folder under ProgramData that only
// Administrators and SYSTEM can change, checked before every use, the bytes
// sealed for this machine (redeemed_windows.cpp): the elevated installer
// reads them, so nothing an ordinary user can write may reach it.
#pragma once

#include <optional>
#include <string>

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// The store's text; nullopt when there is none, or none this process trusts.
std::optional<std::string> readRedeemedStore(Os& os);
// Replaces the store with `text`.
Status writeRedeemedStore(Os& os, const std::string& text);
// Removes the store; none is no error.
Status removeRedeemedStore(Os& os);

}  // namespace kestrune
