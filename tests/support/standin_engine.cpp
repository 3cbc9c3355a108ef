/*
 * Serves canned bytes over a Unix socket from one background thread. The constructor has the
 * socket listening before the thread starts, so a client can connect as soon as the object exists.
 * For each connection the thread reads up to the end of the headers, records them, copies the
 * current answer and plays it back; a held or silent connection keeps the next one waiting. Waits
 * last 50 ms at most, so the thread soon notices stop_.
 */
#include "support/standin_engine.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kestrune::testing {

StandInEngine::StandInEngine() {
  char tmpl[] = "/tmp/kestrune-engine-XXXXXX";
  if (!::mkdtemp(tmpl)) std::abort();
  dir_ = tmpl;
  path_ = dir_ + "/docker.sock";
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path has 39 characters, so with its final NUL it takes 40 of the 108 bytes sun_path has on
  // Linux.
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 8) != 0)
    std::abort();
  thread_ = std::thread([this] { serve(); });
}

StandInEngine::~StandInEngine() {
  stop_ = true;
  // The thread polls the listener until it ends, so it is joined before the socket is closed and
  // the folder removed.
  thread_.join();
  ::close(listener_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void StandInEngine::answer(Answer a) {
  std::lock_guard lk(mu_);
  answer_ = std::move(a);
}

std::vector<std::string> StandInEngine::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::string StandInEngine::reply(int status, const std::string& body, bool chunked) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
  if (!chunked) return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  r += "Transfer-Encoding: chunked\r\n\r\n";
  // Two chunks, the first with an extension, then a trailer.
  size_t half = body.size() / 2;
  char size[32];
  // The sizes are hexadecimal, lower case here and upper case below: a 20-byte body gives "a;x=1"
  // and then "A", each followed by 10 bytes.
  std::snprintf(size, sizeof size, "%zx;x=1\r\n", half);
  r += size + body.substr(0, half) + "\r\n";
  std::snprintf(size, sizeof size, "%zX\r\n", body.size() - half);
  r += size + body.substr(half) + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
  return r;
}

// Waits up to 50 ms for `fd`; false while nothing came (or to stop).
static bool ready(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 50) > 0;
}

void StandInEngine::serve() {
  while (!stop_) {
    if (!ready(listener_)) continue;
    int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void StandInEngine::handle(int fd) {
  std::string req;
  char buf[4096];
  while (!stop_ && req.find("\r\n\r\n") == std::string::npos) {
    if (!ready(fd)) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  Answer a;
  {
    std::lock_guard lk(mu_);
    requests_.push_back(req.substr(0, req.find("\r\n\r\n") + 4));
    a = answer_;
  }
  if (!a.silent) {
    // Ten bytes with a piece of 4 go out as 4, 4 and 2. Empty bytes make the step 0, but then the
    // loop does not run at all.
    size_t step = a.piece ? a.piece : a.bytes.size();
    for (size_t at = 0; at < a.bytes.size() && !stop_; at += step) {
      std::this_thread::sleep_for(a.pause);
      size_t n = std::min(step, a.bytes.size() - at);
      if (::send(fd, a.bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return;
    }
    if (!a.hold) return;
  }
  // Until the peer closes (or the stand-in stops).
  while (!stop_) {
    if (!ready(fd)) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
}

}  // namespace kestrune::testing
