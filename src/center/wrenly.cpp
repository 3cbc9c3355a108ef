/*
 * Signs in at the account center, asks it for codes and usage, and trades the resulting API key
 * for a session at the compute center. The account calls share one typed POST helper and then
 * judge the decoded record by its Success flag, so a failed exchange and a refusal both reach the
 * caller as an error. Sign-in comes first, since exchangeForCenterSession needs its key; the
 * Session it returns is not saved here.
 */
#include "center/wrenly.h"

#include <fmt/format.h>

#include "center/api.h"
#include "center/http.h"
#include "os/base/textfmt.h"
#include "os/os.h"

namespace kestrune {

std::string WrenlyBase(const std::string& value) {
  std::string v = trimSpace(value);
  if (!v.empty()) {
    // Request paths begin with a slash, so one left on the base would double it: "host/" plus
    // "/api/x" would give "host//api/x".
    v = trimTrailingSlashes(v);
    // A value of slashes only means nothing usable was given.
    if (!v.empty()) return v;
  }
  return kDefaultWrenly;
}

// Passes on whatever reply httpDo returns with its status unjudged; an error means there was no
// reply to pass on.
Result<WrenlyReply> wrenlyPostRaw(const std::string& base, const std::string& path,
                                  const Json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = base + path;
  req.timeoutMs = 20000;
  req.maxBytes = 1u << 20;
  req.headers = {"Content-Type: application/json", std::string("User-Agent: ") + kUserAgent};
  req.body = writeJSON(body);
  auto r = httpDo(req);
  if (!r) return fail(fmt::format("连不上啾啾账号中心（{}）：{}", base, r.error().msg));
  return WrenlyReply{r->status, std::move(r->body)};
}

namespace {

template <class T>
Result<T> post(const std::string& base, const std::string& path, const Json& body) {
  T out{};
  if (auto st = wrenlyPost(base, path, body, out); !st) return std::unexpected(st.error());
  return out;
}

// Shared by both sign-in ways. A success without a key becomes an error, because the next step
// cannot work without one. On refusal the server's own message wins, and `refused` is shown only
// when that is empty.
Result<WrenlyLogin> login(const std::string& base, const std::string& path, const Json& body,
                          const char* refused) {
  auto r = post<WrenlyLogin>(base, path, body);
  if (!r) return r;
  if (r->Success) {
    if (r->APIKey.empty()) return fail("账号中心没有下发钥匙，请联系管理员");
    return r;
  }
  return fail(r->Message.empty() ? refused : r->Message);
}

}  // namespace

Result<WrenlyLogin> WrenlyLoginPassword(const std::string& base, const std::string& username,
                                        const std::string& password) {
  return login(base, "/api/desktop/login",
               sortedObject({{"password", password}, {"username", username}}), "账号或密码错误");
}

Result<WrenlyLogin> WrenlyLoginSms(const std::string& base, const std::string& phone,
                                   const std::string& code) {
  return login(base, "/api/desktop/sms-login", sortedObject({{"code", code}, {"phone", phone}}),
               "验证码错误或已过期");
}

Status WrenlySendSms(const std::string& base, const std::string& phone) {
  auto r = post<WrenlyAck>(base, "/api/auth/sms/send",
                           sortedObject({{"phone", phone}, {"purpose", "login"}}));
  if (!r) return std::unexpected(r.error());
  if (r->Success) return {};
  return fail(r->Message.empty() ? "验证码发送失败" : r->Message);
}

Result<WrenlyUsage> WrenlyUsageByKey(const std::string& base, const std::string& apiKey) {
  auto r = post<WrenlyUsage>(base, "/api/desktop/usage", sortedObject({{"api_key", apiKey}}));
  if (!r) return r;
  if (r->Success) return r;
  return fail(r->Message.empty() ? "凭据无效或已过期" : r->Message);
}

// The user id is ignored: the account ID comes from the center's reply.
Result<Session> exchangeForCenterSession(const std::string& centerBase, const std::string& apiKey,
                                         int64_t /*userID*/, const std::string& nickname) {
  const std::string& base = centerBase;
  Client c = NewClient(base);
  Json body = sortedObject({{"api_key", apiKey}, {"nickname", nickname}});
  SessionExchange ex;
  auto st = c.call("POST", "/api/session", &body, &ex);
  if (!st) {
    // A missing endpoint is recognised by the error text alone, so this branch depends on the
    // wording Client produces. Lowercasing lets "Not Found" match as well.
    std::string l = lower(st.error().msg);
    if (l.find("404") != std::string::npos || l.find("not found") != std::string::npos)
      return fail(fmt::format(
          "账号中心已登录成功（{}），但算力平台还没接通 —— 正在升级中，稍后再试", nickname));
    return std::unexpected(st.error());
  }
  // An empty token stands for no session in replyIsCurrent, so a Session must not be built with
  // one.
  if (ex.Token.empty()) return fail("算力平台没有返回会话令牌");
  Session s;
  s.Center = base;
  s.Token = ex.Token;
  s.WrenlyAPIKey = apiKey;
  s.Account.ID = ex.AccountID;
  s.Account.Name = ex.Name.empty() ? nickname : ex.Name;
  s.Account.Username = ex.Username;
  return s;
}

}  // namespace kestrune
