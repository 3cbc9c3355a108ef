// The credentials file on POSIX systems: mkostemps (O_CREAT|O_EXCL, 0600).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "install/creds.h"
#include "install/creds_file.h"

namespace kestrune {

void removeSecretFile(const std::string& path) { ::unlink(path.c_str()); }

SecretFile createSecretFile(const std::string& dir, const std::string& text) {
  SecretFile f;
  std::string tmpl = dir + "/kestrune-creds-XXXXXXXXXX.env";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  // mkostemps creates with O_CREAT|O_EXCL and mode 0600 from the start.
  int fd = ::mkostemps(buf.data(), 4, O_CLOEXEC);
  if (fd < 0) {
    f.error = fmt::format("open {}: {}", tmpl, std::strerror(errno));
    return f;
  }
  f.created = true;
  f.path = buf.data();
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
  if (::fchmod(fd, 0600) != 0) {
    std::string e = fmt::format("chmod {}: {}", f.path, std::strerror(errno));
    ::close(fd);
    return failWith(e);
  }
  if (::close(fd) != 0) return failWith(fmt::format("close {}: {}", f.path, std::strerror(errno)));
  return f;
}

}  // namespace kestrune
