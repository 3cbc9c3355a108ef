// Batch install pack: the zip an operator copies to a USB stick to install
// many Windows machines, one batch file per claim code.
//
// The agent's `/api/pack/export` is `hPackExportJSON`: it takes the request's
// method and body and returns the reply object, which the agent writes in its
// envelope. Everything the export touches outside itself (which executable is
// packed, the home directory, the temporary place, renaming, running the
// packed program) goes through the `Os` given, so tests and benchmarks run in
// a private folder.
//
// Thread safety: every function here may run on several threads at once. An
// export uses no shared state; it works in its own "ks-pack-*" temporary
// directory, which is removed on every way out. Two exports at once both
// save, and the later one replaces the earlier file of the same name.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "center/jsoncodec.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// The saved zip's file name.
inline constexpr const char* kPackFileName = "Kestrune-Install-Pack.zip";
// The executable's name inside the pack (the batch files call it by this name).
inline constexpr const char* kPackExeName = "kestrune-agent.exe";
// At most this many codes go into one pack, as many as one claim request
// hands out; a larger request is refused whole (rather than cut short, which
// would drop codes the operator believes are packed). This keeps an export's
// memory and zip small whatever the request asks for.
inline constexpr size_t kPackMaxCodes = 50;
// The running program packs itself only when it is smaller than this (50 MiB);
// a larger one is a development build with symbols, not a shippable client.
inline constexpr std::uint64_t kPackSelfExeLimit = 52428800;

// The request body: {"codes": [...], "ttl": seconds}.
struct PackRequest {
  List<std::string> codes;
  int64_t ttl = 0;  // the codes' lifetime in seconds; 0 or absent: unknown

  template <class V>
  void visit(V& v) {
    v("codes", codes);
    v("ttl", ttl);
  }
};

// What a finished export reports.
struct PackResult {
  std::string path;   // the saved zip's full path
  std::string dir;    // its directory
  int64_t size = 0;   // its size in bytes
  int64_t count = 0;  // the number of codes packed
};

// How long the packed executable may take to answer "version".
inline constexpr std::chrono::milliseconds kPackVersionTimeout{10000};

// The endpoint. `method` is the HTTP method ("POST" is the only one served),
// `body` the raw request body. Returns the reply object whose top-level keys
// are already in alphabetical order:
//   success {"count": n, "dir": "...", "ok": true, "path": "...", "size": n}
//   failure {"error": "<Chinese text or \"method\">", "ok": false}
// Never throws; leaves no temporary files behind.
Json hPackExportJSON(std::string_view method, std::string_view body, Os& os,
                     std::chrono::milliseconds versionTimeout = kPackVersionTimeout);

// The export itself, after the request has been decoded. The error's text is
// the reply's "error".
Result<PackResult> exportPack(const PackRequest& req, Os& os,
                              std::chrono::milliseconds versionTimeout = kPackVersionTimeout);

// A claim code is packed only in the center's shape: "KS-" then groups of
// ASCII letters and digits joined by single hyphens, at most
// kPackCodeMaxLength characters in all. The codes end up inside batch files
// that run as administrator and inside zip entry names, so nothing else may
// pass.
inline constexpr size_t kPackCodeMaxLength = 64;
bool packCodeOK(std::string_view code);

// One batch file: the 83 CRLF-ended ASCII lines that install one machine with
// `code`. The caller has checked the code with `packCodeOK`.
std::string packBat(std::string_view code);

// The README: byte order mark, line feeds, `count` codes, lifetime wording
// from `ttlSeconds`.
std::string packReadme(int64_t count, int64_t ttlSeconds);
// The lifetime wording alone: "%d 天", "%d 分钟" or "30 分钟".
std::string packLifetime(int64_t ttlSeconds);

// The executable to pack, found from the running program's path: the first
// Windows (PE) executable among the program itself (when below 50 MiB),
// "kestrune-agent.exe" beside it (the build tree), in "../lib/kestrune"
// (where the package installs it) and
// "../client/dist/kestrune-windows-amd64.exe"; empty when none qualifies. A
// Linux or macOS program is never packed under the Windows name: every
// batch file would fail on the machines the pack is for.
std::string findCLIExe(Os& os, const std::string& selfExe);
// The places findCLIExe looks at after the program itself, in order.
std::vector<std::string> packExeCandidates(const std::string& selfExe);
// Whether the file reads as a Windows executable: the "MZ" header and the
// "PE" signature it points to.
bool isWindowsExe(Os& os, const std::string& path);

// Runs `path version` (no shell, stdin and stderr on /dev/null) under the time
// limit and returns the first output field that looks like a version; an empty
// value when there is none. An error when it cannot run, times out (it is then
// killed) or exits non-zero.
Result<std::string> exeVersion(Os& os, const std::string& path,
                               std::chrono::milliseconds timeout = kPackVersionTimeout);
// The first white-space separated field that begins with an ASCII digit and
// has exactly two '.'; empty when none.
std::string versionField(std::string_view output);

// Moves the finished zip `src` to the first writable place among
// home/Downloads, home/Desktop, home, then the temporary folder, as `name`,
// replacing a file already there. Returns the destination, or the last
// error ("<dir> 不可写", a copy error) or "没有可写的目录".
Result<std::string> savePackTo(const std::string& src, const std::string& name, Os& os);

// Copies `src` to `dst` in fixed-size pieces; on any failure `dst` is removed.
Status copyFileStream(Os& os, const std::string& src, const std::string& dst);

}  // namespace kestrune
