// Redeem results kept for the run after a restart. A claim code can be
// redeemed once; a run that ends asking for a reboot (or fails, or whose
// authorisation was dismissed after the redeem) must be able to go on with
// the same code, so the result is kept (redeemed_store.h: the state
// directory, 0600, on POSIX; an administrators-only folder on Windows) under a
// salted SHA-256 of the center's address and the code, never the code
// itself, until it expires or the run it served is over.
//
// Policy for the callers: keep right after a successful redeem; look up
// before redeeming (a hit needs no redeem); forget once a run with that
// result ended with success; a reboot outcome, a failure or a cancellation
// keeps it for the next try. Expired entries are dropped whenever the file
// is read.
//
// Thread-safety: no state. Two processes writing at once may lose one's
// entry (last writer wins); the run slot (live_run.h) keeps runs, and so
// writers, one at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "center/records.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

inline constexpr const char* kRedeemedName = "redeemed.json";
inline constexpr std::chrono::hours kRedeemedKeep{24};
// Entries beyond this many are dropped, soonest to expire first.
inline constexpr std::size_t kRedeemedMax = 16;

// Keeps `r` for `code` (white space trimmed) at `center` until now + `keep`,
// replacing an earlier entry of the same code.
Status keepRedeemed(Os& os, std::string_view center, std::string_view code, const RedeemResult& r,
                    std::chrono::seconds keep = kRedeemedKeep);
// The kept result for that code at that center; nullopt when there is none
// or it has expired.
std::optional<RedeemResult> findRedeemed(Os& os, std::string_view center, std::string_view code);
// Drops the entry for that code; no entry is no error.
Status forgetRedeemed(Os& os, std::string_view center, std::string_view code);
// Drops the expired entries (the file goes with the last one), so that an
// expired secret does not wait on disk for a lookup that may never come.
// Call at every start of a front end, beside sweepStaleCreds.
Status dropExpiredRedeemed(Os& os);

}  // namespace kestrune
