// The state directory and its files on POSIX systems.
#include "center/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "os/os.h"
#include "os/os_posix_detail.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

std::optional<unsigned> uidFromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0') return std::nullopt;
  return static_cast<unsigned>(n);
}

}  // namespace

bool trustedOwner(unsigned uid) {
  unsigned self = ::geteuid();
  if (uid == self) return true;
  if (self != 0) return false;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"})
    if (auto u = uidFromEnv(name)) return uid == *u;
  struct stat st {};
  std::string home = envOr("HOME");
  return !home.empty() && ::stat(home.c_str(), &st) == 0 && st.st_uid == uid;
}

std::optional<std::string> readOwnedFile(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trustedOwner(st.st_uid)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  bool ok = posix::readUpTo(fd, max, out);
  ::close(fd);
  if (!ok) return std::nullopt;
  return out;
}

void clearSession(Os& os) {
  (void)os.remove(sessionPath(os));
  removeStaleTempFiles(stateDir(os));
}

std::string localTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void writeCrashLog(const std::string& msg, const std::string& shown) {
  std::string path = (fs::path(dir()) / "crash.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    fmt::print(stderr, "crash: {}\n", shown);
    return;
  }
  std::string block = crashBlock(msg);
  ssize_t n = ::write(fd, block.data(), block.size());
  (void)n;
  fmt::print(stderr, "crash: {} （已写入 {} ）\n", shown, path);
  ::close(fd);
}

}  // namespace kestrune
