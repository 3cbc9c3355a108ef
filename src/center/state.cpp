// The state directory's files, above the platform's file calls.
#include <cstdio>

#include <fmt/format.h>

#include "center/state.h"

#include "os/fspath.h"
#include "os/os.h"

namespace kestrune {

std::string dir(Os& os) { return stateDir(os); }

std::string sessionPath(Os& os) { return utf8Path(fsPath(stateDir(os)) / "session.json"); }

std::optional<Session> loadSession(Os& os) {
  // Another user's file (planted where a sudo run left the folder open, say)
  // would sign us into their account.
  auto text = readOwnedFile(os, sessionPath(os));
  if (!text) return std::nullopt;
  Session s;
  if (!decodeJson(*text, s)) return std::nullopt;
  return s;
}

Status saveSession(Os& os, const Session& s) {
  // The one atomic writer is the operating-system seam's.
  return os.writeFileAtomic(sessionPath(os), writeJSONIndent(toJson(s), 2), 0600);
}

void writeCrashLog(Os& os, const std::string& msg) { writeCrashLog(os, msg, msg); }

void writeCrashLog(Os& os, const std::string& msg, const std::string& shown) {
  std::string path = utf8Path(fsPath(dir(os)) / "crash.log");
  auto h = os.openAppend(path, 0600);
  if (!h) {
    fmt::print(stderr, "crash: {}\n", shown);
    return;
  }
  // One write per block, so blocks of two processes interleave only whole.
  auto wrote = os.writeAll(*h, crashBlock(msg));
  os.closeHandle(*h);
  if (!wrote) {
    fmt::print(stderr, "crash: {}\n", shown);
    return;
  }
  fmt::print(stderr, "crash: {} （已写入 {} ）\n", shown, path);
}

void showFatalError(const std::string& title, const std::string& detail) {
  fmt::print("\n=== {} ===\n{}\n", title, detail);
  std::fflush(stdout);
}

std::string crashBlock(const std::string& msg) {
  return fmt::format("=== {} [{}/{} v{}] ===\n{}\n\n", localTimestamp(), buildOS(), buildArch(),
                     kVersion, msg);
}

}  // namespace kestrune
