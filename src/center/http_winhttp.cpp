// httpDo over the system's WinHTTP (the Windows build): the same whole-request
// time-out, redirects, body limit and failure texts as the libcurl transport,
// so that callers (retries, hints) behave the same on every platform.
//
// WinHTTP's time-outs are per operation; the whole-request limit is kept by
// giving every blocking call only the time that is left.
#include <winsock2.h>
// after winsock2.h, which must come before it
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "center/http.h"
#include "os/base/textfmt.h"
#include "os/win_text.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

// Closes a WinHTTP handle on every way out.
struct Handle {
  HINTERNET h = nullptr;
  explicit Handle(HINTERNET x) : h(x) {}
  ~Handle() {
    if (h) ::WinHttpCloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// What the status callback saw of one request (the callback runs on the
// calling thread for synchronous requests).
struct Progress {
  bool connected = false;  // a TCP connection stood
  bool sending = false;    // the request went out (after any TLS handshake)
  DWORD secureFlags = 0;   // WINHTTP_CALLBACK_STATUS_FLAG_* of a TLS failure
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR ctx, DWORD status, LPVOID info, DWORD len) {
  auto* p = reinterpret_cast<Progress*>(ctx);
  if (!p) return;
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER:
      p->connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      p->sending = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
      if (info && len >= sizeof(DWORD)) p->secureFlags = *static_cast<DWORD*>(info);
      break;
    default:
      break;
  }
}

struct Target {
  bool https = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring path;  // path and query
  std::string hostText;
};

bool hostCharOK(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '~' || c == '%' || c == '[' || c == ']' || c == ':';
}

// The URL's parts, or why it is not one (BadURL) or not ours (Transport),
// matching what libcurl's parser refuses.
std::expected<Target, HttpError> parseTarget(const std::string& url) {
  auto bad = [&] {
    return std::unexpected(
        HttpError{HttpFail::BadURL, fmt::format("parse \"{}\": invalid URL", url)});
  };
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return bad();
  std::string scheme = lower(url.substr(0, sep));
  std::string_view rest(url);
  rest.remove_prefix(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || !std::all_of(authority.begin(), authority.end(), hostCharOK))
    return bad();
  if (scheme != "http" && scheme != "https")
    return std::unexpected(HttpError{
        HttpFail::Transport,
        fmt::format("unsupported protocol scheme (Protocol \"{}\" not supported)", scheme)});

  std::wstring wurl = widen(url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc) || uc.dwHostNameLength == 0) return bad();
  Target t;
  t.https = uc.nScheme == INTERNET_SCHEME_HTTPS;
  t.host.assign(uc.lpszHostName, uc.dwHostNameLength);
  t.port = uc.nPort;
  t.path.assign(uc.lpszUrlPath, uc.dwUrlPathLength);
  if (uc.lpszExtraInfo) {
    std::wstring extra(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    t.path += extra.substr(0, extra.find(L'#'));
  }
  if (t.path.empty() || t.path[0] != L'/') t.path.insert(0, L"/");
  t.hostText = narrow(t.host);
  return t;
}

std::string certWords(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA)
    return "certificate signed by unknown authority";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID)
    return "certificate is not valid for this host name";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID)
    return "certificate has expired or is not yet valid";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return "certificate has been revoked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED)
    return "certificate revocation could not be checked";
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return "invalid certificate";
  return "";
}

// The same words as the libcurl transport's for the same failures.
std::string describe(DWORD err, const Progress& p, const Target& t) {
  std::string hostPort = fmt::format("{}:{}", t.hostText, t.port);
  switch (err) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return fmt::format("dial tcp: lookup {}: no such host", t.hostText);
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return fmt::format("dial tcp {}: connect: connection refused", hostPort);
    case ERROR_WINHTTP_TIMEOUT:
      if (t.https && p.connected && !p.sending) return "net/http: TLS handshake timeout";
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    case ERROR_WINHTTP_SECURE_INVALID_CA:
      return "tls: failed to verify certificate: x509: " +
             certWords(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA);
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
      return "tls: failed to verify certificate: x509: " +
             certWords(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
      return "tls: failed to verify certificate: x509: " +
             certWords(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID);
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_FAILURE: {
      // WinHTTP's word for a certificate it rejected; the notification (when
      // the system sends one) says why.
      std::string w = certWords(p.secureFlags);
      if (w.empty()) w = "certificate rejected by the system";
      return "tls: failed to verify certificate: x509: " + w;
    }
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return "tls: handshake failure: secure channel error";
    // WinHTTP reports some socket failures with their Winsock codes.
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case WSAECONNRESET:
    case WSAECONNABORTED:
      if (!p.sending)
        return fmt::format("dial tcp {}: connect: connection reset by peer", hostPort);
      return "read: connection reset by peer";
    case WSAECONNREFUSED:
      return fmt::format("dial tcp {}: connect: connection refused", hostPort);
    case WSAENETUNREACH:
      return fmt::format("dial tcp {}: connect: network is unreachable", hostPort);
    case WSAEHOSTUNREACH:
      return fmt::format("dial tcp {}: connect: no route to host", hostPort);
    case WSAETIMEDOUT:
      return fmt::format("dial tcp {}: i/o timeout", hostPort);
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return "EOF";
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
      return replyHeaderTooLarge();
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "stopped after 10 redirects";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
      return "unsupported protocol scheme (a redirect named an unknown scheme)";
    default: {
      HMODULE mod = ::GetModuleHandleW(L"winhttp.dll");
      return fmt::format("{} (WinHTTP error {})", winErrorText(err, mod), err);
    }
  }
}

// The session: the user's manually set system proxy when there is one
// (never an automatic proxy search), else WinHTTP's own setting.
HINTERNET openSession(const std::wstring& agent) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  HINTERNET s = nullptr;
  if (::WinHttpGetIEProxyConfigForCurrentUser(&ie) && ie.lpszProxy && *ie.lpszProxy) {
    s = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_NAMED_PROXY, ie.lpszProxy,
                      ie.lpszProxyBypass ? ie.lpszProxyBypass : WINHTTP_NO_PROXY_BYPASS, 0);
  }
  if (ie.lpszAutoConfigUrl) ::GlobalFree(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy) ::GlobalFree(ie.lpszProxy);
  if (ie.lpszProxyBypass) ::GlobalFree(ie.lpszProxyBypass);
  if (!s)
    s = ::WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                      WINHTTP_NO_PROXY_BYPASS, 0);
  return s;
}

}  // namespace

std::expected<HttpReply, HttpError> httpDo(const HttpRequest& req) {
  std::string shown = requestLabel(req);
  auto target = parseTarget(req.url);
  if (!target) {
    if (target.error().kind == HttpFail::Transport)
      target.error().msg = shown + ": " + target.error().msg;
    return std::unexpected(target.error());
  }
  const Target& t = *target;
  auto transport = [&](const std::string& detail) {
    return std::unexpected(HttpError{HttpFail::Transport, shown + ": " + detail});
  };

  std::wstring agent;
  std::vector<std::wstring> headers;
  for (const auto& h : req.headers) {
    if (lower(h).rfind("user-agent:", 0) == 0)
      agent = widen(trimSpace(h.substr(11)));
    else
      headers.push_back(widen(h));
  }
  Handle session(openSession(agent));
  if (!session) return transport(winErrorText(::GetLastError()));
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  // Older systems lack TLS 1.3 here: then their default set stays.
  if (!::WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    ::WinHttpSetOption(session.h, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
  }

  Handle conn(::WinHttpConnect(session.h, t.host.c_str(), t.port, 0));
  if (!conn) return transport(winErrorText(::GetLastError()));
  std::wstring method = widen(req.method);
  Handle request(::WinHttpOpenRequest(conn.h, method.c_str(), t.path.c_str(), nullptr,
                                      WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      t.https ? WINHTTP_FLAG_SECURE : 0));
  if (!request) return transport(winErrorText(::GetLastError()));

  Progress progress;
  DWORD_PTR ctx = reinterpret_cast<DWORD_PTR>(&progress);
  ::WinHttpSetOption(request.h, WINHTTP_OPTION_CONTEXT_VALUE, &ctx, sizeof ctx);
  ::WinHttpSetStatusCallback(request.h, onStatus,
                             WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST |
                                 WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                             0);
  DWORD policy = req.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS
                                     : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  // The same header limit as the libcurl transport's.
  DWORD maxHeader = static_cast<DWORD>(kReplyHeaderLimit);
  ::WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &maxHeader,
                     sizeof maxHeader);
  DWORD maxRedirects = 10;
  ::WinHttpSetOption(request.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects,
                     sizeof maxRedirects);
  for (const auto& h : headers)
    ::WinHttpAddRequestHeaders(request.h, h.c_str(), static_cast<DWORD>(h.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);

  auto deadline = Clock::now() + std::chrono::milliseconds(req.timeoutMs);
  // Gives the next blocking call what is left of the whole-request limit.
  auto budget = [&]() -> bool {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    int ms = static_cast<int>(std::min<long long>(left, 0x7fffffff));
    return ::WinHttpSetTimeouts(request.h, ms, ms, ms, ms) != FALSE;
  };
  auto timedOut = [&] { return transport(describe(ERROR_WINHTTP_TIMEOUT, progress, t)); };

  std::string body = req.method == "GET" ? std::string() : req.body.value_or("");
  if (!budget()) return timedOut();
  BOOL sent =
      ::WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                           body.empty() ? WINHTTP_NO_REQUEST_DATA : body.data(),
                           static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0);
  if (!sent) return transport(describe(::GetLastError(), progress, t));
  if (!budget()) return timedOut();
  if (!::WinHttpReceiveResponse(request.h, nullptr))
    return transport(describe(::GetLastError(), progress, t));

  // WinHTTP enforces the header limit set above; Wine's does not, so the
  // size is looked at here too.
  DWORD rawSize = 0;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_RAW_HEADERS_CRLF,
                             WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &rawSize,
                             WINHTTP_NO_HEADER_INDEX) &&
      ::GetLastError() == ERROR_INSUFFICIENT_BUFFER &&
      rawSize / sizeof(wchar_t) > kReplyHeaderLimit)
    return transport(replyHeaderTooLarge());

  HttpReply reply;
  DWORD status = 0, size = sizeof status;
  if (!::WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return transport(describe(::GetLastError(), progress, t));
  reply.status = static_cast<long>(status);

  // A response arrived: a failure while reading its body is not looked at,
  // and beyond the limit nothing is read.
  char buf[16384];
  while (reply.body.size() < req.maxBytes && budget()) {
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, req.maxBytes - reply.body.size()));
    DWORD got = 0;
    if (!::WinHttpReadData(request.h, buf, want, &got) || got == 0) break;
    reply.body.append(buf, got);
  }
  return reply;
}

}  // namespace kestrune
