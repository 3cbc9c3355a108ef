// The state directory and its files on Windows: `.kestrune` in the user's
// profile folder, with the owner-only access lists of the os seam's Windows
// twin instead of modes 0600/0700.
#include <windows.h>

#include <ctime>

#include <fmt/format.h>

#include "center/state.h"
#include "os/fspath.h"
#include "os/os.h"
#include "os/win_text.h"

namespace kestrune {

std::optional<std::string> readOwnedFile(const std::string& path, size_t max) {
  auto os = platformOs();
  // The link itself is looked at, never followed; its owner must be us.
  auto info = os->fileInfo(path);
  if (!info || info->type != FileInfo::Type::Regular || !info->ownedByUs) return std::nullopt;
  auto text = os->readFile(path, max);
  if (!text) return std::nullopt;
  return *text;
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

void writeCrashLog(const std::string& msg, const std::string& shown) {
  auto os = platformOs();
  std::string path = utf8Path(fsPath(dir()) / "crash.log");
  auto h = os->openAppend(path, 0600);
  if (!h) {
    fmt::print(stderr, "crash: {}\n", shown);
    return;
  }
  std::string block = crashBlock(msg);
  DWORD n = 0;
  ::WriteFile(reinterpret_cast<HANDLE>(*h), block.data(), static_cast<DWORD>(block.size()), &n,
              nullptr);
  os->closeHandle(*h);
  fmt::print(stderr, "crash: {} （已写入 {} ）\n", shown, path);
}

}  // namespace kestrune
