// What every twin of the seam shares.
#include <charconv>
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

Result<std::pair<NativeHandle, NativeHandle>> Os::channelPair() {
  return fail("本平台不支持本地通道");
}

Result<std::optional<std::string>> Os::channelRead(NativeHandle, std::size_t,
                                                   std::chrono::milliseconds) {
  return fail("本平台不支持本地通道");
}

Status Os::channelSend(NativeHandle, std::string_view, std::chrono::milliseconds) {
  return fail("本平台不支持本地通道");
}

// Nothing to end here: the default channelPair fails, so it never hands out an end.
void Os::channelShutdown(NativeHandle) {}

std::string envOr(Os& os, const std::string& name) { return os.env(name).value_or(""); }

std::string envOr(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string stateDir(Os& os) {
  std::string base = os.homeDir();
  if (base.empty()) {
    // The error_code overload keeps a failed lookup from throwing; it yields an empty path
    // instead.
    std::error_code ec;
    base = utf8Path(std::filesystem::current_path(ec));
  }
  std::string d = utf8Path(fsPath(base) / ".kestrune");
  // The result is dropped on purpose: callers get the path even when the folder could not be made,
  // and meet the error when they use it.
  auto fi = os.fileInfo(d);
  // 0700 from the moment it exists (missing parents too), never briefly open.
  if (!fi || fi->type != FileInfo::Type::Directory) (void)os.makeDirs(d, 0700);
  return d;
}

void removeStaleTempFiles(Os& os, const std::string& folder) {
  auto names = os.listDir(folder);
  if (!names) return;
  const auto now = os.wallNow();
  const long self = os.currentPid();
  for (const std::string& name : *names) {
    size_t mark = name.rfind(".tmp-");
    // A leading dot and the ".tmp-" mark are both required. A name that starts with the mark
    // itself (mark == 0) has no target name before it and is left alone.
    if (name.size() < 2 || name[0] != '.' || mark == std::string::npos || mark == 0) continue;
    const std::string path = utf8Path(fsPath(folder) / fsPath(name));
    auto fi = os.fileInfo(path);
    if (!fi || fi->type != FileInfo::Type::Regular || !fi->ownedByUs) continue;
    // ".<name>.tmp-<pid>-<random>": stale once that process is gone (a
    // reused ID only delays the clean-up). Older names carry no ID: stale
    // after an hour, far longer than any write takes.
    std::string rest = name.substr(mark + 5);
    // For ".state.json.tmp-4242-00ab" the rest is "4242-00ab": the first non-digit is the dash at
    // 4, so the ID is 4242. At most nine digits are converted, which fits a 32-bit long and keeps
    // std::stol from throwing; longer ones give 0 and fall to the age rule.
    size_t dash = rest.find('-');
    bool hasPid =
        dash != std::string::npos && dash > 0 && rest.find_first_not_of("0123456789") == dash;
    long pid = hasPid && dash <= 9 ? std::stol(rest.substr(0, dash)) : 0;
    bool stale;
    if (pid > 0) {
      // Files with our own ID are kept, since another thread of this process may be writing one
      // right now.
      stale = pid != self && !os.processAlive(pid);
    } else {
      auto written = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::nanoseconds(fi->mtimeNs)));
      stale = now - written > std::chrono::hours(1);
    }
    if (stale) (void)os.remove(path);
  }
}

// Nullopt means r.startError is already filled in, so a spawn can return r as it is, with started
// still false.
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

std::vector<std::uint64_t> listeningSocketInodes(std::string_view table, int port,
                                                 std::int64_t uid) {
  constexpr std::string_view kListen = "0A";
  std::vector<std::uint64_t> inodes;
  size_t lineStart = 0;
  bool header = true;
  while (lineStart < table.size()) {
    size_t end = table.find('\n', lineStart);
    if (end == std::string_view::npos) end = table.size();
    std::string_view line = table.substr(lineStart, end - lineStart);
    lineStart = end + 1;
    if (header) {  // the column titles
      header = false;
      continue;
    }
    // Splits on runs of spaces and stops at ten fields, the last one needed. Counted from 0: 1 is
    // the local address, 3 the state, 7 the owner and 9 the inode.
    std::vector<std::string_view> f;
    size_t i = 0;
    while (i < line.size() && f.size() < 10) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t j = i;
      while (j < line.size() && line[j] != ' ') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    if (f.size() < 10 || f[3] != kListen) continue;
    auto colon = f[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    // True only when the whole text is a number in that base; trailing characters, an empty text
    // or an overflow make the row be skipped.
    auto num = [](std::string_view t, int base, auto& out) {
      auto r = std::from_chars(t.data(), t.data() + t.size(), out, base);
      return r.ec == std::errc() && r.ptr == t.data() + t.size() && !t.empty();
    };
    unsigned localPort = 0;
    std::int64_t owner = -1;
    std::uint64_t inode = 0;
    // The port is hexadecimal, the owner and inode decimal: "0100007F:1F90" gives port 0x1F90 =
    // 8080. Taking the last colon leaves the address part unread, so IPv4 and IPv6 rows parse
    // alike.
    if (!num(f[1].substr(colon + 1), 16, localPort) || !num(f[7], 10, owner) ||
        !num(f[9], 10, inode))
      continue;
    if (static_cast<int>(localPort) == port && owner == uid && inode != 0) inodes.push_back(inode);
  }
  return inodes;
}

}  // namespace kestrune
