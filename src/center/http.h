// One blocking HTTP(S) exchange, shared by the center client, the
// account-center client and the agent's probes.
//
// A reply of any status is a success here; only transport failures (no
// response at all) are errors. Their texts carry the words callers test for
// ("connection refused", "no such host", "timeout", "certificate",
// "tls handshake timeout", "connection reset", "broken pipe", "eof") in the
// form `Post "URL": detail`. TLS verification is always on. Thread-safe: each
// call uses its own handle.
//
// Two transports implement httpDo with the same time-outs, redirects, limits
// and texts: libcurl (http.cpp, Linux and macOS) and the system's WinHTTP
// (http_winhttp.cpp, the Windows build).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "os/base/error.h"

namespace kestrune {

// The most bytes of one response's header lines a transport reads; a reply
// with more is refused with replyHeaderTooLarge().
inline constexpr size_t kReplyHeaderLimit = 64u << 10;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  long timeoutMs = 30000;      // whole request: connect, redirects and reading
  size_t maxBytes = 4u << 20;  // body bytes kept; the rest is not read
  bool followRedirects = true;
};

struct HttpReply {
  long status = 0;
  std::string body;  // at most maxBytes
};

// Error kinds of a failed exchange.
enum class HttpFail { Transport, BadURL };

struct HttpError {
  HttpFail kind = HttpFail::Transport;
  std::string msg;
};

std::expected<HttpReply, HttpError> httpDo(const HttpRequest& req);

// `Get "URL"`: how a failure text names its request (transports only).
std::string requestLabel(const HttpRequest& req);

// The failure detail of a reply whose header is over kReplyHeaderLimit: the
// peer answered, so this must not read as a network fault (nor be retried).
std::string replyHeaderTooLarge();

// Escapes a text as a URL query value (spaces as '+').
std::string queryEscape(std::string_view s);

}  // namespace kestrune
