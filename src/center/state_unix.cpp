// The state directory and its files on POSIX systems.
#include "center/state.h"

#include <ctime>

#include "os/os.h"

namespace kestrune {

namespace {

std::optional<std::int64_t> uidFromEnv(Os& os, const char* name) {
  std::string v = envOr(os, name);
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 10)
    return std::nullopt;
  return std::stoll(v);
}

}  // namespace

bool trustedOwner(Os& os, std::int64_t uid) {
  const std::int64_t self = os.userId();
  if (uid == self) return true;
  if (self != 0) return false;
  for (const char* name : {"SUDO_UID", "PKEXEC_UID"})
    if (auto u = uidFromEnv(os, name)) return uid == *u;
  // "/." names the home folder itself, also where $HOME is a link to it.
  std::string home = os.homeDir();
  auto fi = home.empty() ? std::nullopt : os.fileInfo(home + "/.");
  return fi && fi->owner == uid;
}

std::optional<std::string> readOwnedFile(Os& os, const std::string& path, size_t max) {
  // The owner checked is the one of the file read, not of whatever the name
  // points to a moment later.
  auto r = os.readFileNoFollow(path, max);
  if (!r || !trustedOwner(os, r->info.owner)) return std::nullopt;
  return std::move(r->content);
}

void clearSession(Os& os) {
  (void)os.remove(sessionPath(os));
  removeStaleTempFiles(os, stateDir(os));
}

std::string localTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace kestrune
