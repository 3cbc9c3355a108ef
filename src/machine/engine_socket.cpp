/*
 * Asks the container engine for one container's state: a fixed HTTP/1.1 request goes out over a
 * local socket, and the reply is reduced to a status word. askEngine passes httpReplyComplete to
 * the exchange as the test for having read enough, then gives the collected bytes to
 * parseHttpReply. Both take the framing from readHead and decode chunked bodies with dechunk, so
 * they agree on where a framed response ends. No state is kept between calls, so each completeness
 * test parses the data again from its first byte.
 */
#include "machine/engine_socket.h"

#include <nlohmann/json.hpp>

#include "os/base/textfmt.h"

namespace kestrune {

namespace {

constexpr std::size_t kMaxReply = 4u << 20;
// "Connection: close" matters for a reply with neither a length nor chunked coding: only the
// closing of the connection marks its end.
constexpr std::string_view kRequest =
    "GET /containers/kestrune-node/json HTTP/1.1\r\n"
    "Host: docker\r\n"
    "Accept: application/json\r\n"
    "Connection: close\r\n"
    "\r\n";

// Folds ASCII letters only, whatever the locale; header names and coding names need no more.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Head {
  int status = 0;
  bool chunked = false;
  // Stays nullopt without a Content-Length header, which is different from an announced length of
  // 0.
  std::optional<size_t> length;
  size_t bodyAt = 0;
};

// The status line and the headers that frame the body; nullopt while they
// are unfinished or when they are no HTTP/1.x response.
std::optional<Head> readHead(std::string_view data) {
  size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head h;
  h.bodyAt = end + 4;
  std::string_view head = data.substr(0, end);
  size_t eol = head.find("\r\n");
  // With no header lines eol is npos, and substr then takes the whole head.
  std::string_view statusLine = head.substr(0, eol);
  // "HTTP/1.1 200 OK"
  if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ')
    return std::nullopt;
  // The code sits at indexes 9 to 11: "HTTP/1.1 200 OK" builds 2, 20, 200. The minor version at
  // index 7 is not checked.
  for (size_t i = 9; i < 12; ++i) {
    if (statusLine[i] < '0' || statusLine[i] > '9') return std::nullopt;
    h.status = h.status * 10 + (statusLine[i] - '0');
  }
  // Refuses a fourth digit, as in "HTTP/1.1 2000", but accepts a line that ends right after the
  // code.
  if (statusLine.size() > 12 && statusLine[12] != ' ') return std::nullopt;
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon), value = trimmed(line.substr(colon + 1));
    if (equalsNoCase(name, "Transfer-Encoding")) {
      std::string v;
      for (char c : value) v.push_back(lower(c));
      // A substring search, so a list such as "gzip, chunked" counts as chunked too.
      h.chunked = v.find("chunked") != std::string::npos;
    } else if (equalsNoCase(name, "Content-Length")) {
      auto n = parseDecimal(value);
      // An unusable length spoils the whole head: httpReplyComplete then reports false and
      // parseHttpReply nullopt.
      if (!n || *n < 0) return std::nullopt;
      h.length = static_cast<size_t>(*n);
    }
  }
  return h;
}

// Undoes the chunked coding of `s`; nullopt while it is unfinished or broken.
std::optional<std::string> dechunk(std::string_view s) {
  std::string out;
  for (;;) {
    size_t eol = s.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    // Drops a chunk extension: "1a;x=y" leaves "1a", which is 26 bytes. A ';' beyond this line
    // belongs to later data, and min then picks eol.
    std::string_view sizeText = trimmed(s.substr(0, std::min(eol, s.find(';'))));
    // Eight hex digits reach at most 0xFFFFFFFF, so with a 64-bit size_t the `size + 2` below
    // cannot wrap around.
    if (sizeText.empty() || sizeText.size() > 8) return std::nullopt;
    size_t size = 0;
    for (char c : sizeText) {
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      size = size * 16 + static_cast<size_t>(d);
    }
    s.remove_prefix(eol + 2);
    if (size == 0) {
      // Trailer lines, then the empty line that ends the message.
      for (;;) {
        // Without trailers only "\r\n" is left after the "0" line, so e is 0 at once. This loop
        // ends only by returning, so a zero size never reaches the data check below.
        size_t e = s.find("\r\n");
        if (e == std::string_view::npos) return std::nullopt;
        if (e == 0) return out;
        s.remove_prefix(e + 2);
      }
    }
    // The chunk's data must be there in full together with its closing line break. While reading
    // is still going on, nullopt here just means that more bytes are needed.
    if (s.size() < size + 2 || s.substr(size, 2) != "\r\n") return std::nullopt;
    out.append(s.substr(0, size));
    s.remove_prefix(size + 2);
  }
}

}  // namespace

std::optional<std::string> engineSocketPath(Os& os) {
  std::string host = os.env("DOCKER_HOST").value_or("");
  if (host.empty()) return std::string(kDefaultEngineSocket);
  constexpr std::string_view kUnix = "unix://";
  if (host.size() > kUnix.size() && host.compare(0, kUnix.size(), kUnix) == 0)
    return host.substr(kUnix.size());
  return std::nullopt;
}

// False covers both "more to come" and "malformed", so the exchange needs its own end for those
// cases. Chunked coding is tested before the length because it takes precedence when a reply
// carries both. A 200 with neither header never counts as complete here.
bool httpReplyComplete(std::string_view data) {
  auto h = readHead(data);
  if (!h) return false;
  std::string_view body = data.substr(h->bodyAt);
  if (h->chunked) return dechunk(body).has_value();
  if (h->length) return body.size() >= *h->length;
  // No body by definition.
  return h->status == 204 || h->status == 304 || (h->status >= 100 && h->status < 200);
}

std::optional<EngineReply> parseHttpReply(std::string_view data) {
  auto h = readHead(data);
  if (!h) return std::nullopt;
  std::string_view body = data.substr(h->bodyAt);
  EngineReply r;
  r.status = h->status;
  if (h->chunked) {
    auto b = dechunk(body);
    if (!b) return std::nullopt;
    r.body = std::move(*b);
  } else if (h->length) {
    if (body.size() < *h->length) return std::nullopt;
    // Bytes beyond the announced length are dropped.
    r.body = std::string(body.substr(0, *h->length));
  } else {
    r.body = std::string(body);
  }
  return r;
}

EngineAnswer askEngine(Os& os, const std::string& socketPath, std::chrono::milliseconds timeout) {
  using S = Os::SocketReply::Status;
  auto reply = os.exchangeLocal(socketPath, std::string(kRequest), timeout, kMaxReply,
                                [](std::string_view d) { return httpReplyComplete(d); });
  // Starts as Unknown, so each plain `return a` below means that the engine gave no usable answer.
  // localNodeState then turns to the marker file, whereas NoSocket makes it run the docker
  // program.
  EngineAnswer a;
  if (reply.status == S::Missing) {
    a.kind = EngineAnswer::Kind::NoSocket;
    return a;
  }
  if (reply.status != S::Answered) return a;
  auto http = parseHttpReply(reply.data);
  if (!http) return a;
  if (http->status == 404) {
    a.kind = EngineAnswer::Kind::State;
    a.state = "absent";
    return a;
  }
  if (http->status != 200) return a;  // 401/403 (an authorisation plugin), 500, ...
  // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
  // line catches.
  auto doc = nlohmann::json::parse(http->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return a;
  auto state = doc.find("State");
  if (state == doc.end() || !state->is_object()) return a;
  auto status = state->find("Status");
  if (status == state->end() || !status->is_string()) return a;
  std::string word = trimSpace(status->get<std::string>());
  // Keeps the rule that a State answer holds a non-empty word; localNodeState returns that word
  // unchanged.
  if (word.empty()) return a;
  a.kind = EngineAnswer::Kind::State;
  a.state = std::move(word);
  return a;
}

}  // namespace kestrune
