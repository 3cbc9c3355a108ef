/*
 * Reads the /proc/self/exe link to get the running program's path, or an empty string on failure.
 */
#include <filesystem>

#include "os/os_posix_detail.h"

namespace kestrune::posix {

std::string selfExecutable() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace kestrune::posix
