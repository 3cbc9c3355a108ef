/*
 * Requests a batch of claim codes with the stored session and prints them as text or as one JSON
 * object. The arguments are checked first, so a malformed call ends before the session is loaded
 * or the center is asked. Session, request and output follow in that order, and a failure at one
 * step returns before the next.
 */
#include "cli/claim_cmd.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "center/api.h"
#include "center/state.h"

namespace kestrune {
namespace {

using nlohmann::json;

// Bytes that are not valid UTF-8 are replaced in the output; the library's default handler would
// throw on them. The indent of -1 keeps the object on one line.
void printJson(std::ostream& out, const json& j) {
  out << j.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
}

void fail(std::ostream& out, bool asJson, const std::string& text) {
  if (asJson)
    printJson(out, json{{"error", text}});
  else
    fmt::print(out, "生成装机码失败：{}\n", text);
}

}  // namespace

// A repeated "--count" is allowed and the last one wins, but each value must pass: "--count 3
// --count 7" gives 7, "--count 99 --count 7" gives none.
std::optional<int64_t> claimCountOf(const std::vector<std::string>& args) {
  int64_t n = 1;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--count" || i + 1 >= args.size()) return std::nullopt;
    const std::string& v = args[++i];
    // The whole word is the number: "5x" or "" is a typo, not 5 or 1.
    auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // A number too large for int64_t fails through r.ec; "5x" parses as 5 but leaves r.ptr before
    // the end.
    if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
    if (n < 1 || n > kClaimMax) return std::nullopt;
  }
  return n;
}

// With nowUnix 1000 and a TTL of 600, expires_at is 1600; with a TTL of 0 it is null.
json claimJson(const ClaimResult& r, int64_t nowUnix) {
  return {{"codes", r.Codes},
          {"ttl_seconds", r.TTL},
          {"expires_at", r.TTL > 0 ? json(nowUnix + r.TTL) : json(nullptr)}};
}

int cmdClaim(Os& os, const Options& opts, const std::vector<std::string>& args, bool asJson,
             std::ostream& out) {
  auto n = claimCountOf(args);
  if (!n) {
    fmt::print(out, "用法：claim [--count N] [--json]   （N 为 1 到 {}，需要先登录）\n", kClaimMax);
    return 2;
  }
  auto sess = loadSession(os);
  if (!sess || sess->Token.empty()) {
    fail(out, asJson, "未登录");
    return 1;
  }
  Client c = NewClient(CenterBase(opts.center), os);
  c.Token = sess->Token;
  auto r = c.Claim(*n);
  if (!r) {
    fail(out, asJson, r.error().msg);
    return 1;
  }
  // An answer without codes is no success: a script would go on with none.
  if (r->Codes.empty()) {
    fail(out, asJson, "中心没有给出装机码");
    return 1;
  }
  if (asJson) {
    auto now = std::chrono::system_clock::to_time_t(os.wallNow());
    printJson(out, claimJson(*r, static_cast<int64_t>(now)));
    return 0;
  }
  for (const auto& code : r->Codes) fmt::print(out, "{}\n", code);
  if (r->TTL > 0)
    fmt::print(out, "以上 {} 个装机码 {} 秒内有效，一码一机。\n", r->Codes.size(), r->TTL);
  else
    fmt::print(out, "以上 {} 个装机码，一码一机。\n", r->Codes.size());
  return 0;
}

}  // namespace kestrune
