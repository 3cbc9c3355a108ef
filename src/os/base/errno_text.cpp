#include "os/base/errno_text.h"

#include <cstring>

#include <fmt/format.h>

namespace kestrune {

std::string errnoText(int err) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // A pointer into a constant table: no buffer, no locale.
  if (const char* d = ::strerrordesc_np(err)) return d;
#elif defined(_WIN32)
  char buf[256] = {};
  if (::strerror_s(buf, sizeof buf, err) == 0 && buf[0] != '\0') return buf;
#else
  // The XSI strerror_r of macOS and the BSDs, into our own buffer.
  char buf[256] = {};
  if (::strerror_r(err, buf, sizeof buf) == 0 && buf[0] != '\0') return buf;
#endif
  return fmt::format("errno {}", err);
}

}  // namespace kestrune
