/*
 * Answers HTTP-style requests to the center and its account service from state held in memory, so
 * a client can be exercised without the real services. A request enters through handle, where a
 * configured failure may answer it; otherwise route sends it to the account handlers, the open
 * paths or the session paths. Sign-in yields an API key, hSession trades that key for a token, and
 * the token opens what authed dispatches. An install code from hClaim is spent in hRedeem, which
 * adds a device that then moves through timed steps. Handlers share passwords, tokens, codes, keys
 * and nodes under mu_.
 */
#include "devcenter.h"

#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "center/wrenly.h"
#include "local_time.h"
#include "os/base/textfmt.h"

namespace kestrune::devcenter {

namespace {

constexpr int64_t kAccountID = 1;         // the demo account on the center
constexpr int64_t kWrenlyUserID = 10086;  // the same person on the account center
constexpr const char* kModel = "kestrune-32b";
// Lifetimes are in seconds because they are added to clock_() readings: 1800 keeps an install code
// for 30 minutes, 300 keeps an SMS code for 5.
constexpr int64_t kClaimTTL = 1800;
constexpr int64_t kSmsTTL = 300;

SimReply jsonReply(const Json& j, int status = 200) {
  SimReply r;
  r.status = status;
  r.body = writeJSON(j);
  return r;
}

template <class T>
SimReply recordReply(const T& rec) {
  return jsonReply(toJson(rec));
}

// Members of extra are copied after "ok" is set, so a member of that name would replace the true.
SimReply ok(Json extra = Json::object()) {
  Json j = Json::object();
  j["ok"] = true;
  for (auto& [k, v] : extra.items()) j[k] = v;
  return jsonReply(j);
}

// A text member of a request body; absent or null reads as empty. False when
// the member holds something other than text.
bool textOf(const Json& body, const char* key, std::string& out) {
  // Cleared first so that an absent or null member gives empty text even when the caller reuses
  // the string.
  out.clear();
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters fall outside a to z and
// pass through unchanged.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Empty text is refused, so a true result means at least one digit. The value may still be too
// large for an integer, which the caller has to check.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string baseOf(const SimRequest& req) {
  return "http://" + (req.host.empty() ? std::string("127.0.0.1") : req.host);
}

// The host of a "host:port" Host header, IPv6 brackets kept.
std::string hostOnly(const std::string& hostPort) {
  // "[::1]:8080" is cut after the bracket and gives "[::1]", since cutting at the first colon
  // would split the address. "localhost:8080" gives "localhost", and a name with no colon is
  // returned whole because find yields npos.
  if (hostPort.empty()) return "127.0.0.1";
  if (hostPort[0] == '[') return hostPort.substr(0, hostPort.find(']') + 1);
  return hostPort.substr(0, hostPort.find(':'));
}

// Whole unix seconds. A clock passed to the constructor has to use the same unit, as expiries,
// device steps and local midnight are all computed from it.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Error shape of the center paths: the text sits in error.message. Account paths use accountError
// instead, and the two are not interchangeable for a client that parses them.
SimReply centerError(int status, const std::string& msg) {
  Json j = Json::object();
  j["error"] = Json::object();
  j["error"]["message"] = msg;
  return jsonReply(j, status);
}

// Error shape of the account paths: a flat record with Success false. Refused input, such as a
// wrong password, is sent with status 200, so callers must read Success and not just the status.
SimReply accountError(int status, const std::string& msg) {
  WrenlyAck a;
  a.Success = false;
  a.Message = msg;
  SimReply r = recordReply(a);
  r.status = status;
  return r;
}

// rfind with position 0 is a prefix test. The result picks both the handler group in route and the
// error shape in handle, so a new account prefix belongs here.
bool isAccountPath(const std::string& path) {
  return path.rfind("/api/desktop/", 0) == 0 || path.rfind("/api/auth/", 0) == 0;
}

DevCenter::DevCenter(Options opt, Clock clock, Log log)
    : opt_(std::move(opt)),
      clock_(clock ? std::move(clock) : Clock(systemNow)),
      log_(std::move(log)),
      rng_(std::random_device{}()) {
  startedAt_ = clock_();
  password_ = kDemoPassword;
  // randomHex draws from the shared rng_ and expects its caller to hold mu_; the constructor
  // follows the same rule as the handlers.
  std::lock_guard lock(mu_);
  apiKey_ = "wk-" + randomHex(32);
  seed();
}

std::string DevCenter::demoAPIKey() const {
  std::lock_guard lock(mu_);
  return apiKey_;
}

// n counts hex digits, not bytes, so randomHex(40) gives 40 characters. The caller holds mu_,
// because each draw changes rng_.
std::string DevCenter::randomHex(size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += digits[rng_() % 16];
  return s;
}

// Produces codes such as KS-AB2C-9XYZ. The caller holds mu_, since both rng_ and codes_ are used.
// Letters must stay upper case, because hRedeem raises its input to upper case before the lookup.
std::string DevCenter::newCode() {
  // No 0/O or 1/I, so a code read aloud or typed from a screen survives.
  static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  auto part = [&] {
    std::string s;
    // sizeof counts the terminating zero, so one is subtracted to keep the index within the 32
    // usable characters.
    for (int i = 0; i < 4; ++i) s += alphabet[rng_() % (sizeof alphabet - 1)];
    return s;
  };
  std::string code;
  // Draws again while the code is already in codes_. hRedeem marks a spent code rather than
  // erasing it, so a spent code is not handed out a second time.
  do code = "KS-" + part() + "-" + part();
  while (codes_.count(code));
  return code;
}

// Devices that are not owned are treated as missing, so hNode answers 404 for them. The pointer
// leads into nodes_ and may be used only while mu_ is held.
DevCenter::SimNode* DevCenter::findNode(const std::string& id) {
  for (auto& s : nodes_)
    if (s.owned && s.n.NodeID == id) return &s;
  return nullptr;
}

// Failure rules come before routing, so a request that matches one changes no state. The first
// match wins, which makes the order of opt_.fails significant.
SimReply DevCenter::handle(const SimRequest& req) {
  SimReply r;
  const FailRule* rule = nullptr;
  for (const auto& f : opt_.fails) {
    // A trailing star makes the rule a prefix: "/api/keys*" matches both "/api/keys" and
    // "/api/keys/3/revoke", and a lone "*" matches every path. Without the star the whole path
    // must be equal.
    bool prefix = !f.path.empty() && f.path.back() == '*';
    if (prefix ? req.path.rfind(f.path.substr(0, f.path.size() - 1), 0) == 0 : req.path == f.path) {
      rule = &f;
      break;
    }
  }
  if (rule) {
    std::string msg = fmt::format("模拟故障：{} 固定返回 HTTP {}", req.path, rule->status);
    // A simulated failure keeps the error shape of the path it replaces, so the client parses it
    // as it would a real one.
    r = isAccountPath(req.path) ? accountError(rule->status, msg) : centerError(rule->status, msg);
  } else {
    r = route(req);
  }
  if (log_ && !opt_.quiet)
    log_(fmt::format("[{}] {} {} → {}", localClock(clock_()), req.method, req.path, r.status));
  return r;
}

// The order of checks decides which error a caller sees: an unknown path gives 404 and a wrong
// method 405 before the session is looked at, and the body is parsed only after the token is
// accepted.
SimReply DevCenter::route(const SimRequest& req) {
  const std::string& p = req.path;
  const std::string& m = req.method;
  auto only = [&](const char* method) {
    return centerError(405, fmt::format("这个接口只接受 {} 请求", method));
  };
  // Returns nullopt on success and a ready error reply otherwise. A blank body becomes an empty
  // object, so handlers can call find on it and report the missing member themselves.
  auto parseBody = [&](Json& out) -> std::optional<SimReply> {
    out = Json::object();
    if (trimSpace(req.body).empty()) return std::nullopt;
    auto j = parseJson(req.body);
    if (!j) return centerError(400, "请求体不是合法的 JSON：" + j.error().msg);
    if (!j->is_object()) return centerError(400, "请求体必须是一个 JSON 对象");
    out = std::move(*j);
    return std::nullopt;
  };

  if (isAccountPath(p)) {
    if (m != "POST") return accountError(405, "这个接口只接受 POST 请求");
    Json body;
    // The reply made by parseBody has the center's shape, so it is dropped here and the error is
    // rebuilt in the account shape.
    if (auto bad = parseBody(body)) return accountError(400, "请求体不是合法的 JSON 对象");
    return account(req, body);
  }

  // Paths that need no session.
  if (p == "/api/public") return m == "GET" ? hPublic() : only("GET");
  if (p == "/api/client/latest") return m == "GET" ? hClientLatest(req) : only("GET");
  if (p.rfind("/download/", 0) == 0 || p.rfind("/cdn/", 0) == 0)
    return m == "GET" || m == "HEAD" ? hDownload(req) : only("GET");
  if (p == "/api/session" || p == "/node/claim") {
    if (m != "POST") return only("POST");
    Json body;
    if (auto bad = parseBody(body)) return *bad;
    return p == "/api/session" ? hSession(body) : hRedeem(req, body);
  }

  // Paths that need the session token.
  bool known = p == "/api/me" || p == "/api/earnings" || p == "/api/keys" || p == "/api/claim" ||
               p == "/api/usage" || p == "/api/password" || p.rfind("/api/keys/", 0) == 0 ||
               p.rfind("/api/nodes/", 0) == 0;
  if (!known) return centerError(404, "没有这个接口：" + p);
  // Three paths are read-only, /api/keys takes GET to list and POST to create, and the other
  // session paths take POST. GET on /api/claim therefore gives 405, as does POST on /api/me.
  bool getOnly = p == "/api/me" || p == "/api/earnings" || p == "/api/usage";
  if (getOnly && m != "GET") return only("GET");
  if (!getOnly && p != "/api/keys" && m != "POST") return only("POST");
  if (p == "/api/keys" && m != "GET" && m != "POST") return only("GET 或 POST");

  const std::string& auth = req.authorization;
  // The scheme is matched exactly, with one space, and 7 is the length of "Bearer ". A header with
  // nothing but blanks after it counts as not signed in.
  if (auth.rfind("Bearer ", 0) != 0 || trimSpace(auth.substr(7)).empty())
    return centerError(401, "请先登录");
  // Stands before the lookup, so with this option set even a token just issued is answered with
  // 401, which lets a client's expired-session path be tried.
  if (opt_.rejectTokens) return centerError(401, "登录已失效，请重新登录");
  {
    // The lock covers just the lookup and is released before authed runs, because the handlers
    // take mu_ themselves.
    std::lock_guard lock(mu_);
    if (!tokens_.count(trimSpace(auth.substr(7))))
      return centerError(401, "会话无效或已过期，请重新登录");
  }
  // A GET skips parsing and leaves body default-constructed. The handlers that a GET reaches in
  // authed take no body; one that reads members would need parsing here first.
  Json body;
  if (m == "POST")
    if (auto bad = parseBody(body)) return *bad;
  return authed(req, body);
}

SimReply DevCenter::account(const SimRequest& req, const Json& body) {
  const std::string& p = req.path;
  if (p == "/api/desktop/login" || p == "/api/desktop/sms-login") {
    SimReply r = p == "/api/desktop/login" ? hLogin(body) : hSmsLogin(body);
    // A refusal can also have status 200, so the empty body is what marks an accepted sign-in. A
    // handler that wrote a body on success would bypass the login record below.
    if (r.status != 200 || !r.body.empty()) return r;
    // An accepted sign-in: the login reply carries the address it came in on.
    WrenlyLogin l;
    l.Success = true;
    l.Message = "登录成功";
    // The key the client later passes to hSession. demoAPIKey locks mu_ itself, which works here
    // because the sign-in handler has returned and released its lock.
    l.APIKey = demoAPIKey();
    l.BaseURL = baseOf(req) + "/v1";
    l.Model = kModel;
    l.User.ID = kWrenlyUserID;
    l.User.Name = kDemoDisplayName;
    return recordReply(l);
  }
  if (p == "/api/auth/sms/send") return hSmsSend(body);
  if (p == "/api/desktop/usage") return hUsageByKey(body);
  return accountError(404, "没有这个接口：" + p);
}

// Password sign-in; an empty reply body means accepted (the caller writes it).
SimReply DevCenter::hLogin(const Json& body) {
  std::string user, pw;
  if (!textOf(body, "username", user) || !textOf(body, "password", pw))
    return accountError(400, "账号和密码都要是文字");
  // Members of the wrong type are a malformed request and give 400; empty or wrong credentials are
  // an ordinary refusal and give 200 with Success false.
  if (user.empty() || pw.empty()) return accountError(200, "请输入账号和密码");
  std::lock_guard lock(mu_);
  if (user != kDemoUser || pw != password_) return accountError(200, "账号或密码错误");
  return SimReply{200, "", "", ""};
}

SimReply DevCenter::hSmsSend(const Json& body) {
  std::string phone, purpose;
  if (!textOf(body, "phone", phone) || !textOf(body, "purpose", purpose))
    return accountError(400, "手机号要是文字");
  if (purpose != "login") return accountError(200, "不支持的验证码用途");
  // The length is tested first, so phone[0] is read only when there are 11 characters.
  if (phone.size() != 11 || phone[0] != '1' || !allDigits(phone))
    return accountError(200, "手机号格式不对");
  if (phone != kDemoPhone)
    return accountError(
        200, fmt::format("这个手机号还没有注册啾啾账号（演示账号的手机号是 {}）", kDemoPhone));
  std::string code;
  {
    std::lock_guard lock(mu_);
    // Padded to six digits, so a draw of 42 becomes "000042". Storing it by phone replaces an
    // earlier code, and just the latest one signs in.
    code = fmt::format("{:06}", rng_() % 1000000);
    smsCodes_[phone] = {code, clock_() + kSmsTTL};
  }
  // This is how the user learns the code, so it is logged even when opt_.quiet silences the
  // request lines. The lock has been released by now, so the callback does not run under mu_.
  if (log_) log_(fmt::format("短信验证码（{}）：{}", phone, code));
  WrenlyAck a;
  a.Success = true;
  a.Message = "验证码已发送";
  return recordReply(a);
}

SimReply DevCenter::hSmsLogin(const Json& body) {
  std::string phone, code;
  if (!textOf(body, "phone", phone) || !textOf(body, "code", code))
    return accountError(400, "手机号和验证码都要是文字");
  std::lock_guard lock(mu_);
  auto it = smsCodes_.find(phone);
  // A missing, expired or different code gets the same answer. The expiry second still counts: a
  // code sent at 1000 is accepted up to and including 1300.
  if (it == smsCodes_.end() || it->second.second < clock_() || it->second.first != trimSpace(code))
    return accountError(200, "验证码错误或已过期");
  smsCodes_.erase(it);  // a code signs in once
  return SimReply{200, "", "", ""};
}

SimReply DevCenter::hUsageByKey(const Json& body) {
  std::string key;
  if (!textOf(body, "api_key", key)) return accountError(400, "api_key 要是文字");
  // Authorised by the API key in the body rather than by a session token. demoAPIKey takes the
  // lock, so this handler must not hold it here.
  if (key.empty() || key != demoAPIKey()) return accountError(200, "凭据无效或已过期");
  WrenlyUsage u;
  u.Success = true;
  u.HasDetail = true;
  u.UserID = kWrenlyUserID;
  u.Username = kDemoUser;
  u.DisplayName = kDemoDisplayName;
  // These figures are constants and do not follow the per-device numbers that hUsage adds up.
  u.Balance = 128.56;
  u.Used = 21.44;
  u.RequestCount = 1382;
  u.FreeCallsLeft = 50;
  u.Group = "default";
  return recordReply(u);
}

SimReply DevCenter::hSession(const Json& body) {
  std::string key, nick;
  if (!textOf(body, "api_key", key) || !textOf(body, "nickname", nick))
    return centerError(400, "api_key 和 nickname 都要是文字");
  if (key.empty()) return centerError(400, "缺少 api_key");
  std::lock_guard lock(mu_);
  if (key != apiKey_) return centerError(403, "啾啾账号钥匙无效，请重新登录");
  SessionExchange s;
  // Each exchange adds a fresh token and leaves earlier ones in tokens_, so several clients can be
  // signed in at the same time.
  s.Token = "kst_" + randomHex(40);
  tokens_.insert(s.Token);
  s.AccountID = kAccountID;
  s.Name = kDemoDisplayName;
  s.Username = kDemoUser;
  s.Message = "ok";
  return recordReply(s);
}

// Runs after route has checked path, method and token. It relies on that list of known paths:
// whatever matches none of the tests here is taken to begin with "/api/nodes/".
SimReply DevCenter::authed(const SimRequest& req, const Json& body) {
  const std::string& p = req.path;
  if (p == "/api/me") return hMe(req);
  if (p == "/api/earnings") return hEarnings();
  if (p == "/api/usage") return hUsage(req);
  if (p == "/api/keys") return req.method == "GET" ? hKeys() : hCreateKey(body);
  if (p == "/api/claim") return hClaim(req, body);
  if (p == "/api/password") return hPassword(body);
  if (p.rfind("/api/keys/", 0) == 0) {
    // 10 is the length of "/api/keys/". For "/api/keys/7/revoke" rest is "7/revoke", the slash is
    // at 1 and the id is "7".
    std::string rest = p.substr(10);
    auto slash = rest.find('/');
    if (slash != std::string::npos && rest.substr(slash) == "/revoke")
      return hRevokeKey(rest.substr(0, slash));
    return centerError(404, "没有这个接口：" + p);
  }
  std::string rest = p.substr(11);  // after "/api/nodes/"
  auto slash = rest.find('/');
  if (slash == std::string::npos || slash == 0) return centerError(404, "没有这个接口：" + p);
  // The action is everything after the first slash: "nd-new01/stop" gives id "nd-new01" and action
  // "stop", while "nd-new01/stop/x" gives "stop/x" and is refused.
  std::string action = rest.substr(slash + 1);
  if (action != "retry" && action != "start" && action != "stop" && action != "rename")
    return centerError(404, "没有这个接口：" + p);
  return hNode(rest.substr(0, slash), action, body);
}

SimReply DevCenter::hMe(const SimRequest& req) {
  State st;
  st.Account = Json::object();
  st.Account["id"] = kAccountID;
  st.Account["name"] = kDemoDisplayName;
  st.Account["username"] = kDemoUser;
  st.Account["email"] = "demo@kestrune.dev";
  st.PublicBase = baseOf(req);
  st.InstallURL = baseOf(req) + "/install";
  st.Model = kModel;
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  // Device states change by due time, so settle must run before they are read. Nodes and keys are
  // then taken under one lock with one value of now, so the reply shows a single moment.
  settle(now);
  st.Nodes = ownedNodes(now);
  st.Keys = keyList();
  return recordReply(st);
}

SimReply DevCenter::hPublic() {
  PublicInfo pi;
  pi.Nodes = List<Node>(std::vector<Node>{});
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  settle(now);
  for (const auto& s : nodes_) {
    Node n = served(s, now);
    // A local copy, so blanking fields below leaves the stored device intact. TotalNodes counts
    // every device, while OnlineNodes and the list take just those that are alive.
    ++pi.TotalNodes;
    if (!Alive(n, now)) continue;
    ++pi.OnlineNodes;
    // The public list carries no owner's private details.
    n.LastIP.clear();
    n.EngineDir.clear();
    n.DebugOpen = false;
    n.DebugUntil = 0;
    pi.Nodes.push_back(std::move(n));
  }
  // Held at zero if the clock is set back, so the totals never drop below their base. After 60
  // seconds tokens have grown by 144,000 and requests by 180.
  int64_t up = std::max<int64_t>(0, now - startedAt_);
  pi.TokensServed = 3'861'204'517 + up * 2400;
  pi.Requests = 4'212'880 + up * 3;
  return recordReply(pi);
}

SimReply DevCenter::hEarnings() {
  std::lock_guard lock(mu_);
  return recordReply(earnings(clock_()));
}

SimReply DevCenter::hKeys() {
  std::lock_guard lock(mu_);
  return recordReply(keyList());
}

SimReply DevCenter::hCreateKey(const Json& body) {
  std::string kind, name;
  if (!textOf(body, "kind", kind) || !textOf(body, "name", name))
    return centerError(400, "kind 和 name 都要是文字");
  if (kind != "client" && kind != "supply")
    return centerError(400, "钥匙类型只能是 client（调用）或 supply（供给）");
  name = trimSpace(name);
  // Counted in code points, so 40 Chinese characters fit although they take more bytes. The name
  // was trimmed before this and may be empty.
  if (codePoints(name) > 40) return centerError(400, "钥匙名称太长（最多 40 个字）");
  std::lock_guard lock(mu_);
  NewKey nk;
  // The full key exists in this reply alone; the stored record keeps a prefix, so the key cannot
  // be shown again later.
  nk.Key = (kind == "client" ? "ks-" : "ksp-") + randomHex(40);
  nk.KeyID = nextKeyID_++;
  nk.Kind = kind;
  nk.Warn = "完整钥匙只显示这一次，请现在保存";
  Key k;
  k.ID = nk.KeyID;
  k.Kind = kind;
  k.Name = name;
  // Both lengths include the kind marker: "ks-" plus 6 random digits is 9, "ksp-" plus 4 is 8.
  k.Prefix = nk.Key.substr(0, kind == "client" ? 9 : 8);
  k.CreatedAt = clock_();
  k.Role = kind == "client" ? "user" : "node";
  keys_.push_back(std::move(k));
  return recordReply(nk);
}

SimReply DevCenter::hRevokeKey(const std::string& idText) {
  int64_t id = 0;
  auto r = std::from_chars(idText.data(), idText.data() + idText.size(), id);
  // from_chars accepts a minus sign and stops quietly at the first non-digit, so "-5" and "5x" are
  // caught by allDigits. Its error code catches numbers too large for int64_t.
  if (!allDigits(idText) || r.ec != std::errc()) return centerError(400, "钥匙编号要是数字");
  std::lock_guard lock(mu_);
  for (auto& k : keys_) {
    if (k.ID != id) continue;
    if (!k.RevokedAt) k.RevokedAt = clock_();  // revoking twice keeps the first time
    Json extra = Json::object();
    extra["key_id"] = id;
    return ok(extra);
  }
  return centerError(404, "找不到这把钥匙");
}

SimReply DevCenter::hClaim(const SimRequest& req, const Json& body) {
  int64_t n = 0;
  auto it = body.find("n");
  if (it != body.end() && !it->is_null()) {
    if (!it->is_number_integer()) return centerError(400, "n 要是整数");
    n = it->get<int64_t>();
  }
  // An absent or null n is still 0 here and is refused by the same range check.
  if (n < 1 || n > 20) return centerError(400, "一次只能生成 1 到 20 个装机码");
  ClaimResult c;
  c.Codes = List<std::string>(std::vector<std::string>{});
  c.TTL = kClaimTTL;
  c.InstallURL = baseOf(req) + "/install";
  std::lock_guard lock(mu_);
  for (int64_t i = 0; i < n; ++i) {
    // Each code is stored before the next is drawn, so the duplicate check in newCode also covers
    // codes within the same batch.
    std::string code = newCode();
    codes_[code] = Code{clock_() + kClaimTTL, false};
    c.Codes.push_back(code);
  }
  return recordReply(c);
}

SimReply DevCenter::hRedeem(const SimRequest& req, const Json& body) {
  std::string code, host;
  if (!textOf(body, "code", code) || !textOf(body, "hostname", host))
    return centerError(400, "code 和 hostname 都要是文字");
  // Matches the stored form, so " ks-ab2c-9xyz " finds KS-AB2C-9XYZ.
  code = upper(trimSpace(code));
  host = trimSpace(host);
  if (code.empty()) return centerError(400, "缺少装机码");
  if (host.empty()) return centerError(400, "缺少主机名");
  if (codePoints(host) > 64) return centerError(400, "主机名太长（最多 64 个字）");
  // The host name has been checked by now, so a request with a bad one does not use up the code.
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  auto it = codes_.find(code);
  if (it == codes_.end()) return centerError(404, "装机码不存在，请检查后重试");
  if (it->second.used) return centerError(410, "装机码已经用过了，请重新生成");
  if (it->second.expires < now) return centerError(410, "装机码已过期，请重新生成");
  // Marked under the same lock as the checks, so two machines sending one code cannot both pass.
  it->second.used = true;

  RedeemResult rr;
  rr.CenterHost = hostOnly(req.host);
  rr.API = baseOf(req);
  rr.SupplyKey = "ksp-" + randomHex(40);
  rr.FRPToken = randomHex(32);
  rr.Image = fmt::format("kestrune-node:{}", kImageVersion);
  rr.Model = "IQ3_S";
  rr.Context = 16384;
  rr.PublicModel = kModel;

  Key k;
  // Shares the counter with hCreateKey, so ids stay distinct across both ways of making a key. As
  // there, just the prefix of the supply key is stored.
  k.ID = nextKeyID_++;
  k.Kind = "supply";
  k.Name = "供给 · " + host;
  k.Prefix = rr.SupplyKey.substr(0, 8);
  k.CreatedAt = now;
  k.Role = "node";
  keys_.push_back(std::move(k));

  // The machine shows up at once as installing, then boots and comes online.
  SimNode s;
  s.n.NodeID = fmt::format("nd-new{:02}", nextNode_++);
  s.n.Name = host;
  s.n.State = "installing";
  s.n.OS = "linux";
  s.n.Arch = "amd64";
  s.n.Quant = rr.Model;
  s.n.Context = rr.Context;
  s.n.PublicModel = kModel;
  s.n.RegisteredAt = now;
  s.n.StateDetail = NodeDetail{"verify", std::nullopt, "", nullptr};
  // Times are absolute. With settleSeconds at 5 and now at 1000, the device turns to booting at
  // 1010 and online at 1020.
  s.steps = {{now + 2 * opt_.settleSeconds, "booting"}, {now + 4 * opt_.settleSeconds, "online"}};
  nodes_.push_back(std::move(s));

  Json j = toJson(rr);
  // Added to the JSON after conversion. It points at the path that hDownload answers with a
  // redirect.
  j["image_url"] = baseOf(req) + "/download/kestrune-node.tar.gz";
  return jsonReply(j);
}

SimReply DevCenter::hUsage(const SimRequest& req) {
  int64_t since = 0;
  if (auto it = req.query.find("since"); it != req.query.end() && !it->second.empty()) {
    auto r = std::from_chars(it->second.data(), it->second.data() + it->second.size(), since);
    // The end pointer must reach the end of the text, otherwise "12abc" would pass as 12. Zero, a
    // negative number or an empty value sets no lower bound.
    if (r.ec != std::errc() || r.ptr != it->second.data() + it->second.size())
      return centerError(400, "since 要是整数（unix 秒）");
  }
  Usage u;
  u.ByAccount = List<UsageRow>(std::vector<UsageRow>{});
  u.ByNode = List<UsageRow>(std::vector<UsageRow>{});
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  int64_t midnight = now - secondsIntoLocalDay(now);
  UsageRow total;
  total.AccountID = kAccountID;
  total.Name = kDemoDisplayName;
  double latencySum = 0;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    UsageRow row;
    row.AccountID = kAccountID;
    row.NodeID = nodes_[i].n.NodeID;
    row.Name = nodes_[i].n.Name;
    // Day 0 is today and day 19 the oldest, in steps of 86400 seconds back from local midnight. If
    // since is one hour before midnight, today and yesterday count, while day 2 ended a full day
    // before midnight and is skipped.
    for (int d = 0; d < 20; ++d) {
      // A day counts when any part of it lies after `since`.
      if (since > 0 && midnight - static_cast<int64_t>(d) * 86400 + 86400 <= since) continue;
      DayFigures f = dayOf(i, d, now);
      row.Requests += f.calls;
      row.PromptTokens += f.tokensIn;
      row.CompletionTokens += f.tokensOut;
    }
    // A device with no requests in the range gets no row.
    if (row.Requests == 0) continue;
    row.TotalTokens = row.PromptTokens + row.CompletionTokens;
    row.AvgLatencyMs = nodes_[i].latencyMs;
    // Integer division gives one error per 47 requests: 940 requests show 20, and fewer than 47
    // show none. The account total adds these rounded values, so it agrees with the rows.
    row.Errors = row.Requests / 47;
    total.Requests += row.Requests;
    total.PromptTokens += row.PromptTokens;
    total.CompletionTokens += row.CompletionTokens;
    total.Errors += row.Errors;
    // Weighted by requests, so busy devices count for more: 100 calls at 200 ms and 300 at 400 ms
    // average 350, not 300.
    latencySum += row.AvgLatencyMs * static_cast<double>(row.Requests);
    u.ByNode.push_back(std::move(row));
  }
  total.TotalTokens = total.PromptTokens + total.CompletionTokens;
  // Guards the division when nothing was counted. The result is rounded to one decimal, so 123.456
  // becomes 123.5. The account row is added either way, with zeros if need be.
  if (total.Requests > 0)
    total.AvgLatencyMs = std::round(latencySum / static_cast<double>(total.Requests) * 10) / 10;
  u.ByAccount.push_back(std::move(total));
  return recordReply(u);
}

SimReply DevCenter::hClientLatest(const SimRequest& req) {
  static const char* platforms[] = {"darwin-arm64", "linux-amd64", "linux-arm64", "windows-amd64"};
  const std::string version = "0.4.20";
  std::string base = baseOf(req);
  ClientLatest cl;
  cl.Version = version;
  auto it = req.query.find("platform");
  cl.Platform = it != req.query.end() ? it->second : "";
  // Both maps must be created before the loop dereferences them.
  cl.URLs.emplace();
  cl.Versions.emplace();
  for (const char* p : platforms) {
    (*cl.URLs)[p] = fmt::format("{}/download/kestrune-client-{}-{}.zip", base, version, p);
    (*cl.Versions)[p] = version;
  }
  // URL is filled in just for a listed platform. For an absent or unknown one it is left alone,
  // and the client can still choose from the full map.
  if (auto u = cl.URLs->find(cl.Platform); u != cl.URLs->end()) cl.URL = u->second;
  cl.Notes = "收益页新增价目表；装机页在中文用户名下的路径问题已修复。";
  cl.Mandatory = false;
  return recordReply(cl);
}

SimReply DevCenter::hPassword(const Json& body) {
  std::string oldPw, newPw;
  if (!textOf(body, "old", oldPw) || !textOf(body, "new", newPw))
    return centerError(400, "old 和 new 都要是文字");
  std::lock_guard lock(mu_);
  // The old password is checked before the new one is judged. Nothing is trimmed, so blanks count
  // towards the six characters, and hLogin compares the text exactly as stored here.
  if (oldPw != password_) return centerError(400, "原密码不对");
  if (codePoints(newPw) < 6) return centerError(400, "新密码至少要 6 位");
  if (newPw == oldPw) return centerError(400, "新密码不能和原密码一样");
  password_ = newPw;
  return ok();
}

// authed lets through just four actions, which is why the last branch can assume rename. Stopping
// a stopped device or starting a running one changes nothing and still returns it with ok.
SimReply DevCenter::hNode(const std::string& id, const std::string& action, const Json& body) {
  std::string name;
  if (action == "rename" && !textOf(body, "name", name)) return centerError(400, "name 要是文字");
  std::lock_guard lock(mu_);
  int64_t now = clock_();
  // Applies steps already due, so the action is judged against the current state and not the one
  // left by the last request.
  settle(now);
  SimNode* s = findNode(id);
  if (!s) return centerError(404, "找不到这台设备：" + id);
  Node& n = s->n;
  if (action == "stop") {
    if (!n.Stopped) {
      // Freezes the last heartbeat at the moment of stopping: with now 1000 and hbLag 3 it becomes
      // 997. A device that was not live keeps its older value. This has to come before live is
      // cleared.
      s->staleHb = s->live ? now - s->hbLag : s->staleHb;
      n.Stopped = true;
      n.State = "stopped";
      n.Inflight = 0;
      n.StateDetail.reset();
      s->live = false;
      s->advancing = false;
      // Drops the remaining steps, so that no "online" step from an earlier start is left waiting
      // on a stopped device.
      s->steps.clear();
    }
  } else if (action == "start") {
    if (n.Stopped) {
      n.Stopped = false;
      n.State = "starting";
      n.StateDetail = NodeDetail{"restart", std::nullopt, "", nullptr};
      s->live = true;
      s->steps = {{now + opt_.settleSeconds, "online"}};
    }
  } else if (action == "retry") {
    if (n.Stopped) return centerError(409, "这台设备已停用，先恢复再重试");
    if (n.State != "failed" && n.State != "update_failed" && n.State != "disk_full")
      return centerError(409, "这台设备现在不需要重试");
    n.State = "starting";
    n.StateDetail = NodeDetail{"verify", std::nullopt, "", nullptr};
    // Unknown or under 20 GiB becomes 64, while exactly 20 or more is kept. Without this a device
    // that failed on a full disk would come online still showing too little space.
    if (!n.DiskFreeGiB || *n.DiskFreeGiB < 20) n.DiskFreeGiB = 64.0;  // the owner made room
    s->live = true;
    s->advancing = false;
    // Replaces the queue instead of adding to it, so leftovers of the failed attempt do not run.
    s->steps = {{now + opt_.settleSeconds, "online"}};
  } else {  // rename
    name = trimSpace(name);
    if (name.empty()) return centerError(400, "名称不能为空");
    if (codePoints(name) > 32) return centerError(400, "名称太长（最多 32 个字）");
    n.Name = name;
  }
  settle(now);  // a zero settle time finishes at once
  Json extra = Json::object();
  extra["node"] = toJson(served(*s, now));
  return ok(extra);
}

SimReply DevCenter::hDownload(const SimRequest& req) {
  if (req.path == "/download/kestrune-node.tar.gz") {
    // Built by hand because the body is plain text and jsonReply would write JSON. The target
    // under /cdn/ comes back to this method and gets the 404 below, which tells the user to pull
    // the image with docker.
    SimReply r;
    r.status = 302;
    r.location = fmt::format("{}/cdn/kestrune-node-{}.tar.gz", baseOf(req), kImageVersion);
    r.contentType = "text/plain; charset=utf-8";
    r.body = "Found: " + r.location + "\n";
    return r;
  }
  if (req.path.rfind("/cdn/kestrune-node-", 0) == 0)
    return centerError(404, "模拟平台不提供离线镜像包，请用 docker pull 取镜像");
  return centerError(404, "没有这个下载：" + req.path);
}

}  // namespace kestrune::devcenter
