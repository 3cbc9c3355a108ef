// The libcurl transport behind center/http.h, built as the module
// kestrune-net.so so that only the commands that talk to the network map
// libcurl and its TLS, Kerberos and LDAP libraries (center/http.cpp loads it).
#include "center/http.h"

#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>

#include <curl/curl.h>
#include <fmt/format.h>

#include "build_info.h"
#include "os/base/textfmt.h"
#include "os/modules.h"

namespace kestrune {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t max;
};

size_t writeBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max > s->body->size() ? s->max - s->body->size() : 0;
  if (len > room) {
    s->body->append(data, room);
    return 0;  // stop reading: beyond the limit nothing is read
  }
  s->body->append(data, len);
  return len;
}

// Counts the final (non-1xx) responses whose headers arrived in full, so that
// a followed redirect whose next hop fails is not taken for a reply: curl then
// still reports the redirect's status.
struct HeaderSeen {
  long pending = 0;  // status of the response whose headers are being read
  long finals = 0;
  size_t bytes = 0;  // header bytes of the current response
  bool tooLarge = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<HeaderSeen*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) h->bytes = 0;
  h->bytes += len;
  if (h->bytes > kReplyHeaderLimit) {
    h->tooLarge = true;
    return 0;  // abort the transfer
  }
  if (line.starts_with("HTTP/")) {
    long code = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos)
      std::from_chars(line.data() + sp + 1, line.data() + len, code);
    h->pending = code;
  } else if ((line == "\r\n" || line == "\n") && h->pending >= 200) {
    ++h->finals;
    h->pending = 0;
  }
  return len;
}

// "host" or, with withPort, "host:port" of a URL.
std::string hostOf(const std::string& url, bool withPort = false) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* p = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &p, 0) == CURLUE_OK && p) {
      host = p;
      curl_free(p);
    }
    if (withPort && curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK && p) {
      host += std::string(":") + p;
      curl_free(p);
    }
  }
  curl_url_cleanup(u);
  return host;
}

// Words a user (and isRetryableNetErr/netErrMsg) can read for a curl failure.
std::string describe(CURL* h, CURLcode code, const char* errbuf, const std::string& url) {
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  auto errnoWords = [&]() -> std::string {
    switch (osErr) {
      case ECONNREFUSED:
        return "connection refused";
      case ECONNRESET:
        return "connection reset by peer";
      case EPIPE:
        return "broken pipe";
      case EHOSTUNREACH:
        return "no route to host";
      case ENETUNREACH:
        return "network is unreachable";
      case ETIMEDOUT:
        return "i/o timeout";
      default:
        return "";
    }
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", hostOf(url));
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("proxyconnect tcp: lookup proxy: no such host ({})", detail);
    case CURLE_COULDNT_CONNECT: {
      std::string w = errnoWords();
      if (w.empty()) {
        std::string l = lower(detail);
        if (l.find("refused") != std::string::npos)
          w = "connection refused";
        else if (l.find("no route") != std::string::npos)
          w = "no route to host";
        else if (l.find("unreachable") != std::string::npos)
          w = "network is unreachable";
        else if (l.find("timed out") != std::string::npos)
          w = "i/o timeout";
        else
          w = detail;
      }
      return fmt::format("dial tcp {}: connect: {}", hostOf(url, true), w);
    }
    case CURLE_OPERATION_TIMEDOUT: {
      double connectT = 0, appT = 0;
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connectT);
      curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME, &appT);
      bool https = lower(url).rfind("https://", 0) == 0;
      if (https && connectT > 0 && appT == 0) return "net/http: TLS handshake timeout";
      return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
    }
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return fmt::format("tls: failed to verify certificate: x509: {}", detail);
    case CURLE_SSL_CONNECT_ERROR: {
      std::string w = errnoWords();
      if (!w.empty()) return "read: " + w;
      if (lower(detail).find("certificate") != std::string::npos)
        return fmt::format("tls: failed to verify certificate: x509: {}", detail);
      return fmt::format("tls: handshake failure: {}", detail);
    }
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: {
      std::string w = errnoWords();
      if (w.empty()) {
        std::string l = lower(detail);
        w = l.find("reset") != std::string::npos         ? "connection reset by peer"
            : l.find("broken pipe") != std::string::npos ? "broken pipe"
                                                         : "unexpected EOF: " + detail;
      }
      return std::string(code == CURLE_SEND_ERROR ? "write: " : "read: ") + w;
    }
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("unsupported protocol scheme ({})", detail);
    default:
      return detail;
  }
}

std::expected<HttpReply, HttpError> curlDo(const HttpRequest& req) {
  globalInit();
  std::string shown = requestLabel(req);
  bool loopback = false;
  {
    CURLU* u = curl_url();
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
    char* host = nullptr;
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      std::string h = lower(host);
      loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]" || h == "::1";
      curl_free(host);
    }
    curl_url_cleanup(u);
    if (rc != CURLUE_OK)
      return std::unexpected(
          HttpError{HttpFail::BadURL, fmt::format("parse \"{}\": invalid URL", req.url)});
  }
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected(HttpError{HttpFail::Transport, shown + ": out of memory"});
  HttpReply reply;
  Sink sink{&reply.body, req.maxBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& hd : req.headers) headers = curl_slist_append(headers, hd.c_str());
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // A proxy from the environment is for the outside world; a loopback peer
  // (an older agent, a local center) is this machine and must be reached
  // directly, or another program would answer in its place.
  if (loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  HeaderSeen seen;
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &seen);
  // A proxy's CONNECT reply is no response of the request.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (req.followRedirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST")
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    else
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    const std::string& b = req.body ? *req.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, b.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  long status = 0, redirects = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
  // The reply is the one after the last followed redirect: it arrived when
  // more complete responses than redirects were read.
  bool replied = status > 0 && code != CURLE_TOO_MANY_REDIRECTS &&
                 (code == CURLE_OK || seen.finals > redirects);
  // A single header line past curl's own line limit never reaches onHeader:
  // curl then fails with "Out of memory" (7.x) or CURLE_TOO_LARGE (8.6 on),
  // and with "Too large response headers" for its total limit.
  bool headerCut =
      code == CURLE_OUT_OF_MEMORY ||
#if LIBCURL_VERSION_NUM >= 0x080600
      code == CURLE_TOO_LARGE ||
#endif
      std::string_view(errbuf).find("Too large response header") != std::string_view::npos;
  bool tooLarge = seen.tooLarge || (status > 0 && seen.pending > 0 && headerCut);
  std::expected<HttpReply, HttpError> out;
  if (tooLarge) {
    out = std::unexpected(HttpError{HttpFail::Transport, shown + ": " + replyHeaderTooLarge()});
  } else if (replied) {
    // A response arrived: a failure while reading its body is not looked at.
    reply.status = status;
    out = std::move(reply);
  } else {
    out = std::unexpected(
        HttpError{HttpFail::Transport, shown + ": " + describe(h, code, errbuf, req.url)});
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

}  // namespace kestrune

KESTRUNE_MODULE_VERSION_DEFINITION

KESTRUNE_MODULE_EXPORT void kestrune_net_http_do(
    const kestrune::HttpRequest* req,
    std::expected<kestrune::HttpReply, kestrune::HttpError>* out) {
  *out = kestrune::curlDo(*req);
}
