/*
 * Turns calls for account state, claims, keys, usage and nodes into JSON requests against one base
 * address, and replies into records or error texts. Requests meet in Client::doRequest, which
 * sends through httpDo, repeats transient failures and words what remains. Methods that return a
 * record reach it through get and Client::call, which decode the JSON; Me and the methods that
 * return only a Status use it directly. Base and Token are read afresh for each request, so both
 * must be set before calling.
 */
#include "center/api.h"

#include <map>
#include <thread>

#include <fmt/format.h>

#include "center/http.h"
#include "os/base/textfmt.h"
#include "os/os.h"

namespace kestrune {

namespace {

// The explicit port of a base address's host part, else "443".
std::string portOf(const std::string& base) {
  auto scheme = base.find("://");
  if (scheme == std::string::npos) return "443";
  std::string rest = base.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string port;
  // A bracketed IPv6 host contains colons itself, so only one directly after the "]" starts a
  // port.
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return "443";
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    port = rest.substr(colon + 1);
  }
  for (char c : port)
    if (c < '0' || c > '9') return "443";
  return port.empty() ? "443" : port;
}

}  // namespace

std::string CenterBase(const std::string& center) {
  std::string base = trimTrailingSlashes(center);
  return base.empty() ? kDefaultCenter : base;
}

std::string resolveCenter(const std::string& centerOption,
                          const std::optional<std::string>& centerEnv) {
  // The choice is made before trimming: an option of "/" gives the built-in default and the
  // environment value is not consulted. An unset and an empty environment value count the same.
  if (!centerOption.empty()) return CenterBase(centerOption);
  return CenterBase(centerEnv.value_or(""));
}

Client NewClient(const std::string& base) {
  Client c;
  // No trimming happens here, so a base with a trailing slash should pass through CenterBase
  // first.
  c.Base = base.empty() ? kDefaultCenter : base;
  return c;
}

Client NewClient(const std::string& base, Os& os) {
  Client c = NewClient(base);
  c.HTTP.os = &os;
  return c;
}

bool isRetryableNetErr(const std::string& msg) {
  if (msg.empty()) return false;
  // The words below are lower case while transports report texts such as "EOF" and "TLS handshake
  // timeout", so without lowering those would not be retried.
  std::string l = lower(msg);
  static const char* words[] = {"tls handshake timeout",
                                "timeout",
                                "connection reset",
                                "connection refused",
                                "broken pipe",
                                "i/o timeout",
                                "eof",
                                "temporary failure",
                                "no route to host",
                                "network is unreachable"};
  for (const char* w : words)
    if (l.find(w) != std::string::npos) return true;
  return false;
}

std::string netErrMsg(const std::string& base, const std::string& errMsg) {
  std::string l = lower(errMsg);
  auto has = [&](const char* w) { return l.find(w) != std::string::npos; };
  std::string hint;
  // The first match wins, so this test must precede the plain "timeout" one, which the same text
  // also satisfies.
  if (has("tls handshake timeout"))
    hint = "（握手超时：多为本机网络/代理/VPN 或运营商对该域名不稳定）";
  else if (has("certificate"))
    hint = "（证书校验失败：检查本机时间是否正确、是否有代理劫持 HTTPS）";
  else if (has("no such host"))
    hint = "（域名解析失败：检查 DNS，或试试用手机热点再试）";
  else if (has("connection refused"))
    hint = fmt::format("（连接被拒：{} 端口不通，检查服务是否在跑/防火墙是否放行）", portOf(base));
  else if (has("timeout"))
    hint = "（网络超时：换个网络或关掉代理再试）";
  return fmt::format("连不上中心（{}）{}：已自动重试 3 次仍未成功。{}", base, hint, errMsg);
}

Json sortedObject(std::initializer_list<std::pair<std::string, Json>> kv) {
  // The map sorts the keys and merges repeated ones; filling the object in that order gives sorted
  // output even if Json keeps insertion order.
  std::map<std::string, Json> sorted(kv.begin(), kv.end());
  Json o = Json::object();
  for (auto& [k, v] : sorted) o[k] = v;
  return o;
}

Status Client::doRequest(const std::string& method, const std::string& path, const Json* body,
                         Json* out) const {
  HttpRequest req;
  req.method = method;
  req.url = Base + path;
  req.timeoutMs = HTTP.timeoutMs;
  req.headers = {"Content-Type: application/json", std::string("User-Agent: ") + kUserAgent};
  if (!Token.empty()) req.headers.push_back("Authorization: Bearer " + Token);
  if (body) req.body = writeJSON(*body);

  // Indexed by attempt number; the zero entry only keeps the indexes aligned, since the first
  // attempt does not pause.
  static const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(0),
                                                     std::chrono::milliseconds(400),
                                                     std::chrono::milliseconds(1200)};
  std::expected<HttpReply, HttpError> r;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) {
      if (HTTP.os)
        HTTP.os->sleep(pauses[attempt]);
      else
        std::this_thread::sleep_for(pauses[attempt]);
    }
    r = httpDo(req);
    // A reply of any status ends the loop, so a 500 is not retried; after three transient failures
    // r holds the last error.
    if (r) break;
    // A malformed URL fails before any network use, so its text goes out without the "unreachable"
    // wording.
    if (r.error().kind == HttpFail::BadURL) return fail(r.error().msg);
    if (!isRetryableNetErr(r.error().msg)) break;
  }
  if (!r) {
    // The center answered, only with an oversized header, once: no "unreachable, retried".
    if (r.error().msg.find(replyHeaderTooLarge()) != std::string::npos)
      return fail(fmt::format("中心（{}）的回复读不了：{}", Base, replyHeaderTooLarge()));
    return fail(netErrMsg(Base, r.error().msg));
  }

  const HttpReply& rep = *r;
  if (rep.status < 400) {
    // Without out the body is not parsed, so its content cannot fail the call. With out, an empty
    // body leaves the discarded marker, which Client::call takes as "nothing to decode".
    if (out) {
      *out = Json(Json::value_t::discarded);
      if (!rep.body.empty()) {
        auto j = parseJson(rep.body);
        if (!j) return std::unexpected(j.error());
        *out = std::move(*j);
      }
    }
    return {};
  }
  std::string msg;
  // Looks for {"error":{"message":"..."}}; any other shape, or a body that does not parse, leaves
  // msg empty and falls through to the generic texts.
  if (auto j = parseJson(rep.body); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) msg = m->get<std::string>();
    }
  }
  // The center's own words win, but a 401 keeps kind Auth either way, so callers can detect a lost
  // session without reading the text.
  if (!msg.empty()) return fail(msg, rep.status == 401 ? ErrorKind::Auth : ErrorKind::Plain);
  if (rep.status == 401) return fail("登录已失效，请重新登录", ErrorKind::Auth);
  return fail(fmt::format("中心返回 {}", rep.status));
}

namespace {
template <class T>
Result<T> get(const Client& c, const std::string& method, const std::string& path,
              const Json* body) {
  // Value-initialised because an empty successful reply leaves it untouched: the caller then gets
  // a default T, not an error.
  T out{};
  auto st = c.call(method, path, body, &out);
  if (!st) return std::unexpected(st.error());
  return out;
}
}  // namespace

Result<State> Client::Me() const {
  // Uses doRequest instead of get, which would turn an empty reply into a default State; here the
  // discarded marker is no object and is refused below.
  Json raw;
  auto st = doRequest("GET", "/api/me", nullptr, &raw);
  if (!st) return std::unexpected(st.error());
  // An empty or foreign reply would read as an account without a name or
  // devices, shown as if all were well.
  auto acc = raw.is_object() ? raw.find("account") : raw.end();
  if (!raw.is_object() || acc == raw.end() || !acc->is_object())
    return fail(kNoAccountInReply, ErrorKind::BadReply);
  State out;
  if (auto d = decodeJsonValue(raw, out); !d) return std::unexpected(d.error());
  return out;
}

Result<ClaimResult> Client::Claim(int64_t n) const {
  Json b = sortedObject({{"n", n}});
  return get<ClaimResult>(*this, "POST", "/api/claim", &b);
}

Result<RedeemResult> Client::Redeem(const std::string& code, const std::string& hostname) const {
  Json b = sortedObject({{"code", code}, {"hostname", hostname}});
  return get<RedeemResult>(*this, "POST", "/node/claim", &b);
}

Result<PublicInfo> Client::Public() const {
  return get<PublicInfo>(*this, "GET", "/api/public", nullptr);
}

Result<Earnings> Client::GetEarnings() const {
  return get<Earnings>(*this, "GET", "/api/earnings", nullptr);
}

Result<List<Key>> Client::Keys() const {
  return get<List<Key>>(*this, "GET", "/api/keys", nullptr);
}

Result<NewKey> Client::CreateKey(const std::string& kind, const std::string& name) const {
  Json b = sortedObject({{"kind", kind}, {"name", name}});
  return get<NewKey>(*this, "POST", "/api/keys", &b);
}

Status Client::RevokeKey(int64_t id) const {
  return doRequest("POST", fmt::format("/api/keys/{}/revoke", id), nullptr, nullptr);
}

Result<Usage> Client::GetUsage(int64_t since) const {
  std::string path = "/api/usage";
  // Zero or a negative value means no lower bound is sent; 5 gives "/api/usage?since=5".
  if (since > 0) path += fmt::format("?since={}", since);
  return get<Usage>(*this, "GET", path, nullptr);
}

Result<ClientLatest> Client::GetClientLatest(const std::string& platform) const {
  std::string path = "/api/client/latest";
  if (!platform.empty()) path += "?platform=" + queryEscape(platform);
  return get<ClientLatest>(*this, "GET", path, nullptr);
}

Status Client::NodeAction(const std::string& nodeID, const std::string& action) const {
  Json b = Json::object();
  // Passing a target makes doRequest parse a non-empty reply, so one that is not JSON fails the
  // call although its content is dropped.
  Json ignored;
  return doRequest("POST", "/api/nodes/" + nodeID + "/" + action, &b, &ignored);
}

Status Client::RenameNode(const std::string& nodeID, const std::string& name) const {
  Json b = sortedObject({{"name", name}});
  Json ignored;
  return doRequest("POST", "/api/nodes/" + nodeID + "/rename", &b, &ignored);
}

Status Client::ChangePassword(const std::string& oldPw, const std::string& newPw) const {
  Json b = sortedObject({{"new", newPw}, {"old", oldPw}});
  return doRequest("POST", "/api/password", &b, nullptr);
}

}  // namespace kestrune
