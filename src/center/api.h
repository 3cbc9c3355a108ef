// The center client: one HTTP JSON client for every conversation with the
// center, used by the window, the agent and the command line.
//
// It owns the wire rules: headers, the bearer token, at most three attempts
// (pauses 400 ms and 1200 ms) for transient transport failures only, a 4 MiB
// reply limit, and the mapping of failures to Chinese texts. A rejected session
// (HTTP 401) comes back as an Error of kind Auth.
//
// Thread-safety: a Client holds no mutable state besides `Token`, which is set
// once before the first call; one Client may serve calls from several tasks.
// Every call blocks (up to 3 × 30 s plus pauses): never call on a UI thread.
#pragma once

#include <optional>
#include <string>

#include "center/jsoncodec.h"
#include "center/records.h"
#include "os/base/error.h"

namespace kestrune {

// Built-in addresses (settings; HTTPS without a path).
inline constexpr const char* kDefaultCenter = "https://center.kestrune.com";
// What Me reports when the center's reply holds no account object.
inline constexpr const char* kNoAccountInReply = "中心的回复里没有账号信息，请稍后再试";

// A center address as requests use it: every trailing "/" removed; the
// built-in default when nothing is left.
std::string CenterBase(const std::string& center);
// The effective center address, resolved once by the command line: the
// --center value, else KESTRUNE_CENTER, else the built-in default (each as
// CenterBase has it).
std::string resolveCenter(const std::string& centerOption,
                          const std::optional<std::string>& centerEnv);

class Os;

struct HttpSettings {
  long timeoutMs = 30000;
  // Whose sleep the pauses between attempts are (a test's fake records them);
  // none: the calling thread sleeps for real. Outlives the client.
  Os* os = nullptr;
};

class Client {
 public:
  std::string Base;
  std::string Token;
  HttpSettings HTTP;

  // One request: method, path (appended to Base), optional JSON body. On a
  // reply below 400 with a non-empty body, `out` (when given) receives it.
  Status doRequest(const std::string& method, const std::string& path, const Json* body,
                   Json* out) const;

  template <class T>
  Status call(const std::string& method, const std::string& path, const Json* body, T* out) const {
    Json raw;
    auto st = doRequest(method, path, body, out ? &raw : nullptr);
    if (!st) return st;
    if (out && !raw.is_discarded()) return decodeJsonValue(raw, *out);
    return {};
  }

  // The account's state; a reply without an account object is an error of
  // kind BadReply (kNoAccountInReply).
  Result<State> Me() const;
  Result<ClaimResult> Claim(int64_t n) const;
  Result<RedeemResult> Redeem(const std::string& code, const std::string& hostname) const;
  Result<PublicInfo> Public() const;
  Result<Earnings> GetEarnings() const;
  Result<List<Key>> Keys() const;
  Result<NewKey> CreateKey(const std::string& kind, const std::string& name) const;
  Status RevokeKey(int64_t id) const;
  Result<Usage> GetUsage(int64_t since) const;
  Result<ClientLatest> GetClientLatest(const std::string& platform) const;
  // POST /api/nodes/<id>/<action> with {} (retry, start, stop).
  Status NodeAction(const std::string& nodeID, const std::string& action) const;
  Status RenameNode(const std::string& nodeID, const std::string& name) const;
  Status ChangePassword(const std::string& oldPw, const std::string& newPw) const;
};

// A client on `base` unchanged; empty: the built-in default. Token empty.
Client NewClient(const std::string& base);
// The same, pausing between attempts with the sleep of `os` (which outlives
// the client).
Client NewClient(const std::string& base, Os& os);

// True when the failure text (any case) names a transient network failure.
bool isRetryableNetErr(const std::string& msg);
// The user-facing text for a center that cannot be reached.
std::string netErrMsg(const std::string& base, const std::string& errMsg);

// A JSON object whose keys are written in alphabetical order (request bodies).
Json sortedObject(std::initializer_list<std::pair<std::string, Json>> kv);

}  // namespace kestrune
