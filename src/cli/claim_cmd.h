// `claim`: claim codes for other machines, for scripts that roll out many
// nodes (one call per batch). Needs a stored session.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "center/options.h"
#include "center/records.h"
#include "os/os.h"

namespace kestrune {

// The most codes one call hands out (the center's own limit per request).
inline constexpr int64_t kClaimMax = 50;

// The count asked for by the arguments after the command word: none gives 1,
// "--count N" with N a whole number from 1 to kClaimMax gives N; anything else
// (a missing or malformed N, N out of range, an unknown argument) gives none.
std::optional<int64_t> claimCountOf(const std::vector<std::string>& args);

// {"codes": [...], "ttl_seconds": ttl, "expires_at": unix seconds, or null
// when the center gave no lifetime}.
nlohmann::json claimJson(const ClaimResult& r, int64_t nowUnix);

// `args`: the arguments after "claim". Prints the codes one a line and then
// their lifetime, or with `json` the one object of claimJson. Returns 0; 1
// signed out or refused by the center (its text, or {"error": text}); 2 wrong
// arguments (the usage line).
int cmdClaim(Os& os, const Options& opts, const std::vector<std::string>& args, bool json,
             std::ostream& out);

}  // namespace kestrune
