// The state directory's files, above the platform's file calls.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "center/state.h"

#include "os/fspath.h"
#include "os/os.h"

namespace kestrune {

namespace fs = std::filesystem;

std::string dir() { return stateDir(*platformOs()); }

std::string sessionPath(Os& os) { return utf8Path(fsPath(stateDir(os)) / "session.json"); }
std::string sessionPath() { return sessionPath(*platformOs()); }

std::optional<Session> loadSession() {
  // Another user's file (planted where a sudo run left the folder open, say)
  // would sign us into their account.
  auto text = readOwnedFile(sessionPath());
  if (!text) return std::nullopt;
  Session s;
  if (!decodeJson(*text, s)) return std::nullopt;
  return s;
}

Status saveSession(Os& os, const Session& s) {
  // The one atomic writer is the operating-system seam's.
  return os.writeFileAtomic(sessionPath(os), writeJSONIndent(toJson(s), 2), 0600);
}

void writeCrashLog(const std::string& msg) { writeCrashLog(msg, msg); }

void showFatalError(const std::string& title, const std::string& detail) {
  fmt::print("\n=== {} ===\n{}\n", title, detail);
  std::fflush(stdout);
}

std::string crashBlock(const std::string& msg) {
  return fmt::format("=== {} [{}/{} v{}] ===\n{}\n\n", localTimestamp(), buildOS(), buildArch(),
                     kVersion, msg);
}

}  // namespace kestrune
