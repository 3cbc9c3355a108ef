// The batch install pack's contact with the system: which executable to pack,
// asking it for its version, and where the finished zip is saved.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/pack.h"
#include "machine/probes.h"
#include "os/os.h"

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

std::string findCLIExe(const std::string& selfExe) {
  if (selfExe.empty()) return {};
  struct stat st {};
  if (::stat(selfExe.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) < kPackSelfExeLimit) {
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

Result<std::string> exeVersion(Os& os, const std::string& path, std::chrono::milliseconds timeout) {
  // As a probe: no shell, null input and error, own process group killed at the limit.
  SpawnResult r = runProbe(os, {path, "version"}, timeout);
  if (!r.started) return fail(fmt::format("{} version: cannot run it", path));
  if (r.timedOut)
    return fail(fmt::format("{} version: timed out after {} ms", path, timeout.count()));
  if (r.signaled) return fail(fmt::format("{} version: killed by a signal", path));
  if (r.exitCode != 0) return fail(fmt::format("{} version: exit status {}", path, r.exitCode));
  return versionField(r.out);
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

Result<std::string> savePackTo(const std::string& src, const std::string& name, Os& os) {
  std::vector<std::string> dirs;
  if (std::string home = os.homeDir(); !home.empty()) {
    dirs.push_back((fs::path(home) / "Downloads").string());
    dirs.push_back((fs::path(home) / "Desktop").string());
    dirs.push_back(home);
  }
  dirs.push_back(os.tempDir());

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

    // The rename replaces an older pack in one step: removing it first would
    // leave no pack at all when the process dies in between.
    std::string dest = (fs::path(d) / name).string();
    if (os.rename(src, dest)) return dest;
    // Another file system: copy beside the destination, then rename over it
    // (within one folder), so the destination is never a half-copied file.
    // The source stays for the next try.
    std::string part = (fs::path(d) / ("." + name + ".part")).string();
    ::unlink(part.c_str());  // left by a copy that was killed
    auto copied = copyFileStream(src, part);
    if (copied && ::rename(part.c_str(), dest.c_str()) == 0) return dest;
    lastErr = copied ? errnoText("rename", dest, errno) : copied.error().msg;
    ::unlink(part.c_str());
  }
  if (lastErr.empty()) return fail("没有可写的目录");
  return fail(lastErr);
}

}  // namespace kestrune
