// What every twin of the seam shares.
#include <filesystem>

#include "os/os.h"

namespace kestrune {

std::string stateDir(Os& os) {
  std::string base = os.homeDir();
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec).string();
  }
  std::string d = (std::filesystem::path(base) / ".kestrune").string();
  auto fi = os.fileInfo(d);
  // 0700 from the moment it exists (missing parents too), never briefly open.
  if (!fi || fi->type != FileInfo::Type::Directory) (void)os.makeDirs(d, 0700);
  return d;
}

}  // namespace kestrune
