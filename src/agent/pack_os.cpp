// The batch install pack's contact with the system: which executable to pack,
// asking it for its version, and where the finished zip is saved.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/pack.h"

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

extern char** environ;

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::string errnoText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

std::string selfExecutable() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(std::strlen(buf.c_str()));
  std::error_code ec;
  fs::path p = fs::absolute(buf, ec);
  return ec ? std::string() : p.lexically_normal().string();
#else
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
#endif
}

// Writes everything or reports the error; short writes and EINTR are retried.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

PackEnv defaultPackEnv() {
  PackEnv e;
  e.selfExe = selfExecutable();
  if (const char* h = std::getenv("HOME")) e.home = h;
  if (const char* t = std::getenv("TMPDIR")) e.tmpDir = t;
  return e;
}

std::string findCLIExe(const std::string& selfExe) {
  if (selfExe.empty()) return {};
  struct stat st {};
  if (::stat(selfExe.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) < kPackSelfExeLimit) {
    return selfExe;
  }
  fs::path dir = fs::path(selfExe).parent_path();
  std::string beside = (dir / kPackExeName).string();
  if (exists(beside)) return beside;
  std::string dist =
      (dir / ".." / "client" / "dist" / "kestrune-windows-amd64.exe").lexically_normal().string();
  if (exists(dist)) return dist;
  return {};
}

std::string versionField(std::string_view out) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && isSpace(out[i])) ++i;
    size_t start = i;
    while (i < out.size() && !isSpace(out[i])) ++i;
    std::string_view f = out.substr(start, i - start);
    if (f.empty()) break;
    if (f[0] >= '0' && f[0] <= '9' && std::count(f.begin(), f.end(), '.') == 2) {
      return std::string(f);
    }
  }
  return {};
}

Result<std::string> exeVersion(const std::string& path, std::chrono::milliseconds timeout) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + timeout;

  int fds[2];
  if (::pipe(fds) != 0) return fail(errnoText("pipe", path, errno));
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so a time-out also ends whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::string arg0 = path;
  std::string arg1 = "version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(errnoText("exec", path, rc));
  }

  // Only the start of the output can hold the version; the rest is drained
  // so the program is not blocked writing it.
  constexpr size_t kKeep = 1 << 20;
  std::string out;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;  // time-out is caught at the top
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kKeep) out.append(buf, static_cast<size_t>(std::min<size_t>(n, kKeep - out.size())));
  }
  ::close(fds[0]);

  int status = 0;
  for (;;) {
    if (!timedOut) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return fail(errnoText("wait", path, errno));
      if (clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      timedOut = true;
    }
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("{} version: timed out after {} ms", path, timeout.count()));
  }
  if (WIFSIGNALED(status)) {
    return fail(fmt::format("{} version: killed by signal {}", path, WTERMSIG(status)));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return fail(fmt::format("{} version: exit status {}", path, WEXITSTATUS(status)));
  }
  return versionField(out);
}

Status copyFileStream(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errnoText("open", src, errno));
  // No following a link planted at the destination (it may be /tmp).
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return fail(errnoText("open", dst, e));
  }
  std::vector<char> buf(1 << 16);
  std::string err;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errnoText("read", src, errno);
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, buf.data(), static_cast<size_t>(n))) {
      err = errnoText("write", dst, errno);
      break;
    }
  }
  ::close(in);
  if (::close(out) != 0 && err.empty()) err = errnoText("close", dst, errno);
  if (!err.empty()) {
    ::unlink(dst.c_str());
    return fail(err);
  }
  return {};
}

Result<std::string> savePackTo(const std::string& src, const std::string& name,
                               const PackEnv& env) {
  std::vector<std::string> dirs;
  if (!env.home.empty()) {
    dirs.push_back((fs::path(env.home) / "Downloads").string());
    dirs.push_back((fs::path(env.home) / "Desktop").string());
    dirs.push_back(env.home);
  }
  dirs.push_back(env.tmpDir.empty() ? std::string("/tmp") : env.tmpDir);

  std::string lastErr;
  for (const std::string& d : dirs) {
    struct stat st {};
    if (::stat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;

    std::string probe = (fs::path(d) / ".ks-write-test").string();
    int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      lastErr = d + " 不可写";
      continue;
    }
    ::close(fd);
    ::unlink(probe.c_str());

    std::string dest = (fs::path(d) / name).string();
    ::unlink(dest.c_str());
    int moved = env.renameFile ? env.renameFile(src, dest) : ::rename(src.c_str(), dest.c_str());
    if (moved == 0) return dest;
    // Another file system: copy instead; the source stays for the next try.
    auto copied = copyFileStream(src, dest);
    if (copied) return dest;
    lastErr = copied.error().msg;
  }
  if (lastErr.empty()) return fail("没有可写的目录");
  return fail(lastErr);
}

}  // namespace kestrune
