/*
 * Runs two loopback servers on background threads, so tests can see what a client sends and choose
 * what it gets back. In FakeServer each request goes through one route function, which logs it,
 * looks up a handler and turns the returned Reply into the response; one mutex guards both the log
 * and the handler tables. RawServer hands each accepted socket to a behaviour on a thread of its
 * own, and its destructor waits for those threads.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace kestrune::testing {

std::string Recorded::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Reply json(const std::string& body, int status) {
  Reply r;
  r.status = status;
  r.body = body;
  return r;
}

FakeServer::FakeServer() : FakeServer(0) {}

FakeServer::FakeServer(int port) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    // The logged target keeps the query string while the lookup below uses req.path without it: a
    // request for /a?b=1 matches a handler for "/a", but count("/a") does not include it.
    Recorded rec{req.method, req.target, req.body, {}, std::chrono::steady_clock::now()};
    for (const auto& [k, v] : req.headers) rec.headers.emplace(k, v);
    // The handler is copied under the lock and called after its release, so it may itself call
    // on() or requests(), and a slow one holds up no other lookup.
    Handler h;
    {
      std::lock_guard lock(mu_);
      log_.push_back(rec);
      auto it = exact_.find(req.method + " " + req.path);
      if (it != exact_.end()) h = it->second;
      // Prefixes are tried in the order they were added and the first match wins. The key "GET
      // /v1/" splits at its first space into the method "GET" and the prefix "/v1/".
      for (size_t i = 0; !h && i < prefix_.size(); ++i) {
        const auto& [key, ph] = prefix_[i];
        auto sp = key.find(' ');
        if (key.substr(0, sp) == req.method && req.path.rfind(key.substr(sp + 1), 0) == 0) h = ph;
      }
    }
    if (!h) {
      res.status = 404;
      return;
    }
    Reply r = h(req);
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.contentType);
  };
  srv_.Get(".*", route);
  srv_.Post(".*", route);
  srv_.Put(".*", route);
  srv_.Delete(".*", route);
  srv_.Patch(".*", route);
  srv_.Options(".*", route);
  if (port == 0) {
    port_ = srv_.bind_to_any_port("127.0.0.1");
  } else {
    port_ = srv_.bind_to_port("127.0.0.1", port) ? port : -1;
  }
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  for (int i = 0; i < 500 && !srv_.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

FakeServer::~FakeServer() { stop(); }

void FakeServer::stop() {
  srv_.stop();
  // The destructor calls stop() again after an explicit one; the thread is no longer joinable
  // then, and the join is skipped.
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::on(const std::string& method, const std::string& path, Handler h) {
  std::lock_guard lock(mu_);
  exact_[method + " " + path] = std::move(h);
}

void FakeServer::onJson(const std::string& method, const std::string& path, const std::string& body,
                        int status) {
  on(method, path, [body, status](const httplib::Request&) { return json(body, status); });
}

void FakeServer::onPrefix(const std::string& method, const std::string& prefix, Handler h) {
  std::lock_guard lock(mu_);
  prefix_.emplace_back(method + " " + prefix, std::move(h));
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeServer::count(const std::string& path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& r : log_)
    if (r.path == path) ++n;
  return n;
}

void FakeServer::clearRequests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

namespace {

int listenLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 64);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads what the client sent (up to the end of its headers, or a short wait).
void drainRequest(int fd) {
  char buf[4096];
  std::string got;
  // At most 50 rounds of up to 20 ms each, so a client that sends nothing holds this for about one
  // second.
  for (int i = 0; i < 50 && got.find("\r\n\r\n") == std::string::npos; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

RawServer::RawServer(Behaviour b) : behaviour_(std::move(b)) {
  fd_ = listenLoopback(&port_);
  thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, c] {
        behaviour_(c);
        ::close(c);
      });
    }
  });
}

RawServer::~RawServer() {
  stop_ = true;
  // The accept thread ends first, so workers_ can no longer grow while it is walked without the
  // lock. The joins wait out each behaviour: silent() with 5 s can hold the destructor about that
  // long.
  if (thread_.joinable()) thread_.join();
  for (auto& w : workers_) w.join();
  ::close(fd_);
}

std::string RawServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

RawServer::Behaviour RawServer::resetAtOnce() {
  return [](int fd) {
    drainRequest(fd);
    // This only arms the reset; the worker's close, after the behaviour returns, sends it.
    linger l{1, 0};  // close with RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  };
}

RawServer::Behaviour RawServer::closeSilently() {
  return [](int fd) {
    drainRequest(fd);
    ::shutdown(fd, SHUT_RDWR);
  };
}

// With a head that announces Content-Length: 100 but carries 10 body bytes, the client reads those
// 10 and then the end of the stream, 90 short.
RawServer::Behaviour RawServer::truncated(const std::string& head) {
  return [head](int fd) {
    drainRequest(fd);
    ssize_t n = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    (void)n;
    ::shutdown(fd, SHUT_WR);
  };
}

RawServer::Behaviour RawServer::silent(std::chrono::milliseconds d) {
  return [d](int fd) {
    drainRequest(fd);
    std::this_thread::sleep_for(d);
  };
}

int closedPort() {
  int port = 0;
  int fd = listenLoopback(&port);
  ::close(fd);
  return port;
}

}  // namespace kestrune::testing
