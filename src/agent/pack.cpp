// The batch install pack: request handling, the batch file and README texts,
// and writing the zip. File-system and process work lives in pack_os.cpp.
#include "agent/pack.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent/pe_version.h"

namespace kestrune {

namespace fs = std::filesystem;

namespace {

// The batch file, line by line. Lines 4, 61 and 68 (indices 3, 60, 67) are
// followed by the claim code. The file runs under code page 936, so every
// fixed line is ASCII. The code reaches the program in its environment, not
// on its command line, where other users of the machine could read it.
//
// Nothing a user can write runs elevated for longer than it takes to copy
// it: the first, unelevated copy stages the pack in a folder of this user
// alone; its elevated copy copies the program and itself into Program Files
// (only administrators write there) and hands over to that copy, which runs
// the install.
constexpr std::array<std::string_view, 93> kBatLines = {
    R"x(@echo off)x",
    R"x(setlocal EnableExtensions)x",
    R"x(chcp 936 >nul 2>&1)x",
    R"x(title Kestrune install )x",
    R"x(rem ---- 1) copy the whole pack to local disk, then elevate --------------)x",
    R"x(rem  The batch may live on a mapped USB/network drive; after UAC the new)x",
    R"x(rem  process cannot see those drive letters. Copy first, run from C:)x",
    R"x(set "SRC=%~dp0")x",
    R"x(rem  A folder of this user alone (other users may write into ProgramData).)x",
    R"x(set "DST=%LOCALAPPDATA%\kestrune-pack")x",
    R"x(set "BIN=%ProgramFiles%\Kestrune")x",
    R"x(if /i "%SRC%"=="%BIN%\" goto :run)x",
    R"x(if /i "%SRC%"=="%DST%\" goto :stage)x",
    R"x(echo Preparing...)x",
    R"x(if not exist "%DST%" md "%DST%" >nul 2>&1)x",
    R"x(copy /y "%SRC%kestrune-agent.exe" "%DST%\kestrune-agent.exe" >nul 2>&1)x",
    R"x(if not exist "%DST%\kestrune-agent.exe" ()x",
    R"x(  echo [ERROR] Cannot copy kestrune-agent.exe to %DST%)x",
    R"x(  echo         Run this batch as Administrator, or copy the pack to C: first.)x",
    R"x(  goto :fail)x",
    R"x())x",
    R"x(copy /y "%~f0" "%DST%\run.bat" >nul 2>&1)x",
    R"x(rem  NOTE: this instance has NO admin: keep the console OPEN so the user sees the)x",
    R"x(rem     request. The elevated copy is the one that prints [OK]/[FAILED].)x",
    R"x(echo Requesting administrator rights...)x",
    R"x(echo A "User Account Control" window will pop up - click Yes.)x",
    R"x(powershell -NoProfile -Command "Start-Process -FilePath '%DST:'=''%\run.bat' -Verb RunAs")x",
    R"x(if errorlevel 1 ()x",
    R"x(  echo.)x",
    R"x(  echo [FAILED] Elevation refused or cancelled. Re-run this file and click Yes.)x",
    R"x(  echo          Nothing was installed.)x",
    R"x(  pause >nul)x",
    R"x())x",
    R"x(exit /b 0)x",
    R"x()x",
    R"x(:stage)x",
    R"x(rem  Elevated, but still in a folder this user can write: the program and this)x",
    R"x(rem  file go where only administrators can write, and the run goes on from that)x",
    R"x(rem  copy (cmd reads a batch file as it runs: nothing more is read from here).)x",
    R"x(net session >nul 2>&1)x",
    R"x(if errorlevel 1 goto :run)x",
    R"x(if not exist "%BIN%" md "%BIN%" >nul 2>&1)x",
    R"x(copy /y "%~dp0kestrune-agent.exe" "%BIN%\kestrune-agent.exe" >nul 2>&1)x",
    R"x(if errorlevel 1 goto :nocopy)x",
    R"x(copy /y "%~f0" "%BIN%\run.bat" >nul 2>&1)x",
    R"x(if errorlevel 1 goto :nocopy)x",
    R"x("%BIN%\run.bat")x",
    R"x()x",
    R"x(:run)x",
    R"x(rem ---- 2) must be admin (WSL / Docker / ProgramData) -------------------)x",
    R"x(net session >nul 2>&1)x",
    R"x(if errorlevel 1 ()x",
    R"x(  echo [FAILED] Administrator rights are required.)x",
    R"x(  echo          Right-click this file - Run as administrator.)x",
    R"x(  pause >nul)x",
    R"x(  exit /b 1)x",
    R"x())x",
    R"x(cd /d "%~dp0")x",
    R"x(echo.)x",
    R"x(echo   Kestrune - one click install)x",
    R"x(echo   claim code: )x",
    R"x(echo.)x",
    R"x(rem ---- 3) install ----------------------------------------------------)x",
    R"x(rem  Progress prints live in this window; a copy goes to %ProgramData%\kestrune\install.log)x",
    R"x(rem  Keep every line ASCII: this file runs under chcp 936, UTF-8 Chinese turns to garbage.)x",
    R"x(echo  Installing now - progress appears below (10-20 min is normal)...)x",
    R"x(echo.)x",
    R"x(set KESTRUNE_CLAIM_CODE=)x",
    R"x("%BIN%\kestrune-agent.exe" install)x",
    R"x(set "RC=%ERRORLEVEL%")x",
    R"x(echo.)x",
    R"x(if "%RC%"=="0" ()x",
    R"x(  echo [OK] Install finished. The node will show up in the client shortly.)x",
    R"x() else if "%RC%"=="3" ()x",
    R"x(  echo [WAIT] Windows needs ONE RESTART. Restart, then run this batch again.)x",
    R"x(  echo        The claim code is still valid on this machine.)x",
    R"x() else ()x",
    R"x(  echo [FAILED] exit code %RC%)x",
    R"x(  echo   Full log: %ProgramData%\kestrune\install.log)x",
    R"x(  echo   Send that file to support. The claim code is NOT consumed on failure.)x",
    R"x())x",
    R"x(echo.)x",
    R"x(echo Press any key to close...)x",
    R"x(pause >nul)x",
    R"x(exit /b %RC%)x",
    R"x()x",
    R"x(:nocopy)x",
    R"x(echo [FAILED] Cannot copy kestrune-agent.exe to %BIN%)x",
    R"x(:fail)x",
    R"x(echo.)x",
    R"x(echo Press any key to close...)x",
    R"x(pause >nul)x",
    R"x(exit /b 1)x",
};

constexpr bool batLineTakesCode(size_t i) { return i == 3 || i == 60 || i == 67; }

// README pieces after the three formatted ones, each with its line feeds.
struct Piece {
  std::string_view text;
  int feeds;
};
constexpr std::array<Piece, 23> kReadmeTail = {{
    {"怎么装", 1},
    {"  1. 把整个文件夹拷到 U 盘（不要只拷 .bat，kestrune-agent.exe 必须同目录）", 1},
    {"  2. 到机器上双击「install-01-KS-XXXX-XXXX.bat」", 1},
    {"  3. 会弹一次「用户账户控制」，点「是」", 1},
    {"  4. 等它自己装完。看到 [OK] 才算成功；[WAIT] = 需要重启一次再双击一遍；", 1},
    {R"x(     [FAILED] = 没装成，把 C:\ProgramData\kestrune\install.log 发给客服)x", 2},
    {"时间预期（重要）", 1},
    {"  首次装机要下载约 830MB 的引擎镜像，网吧宽带上通常 10-30 分钟；", 1},
    {"  同一台机器重装会复用本地镜像，2-5 分钟。全程不要关窗口。", 2},
    {"能不能装", 1},
    {"  · 必须有 NVIDIA 显卡（8G 显存起步，跑对话单建议 10G+）", 1},
    {"  · 物理内存建议 32G 以上（16G 只能跑视频低配档）", 1},
    {"  · Windows 10 21H2 / Windows 11，需要能开 WSL2（脚本会自动开）", 1},
    {"  · 磁盘剩余 40G 以上（镜像 + 权重）", 2},
    {"装完之后", 1},
    {"  · 有人用这台机器时自动暂停接单、让出显卡；空闲时自动恢复", 1},
    {"  · 收益按机器单独记账，在「青穹」客户端的「我的收益」页查看", 1},
    {"  · 机器重启后会自动回来，不需要人管", 2},
    {"常见失败", 1},
    {"  · 「找不到指定的路径」= .bat 不在 kestrune-agent.exe 同目录，或 U 盘被拔出", 1},
    {"  · 「装机码无效」= 码已过期或已在别的机器用过，回客户端重新生成", 1},
    {"  · [FAILED] 且日志里有 NVIDIA_CTK_MISSING = 网络取不到 GPU 运行时，", 1},
    {"    让这台机器连上网再双击一次（装机码不会因为失败而消耗）", 1},
}};

Json errorReply(std::string_view msg) {
  Json j = Json::object();
  j["error"] = std::string(msg);
  j["ok"] = false;
  return j;
}

// Removes the temporary directory with everything in it when the export ends,
// however it ends.
struct TempDir {
  Os& os;
  std::string path;
  explicit TempDir(Os& o) : os(o) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    if (!path.empty()) (void)os.removeAll(path);
  }
};

// The archive is written straight into the file the export made (owner
// only, in its private temporary folder), through this source: libzip's own
// file writer would write a temporary beside it under a random name, for
// which it initialises the whole crypto library, and then rename it.
struct FileSink {
  Os* os = nullptr;
  NativeHandle h = kNoHandle;
  zip_uint64_t readAt = 0;   // the read side's place (libzip reads back nothing new)
  zip_uint64_t writeAt = 0;  // the write side's place
  zip_uint64_t size = 0;     // the file's length as written so far
  zip_error_t error{};
};

zip_int64_t sinkFail(FileSink& s, int zipErr) {
  zip_error_set(&s.error, zipErr, 0);
  return -1;
}

zip_int64_t fileSinkCommand(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  FileSink& s = *static_cast<FileSink*>(user);
  switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
          ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
          ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
          ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
    case ZIP_SOURCE_STAT: {
      auto info = s.os->handleInfo(s.h);
      if (!info) return sinkFail(s, ZIP_ER_READ);
      auto* zs = static_cast<zip_stat_t*>(data);
      zip_stat_init(zs);
      zs->size = info->size;
      zs->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&s.error, data, len);
    case ZIP_SOURCE_OPEN:
      s.readAt = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      auto got = s.os->readAt(s.h, s.readAt, static_cast<size_t>(len));
      if (!got) return sinkFail(s, ZIP_ER_READ);
      std::memcpy(data, got->data(), got->size());
      s.readAt += got->size();
      return static_cast<zip_int64_t>(got->size());
    }
    case ZIP_SOURCE_SEEK: {
      auto info = s.os->handleInfo(s.h);
      if (!info) return sinkFail(s, ZIP_ER_SEEK);
      zip_int64_t at = zip_source_seek_compute_offset(s.readAt, info->size, data, len, &s.error);
      if (at < 0) return -1;
      s.readAt = static_cast<zip_uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL:
      return static_cast<zip_int64_t>(s.readAt);
    case ZIP_SOURCE_BEGIN_WRITE:
    case ZIP_SOURCE_ROLLBACK_WRITE:
    case ZIP_SOURCE_REMOVE:
      // Every write starts the file afresh; a failed one leaves it empty.
      if (!s.os->resizeHandle(s.h, 0)) return sinkFail(s, ZIP_ER_WRITE);
      s.writeAt = s.size = 0;
      return 0;
    case ZIP_SOURCE_WRITE: {
      if (!s.os->writeAt(s.h, s.writeAt, {static_cast<const char*>(data), len}))
        return sinkFail(s, ZIP_ER_WRITE);
      s.writeAt += len;
      s.size = std::max(s.size, s.writeAt);
      return static_cast<zip_int64_t>(len);
    }
    case ZIP_SOURCE_SEEK_WRITE: {
      zip_int64_t at = zip_source_seek_compute_offset(s.writeAt, s.size, data, len, &s.error);
      if (at < 0) return -1;
      s.writeAt = static_cast<zip_uint64_t>(at);
      return 0;
    }
    case ZIP_SOURCE_TELL_WRITE:
      return static_cast<zip_int64_t>(s.writeAt);
    case ZIP_SOURCE_COMMIT_WRITE:
      if (!s.os->syncHandle(s.h)) return sinkFail(s, ZIP_ER_WRITE);
      return 0;
    case ZIP_SOURCE_CLOSE:
    case ZIP_SOURCE_FREE:
      return 0;  // the handle is the export's, closed by it
    default:
      zip_error_set(&s.error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Adds `data` (kept alive by the caller until the archive is closed) as a
// deflated entry.
bool addDeflated(zip_t* z, const std::string& name, const std::string& data, time_t mtime) {
  zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
  if (!src) return false;
  zip_int64_t idx = zip_file_add(z, name.c_str(), src, 0);
  if (idx < 0) {
    zip_source_free(src);
    return false;
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // 0644: without a mode libzip stores 0666, and unzip makes the batch files
  // writable by every user of the machine they are unpacked on.
  constexpr zip_uint32_t kUnixRegular0644 = 0100644;
  return zip_set_file_compression(z, i, ZIP_CM_DEFLATE, 0) == 0 &&
         zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, kUnixRegular0644 << 16) == 0 &&
         zip_file_set_mtime(z, i, mtime, 0) == 0;
}

// Adds the executable stored, mode 0755. libzip reads it from `exe` in pieces
// while the archive is closed, so the program is never held in memory.
bool addExecutable(zip_t* z, FILE* exe, time_t mtime) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_filep_create(exe, 0, -1 /* to the end */, &err);
  zip_error_fini(&err);
  if (!src) {
    std::fclose(exe);
    return false;
  }
  zip_int64_t idx = zip_file_add(z, kPackExeName, src, 0);
  if (idx < 0) {
    zip_source_free(src);  // closes exe
    return false;
  }
  auto i = static_cast<zip_uint64_t>(idx);
  constexpr zip_uint32_t kUnixRegular0755 = 0100755;
  return zip_set_file_compression(z, i, ZIP_CM_STORE, 0) == 0 &&
         zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, kUnixRegular0755 << 16) == 0 &&
         zip_file_set_mtime(z, i, mtime, 0) == 0;
}

}  // namespace

bool packCodeOK(std::string_view code) {
  if (code.size() > kPackCodeMaxLength || !code.starts_with("KS-")) return false;
  // Groups of letters and digits joined by single hyphens, as the center
  // hands them out (KS-XXXX-XXXX).
  bool groupStarted = false;
  for (char c : code.substr(3)) {
    if (c == '-') {
      if (!groupStarted) return false;
      groupStarted = false;
      continue;
    }
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    groupStarted = true;
  }
  return groupStarted;
}

std::string packBat(std::string_view code) {
  std::string out;
  out.reserve(3200 + 3 * code.size());
  for (size_t i = 0; i < kBatLines.size(); ++i) {
    out += kBatLines[i];
    if (batLineTakesCode(i)) out += code;
    out += "\r\n";
  }
  return out;
}

std::string packLifetime(int64_t ttlSeconds) {
  int64_t days = ttlSeconds / 86400;
  if (days > 0) return fmt::format("{} 天", days);
  if (ttlSeconds > 0) return fmt::format("{} 分钟", ttlSeconds / 60);
  return "30 分钟";
}

std::string packReadme(int64_t count, int64_t ttlSeconds) {
  std::string out = "\xEF\xBB\xBF";
  out += "青穹 · 网吧批量装机包\n\n";
  out += fmt::format("共 {} 个装机码，对应 {} 台机器。每个码只能用在一台机器上。\n", count, count);
  out += fmt::format("装机码有效期：{}（过期后未用的码作废，需要重新生成）。\n\n",
                     packLifetime(ttlSeconds));
  for (const Piece& p : kReadmeTail) {
    out += p.text;
    out.append(static_cast<size_t>(p.feeds), '\n');
  }
  return out;
}

Result<PackResult> exportPack(const PackRequest& req, Os& os,
                              std::chrono::milliseconds versionTimeout) {
  if (req.codes.empty()) return fail("没有装机码可导出（先生成装机码）");
  if (req.codes.size() > kPackMaxCodes)
    return fail(fmt::format("一个装机包最多 {} 个装机码（这次有 {} 个），请分几次导出",
                            kPackMaxCodes, req.codes.size()));
  // A code lands in batch files run as administrator and in entry names:
  // one stray character would run commands or write outside the pack.
  for (const std::string& c : req.codes) {
    if (!packCodeOK(c)) return fail("装机码格式不对：" + c);
  }

  std::string self = os.selfExe();
  std::string exePath = findCLIExe(os, self);
  if (exePath.empty()) {
    // Say what is missing and where it is looked for; the running program
    // itself is no Windows program and cannot stand in for one.
    std::string where = fs::path(self).parent_path().string();
    if (where.empty()) return fail("找不到装机程序（kestrune-agent.exe）");
    return fail(
        fmt::format("找不到装机程序（kestrune-agent.exe）：装机包要的是 Windows 版的 "
                    "kestrune-agent.exe，本程序不是 Windows 程序，不能代替它。"
                    "请把 Windows 版放在 {} 里再导出",
                    where));
  }
  // Opened now and streamed into the zip later from this very handle.
  auto exeFd = os.openRead(exePath);
  if (!exeFd) return fail("读取装机程序失败");
  FILE* exe = ::fdopen(static_cast<int>(*exeFd), "rb");
  if (!exe) {
    os.closeHandle(*exeFd);
    return fail("读取装机程序失败");
  }
  std::unique_ptr<FILE, int (*)(FILE*)> exeHold(exe, &std::fclose);

  // Packing an executable of another version gives machines a client that
  // disagrees with this one; one that says nothing usable is let through.
  // The version resource is read first: this machine cannot run a Windows
  // program to ask it.
  if (auto v = packedExeVersion(os, exePath, versionTimeout); v && !v->empty() && *v != kVersion) {
    return fail(
        fmt::format("装机程序版本不一致（包内 {}，客户端 {}），请重启客户端后再导出；"
                    "如仍不行请重新安装最新版客户端",
                    *v, kVersion));
  }

  TempDir tmp(os);
  {
    auto made = os.makeTempDir(os.tempDir(), "ks-pack-");
    if (!made) return fail("创建临时目录失败");
    tmp.path = *made;
  }

  std::string zipPath = (fs::path(tmp.path) / kPackFileName).string();
  // Owner only: every claim code in the pack is a machine's key to the
  // account. The saved pack keeps this mode (moved or copied).
  auto fd = os.openTruncate(zipPath, 0600);
  if (!fd) return fail("创建安装包失败");
  struct HandleHold {
    Os& os;
    NativeHandle h;
    ~HandleHold() { os.closeHandle(h); }
  } zipFile{os, *fd};
  FileSink sink;
  sink.os = &os;
  sink.h = *fd;
  zip_error_init(&sink.error);
  struct ErrorFini {
    zip_error_t& e;
    ~ErrorFini() { zip_error_fini(&e); }
  } sinkErrorFini{sink.error};
  ZipPtr z;
  {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&fileSinkCommand, &sink, &err);
    if (src) {
      z.reset(zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err));
      if (!z) zip_source_free(src);
    }
    zip_error_fini(&err);
  }
  if (!z) return fail("创建安装包失败");

  time_t now = std::time(nullptr);
  // libzip owns the handle from here on, whether the add works or not.
  if (!addExecutable(z.get(), exeHold.release(), now)) return fail("打包失败");

  // The buffers must live until the archive is closed.
  std::vector<std::string> bats;
  bats.reserve(req.codes.size());
  for (size_t i = 0; i < req.codes.size(); ++i) {
    bats.push_back(packBat(req.codes[i]));
    std::string name = fmt::format("install-{:02}-{}.bat", i + 1, req.codes[i]);
    if (!addDeflated(z.get(), name, bats.back(), now)) return fail("写安装脚本失败");
  }
  std::string readme = packReadme(static_cast<int64_t>(req.codes.size()), req.ttl);
  if (!addDeflated(z.get(), "README.txt", readme, now)) return fail("写说明失败");

  if (zip_close(z.get()) != 0) return fail("打包失败");
  static_cast<void>(z.release());  // closed and freed by zip_close: only ownership is dropped

  // The size is taken before the move: the saved file is this one moved or
  // copied whole, and a concurrent export may already replace it afterwards.
  auto zs = os.fileInfo(zipPath);
  if (!zs) return fail("打包失败");

  auto dest = savePackTo(zipPath, kPackFileName, os);
  if (!dest) return fail("保存到下载目录失败：" + dest.error().msg);

  PackResult r;
  r.path = *dest;
  r.dir = fs::path(*dest).parent_path().string();
  r.size = static_cast<int64_t>(zs->size);
  r.count = static_cast<int64_t>(req.codes.size());
  return r;
}

Json hPackExportJSON(std::string_view method, std::string_view body, Os& os,
                     std::chrono::milliseconds versionTimeout) {
  try {
    if (method != "POST") return errorReply("method");
    PackRequest req;
    // The agent's depth limit, before the parser builds anything.
    if (jsonTooDeep(body)) return errorReply("参数错误");
    auto j = parseJson(body);
    if (!j || !decodeJsonValue(*j, req)) return errorReply("参数错误");
    auto r = exportPack(req, os, versionTimeout);
    if (!r) return errorReply(r.error().msg);
    Json out = Json::object();
    out["count"] = r->count;
    out["dir"] = r->dir;
    out["ok"] = true;
    out["path"] = r->path;
    out["size"] = r->size;
    return out;
  } catch (const std::exception&) {
    // Out of memory or a file-system exception: the temporary directory is
    // already gone with the stack.
    return errorReply("打包失败");
  }
}

}  // namespace kestrune
