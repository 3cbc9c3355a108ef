// The credentials file on POSIX systems: O_CREAT|O_EXCL|O_NOFOLLOW, 0600,
// under a name from the system's random source; SIGTERM and SIGHUP remove
// the files still pending.
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "install/creds.h"
#include "install/creds_file.h"
#include "install/creds_sweep.h"
#include "install/elevate.h"
#include "install/launcher.h"

namespace kestrune {

namespace {

// A name nobody can guess or pre-create: 16 hexadecimal characters from the
// system's random source; empty when it cannot be read.
std::string randomName(const std::string& dir) {
  std::uint64_t v = 0;
  if (::getentropy(&v, sizeof v) != 0) return {};
  // The writer's ID in the name lets a later start sweep the file once this
  // process is gone without removing it (sweepStaleCreds).
  return dir + "/" + credsFileName(::getpid(), fmt::format("{:016x}", v));
}

void removeOnSignal(int sig) {
  int saved = errno;
  removePendingCreds();
  errno = saved;
  // SA_RESETHAND put the default action back: end as the signal would.
  ::raise(sig);
}

}  // namespace

void removeSecretFile(const std::string& path) { ::unlink(path.c_str()); }

void removeSecretFileNow(const char* path) { ::unlink(path); }

void removeCredsOnTermination() {
  struct sigaction sa {};
  sa.sa_handler = removeOnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // An ignored signal stays ignored (nohup): ignoring it was asked for.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

Status stateDirFitForRun(const std::string& dir) { return checkStateDirSafe(dir); }

Status platformElevationReady(Os& os) { return platformAdminRunner(os)->ready(); }

SecretFile createSecretFile(const std::string& dir, const std::string& text) {
  SecretFile f;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; ++i) {
    f.path = randomName(dir);
    if (f.path.empty()) {
      f.error = fmt::format("open {}/kestrune-creds-*.env: 读不到系统的随机数：{}", dir,
                            std::strerror(errno));
      return f;
    }
    // 0600 from the start, never through a planted name or link.
    fd = ::open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    f.error = fmt::format("open {}: {}", f.path, std::strerror(errno));
    f.path.clear();
    return f;
  }
  f.created = true;
  auto failWith = [&](std::string e) {
    ::unlink(f.path.c_str());
    f.error = std::move(e);
    return f;
  };
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = fmt::format("write: {}", std::strerror(errno));
      ::close(fd);
      return failWith(e);
    }
    off += static_cast<size_t>(n);
  }
  // The umask may have taken bits from the mode, never added any; this
  // makes it exactly 0600.
  if (::fchmod(fd, 0600) != 0) {
    std::string e = fmt::format("chmod {}: {}", f.path, std::strerror(errno));
    ::close(fd);
    return failWith(e);
  }
  if (::close(fd) != 0) return failWith(fmt::format("close {}: {}", f.path, std::strerror(errno)));
  return f;
}

}  // namespace kestrune
