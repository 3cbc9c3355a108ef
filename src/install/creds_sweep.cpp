/*
 * Builds and reads credentials file names that carry a process ID, and deletes the files whose
 * writer is gone. The sweep tests each directory entry by name, then type and owner, then writer
 * or age, then against the live run, and removes it only when it passes them all. A directory that
 * cannot be listed is skipped.
 */
#include "install/creds_sweep.h"

#include <charconv>

#include <fmt/format.h>

#include "install/live_run.h"

namespace kestrune {

namespace {

constexpr std::string_view kPrefix = "kestrune-creds-";
constexpr std::string_view kSuffix = ".env";

bool isCredsName(std::string_view n) {
  return n.size() > kPrefix.size() + kSuffix.size() && n.starts_with(kPrefix) &&
         n.ends_with(kSuffix);
}

}  // namespace

std::string credsFileName(long pid, std::string_view randomHex) {
  return fmt::format("{}{}-{}{}", kPrefix, pid, randomHex, kSuffix);
}

std::optional<long> credsWriterPid(std::string_view name) {
  if (!isCredsName(name)) return std::nullopt;
  std::string_view mid = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // The first dash ends the ID: a middle part "4711-ab12" gives 4711, while hex alone has no dash
  // and gives nullopt.
  size_t dash = mid.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == mid.size()) return std::nullopt;
  long pid = 0;
  auto [end, ec] = std::from_chars(mid.data(), mid.data() + dash, pid);
  // The number must reach exactly to the dash, so "12x-ab" is refused.
  if (ec != std::errc() || end != mid.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

std::vector<std::string> sweepStaleCreds(Os& os, const std::vector<std::string>& dirs) {
  std::vector<std::string> places = dirs;
  if (places.empty()) places = {stateDir(os), os.tempDir()};
  const auto live = findLiveRun(os);
  const auto now = os.wallNow().time_since_epoch();
  std::vector<std::string> removed;
  for (const auto& dir : places) {
    auto names = os.listDir(dir);
    if (!names) continue;
    for (const auto& name : *names) {
      if (!isCredsName(name)) continue;
      const std::string path = dir + "/" + name;
      auto info = os.fileInfo(path);
      if (!info || info->type != FileInfo::Type::Regular || !info->ownedByUs) continue;
      if (auto pid = credsWriterPid(name)) {
        // This process's own files stay, since its run may still need them.
        if (*pid == os.currentPid() || os.processAlive(*pid)) continue;
      } else if (now - std::chrono::nanoseconds(info->mtimeNs) < kUnnamedCredsAge) {
        continue;
      }
      if (live && (live->info.creds.empty() || live->info.creds == path)) continue;
      if (os.remove(path)) removed.push_back(path);
    }
  }
  return removed;
}

}  // namespace kestrune
