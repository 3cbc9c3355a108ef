// The route table and the account and dashboard endpoints: sign-in and out,
// the center's dashboards, keys and claim codes passed through.
#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/agent_handlers.h"
#include "agent/pack.h"
#include "center/state.h"
#include "center/wrenly.h"
#include "os/base/textfmt.h"

namespace kestrune {

// Maps the agent's paths to handlers and answers them in JSON, mostly by relaying calls to the
// center. A handler that needs the account first takes a client from requireClient; a null client
// means the reply is already settled, so it just returns. When a center call then fails, the error
// goes to st.fail with the token the call used. Both sign-ins meet in finishLogin, which sets the
// session that hSession reports and later requests rely on.
std::vector<AgentRoute> agentRoutes() {
  // The table carries no method, so a handler with side effects has to check for POST itself. The
  // entries ending in a slash cover the paths below them: hKeyRevoke and hNodes pick the rest out
  // of req.path.
  return {
      {"/api/ping", hPing},
      {"/api/session", hSession},
      {"/api/login/password", hLoginPassword},
      {"/api/login/sms/send", hLoginSmsSend},
      {"/api/login/sms", hLoginSms},
      {"/api/logout", hLogout},
      {"/api/me", hMe},
      {"/api/earnings", hEarnings},
      {"/api/usage", hUsage},
      {"/api/password", hPassword},
      {"/api/client/latest", hClientLatest},
      {"/api/keys", hKeys},
      {"/api/keys/", hKeyRevoke},
      {"/api/claim", hClaim},
      {"/api/install/start", hInstallStart},
      {"/api/install/status", hInstallStatus},
      {"/api/uninstall", hUninstall},
      {"/api/pack/export", hPackExport},
      {"/api/nodestate", hNodeState},
      {"/api/node/start", hNodeStart},
      {"/api/checkup/start", hCheckupStart},
      {"/api/checkup/status", hCheckupStatus},
      {"/api/nodes/", hNodes},
  };
}

// --- small helpers ----------------------------------------------------------

std::optional<std::string> queryValue(const httplib::Request& req, const std::string& key) {
  // A parameter that is present but empty comes back as an empty string, not nullopt, so callers
  // test for both.
  if (!req.has_param(key.c_str())) return std::nullopt;
  return req.get_param_value(key.c_str());
}

// Lenient reading for query values: an optional sign and the digits after it are cut off and
// parsed, so "12abc" is read as "12". Text that yields no number gives 0 instead of an error.
int64_t leadingInt(std::string_view s) {
  size_t k = 0;
  if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
  size_t end = k;
  while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
  return parseInt(s.substr(0, end)).value_or(0);
}

namespace {

bool isPost(const httplib::Request& req) { return req.method == "POST"; }

void methodError(httplib::Response& res) { writeError(res, "method"); }

Json ok() { return Json{{"ok", true}}; }

Json accountJson(const SessionAccount& a) { return toJson(a); }

// Request bodies.
struct LoginBody {
  std::string username, password;
  template <class V>
  void visit(V& v) {
    v("username", username);
    v("password", password);
  }
};
// Serves both SMS endpoints; sending needs the phone alone, so only hLoginSms insists on a code.
struct PhoneBody {
  std::string phone, code;
  template <class V>
  void visit(V& v) {
    v("phone", phone);
    v("code", code);
  }
};
struct PasswordBody {
  std::string oldPw, newPw;
  template <class V>
  void visit(V& v) {
    // The JSON keys differ from the members because "new" is a C++ keyword.
    v("old", oldPw);
    v("new", newPw);
  }
};
struct KeyBody {
  std::string kind, name;
  template <class V>
  void visit(V& v) {
    v("kind", kind);
    v("name", name);
  }
};
struct ClaimBody {
  // 0 doubles as "not given"; hClaim turns it into 1.
  int64_t n = 0;
  template <class V>
  void visit(V& v) {
    v("n", n);
  }
};

// The end of both sign-ins: the account-center key becomes a center session,
// which is stored and held.
void finishLogin(agentState& st, httplib::Response& res, const WrenlyLogin& login) {
  auto s = exchangeForCenterSession(CenterBase(st.opts().center), login.APIKey, login.User.ID,
                                    login.User.Name);
  // Leaving before anything is saved or held keeps an existing session as it was when the exchange
  // fails.
  if (!s) {
    writeError(res, s.error().msg);
    return;
  }
  (void)saveSession(st.os(), *s);  // a write error is not the sign-in's failure
  // Held even if the save above failed, so the running agent is signed in either way.
  st.holdSession(*s);
  Json r = ok();
  r["username"] = s->Account.Username;
  r["account"] = accountJson(s->Account);
  writeJSON(res, r);
}

}  // namespace

// --- endpoints --------------------------------------------------------------

void hPing(agentState& st, const httplib::Request& req, httplib::Response& res) {
  Json r{{"ok", true}, {"version", kVersion}};
  // Proves this is the agent that wrote agent.token without sending the token.
  if (req.get_header_value_count(kChallengeHeader) == 1 && !st.token().empty()) {
    // Exactly one challenge header is accepted. With a repeated, empty or overlong one the ping
    // still succeeds, only without "proof".
    std::string challenge = req.get_header_value(kChallengeHeader);
    if (!challenge.empty() && challenge.size() <= kMaxChallengeBytes)
      r["proof"] = pingProof(st.token(), challenge);
  }
  writeJSON(res, r);
}

void hSession(agentState& st, const httplib::Request&, httplib::Response& res) {
  // Answered from the held session without asking the center, so "logged_in" does not show that
  // the center still accepts the token.
  auto s = st.session();
  if (!s) return writeJSON(res, Json{{"logged_in", false}});
  writeJSON(res, Json{{"logged_in", true},
                      {"username", s->Account.Username},
                      {"account", accountJson(s->Account)}});
}

void hLoginPassword(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (!isPost(req)) return methodError(res);
  LoginBody b;
  if (!readJSON(req, b) || b.username.empty() || b.password.empty())
    return writeError(res, "请输入账号和密码");
  auto login = WrenlyLoginPassword(st.opts().wrenly, b.username, b.password);
  // Plain writeError, not st.fail: the refusal concerns the typed credentials, not a center
  // session.
  if (!login) return writeError(res, login.error().msg);
  finishLogin(st, res, *login);
}

void hLoginSmsSend(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (!isPost(req)) return methodError(res);
  PhoneBody b;
  if (!readJSON(req, b) || b.phone.empty()) return writeError(res, "请输入手机号");
  if (auto s = WrenlySendSms(st.opts().wrenly, b.phone); !s) return writeError(res, s.error().msg);
  writeJSON(res, ok());
}

void hLoginSms(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (!isPost(req)) return methodError(res);
  PhoneBody b;
  if (!readJSON(req, b) || b.phone.empty() || b.code.empty())
    return writeError(res, "请输入手机号和验证码");
  auto login = WrenlyLoginSms(st.opts().wrenly, b.phone, b.code);
  if (!login) return writeError(res, login.error().msg);
  finishLogin(st, res, *login);
}

// Side effects are POST only, so no link, image or form of an old browser
// can cause them.
void hLogout(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (!isPost(req)) return methodError(res);
  // No client is required first, so signing out while already signed out also answers ok.
  st.dropDeadSession();
  writeJSON(res, ok());
}

void hMe(agentState& st, const httplib::Request&, httplib::Response& res) {
  auto c = st.requireClient(res);
  if (!c) return;
  auto me = c->Me();
  if (!me) return st.fail(res, me.error(), c->Token);
  Json r = ok();
  r["state"] = toJson(*me);
  writeJSON(res, r);
}

void hEarnings(agentState& st, const httplib::Request&, httplib::Response& res) {
  auto c = st.requireClient(res);
  if (!c) return;
  auto e = c->GetEarnings();
  if (!e) return st.fail(res, e.error(), c->Token);
  Json r = ok();
  r["earnings"] = toJson(*e);
  writeJSON(res, r);
}

void hUsage(agentState& st, const httplib::Request& req, httplib::Response& res) {
  auto c = st.requireClient(res);
  if (!c) return;
  int64_t since = 0;
  // Missing or empty "since" leaves 0, and "since=100abc" asks from 100.
  if (auto q = queryValue(req, "since"); q && !q->empty()) since = leadingInt(*q);
  auto u = c->GetUsage(since);
  if (!u) return st.fail(res, u.error(), c->Token);
  Json r = ok();
  r["usage"] = toJson(*u);
  writeJSON(res, r);
}

void hPassword(agentState& st, const httplib::Request& req, httplib::Response& res) {
  // POST only: the change comes in the body, and the library reads no body of
  // a GET, so a GET would be refused as "参数错误" without saying why.
  if (!isPost(req)) return methodError(res);
  auto c = st.requireClient(res);
  if (!c) return;
  PasswordBody b;
  if (!readJSON(req, b)) return writeError(res, "参数错误");
  // Two Chinese characters in UTF-8 are six bytes and pass.
  if (b.newPw.size() < 6) return writeError(res, "新口令至少 6 位");  // bytes, as the center counts
  if (auto s = c->ChangePassword(b.oldPw, b.newPw); !s) return st.fail(res, s.error(), c->Token);
  writeJSON(res, ok());
}

void hClientLatest(agentState& st, const httplib::Request& req, httplib::Response& res) {
  std::string platform = queryValue(req, "platform").value_or("");
  // A missing and an empty parameter both end up as "mac".
  if (platform.empty()) platform = "mac";
  // Signed out too: a fresh client without the session token.
  auto l = NewClient(CenterBase(st.opts().center), st.os()).GetClientLatest(platform);
  // No token was sent, so a refusal here says nothing about the session.
  if (!l) return writeError(res, l.error().msg);
  // The release fields sit at the top level beside "ok", not under a key of their own as in the
  // other replies.
  Json r = toJson(*l);
  r["ok"] = true;
  writeJSON(res, r);
}

void hKeys(agentState& st, const httplib::Request& req, httplib::Response& res) {
  auto c = st.requireClient(res);
  if (!c) return;
  if (req.method == "GET") {
    auto k = c->Keys();
    if (!k) return st.fail(res, k.error(), c->Token);
    Json r = ok();
    r["keys"] = toJson(*k);
    return writeJSON(res, r);
  }
  if (req.method != "POST") return methodError(res);
  KeyBody b;
  if (!readJSON(req, b)) return writeError(res, "参数错误");
  // Only the kind is checked here; the name is passed on as it came, even empty.
  if (b.kind != "client" && b.kind != "supply")
    return writeError(res, "kind 只能是 client | supply");
  auto nk = c->CreateKey(b.kind, b.name);
  if (!nk) return st.fail(res, nk.error(), c->Token);
  Json r = ok();
  r["new_key"] = toJson(*nk);
  writeJSON(res, r);
}

void hKeyRevoke(agentState& st, const httplib::Request& req, httplib::Response& res) {
  // Splits "/api/keys/42/revoke" into "api", "keys", "42", "revoke". Outer slashes are trimmed
  // first, so a trailing one does no harm, but a doubled one inside adds an empty part. The parts
  // are views into req.path.
  std::string_view p = req.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = p.find('/', start);
    // For the last part npos is passed as the length, which takes everything to the end.
    parts.push_back(p.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The count is tested first because parts[3] and parts[2] exist only when it holds.
  if (parts.size() != 4 || parts[3] != "revoke") return writeError(res, "not found");
  if (!isPost(req)) return methodError(res);
  auto id = parseInt(parts[2]);
  if (!id) return writeError(res, "钥匙 id 不合法");
  auto c = st.requireClient(res);
  if (!c) return;
  if (auto s = c->RevokeKey(*id); !s) return st.fail(res, s.error(), c->Token);
  Json r = ok();
  r["key_id"] = *id;
  writeJSON(res, r);
}

void hClaim(agentState& st, const httplib::Request& req, httplib::Response& res) {
  if (!isPost(req)) return methodError(res);
  auto c = st.requireClient(res);
  if (!c) return;
  int64_t n = 1;
  // A non-empty query value wins and the body is then not read.
  if (auto q = queryValue(req, "n"); q && !q->empty()) {
    n = parseInt(*q).value_or(1);
  } else {
    ClaimBody b;
    // An unreadable body is no error here; it counts as a request for one code.
    n = readJSON(req, b) && b.n > 0 ? b.n : 1;
  }
  // Brings both sources into 1 to 50: n=0 becomes 1, n=200 becomes 50.
  n = std::clamp<int64_t>(n, 1, 50);
  auto cr = c->Claim(n);
  if (!cr) return st.fail(res, cr.error(), c->Token);
  Json r = ok();
  r["codes"] = toJson(cr->Codes);
  r["ttl"] = cr->TTL;
  writeJSON(res, r);
}

void hPackExport(agentState& st, const httplib::Request& req, httplib::Response& res) {
  // Needs no session, since the codes come in the body. The method check and the catching of
  // exceptions happen inside the call, and failures too come back as JSON to write.
  writeJSON(res, hPackExportJSON(req.method, req.body, st.os()));
}

}  // namespace kestrune
