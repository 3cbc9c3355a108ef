// The agent's HTTP side: the listener, one thread per connection, and the
// connection loop that reads each request head and body itself, within the
// limits of `AgentLimits`, before the library parses and dispatches it.
//
// Reading first has three purposes: a request that the guard refuses, or that
// is too large, is answered before a byte of its body is read; a slow peer
// cannot hold a connection beyond the request deadline; and pipelined
// requests already read are served at once from the buffer.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "agent/agent.h"
#include "os/base/errno_text.h"
#include "os/base/textfmt.h"

namespace kestrune {

namespace {

using Clock = std::chrono::steady_clock;

// The connections that wait for (or are still receiving) a request. When every
// place is taken, the one that has waited longest is shut down, so slow or
// idle peers can never lock out a new request such as the front end's ping.
class WaitingConnections {
 public:
  struct Entry {
    int fd;
    Clock::time_point since;
    bool waiting;
  };
  using Handle = std::list<Entry>::iterator;

  Handle add(int fd) {
    std::lock_guard lk(mu_);
    return entries_.insert(entries_.end(), Entry{fd, Clock::now(), true});
  }
  void setWaiting(Handle h, bool waiting) {
    std::lock_guard lk(mu_);
    h->waiting = waiting;
    h->since = Clock::now();
  }
  void remove(Handle h) {
    std::lock_guard lk(mu_);
    entries_.erase(h);
  }
  // Shuts down the connection that has waited longest; false when none waits.
  bool shedOldest() {
    std::lock_guard lk(mu_);
    Handle oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->waiting && (oldest == entries_.end() || it->since < oldest->since)) oldest = it;
    if (oldest == entries_.end()) return false;
    ::shutdown(oldest->fd, SHUT_RDWR);
    oldest->waiting = false;  // shed once; its thread ends shortly
    return true;
  }

 private:
  std::mutex mu_;
  std::list<Entry> entries_;
};

// Every connection on a thread of its own, so a slow center call in one
// handler never holds up another request. At most `cap` at once: beyond that
// the accept loop sheds a waiting connection and waits for a free place.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  ThreadPerConnection(size_t cap, WaitingConnections& waiting) : cap_(cap), waiting_(waiting) {}

  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lk(mu_);
      while (active_ >= cap_) {
        lk.unlock();
        waiting_.shedOldest();
        lk.lock();
        cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return active_ < cap_; });
      }
      ++active_;
    }
    // Held apart from the thread's closure: when no thread can be made, the
    // closure is gone with the failed constructor, and the task with it.
    auto task = std::make_shared<std::function<void()>>(std::move(fn));
    try {
      std::thread([this, task] {
        (*task)();
        finished();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: serve the connection here instead of dropping it.
      (*task)();
      finished();
    }
  }

  void shutdown() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  void finished() {
    std::lock_guard lk(mu_);
    --active_;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  size_t active_ = 0;
  size_t cap_;
  WaitingConnections& waiting_;
};

// The bytes of one request, already received, as the library's stream; the
// reply goes straight to the socket.
class BufferedRequestStream : public httplib::Stream {
 public:
  // `fd` < 0: no socket; what is written collects in `out`.
  BufferedRequestStream(int fd, std::chrono::milliseconds writeTimeout)
      : fd_(fd), writeTimeout_(writeTimeout) {}
  std::string out;

  void setRequest(std::string bytes) {
    data_ = std::move(bytes);
    pos_ = 0;
  }

  bool is_readable() const override { return pos_ < data_.size(); }
  bool is_writable() const override {
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLOUT, 0};
    return ::poll(&p, 1, static_cast<int>(writeTimeout_.count())) > 0 && (p.revents & POLLOUT);
  }
  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (fd_ < 0) {
      out.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    size_t sent = 0;
    while (sent < size) {
      if (!is_writable()) return sent ? static_cast<ssize_t>(sent) : -1;
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return sent ? static_cast<ssize_t>(sent) : -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(sent);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = -1;
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::chrono::milliseconds writeTimeout_;
  std::string data_;
  size_t pos_ = 0;
};

// A request head as the connection loop reads it.
struct Head {
  httplib::Request req;  // method, path and headers: what the guard needs
  std::string bytes;     // the head as sent (without Expect lines)
  size_t contentLength = 0;
  bool chunked = false;
  bool badLength = false;
  bool expectContinue = false;
};

// Parses the head in `text` (up to and including the blank line). False when
// it is not an HTTP request at all; the library then answers it.
bool parseHead(std::string_view text, size_t maxHeaders, Head& h, bool& tooMany) {
  size_t lineEnd = text.find("\r\n");
  std::string_view line = text.substr(0, lineEnd);
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  h.req.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  h.req.target = std::string(target);
  h.req.path = std::string(target.substr(0, target.find('?')));
  h.bytes.assign(line);
  h.bytes += "\r\n";
  size_t count = 0, lengths = 0;
  for (size_t at = lineEnd + 2; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos || end == at) break;
    std::string_view hl = text.substr(at, end - at);
    at = end + 2;
    if (++count > maxHeaders) {
      tooMany = true;
      return true;
    }
    auto colon = hl.find(':');
    if (colon == std::string_view::npos) {
      h.bytes.append(hl);
      h.bytes += "\r\n";
      continue;
    }
    std::string name(hl.substr(0, colon));
    std::string value = trimSpace(hl.substr(colon + 1));
    std::string lname = lower(name);
    if (lname == "expect") {
      // Answered here before the body is read; the library must not answer again.
      h.expectContinue = lower(value) == "100-continue";
      continue;
    }
    if (lname == "content-length") {
      ++lengths;
      uint64_t n = 0;
      auto r = std::from_chars(value.data(), value.data() + value.size(), n);
      if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size())
        h.badLength = true;
      else
        h.contentLength = static_cast<size_t>(std::min<uint64_t>(n, SIZE_MAX));
    }
    if (lname == "transfer-encoding") h.chunked = true;
    h.req.headers.emplace(std::move(name), std::move(value));
    h.bytes.append(hl);
    h.bytes += "\r\n";
  }
  if (lengths > 1) h.badLength = true;
  h.bytes += "\r\n";
  return true;
}

std::string statusText(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

}  // namespace

// The library's server with the agent's own connection loop.
class AgentHttpServer : public httplib::Server {
 public:
  AgentHttpServer(const AgentLimits& limits, std::function<bool(const httplib::Request&)> allowed)
      : limits_(limits), allowed_(std::move(allowed)) {
    new_task_queue = [this] { return new ThreadPerConnection(limits_.maxConnections, waiting_); };
  }

  // The library listens with a backlog of 5; a front end opening a handful of
  // connections at once would see some of them wait a second for a SYN retry.
  void widenBacklog() {
    socket_t s = svr_sock_;
    if (s != INVALID_SOCKET) ::listen(s, SOMAXCONN);
  }

  enum class Got { Request, Closed, Answered };

  bool process_and_close_socket(socket_t sock) override {
    // A child started later (the installer above all) must not hold the
    // front end's connection open. The spawner closes every descriptor above
    // 2 as well; this covers any other way a process might be started.
    ::fcntl(sock, F_SETFD, FD_CLOEXEC);
    auto entry = waiting_.add(sock);
    BufferedRequestStream strm(sock, std::chrono::seconds(5));
    std::string buffered;
    for (size_t served = 0;; ++served) {
      waiting_.setWaiting(entry, true);
      Got got = readRequest(sock, buffered, strm, served == 0);
      if (got != Got::Request) break;
      waiting_.setWaiting(entry, false);
      bool closed = false;
      bool ok = process_request(strm, false, closed, [](httplib::Request& r) {
        r.remote_addr = "127.0.0.1";
        r.local_addr = "127.0.0.1";
      });
      if (!ok || closed) break;
    }
    waiting_.remove(entry);
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // One connection's bytes from memory through the same loop (the fuzz
  // harness); returns what would be sent back.
  std::string serveBytes(std::string_view in) {
    BufferedRequestStream strm(-1, std::chrono::seconds(5));
    std::string buffered(in);
    for (size_t served = 0; served < 64 && !buffered.empty(); ++served) {
      if (readRequest(-1, buffered, strm, served == 0) != Got::Request) break;
      bool closed = false;
      if (!process_request(strm, false, closed, nullptr) || closed) break;
    }
    return std::move(strm.out);
  }

 private:
  enum class Recv { Data, Closed, Late };
  // Waits up to `until` for bytes and appends them.
  static Recv receive(int fd, std::string& into, Clock::time_point until) {
    if (fd < 0) return Recv::Closed;  // bytes in memory: all there already
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Recv::Late;
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Recv::Closed;
      if (r == 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Recv::Closed;
      into.append(buf, static_cast<size_t>(n));
      return Recv::Data;
    }
  }

  // Answers with the reply envelope and closes; what the peer still sends is
  // drained for a moment (bounded) so the reply is not lost to a reset.
  void refuse(int fd, BufferedRequestStream& strm, int status, const std::string& error) {
    std::string body = envelopeText(Json{{"error", error}, {"ok", false}});
    std::string reply = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, statusText(status), body.size(), body);
    (void)strm.write(reply.data(), reply.size());
    if (fd < 0) return;
    ::shutdown(fd, SHUT_WR);
    auto until = Clock::now() + std::chrono::milliseconds(200);
    std::string sink;
    for (size_t total = 0;
         total < limits_.maxBodyBytes && receive(fd, sink, until) == Recv::Data;) {
      total += sink.size();
      sink.clear();
    }
  }

  // Reads the next whole request (head and body) into the stream. The first
  // byte must come within the idle time, the whole request within the request
  // deadline after it.
  Got readRequest(int fd, std::string& buffered, BufferedRequestStream& strm, bool first) {
    // A first request gets the deadline from the connection's start; a kept
    // connection may stay idle for the idle time before its next request.
    auto start = Clock::now();
    if (buffered.empty() &&
        receive(fd, buffered, start + (first ? limits_.requestDeadline : limits_.idleTimeout)) !=
            Recv::Data)
      return Got::Closed;
    auto deadline = (first ? start : Clock::now()) + limits_.requestDeadline;
    // Stray line ends between pipelined requests are allowed before a request line.
    while (buffered.starts_with("\r\n")) buffered.erase(0, 2);
    size_t headEnd;
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (buffered.size() > limits_.maxHeadBytes) {
        refuse(fd, strm, 431, "请求头过大");
        return Got::Answered;
      }
      if (Recv r = receive(fd, buffered, deadline); r != Recv::Data) {
        if (r == Recv::Late) refuse(fd, strm, 408, "请求超时");
        return Got::Answered;
      }
      while (buffered.starts_with("\r\n")) buffered.erase(0, 2);
    }
    if (headEnd + 4 > limits_.maxHeadBytes) {
      refuse(fd, strm, 431, "请求头过大");
      return Got::Answered;
    }
    Head h;
    bool tooMany = false;
    if (!parseHead(std::string_view(buffered).substr(0, headEnd + 4), limits_.maxHeaderCount, h,
                   tooMany)) {
      // Not a request line the loop understands: the library answers it (400).
      strm.setRequest(buffered.substr(0, headEnd + 4));
      buffered.clear();
      return Got::Request;
    }
    if (tooMany) {
      refuse(fd, strm, 431, "请求头过多");
      return Got::Answered;
    }
    // The guard comes before the body: a refused request has none read.
    if (!allowed_(h.req)) {
      refuse(fd, strm, 403, "forbidden");
      return Got::Answered;
    }
    if (h.chunked) {
      refuse(fd, strm, 411, "请求须带 Content-Length");
      return Got::Answered;
    }
    if (h.badLength) {
      refuse(fd, strm, 400, "Content-Length 不合法");
      return Got::Answered;
    }
    if (h.contentLength > limits_.maxBodyBytes) {
      refuse(fd, strm, 413, "请求体过大");
      return Got::Answered;
    }
    buffered.erase(0, headEnd + 4);
    if (h.expectContinue && buffered.size() < h.contentLength)
      (void)strm.write("HTTP/1.1 100 Continue\r\n\r\n", 25);
    while (buffered.size() < h.contentLength) {
      if (Recv r = receive(fd, buffered, deadline); r != Recv::Data) {
        if (r == Recv::Late) refuse(fd, strm, 408, "请求超时");
        return Got::Answered;
      }
    }
    std::string request = std::move(h.bytes);
    request.append(buffered, 0, h.contentLength);
    buffered.erase(0, h.contentLength);
    strm.setRequest(std::move(request));
    return Got::Request;
  }

  AgentLimits limits_;
  std::function<bool(const httplib::Request&)> allowed_;
  WaitingConnections waiting_;
};

namespace {

void notFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace

AgentServer::AgentServer(agentState& st, AgentLimits limits)
    : st_(st),
      srv_(std::make_unique<AgentHttpServer>(
          limits,
          [this](const httplib::Request& req) { return requestAllowed(req, port_, st_.token()); })),
      routes_(agentRoutes()) {
  // A front end keeps its connection open between requests.
  srv_->set_keep_alive_max_count(1u << 20);
  // Headers and body leave in separate writes; without this the body waits
  // for the peer's delayed acknowledgement.
  srv_->set_tcp_nodelay(true);
  srv_->set_payload_max_length(limits.maxBodyBytes);
  auto h = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  // The library routes by method; the table routes by path alone.
  srv_->Get(".*", h);
  srv_->Post(".*", h);
  srv_->Put(".*", h);
  srv_->Patch(".*", h);
  srv_->Delete(".*", h);
  srv_->Options(".*", h);
  srv_->set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                 const std::exception_ptr&) { writeError(res, "内部错误"); });
}

AgentServer::~AgentServer() { stop(); }

Result<int> AgentServer::listen() {
  int p = srv_->bind_to_any_port("127.0.0.1");
  if (p <= 0) return fail(fmt::format("listen tcp 127.0.0.1:0: {}", errnoText(errno)));
  srv_->widenBacklog();
  port_ = p;
  return p;
}

Status AgentServer::serve() {
  if (!srv_->listen_after_bind()) return fail("accept: 服务意外停止");
  return {};
}

void AgentServer::stop() {
  if (srv_) srv_->stop();
}

std::string AgentServer::serveBytes(std::string_view in) { return srv_->serveBytes(in); }

void AgentServer::handle(const httplib::Request& req, httplib::Response& res) {
  // Checked again on the library's own reading of the request.
  if (!requestAllowed(req, port_, st_.token())) {
    writeJSON(res, Json{{"error", "forbidden"}, {"ok", false}});
    res.status = 403;
    return;
  }
  const AgentHandler* h = matchRoute(routes_, req.path);
  if (!h) {
    notFound(res);
    return;
  }
  (*h)(st_, req, res);
}

}  // namespace kestrune
