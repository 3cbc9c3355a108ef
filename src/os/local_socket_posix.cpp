// One request and its answer over a Unix-domain stream socket, non-blocking
// throughout so that a peer that accepts and then says nothing (a hung
// engine) cannot hold the caller past its time limit.
#include "os/local_socket_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "os/base/errno_text.h"

namespace kestrune::posix {

namespace {

using Clock = std::chrono::steady_clock;
using Status = Os::SocketReply::Status;

// Builds a fresh reply, so whatever had been received before the failure is not handed to the
// caller.
Os::SocketReply failed(Status s, std::string_view what, const std::string& path, int err) {
  Os::SocketReply r;
  r.status = s;
  r.error = fmt::format("{} {}: {}", what, path, std::generic_category().message(err));
  return r;
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  // An interrupted or expired poll goes round again and the clock decides, so signals cannot
  // stretch the wait. A remainder under one millisecond truncates to 0 and counts as expired.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    // Also true when poll reports only an error or a hang-up; the caller's next socket call then
    // brings out the actual result.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// Owns one descriptor and closes it on every return path of exchangeLocal. Copying is deleted
// because two owners would close the same number twice. A negative value, from a failed socket
// call, is held but never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Os::SocketReply exchangeLocal(const std::string& path, const std::string& request,
                              std::chrono::milliseconds timeout, std::size_t max,
                              const std::function<bool(std::string_view)>& complete) {
  // One deadline covers connecting, sending and receiving together, so a slow step leaves less
  // time for those after it.
  const auto deadline = Clock::now() + timeout;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero in sun_path, which the zeroed addr already
  // supplies. An empty path is refused with the same error.
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return failed(Status::Failed, "connect", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.data(), path.size());

  Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (fd.get() < 0) return failed(Status::Failed, "socket", path, errno);
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return failed(Status::Failed, "fcntl", path, errno);
#if defined(SO_NOSIGPIPE)
  // Where the system has this option, writing to a peer that has gone away gives EPIPE instead of
  // a SIGPIPE, whose default action ends the process. kSendFlags does the same job per call where
  // MSG_NOSIGNAL exists.
  int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif

  int rc;
  do rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved at once, because later calls may overwrite errno.
    int err = errno;
    // Missing means that no socket exists at that path, Denied that permissions forbid it. A
    // socket file that nobody listens on gives ECONNREFUSED and so ends up as Failed.
    if (err == ENOENT || err == ENOTDIR) return failed(Status::Missing, "connect", path, err);
    if (err == EACCES || err == EPERM) return failed(Status::Denied, "connect", path, err);
    // A full backlog: the connection completes when the peer accepts.
    if (err != EINPROGRESS && err != EAGAIN) return failed(Status::Failed, "connect", path, err);
    if (!waitFor(fd.get(), POLLOUT, deadline))
      return failed(Status::Failed, "connect", path, ETIMEDOUT);
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return failed(Status::Failed, "connect", path, err);
  }

#if defined(MSG_NOSIGNAL)
  constexpr int kSendFlags = MSG_NOSIGNAL;
#else
  constexpr int kSendFlags = 0;
#endif
  // A non-blocking send may take only part of the request: if 4096 of 10000 bytes go out, the next
  // round offers the remaining 5904. It waits for room only once the socket refuses more.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, kSendFlags);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(Status::Failed, "send", path, errno);
    if (!waitFor(fd.get(), POLLOUT, deadline))
      return failed(Status::Failed, "send", path, ETIMEDOUT);
  }

  Os::SocketReply r;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<size_t>(n));
      // Checked before complete is asked, so an answer that grows past max fails even if its last
      // piece would have finished it. Exactly max bytes are still accepted.
      if (r.data.size() > max) return failed(Status::Failed, "recv", path, EMSGSIZE);
      if (complete && complete(r.data)) break;
      continue;
    }
    // The peer closing its side ends the answer normally, even if complete never returned true or
    // nothing arrived. Without a complete function this is the only successful way out, so the
    // caller must then judge whether the data is whole.
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failed(Status::Failed, "recv", path, errno);
    if (!waitFor(fd.get(), POLLIN, deadline))
      return failed(Status::Failed, "recv", path, ETIMEDOUT);
  }
  r.status = Status::Answered;
  return r;
}

namespace {
#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // SO_NOSIGPIPE on the socket instead
#endif
}  // namespace

// The caller owns both ends and has to close them. They are close-on-exec, so a started program
// does not get them unless one is passed on deliberately. They stay in blocking mode, which is why
// channelRead and channelSend add MSG_DONTWAIT to each call.
Result<std::pair<NativeHandle, NativeHandle>> channelPair() {
  int sv[2];
#if defined(SOCK_CLOEXEC)
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return fail(fmt::format("socketpair: {}", errnoText(errno)));
#else
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
    return fail(fmt::format("socketpair: {}", errnoText(errno)));
  for (int fd : sv) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
#if defined(SO_NOSIGPIPE)
  int one = 1;
  for (int fd : sv) (void)::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
  return std::pair<NativeHandle, NativeHandle>(sv[0], sv[1]);
}

// Has three outcomes besides data: an empty optional when the wait runs out, an empty string when
// the other end is closed, and an error otherwise. Callers must keep the first two apart. Data
// already waiting is returned even with a wait of 0, since recv is tried before the clock is read.
Result<std::optional<std::string>> channelRead(NativeHandle end, std::size_t max,
                                               std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(end);
  const auto deadline = Clock::now() + wait;
  // At least one byte, because a zero-length recv returns 0 and would look like a closed channel.
  std::string buf(std::max<std::size_t>(max, 1), '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      buf.resize(static_cast<std::size_t>(n));
      return std::optional<std::string>(std::move(buf));
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(fmt::format("recv: {}", errnoText(errno)));
    // Rounded up, so that a last fraction of a millisecond still waits in poll instead of being
    // taken for a time-out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::optional<std::string>();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
      return fail(fmt::format("poll: {}", errnoText(errno)));
  }
}

// Status is qualified because the alias at the top of this file gives the bare name to the socket
// reply's status. On failure a first part of data may already have been sent, and the result does
// not say how much. Empty data succeeds without touching the socket.
kestrune::Status channelSend(NativeHandle end, std::string_view data,
                             std::chrono::milliseconds limit) {
  const int fd = static_cast<int>(end);
  const auto deadline = Clock::now() + limit;
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), kNoSignal | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return fail(fmt::format("send: {}", errnoText(errno)));
    if (!waitFor(fd, POLLOUT, deadline)) return fail(fmt::format("send: {}", errnoText(ETIMEDOUT)));
  }
  return {};
}

// Ends both directions but leaves the descriptor open, so its owner still has to close it. A
// reader waiting on either end wakes up and sees the end of the stream.
void channelShutdown(NativeHandle end) { (void)::shutdown(static_cast<int>(end), SHUT_RDWR); }

}  // namespace kestrune::posix
