/*
 * Performs GET and HEAD requests to loopback addresses over a plain non-blocking socket, and hands
 * the rest to libcurl by returning nullopt. plainHttpDo checks the request, loopbackTarget turns
 * the URL into a socket address, and exchange opens one connection per hop, sends the request and
 * reads the reply. Received bytes gather in one buffer, from which parseHead takes the head and
 * then a length count or the Dechunker takes the body. One deadline covers all hops. An engaged
 * result, reply or error, is final; nullopt means libcurl starts the request over.
 */
#include "center/plain/http_plain.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "os/base/textfmt.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;
using Answer = std::expected<HttpReply, HttpError>;

// A parsed URL together with the socket address that connect needs. authority also decides whether
// a redirect stays on the host that may see credentials.
struct Target {
  std::string authority;  // as written: the Host header
  std::string hostPort;   // "127.0.0.1:80", "[::1]:8080": how failures name the peer
  std::string path;       // path and query, at least "/"
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
};

// Refuses spaces, control characters and non-ASCII bytes: a space or line break in the path would
// break up the request line.
bool plainText(std::string_view s) {
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f) return false;
  return true;
}

// The loopback target of a plain-HTTP URL, or nullopt for any other URL.
std::optional<Target> loopbackTarget(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  // The scheme matches in either case, and something has to follow it.
  if (url.size() <= kScheme.size() || lower(url.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  std::string_view rest = std::string_view(url).substr(kScheme.size());
  if (!plainText(rest) || rest.find('#') != std::string_view::npos) return std::nullopt;
  // Without a slash or query this is npos, and the whole rest is the authority.
  size_t end = rest.find_first_of("/?");
  Target t;
  t.authority = std::string(rest.substr(0, end));
  std::string_view tail = end == std::string_view::npos ? "" : rest.substr(end);
  t.path = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  std::string_view auth = t.authority;
  if (auth.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  if (auth.starts_with('[')) {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets stay part of the host, both for the comparison below and for hostPort.
    host = auth.substr(0, close + 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t colon = auth.find(':');
    host = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  int portNum = 80;
  if (!port.empty() || auth.ends_with(':')) {
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    if (ec != std::errc() || p != port.data() + port.size() || portNum < 1 || portNum > 65535)
      return std::nullopt;
  }
  std::string h(host);
  // Only this spelling of the IPv6 loopback is recognised; longer ones fall to the IPv4 branch and
  // fail there.
  if (h == "[::1]") {
    auto* a = reinterpret_cast<sockaddr_in6*>(&t.addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(portNum));
    a->sin6_addr = in6addr_loopback;
    t.addrLen = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&t.addr);
    // The prefix alone would admit host names such as "127.example"; inet_pton accepts only a full
    // dotted address. No name is resolved here, so "localhost" gives nullopt.
    if (!h.starts_with("127.") || inet_pton(AF_INET, h.c_str(), &a->sin_addr) != 1)
      return std::nullopt;
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(portNum));
    t.addrLen = sizeof(sockaddr_in);
  }
  t.hostPort = fmt::format("{}:{}", h, portNum);
  return t;
}

// Closes the socket on whichever return leaves exchange. A copy would close the same descriptor
// twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits for `events` on fd until the deadline: false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each round, so interrupted polls do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    // The cast above drops fractions of a millisecond; adding one keeps poll from waking early.
    // With 5.7 ms left it waits 6.
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    // Errors and hang-ups wake poll too, so true means "try the call", not that data is there.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// The head of one response: status and what frames its body.
struct Head {
  long status = 0;
  bool chunked = false;
  // Set for codings other than a plain "chunked", for example "gzip, chunked"; exchange then gives
  // up the reply.
  bool otherCoding = false;
  // Without a length or chunking, the body runs until the peer closes the connection.
  std::optional<size_t> length;
  bool badLength = false;
  std::string location;
};

// The result points into the caller's buffer and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a head (without its blank line); nullopt when it is no HTTP/1.x response.
std::optional<Head> parseHead(std::string_view text) {
  size_t eol = text.find("\r\n");
  std::string_view statusLine = text.substr(0, eol);
  // Nine characters of version and space plus three digits make 12; the reason phrase may be
  // missing.
  if (!(statusLine.starts_with("HTTP/1.1 ") || statusLine.starts_with("HTTP/1.0 ")) ||
      statusLine.size() < 12)
    return std::nullopt;
  Head h;
  std::string_view code = statusLine.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + 3, h.status);
  // The lower bound also refuses codes like "099" and "-12", which from_chars would accept.
  if (ec != std::errc() || p != code.data() + 3 || h.status < 100 ||
      (statusLine.size() > 12 && statusLine[12] != ' '))
    return std::nullopt;
  std::string_view rest = eol == std::string_view::npos ? "" : text.substr(eol + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    size_t colon = line.find(':');
    // One malformed line rejects the whole head.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string name = lower(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "transfer-encoding") {
      if (lower(value) == "chunked")
        h.chunked = true;
      else
        h.otherCoding = true;
    } else if (name == "content-length") {
      size_t n = 0;
      auto [q, lec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // Repeated equal lengths are accepted. Differing ones, such as 5 and then 6, an overflow or
      // trailing characters make the framing unusable.
      if (lec != std::errc() || q != value.data() + value.size() || (h.length && *h.length != n))
        h.badLength = true;
      else
        h.length = n;
    } else if (name == "location") {
      h.location = std::string(value);
    }
  }
  return h;
}

// Decodes a chunked body as its bytes arrive.
class Dechunker {
 public:
  // Takes raw[pos..]; appends the data to body. True once the last chunk was read.
  bool feed(const std::string& raw, size_t& pos, std::string& body, size_t max) {
    // Runs until the body ends or the input runs out; state_ and left_ carry the position over to
    // the next call. "4\r\nabcd\r\n0\r\n" passes through Size, Data, End and Size again, where the
    // 0 finishes the body. Trailers are not read, as the connection is not reused.
    for (;;) {
      if (state_ == State::Size) {
        size_t e = raw.find("\r\n", pos);
        // pos still stands at the start of the size line, so the line is read whole once the rest
        // arrives.
        if (e == std::string::npos) return false;
        std::string_view line(raw.data() + pos, e - pos);
        // Drops a chunk extension, which follows a semicolon.
        line = trim(line.substr(0, line.find(';')));
        size_t n = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), n, 16);
        // Broken framing ends the body where it broke, as with a cut connection.
        if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return true;
        pos = e + 2;
        if (n == 0) return true;
        left_ = n;
        state_ = State::Data;
      } else if (state_ == State::Data) {
        size_t take = std::min(left_, raw.size() - pos);
        if (take == 0) return false;
        // Data beyond max is consumed but not stored, so left_ keeps matching the stream.
        size_t room = max > body.size() ? max - body.size() : 0;
        body.append(raw, pos, std::min(take, room));
        pos += take;
        left_ -= take;
        if (left_ == 0) state_ = State::End;
      } else {
        // The line break after the data may itself arrive in two pieces.
        if (raw.size() - pos < 2) return false;
        if (raw.compare(pos, 2, "\r\n") != 0) return true;
        pos += 2;
        state_ = State::Size;
      }
    }
  }

 private:
  enum class State { Size, Data, End };
  State state_ = State::Size;
  // Bytes of the current chunk still to come; meaningful only in the Data state.
  size_t left_ = 0;
};

// Lets plainHttpDo tell the two meanings of a nullopt from exchange apart.
struct Hop {
  std::string location;  // set when the answer is a redirect to follow
};

std::string timeoutText() {
  return "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
}

// An empty result means there is no fixed wording, and exchange then returns nullopt instead of an
// error.
std::string errnoWords(int e) {
  switch (e) {
    case ECONNRESET:
      return "connection reset by peer";
    case EPIPE:
      return "broken pipe";
    default:
      return "";
  }
}

// One request and its response. nullopt with `location` set: a redirect to
// follow; without: left to libcurl.
std::optional<Answer> exchange(const HttpRequest& req, const Target& target,
                               const std::vector<std::string>& headers, Clock::time_point deadline,
                               const std::string& shown, const std::string& shownPeer, Hop& hop) {
  // Builds a final error, which keeps libcurl from trying again.
  auto failed = [&](const std::string& detail) -> std::optional<Answer> {
    return Answer(std::unexpected(HttpError{HttpFail::Transport, shown + ": " + detail}));
  };
  // The caller's own Host or Accept header replaces the default one below, so neither is sent
  // twice.
  bool hasAccept = false, hasHost = false;
  for (const auto& h : headers) {
    std::string name = lower(std::string_view(h).substr(0, h.find(':')));
    hasAccept |= name == "accept";
    hasHost |= name == "host";
  }
  Fd s;
  // Non-blocking, so that waiting happens in waitFor, under the deadline.
  s.fd = ::socket(target.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::nullopt;
  int one = 1;
  ::setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&target.addr), target.addrLen) != 0) {
    int e = errno;
    if (e == EINPROGRESS) {
      if (!waitFor(s.fd, POLLOUT, deadline)) return failed(timeoutText());
      // Writability says only that the attempt has ended; SO_ERROR replaces e with its outcome, 0
      // for success.
      socklen_t len = sizeof e;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e == ECONNREFUSED)
      return failed(fmt::format("dial tcp {}: connect: connection refused", shownPeer));
    if (e != 0) return std::nullopt;
  }

  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, target.path);
  if (!hasHost) out += "Host: " + target.authority + "\r\n";
  if (!hasAccept) out += "Accept: */*\r\n";
  // plainHttpDo has already refused headers containing CR or LF, so each one stays a single line.
  for (const auto& h : headers) out += h + "\r\n";
  // Asking the peer to close gives a reply without a length an end that recv can see.
  out += "Connection: close\r\n\r\n";
  for (size_t sent = 0; sent < out.size();) {
    // MSG_NOSIGNAL makes a closed connection return EPIPE instead of raising SIGPIPE, which by
    // default ends the process. A send may take only part of the request, hence the loop.
    ssize_t n = ::send(s.fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!waitFor(s.fd, POLLOUT, deadline)) return failed(timeoutText());
    } else {
      std::string w = errnoWords(errno);
      if (w.empty()) return std::nullopt;
      return failed("write: " + w);
    }
  }

  std::string raw;  // bytes not yet taken: heads, then (chunked) body framing
  std::optional<Head> head;
  HttpReply reply;
  Dechunker chunks;
  // Takes the body bytes in `raw`; true once the body is complete or at maxBytes.
  auto takeBody = [&]() {
    // Chunked framing takes precedence over a Content-Length.
    if (head->chunked) {
      size_t pos = 0;
      bool done = chunks.feed(raw, pos, reply.body, req.maxBytes);
      // Only consumed bytes go; an unfinished size line stays for the next read.
      raw.erase(0, pos);
      return done || reply.body.size() >= req.maxBytes;
    }
    // Without a length, want is maxBytes and the close of the connection usually ends the body.
    // With length 10 and maxBytes 4, want is 4 and the cut body counts as a complete reply.
    size_t want = std::min(head->length.value_or(std::string::npos), req.maxBytes);
    // The body does not grow past want, so the subtraction cannot wrap.
    reply.body.append(raw, 0, std::min(raw.size(), want - reply.body.size()));
    raw.clear();
    return reply.body.size() >= want;
  };
  char buf[16384];
  // Each round uses up what is buffered before it waits; waiting first could stall on a reply that
  // has already arrived in full.
  for (;;) {
    // Heads first, skipping interim (1xx) responses.
    while (!head) {
      size_t e = raw.find("\r\n\r\n");
      if (e == std::string::npos) {
        if (raw.size() > kReplyHeaderLimit) return failed(replyHeaderTooLarge());
        break;
      }
      // The limit covers the blank line's 4 bytes and applies to each head separately, interim
      // ones included.
      if (e + 4 > kReplyHeaderLimit) return failed(replyHeaderTooLarge());
      auto h = parseHead(std::string_view(raw).substr(0, e));
      // Going to libcurl at this point sends the request a second time, which GET and HEAD allow.
      if (!h || h->status == 101) return std::nullopt;
      raw.erase(0, e + 4);
      // head stays unset, so the loop looks for the next head in the remaining bytes.
      if (h->status < 200) continue;
      bool redirect = h->status == 301 || h->status == 302 || h->status == 303 ||
                      h->status == 307 || h->status == 308;
      if (h->otherCoding || h->badLength) return std::nullopt;
      // A redirect without a Location, or one the caller does not want followed, is returned as an
      // ordinary reply.
      if (redirect && !h->location.empty() && req.followRedirects) {
        hop.location = h->location;
        return std::nullopt;
      }
      head = h;
      reply.status = h->status;
      // These replies have no body even if a Content-Length is given; waiting for one could last
      // until the deadline.
      if (req.method == "HEAD" || h->status == 204 || h->status == 304)
        return Answer(std::move(reply));
    }
    if (head && takeBody()) return Answer(std::move(reply));
    if (!waitFor(s.fd, POLLIN, deadline)) {
      // A reply whose head arrived is a reply, however much of its body came.
      if (head) return Answer(std::move(reply));
      return failed(timeoutText());
    }
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // The peer's close is the normal end of a body without a length; a read error or a body cut
    // short also returns what has arrived.
    if (head) return Answer(std::move(reply));
    // Part of a head, then nothing: no answer this transport can name.
    if (!raw.empty()) return std::nullopt;
    if (n == 0) return failed("EOF");
    std::string w = errnoWords(errno);
    if (w.empty()) return std::nullopt;
    return failed("read: " + w);
  }
}

// Where a redirect's Location leads from `from` (a loopback target's URL).
std::string resolveLocation(const std::string& from, const Target& t, const std::string& loc) {
  if (lower(loc).starts_with("http://") || lower(loc).starts_with("https://") ||
      loc.find("://") != std::string::npos)
    return loc;
  // A location starting with two slashes names a new host and keeps only the scheme.
  if (loc.starts_with("//")) return "http:" + loc;
  std::string origin = from.substr(0, 7) + t.authority;
  if (loc.starts_with('/')) return origin + loc;
  // The query goes first, since it may contain slashes: from "/a/b?x=/c", the location "d" leads
  // to "/a/d".
  std::string dir = t.path.substr(0, t.path.find('?'));
  dir = dir.substr(0, dir.rfind('/') + 1);
  return origin + dir + loc;
}

}  // namespace

std::optional<Answer> plainHttpDo(const HttpRequest& req) {
  // Requests with a body or without a positive timeout are left to libcurl; the deadline below
  // relies on the latter.
  if ((req.method != "GET" && req.method != "HEAD") || req.body || req.timeoutMs <= 0)
    return std::nullopt;
  auto first = loopbackTarget(req.url);
  if (!first) return std::nullopt;
  for (const auto& h : req.headers) {
    size_t colon = h.find(':');
    // Curl reads "Name:" (no value) as "leave this header out": left to it.
    if (colon == std::string::npos || colon == 0 ||
        trim(std::string_view(h).substr(colon + 1)).empty() ||
        h.find_first_of("\r\n") != std::string::npos)
      return std::nullopt;
  }
  const std::string shown = requestLabel(req);
  // Set once before the loop, so redirects share the time instead of each getting the full
  // timeout.
  const auto deadline = Clock::now() + std::chrono::milliseconds(req.timeoutMs);
  std::string url = req.url;
  Target target = *first;
  // A copy, because credentials may be erased on the way; once gone they stay gone, even if a
  // later redirect returns to the first host.
  std::vector<std::string> headers = req.headers;
  // Curl's redirect limit; a GET or HEAD stays what it is on every redirect.
  for (int redirects = 0; redirects <= 10; ++redirects) {
    // Fresh for each round, so an old location cannot be mistaken for a new redirect.
    Hop hop;
    auto answer = exchange(req, target, headers, deadline, shown, first->hostPort, hop);
    // Without a location, nullopt goes on to the caller unchanged.
    if (answer || hop.location.empty()) return answer;
    url = resolveLocation(url, target, hop.location);
    auto next = loopbackTarget(url);
    // Elsewhere (another scheme or host): libcurl follows the whole chain.
    if (!next) return std::nullopt;
    // As curl does, the credentials go to the host they were given for only.
    if (next->authority != first->authority)
      std::erase_if(headers, [](const std::string& h) {
        std::string name = lower(std::string_view(h).substr(0, h.find(':')));
        return name == "authorization" || name == "cookie";
      });
    target = *next;
  }
  // Reached when the eleventh exchange still answers with a redirect; libcurl then starts again
  // from the original URL.
  return std::nullopt;
}

}  // namespace kestrune
