// The batch install pack's contact with the system: which executable to pack,
// asking it for its version, and where the finished zip is saved.
#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "agent/pack.h"
#include "machine/probes.h"
#include "os/os.h"

namespace kestrune {

namespace fs = std::filesystem;

bool isWindowsExe(Os& os, const std::string& path) {
  // "MZ", then at offset 0x3C the offset of the "PE\0\0" signature (within
  // the first 64 KiB in every real executable).
  auto head = os.readFile(path, std::size_t{64} * 1024);
  if (!head || head->size() < 64 || (*head)[0] != 'M' || (*head)[1] != 'Z') return false;
  auto byte = [&](size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>((*head)[i]));
  };
  std::uint32_t at = byte(0x3C) | (byte(0x3D) << 8) | (byte(0x3E) << 16) | (byte(0x3F) << 24);
  return at >= 64 && at + 4 <= head->size() && head->compare(at, 4, std::string("PE\0\0", 4)) == 0;
}

std::vector<std::string> packExeCandidates(const std::string& selfExe) {
  fs::path dir = fs::path(selfExe).parent_path();
  return {
      (dir / kPackExeName).string(),
      // Where the package installs it, with the modules.
      (dir / ".." / "lib" / "kestrune" / kPackExeName).lexically_normal().string(),
      (dir / ".." / "client" / "dist" / "kestrune-windows-amd64.exe").lexically_normal().string(),
  };
}

std::string findCLIExe(Os& os, const std::string& selfExe) {
  if (selfExe.empty()) return {};
  auto self = os.fileInfo(selfExe);
  if (self && self->size < kPackSelfExeLimit && isWindowsExe(os, selfExe)) return selfExe;
  for (const std::string& c : packExeCandidates(selfExe))
    if (os.fileInfo(c) && isWindowsExe(os, c)) return c;
  return {};
}

std::string versionField(std::string_view out) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  size_t i = 0;
  while (i < out.size()) {
    while (i < out.size() && isSpace(out[i])) ++i;
    size_t start = i;
    while (i < out.size() && !isSpace(out[i])) ++i;
    std::string_view f = out.substr(start, i - start);
    if (f.empty()) break;
    if (f[0] >= '0' && f[0] <= '9' && std::count(f.begin(), f.end(), '.') == 2) {
      return std::string(f);
    }
  }
  return {};
}

Result<std::string> exeVersion(Os& os, const std::string& path, std::chrono::milliseconds timeout) {
  // As a probe: no shell, null input and error, own process group killed at the limit.
  SpawnResult r = runProbe(os, {path, "version"}, timeout);
  if (!r.started) return fail(fmt::format("{} version: cannot run it", path));
  if (r.timedOut)
    return fail(fmt::format("{} version: timed out after {} ms", path, timeout.count()));
  if (r.signaled) return fail(fmt::format("{} version: killed by a signal", path));
  if (r.exitCode != 0) return fail(fmt::format("{} version: exit status {}", path, r.exitCode));
  return versionField(r.out);
}

Status copyFileStream(Os& os, const std::string& src, const std::string& dst) {
  auto in = os.openRead(src);
  if (!in) return fail(in.error());
  // The copy gets the mode the pack would have kept had it been moved.
  auto srcInfo = os.handleInfo(*in);
  unsigned mode = srcInfo ? (srcInfo->mode & 0777) : 0600;
  // Created here and now, never an existing file or a planted link (the
  // destination may be in /tmp, where anyone can put a file first).
  auto out = os.createExclusive(dst, mode);
  if (!out) {
    os.closeHandle(*in);
    return fail(out.error());
  }
  std::string err;
  for (;;) {
    auto piece = os.readSome(*in, 1 << 16);
    if (!piece) {
      err = fmt::format("{} {}", src, piece.error().msg);
      break;
    }
    if (piece->empty()) break;
    if (auto w = os.writeAll(*out, *piece); !w) {
      err = fmt::format("{} {}", dst, w.error().msg);
      break;
    }
  }
  if (auto s = os.syncHandle(*out); !s && err.empty())
    err = fmt::format("{} {}", dst, s.error().msg);
  os.closeHandle(*in);
  os.closeHandle(*out);
  if (!err.empty()) {
    (void)os.remove(dst);
    return fail(err);
  }
  return {};
}

Result<std::string> savePackTo(const std::string& src, const std::string& name, Os& os) {
  std::vector<std::string> dirs;
  if (std::string home = os.homeDir(); !home.empty()) {
    dirs.push_back((fs::path(home) / "Downloads").string());
    dirs.push_back((fs::path(home) / "Desktop").string());
    dirs.push_back(home);
  }
  dirs.push_back(os.tempDir());

  std::string lastErr;
  for (const std::string& d : dirs) {
    // "/." looks at the folder itself, also where the name is a link to it.
    auto dirInfo = os.fileInfo(d + "/.");
    if (!dirInfo || dirInfo->type != FileInfo::Type::Directory) continue;

    std::string probe = (fs::path(d) / ".ks-write-test").string();
    auto fd = os.openTruncate(probe, 0600);
    if (!fd) {
      lastErr = d + " 不可写";
      continue;
    }
    os.closeHandle(*fd);
    (void)os.remove(probe);

    // The rename replaces an older pack in one step: removing it first would
    // leave no pack at all when the process dies in between.
    std::string dest = (fs::path(d) / name).string();
    // Only a pack of our own is replaced: in a shared folder such as /tmp a
    // file of that name may belong to another user, who could read the pack
    // or hand it on changed.
    if (auto there = os.fileInfo(dest); there && !there->ownedByUs) {
      lastErr = dest + " 属于其他用户";
      continue;
    }
    if (os.rename(src, dest)) return dest;
    // Another file system: copy beside the destination, then rename over it
    // (within one folder), so the destination is never a half-copied file.
    // The source stays for the next try.
    std::string part = (fs::path(d) / ("." + name + ".part")).string();
    (void)os.remove(part);  // left by a copy that was killed
    auto copied = copyFileStream(os, src, part);
    if (!copied) {
      lastErr = copied.error().msg;
    } else if (auto moved = os.rename(part, dest); moved) {
      return dest;
    } else {
      lastErr = dest + ": " + moved.error().msg;
    }
    (void)os.remove(part);
  }
  if (lastErr.empty()) return fail("没有可写的目录");
  return fail(lastErr);
}

}  // namespace kestrune
