// What every twin of the seam shares.
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "os/fspath.h"
#include "os/os.h"
#include "os/os_real.h"

namespace kestrune {

Os::SocketReply Os::exchangeLocal(const std::string&, const std::string&, std::chrono::milliseconds,
                                  std::size_t, const std::function<bool(std::string_view)>&) {
  SocketReply r;
  r.status = SocketReply::Status::Missing;
  r.error = "本平台不支持本地套接字";
  return r;
}

std::string envOr(Os& os, const std::string& name) { return os.env(name).value_or(""); }

std::string envOr(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string stateDir(Os& os) {
  std::string base = os.homeDir();
  if (base.empty()) {
    std::error_code ec;
    base = utf8Path(std::filesystem::current_path(ec));
  }
  std::string d = utf8Path(fsPath(base) / ".kestrune");
  auto fi = os.fileInfo(d);
  // 0700 from the moment it exists (missing parents too), never briefly open.
  if (!fi || fi->type != FileInfo::Type::Directory) (void)os.makeDirs(d, 0700);
  return d;
}

std::optional<std::string> programToSpawn(Os& os, const SpawnSpec& launch, SpawnResult& r,
                                          const char* pathVar) {
  if (launch.argv.empty()) {
    r.startError = "没有要运行的命令";
    return std::nullopt;
  }
  auto prog = os.findProgram(launch.argv[0]);
  if (!prog)
    r.startError =
        fmt::format("exec: \"{}\": executable file not found in {}", launch.argv[0], pathVar);
  return prog;
}

}  // namespace kestrune
