// The account-center client ("啾啾账号") and the exchange of its API key for
// a center session.
//
// Stateless and blocking; call from a background task. Every failure's text
// is the message to show, unchanged.
#pragma once

#include <cstdint>
#include <string>

#include "center/jsoncodec.h"
#include "center/records.h"
#include "os/base/error.h"

namespace kestrune {

inline constexpr const char* kDefaultWrenly = "https://account.wrenly.cn";

struct WrenlyUser {
  int64_t ID = 0;
  std::string Name;
  template <class V>
  void visit(V& v) {
    v("id", ID);
    v("name", Name);
  }
};

struct WrenlyLogin {
  bool Success = false;
  std::string Message, APIKey, BaseURL, Model;
  WrenlyUser User;
  template <class V>
  void visit(V& v) {
    v("success", Success);
    v("message", Message);
    v("api_key", APIKey);
    v("base_url", BaseURL);
    v("model", Model);
    v("user", User);
  }
};

struct WrenlyAck {
  bool Success = false;
  std::string Message;
  template <class V>
  void visit(V& v) {
    v("success", Success);
    v("message", Message);
  }
};

struct WrenlyUsage {
  bool Success = false;
  std::string Message;
  bool HasDetail = false;
  int64_t UserID = 0;
  std::string Username, DisplayName;
  double Balance = 0, Used = 0;
  int64_t RequestCount = 0, FreeCallsLeft = 0;
  std::string Group;
  template <class V>
  void visit(V& v) {
    v("success", Success);
    v("message", Message);
    v("has_detail", HasDetail);
    v("user_id", UserID);
    v("username", Username);
    v("display_name", DisplayName);
    v("balance", Balance);
    v("used", Used);
    v("request_count", RequestCount);
    v("free_calls_left", FreeCallsLeft);
    v("group", Group);
  }
};

// The account center's address from KESTRUNE_WRENLY_BASE's value (resolved
// once by the command line): trimmed of blanks and trailing "/", else the
// default.
std::string WrenlyBase(const std::string& value);

struct WrenlyReply {
  long status = 0;
  std::string body;
};
// One POST of `body` to base+path (20 s, one attempt, 1 MiB kept).
Result<WrenlyReply> wrenlyPostRaw(const std::string& base, const std::string& path,
                                  const Json& body);

// wrenlyPostRaw, then the body decoded into `out` whatever the HTTP status.
template <class T>
Status wrenlyPost(const std::string& base, const std::string& path, const Json& body, T& out) {
  auto r = wrenlyPostRaw(base, path, body);
  if (!r) return std::unexpected(r.error());
  if (!decodeJson(r->body, out))
    return fail("账号中心返回了无法解析的内容（HTTP " + std::to_string(r->status) + "）");
  return {};
}

// `base`: the account center's address (WrenlyBase).
Result<WrenlyLogin> WrenlyLoginPassword(const std::string& base, const std::string& username,
                                        const std::string& password);
Status WrenlySendSms(const std::string& base, const std::string& phone);
Result<WrenlyLogin> WrenlyLoginSms(const std::string& base, const std::string& phone,
                                   const std::string& code);
Result<WrenlyUsage> WrenlyUsageByKey(const std::string& base, const std::string& apiKey);

// Trades an account-center API key for a center session. Stores nothing.
Result<Session> exchangeForCenterSession(const std::string& centerBase, const std::string& apiKey,
                                         int64_t userID, const std::string& nickname);

}  // namespace kestrune
