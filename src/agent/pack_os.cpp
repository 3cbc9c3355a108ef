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

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::string errnoText(std::string_view op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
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

bool isWindowsExe(const std::string& path) {
  // "MZ", then at offset 0x3C the offset of the "PE\0\0" signature.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char dos[64];
  bool pe = false;
  if (::pread(fd, dos, sizeof dos, 0) == static_cast<ssize_t>(sizeof dos) && dos[0] == 'M' &&
      dos[1] == 'Z') {
    std::uint32_t at = dos[0x3C] | (dos[0x3D] << 8) | (dos[0x3E] << 16) |
                       (static_cast<std::uint32_t>(dos[0x3F]) << 24);
    unsigned char sig[4];
    pe = at >= sizeof dos && at < (1u << 20) &&
         ::pread(fd, sig, sizeof sig, static_cast<off_t>(at)) == 4 && sig[0] == 'P' &&
         sig[1] == 'E' && sig[2] == 0 && sig[3] == 0;
  }
  ::close(fd);
  return pe;
}

std::string findCLIExe(const std::string& selfExe,
                       const std::function<bool(const std::string&)>& windowsExe) {
  if (selfExe.empty()) return {};
  auto qualifies = [&](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 &&
           (windowsExe ? windowsExe(p) : isWindowsExe(p));
  };
  struct stat st {};
  if (::stat(selfExe.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) < kPackSelfExeLimit && qualifies(selfExe)) {
    return selfExe;
  }
  for (const std::string& c : packExeCandidates(selfExe))
    if (qualifies(c)) return c;
  return {};
}

std::vector<std::string> packExeCandidates(const std::string& selfExe) {
  fs::path dir = fs::path(selfExe).parent_path();
  return {
      (dir / kPackExeName).string(),
      (dir / ".." / "lib" / "kestrune" / kPackExeName).lexically_normal().string(),
      (dir / ".." / "client" / "dist" / "kestrune-windows-amd64.exe").lexically_normal().string(),
  };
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
  // The probes' runner: no shell, /dev/null input, own process group killed at the limit.
  ProcResult r = realProcessRunner().run(path, {"version"}, timeout);
  if (!r.started) return fail(fmt::format("{} version: cannot run it", path));
  if (r.timedOut)
    return fail(fmt::format("{} version: timed out after {} ms", path, timeout.count()));
  if (r.exitCode != 0) {
    if (r.exitCode < 0) return fail(fmt::format("{} version: killed by a signal", path));
    return fail(fmt::format("{} version: exit status {}", path, r.exitCode));
  }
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
