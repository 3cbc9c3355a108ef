/*
 * Asks dyld for the running program's path and returns it absolute and normalised, or empty on
 * failure.
 */
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#include <filesystem>

#include "os/os_posix_detail.h"

namespace kestrune::posix {

std::string selfExecutable() {
  uint32_t size = 0;
  // With no buffer and size 0 the call only stores the needed length, terminating null included.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(std::strlen(buf.c_str()));
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(buf, ec);
  return ec ? std::string() : p.lexically_normal().string();
}

}  // namespace kestrune::posix
