/*
 * Turns a disk label into the data folder on it, and checks whether a label is acceptable as a
 * mount point.
 */
#include "install/data_dir.h"

namespace kestrune {

std::string dataDirFor(const std::string& drive) {
  if (drive.empty()) return "";
#if defined(_WIN32)
  return drive + "\\KestruneData";
#else
  std::string base = drive == "系统盘" ? "" : drive;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/kestrune-nodes";
#endif
}

bool isDriveChoice(const std::string& drive) {
  if (drive.empty() || drive == "系统盘") return true;
  for (unsigned char c : drive)
    if (c < 0x20 || c == 0x7f) return false;
  if (drive.front() != '/') return false;
  // Compares whole components between slashes, so "/mnt/../etc" is refused while "/mnt/a..b"
  // passes.
  for (size_t i = 0; i < drive.size();) {
    size_t j = drive.find('/', i);
    if (j == std::string::npos) j = drive.size();
    if (drive.compare(i, j - i, "..") == 0) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace kestrune
