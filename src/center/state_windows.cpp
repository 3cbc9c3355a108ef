// The state directory and its files on Windows: `.kestrune` in the user's
// profile folder, with the owner-only access lists of the os seam's Windows
// twin instead of modes 0600/0700.
#include <ctime>

#include "center/state.h"
#include "os/os.h"

namespace kestrune {

std::optional<std::string> readOwnedFile(Os& os, const std::string& path, size_t max) {
  // The file itself is read, never what a link points to; its owner must be us.
  auto r = os.readFileNoFollow(path, max);
  if (!r || !r->info.ownedByUs) return std::nullopt;
  return std::move(r->content);
}

void clearSession(Os& os) { (void)os.remove(sessionPath(os)); }

std::string localTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace kestrune
