/*
 * Runs the install script with administrator rights and turns its growing log into a state that a
 * front end can show. Start writes the installer and a wrapper to the state directory, and a
 * detached thread runs them through the AdminRunner. The wrapper ends the log with a sentinel
 * carrying the exit code. poll feeds new log bytes to LogFollower, and applyView finishes the run
 * when the sentinel appears; wait settles a run that ended without one. The run's fields are
 * shared under `mu`, and a generation number raised by reset tells a late result from the current
 * run's.
 */
#include "install/install_gui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>

#include "center/state.h"
#include "center/textfmt.h"
#include "install/embedded.h"
#include "install/sha256.h"

namespace kestrune {

// ---------------------------------------------------------------- texts

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool isBlank(std::string_view s) {
  for (char c : s)
    if (!isSpace(c)) return false;
  return true;
}
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isParamChar(char c) { return (c >= '0' && c <= '9') || c == ';'; }

// How a colour sequence starting at s[i] (an ESC) ends: its length when
// complete, 0 when s[i] is no sequence, npos when s ends inside a prefix.
size_t colourSeqLen(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return std::string::npos;
  if (s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && isParamChar(s[j])) ++j;
  if (j >= s.size()) return std::string::npos;
  // For ESC "[31m", j stops at the "m", so the length is 5. In ESC "[?25l" it stops at the "?",
  // which is no letter, so that counts as no sequence.
  return isAsciiLetter(s[j]) ? j + 1 - i : 0;
}

// Strips into `out`; returns where an unfinished sequence begins (npos: none)
// when `partial`, else treats an unfinished one as plain text.
size_t stripInto(std::string_view s, std::string& out, bool partial) {
  size_t i = 0;
  while (i < s.size()) {
    const void* esc = std::memchr(s.data() + i, '\033', s.size() - i);
    size_t e = esc ? static_cast<size_t>(static_cast<const char*>(esc) - s.data()) : s.size();
    out.append(s.data() + i, e - i);
    if (e == s.size()) break;
    size_t n = colourSeqLen(s, e);
    if (n == std::string::npos) {
      // The caller gets the offset of the ESC, so it can hold these bytes back and try again when
      // more have arrived.
      if (partial) return e;
      out.append(s.data() + e, s.size() - e);
      break;
    }
    if (n == 0) {
      // Only the ESC itself is copied. The scan goes on right behind it, so a real sequence that
      // follows is still found.
      out.push_back('\033');
      i = e + 1;
    } else {
      i = e + n;
    }
  }
  return std::string::npos;
}

}  // namespace

std::string stripColour(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  stripInto(s, out, false);
  return out;
}

// Removes the same sequences as stripColour with a regular expression. An unfinished sequence has
// no closing letter, so it does not match and stays in the text.
std::string stripColourRegex(std::string_view s) {
  static const std::regex re("\x1b\\[[0-9;]*[a-zA-Z]");
  return std::regex_replace(std::string(s), re, "");
}

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens it again: a'b becomes 'a'\''b'. Empty text gives '', which is still one
// argument.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

// Makes an AppleScript string literal: each backslash and double quote gets a backslash in front.
// It goes around text that shellQuote has already handled, because the script holds the shell's
// command line as a string.
std::string appleQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out.push_back(c);
  }
  out += "\"";
  return out;
}

// Returns the first line that has any text, trimmed, and cut to 300 bytes plus an ellipsis when
// longer. Text made of blank lines gives "".
std::string firstLine(std::string_view s) {
  size_t i = 0;
  while (i <= s.size()) {
    size_t e = s.find('\n', i);
    if (e == std::string::npos) e = s.size();
    std::string line = trimSpace(s.substr(i, e - i));
    if (!line.empty()) {
      if (line.size() > 300) line = line.substr(0, 300) + "…";
      return line;
    }
    i = e + 1;
  }
  return "";
}

// ---------------------------------------------------------------- stage and diagnosis

namespace {

// One step of the install. Any one of `markers` in a log line announces it, and it covers the
// progress from `base` to `base + span`.
struct StageRow {
  std::vector<std::string_view> markers;
  const char* name;
  double base, span;
};

// Applies until the first marker shows up. Having no markers of its own, it is never chosen again
// after that.
const StageRow kPreparing{{}, "准备中", 0, 0.10};
// Within one log line the first matching row wins, so the order matters if a line could match two
// rows.
const StageRow kStages[] = {
    {{"0/5 读入凭据"}, "读取凭据", 0, 0.05},
    {{"1/5 环境检查"}, "硬件体检", 0.05, 0.05},
    {{"下载 WSL 基础系统"}, "下载 WSL 基础系统", 0.10, 0.05},
    {{"导入 WSL 发行版"}, "导入 WSL 发行版", 0.15, 0.10},
    {{"配置 Docker 引擎"}, "安装 Docker 引擎", 0.25, 0.20},
    {{"取镜像", "下载离线包"}, "下载镜像", 0.45, 0.35},
    {{"正在导入"}, "导入镜像", 0.80, 0.05},
    {{"写节点配置"}, "写配置", 0.86, 0.02},
    {{"起容器"}, "启动容器", 0.88, 0.06},
    {{"5/5 检查"}, "自检", 0.94, 0.06},
};

// A line matches when it contains `pattern` and, unless `also` is empty, `also` as well. Thus a
// line that merely mentions the Docker Desktop download is not reported as its failure.
struct DiagRow {
  std::string_view pattern, also;
  const char* reason;
};
// The rows are tried from the top for each line. The broad "BIOS" pattern stands last, since
// higher up it would take lines that also name a more exact cause.
const DiagRow kDiag[] = {
    {"WSL2 虚拟机", "", "Docker 装好了，但这台机器开不了 WSL2 —— 硬件虚拟化没开（进 BIOS 打开 VT-x/AMD-V）"},
    {"装不了 Docker", "", "这台机器装不了 Docker，需要开启硬件虚拟化或换支持嵌套虚拟化的机器"},
    {"C 盘只剩", "", "C 盘空间不够装 Docker（至少需要 20GB）"},
    {"下载 Docker Desktop", "失败", "Docker 安装包下载失败，检查网络后重试"},
    {"没装 Docker", "", "这台机器没有 Docker（Windows 上要靠 Docker Desktop + WSL2）"},
    {"没有检测到 NVIDIA 显卡", "", "这台机器没有检测到 NVIDIA 显卡，无法提供算力"},
    {"需要重启", "", "需要重启一次电脑才能继续（WSL2 系统功能刚启用）"},
    {"拉取镜像失败", "", "镜像拉取失败，请检查网络后重试"},
    {"Docker 缺少 GPU 运行时", "", "Docker 还不会用显卡，需要先在 WSL2 里装一次 GPU 运行时"},
    {"虚拟机平台", "", "请在 BIOS 里开启虚拟化（VT-x/AMD-V），Docker 才能运行"},
    {"BIOS", "", "请在 BIOS 里开启虚拟化（VT-x/AMD-V），Docker 才能运行"},
};

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// "… 20%]": the integer between the last space (after the first character)
// and a "%]" (after the first character).
std::optional<int> percentOf(std::string_view line) {
  size_t pct = line.find("%]");
  if (pct == std::string_view::npos || pct < 1) return std::nullopt;
  std::string_view before = line.substr(0, pct);
  size_t sp = before.rfind(' ');
  if (sp == std::string_view::npos || sp < 1) return std::nullopt;
  // In "[==> 20%]" the text before the "%]" is "[==> 20", and what follows its last space is 20.
  std::string num = trimSpace(before.substr(sp + 1));
  // At most three digits keeps `n` far from overflow; the check after the loop then refuses 101 to
  // 999.
  if (num.empty() || num.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 100) return std::nullopt;
  return n;
}

}  // namespace

Stage stageOf(const std::vector<std::string>& lines) {
  const StageRow* cur = &kPreparing;
  // All lines are scanned, so the last line with a marker decides the stage.
  for (const auto& raw : lines) {
    std::string l = trimSpace(raw);
    for (const auto& row : kStages) {
      bool hit = false;
      for (auto m : row.markers) hit = hit || contains(l, m);
      if (hit) {
        cur = &row;
        break;
      }
    }
  }
  double progress = cur->base;
  size_t n = lines.size();
  // Only the last 12 lines are searched for a percentage, newest first, so an old figure further
  // up does not move the progress. Without one it stays at the stage's base.
  for (size_t k = 0; k < 12 && k < n; ++k) {
    if (auto p = percentOf(lines[n - 1 - k])) {
      // At 20% of the image download (base 0.45, span 0.35) this gives 0.45 + 0.35 * 20 / 100 =
      // 0.52.
      progress = cur->base + cur->span * (*p) / 100.0;
      break;
    }
  }
  return {cur->name, progress};
}

// Works from the newest line back, so the known cause nearest the end wins over earlier ones. It
// returns "" when nothing matches, and applyView and wait then compose a reason from the log or
// the error.
std::string diagnose(const std::vector<std::string>& lines) {
  for (size_t i = lines.size(); i-- > 0;) {
    std::string l = trimSpace(stripColour(lines[i]));
    if (l.empty()) continue;
    for (const auto& row : kDiag)
      if (contains(l, row.pattern) && (row.also.empty() || contains(l, row.also))) return row.reason;
  }
  return "";
}

// ---------------------------------------------------------------- wrapper

std::string wrapperArgs(bool uninstall, const std::string& credsPath, bool noIdleDetect,
                        const std::string& dataDir) {
  // An uninstall gets neither credentials nor a data folder. Each option starts with a space
  // because wrapScript puts this text directly behind the installer's path, and paths are quoted
  // because bash parses the result.
  std::string a;
  if (uninstall) a = " --uninstall";
  else if (!credsPath.empty()) a = " --creds " + shellQuote(credsPath);
  if (noIdleDetect) a += " --no-idle-detect";
  if (!uninstall && !dataDir.empty()) a += " --data-dir " + shellQuote(dataDir);
  return a;
}

std::string wrapScript(const std::string& installer, const std::string& argText,
                       const std::string& logPath) {
  // Without a log path the launcher has made the log our standard output.
  std::string redirect = logPath.empty() ? "} 2>&1\n" : fmt::format("}} > {} 2>&1\n", shellQuote(logPath));
  // `c=$?` must directly follow the installer, as the next echo would overwrite the status. The
  // empty echo puts the sentinel on a fresh line even when the output ended without a line break.
  // The wrapper itself exits 0, so the installer's status travels only in the sentinel. Doubled
  // braces are fmt's escape for one; `redirect` is an argument and needs none.
  return fmt::format(
      "#!/bin/bash\n"
      "# Kestrune 客户端生成：跑安装脚本，输出全部落到日志，末尾写退出码哨兵\n"
      "export PATH=/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin:/bin:/sbin\n"
      "{{\n"
      "  {} {}{}\n"
      "  c=$?\n"
      "  echo \"\"\n"
      "  echo \"{}$c\"\n"
      "{}"
      "exit 0\n",
      "/bin/bash", shellQuote(installer), argText, kDoneMarker, redirect);
}

// ---------------------------------------------------------------- log view

namespace {

// Value after a marker ending at `from`: skip white space, take the line, trim.
std::string sentinelValue(std::string_view text, size_t from) {
  size_t b = from;
  while (b < text.size() && isSpace(text[b])) ++b;
  size_t e = text.find('\n', b);
  if (e == std::string_view::npos) e = text.size();
  return trimSpace(text.substr(b, e - b));
}

// Returns the last kMaxLines lines, ignoring line breaks at the very end. It looks for the start
// from the end backwards, so a long log need not be split in full. Empty text gives one empty
// line.
std::vector<std::string> tailLines(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  size_t start = 0, pos = end, count = 0;
  while (pos > 0) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string_view::npos) break;
    // The line break just before the oldest kept line is the kMaxLines-th from the end. With a
    // limit of 3 and the lines a, b, c, d, that is the one after a, so the result starts at b.
    if (++count == kMaxLines) {
      start = nl + 1;
      break;
    }
    pos = nl;
  }
  std::vector<std::string> out;
  size_t i = start;
  for (;;) {
    size_t e = text.find('\n', i);
    // A line break at or past `end` belongs to the trimmed tail, so the last line stops at `end`.
    if (e == std::string_view::npos || e >= end) {
      out.emplace_back(text.substr(i, end - i));
      break;
    }
    out.emplace_back(text.substr(i, e - i));
    i = e + 1;
  }
  return out;
}

// Poll steps 4-7 on colour-free text.
LogView viewOfStripped(std::string text) {
  LogView v;
  auto side = [&](std::string_view marker, std::optional<std::string>& slot) {
    size_t p = text.find(marker);
    if (p == std::string::npos) return;
    std::string val = sentinelValue(text, p + marker.size());
    if (!val.empty()) slot = val;
    text.erase(p, marker.size() + val.size());
  };
  side(kNeedRebootMarker, v.needReboot);
  side(kEnvOnlyMarker, v.envOnly);
  // Searched only after the two calls above, because their erasures shift the offsets behind them.
  size_t p = text.find(kDoneMarker);
  if (p != std::string::npos) {
    v.doneCode = sentinelValue(text, p + kDoneMarker.size());
    // The sentinel and whatever follows it are cut off, so they do not appear among the shown
    // lines.
    text.resize(p);
  }
  v.lines = tailLines(text);
  return v;
}

}  // namespace

// Parses a complete log in one go, where LogFollower takes it in pieces. `regex` only chooses
// which function strips the colours.
LogView parseLogWhole(std::string_view content, bool regex) {
  return viewOfStripped(regex ? stripColourRegex(content) : stripColour(content));
}

void LogFollower::clear() { *this = LogFollower(); }

void LogFollower::append(std::string_view raw) {
  // Counts bytes as they stand in the file, with colour codes and held-back bytes, because poll
  // uses this number as the offset to read from next.
  rawSize_ += raw.size();
  // A sequence cut in two by a read is joined here: ESC "[3" is held back by one call, and "1m" in
  // the next completes it, so that it is removed as a whole.
  std::string data = std::move(pending_);
  pending_.clear();
  data.append(raw);
  size_t cut = stripInto(data, text_, true);
  if (cut != std::string::npos) pending_ = data.substr(cut);

  // First occurrences, searched only in the new text (plus a marker's overlap).
  auto scan = [&](std::string_view marker, size_t& first) {
    if (first != std::string::npos) return;
    // A marker may straddle two chunks, so the search steps back by one character less than its
    // length: with 1000 characters searched and a marker of 10, it starts at 991.
    size_t from = searched_ >= marker.size() ? searched_ - marker.size() + 1 : 0;
    first = text_.find(marker, from);
  };
  scan(kDoneMarker, firstDone_);
  scan(kNeedRebootMarker, firstReboot_);
  scan(kEnvOnlyMarker, firstEnv_);
  searched_ = text_.size();
}

// Leaves the follower unchanged. Logs with a side marker need text cut from their middle and so
// take the copying path; otherwise the offset stored by append lets the tail be read in place.
LogView LogFollower::view() const {
  // A trailing unfinished sequence counts as plain text until it completes.
  if (firstReboot_ != std::string::npos || firstEnv_ != std::string::npos)
    return viewOfStripped(text_ + pending_);  // rare: only some installers print these
  std::string joined;
  std::string_view all = text_;
  // The text is copied only when bytes are held back. They go behind text_, so the stored offsets
  // stay valid.
  if (!pending_.empty()) {
    joined = text_ + pending_;
    all = joined;
  }
  LogView v;
  std::string_view body = all;
  if (firstDone_ != std::string::npos) {
    v.doneCode = sentinelValue(all, firstDone_ + kDoneMarker.size());
    body = all.substr(0, firstDone_);
  }
  v.lines = tailLines(body);
  return v;
}

// ---------------------------------------------------------------- files

namespace {
// Guards gInstallerStandIn, which takes the place of the embedded script while it is set.
std::mutex gInstallerMu;
std::optional<std::string> gInstallerStandIn;
}  // namespace

// Passing nullopt brings the embedded script back.
void setInstallerForTest(std::optional<std::string> text) {
  std::lock_guard<std::mutex> g(gInstallerMu);
  gInstallerStandIn = std::move(text);
}

Result<std::string> installerText() {
  {
    std::lock_guard<std::mutex> g(gInstallerMu);
    if (gInstallerStandIn) return *gInstallerStandIn;
  }
  auto content = embeddedFile("node-install.sh");
  if (!content) return fail("这个版本没有内置安装脚本 node-install.sh");
  return std::string(*content);
}

// Rewrites the script on each call, so a changed or deleted copy from an earlier run is not used
// again.
Result<std::string> installerFile() {
  auto text = installerText();
  if (!text) return fail(text.error());
  std::string path = dir() + "/node-install.sh";
  auto st = writeFileAtomic(path, *text, 0700);
  if (!st) return fail(st.error());
  return path;
}

Status checkStateDirSafe(const std::string& d) {
  struct stat st{};
  if (::stat(d.c_str(), &st) != 0)
    return fail(fmt::format("状态目录 {} 读不到：{}", d, std::strerror(errno)));
  // 022 are the write bits of group and others: 0755 passes, 0775 does not (0775 & 022 is 020).
  // Another account able to write here could swap the files about to run as root.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return fail(fmt::format(
        "状态目录 {} 不安全（必须归当前用户所有，且组和其他用户不可写），已拒绝以管理员身份运行安装脚本",
        d));
  return {};
}

// Runs as root and receives its values as positional parameters, so no path is parsed as code.
// mkdir without -p fails on an existing directory, and the trap is set only afterwards, so a
// foreign directory is never deleted. Each file is copied first and the copy is hashed, because
// the source could still change after a check. The EXIT trap removes the copies, credentials
// included, so the scripts must be run as children and not through exec. The launcher's own
// failures exit with 125.
const char* const kLauncherScript = R"LAUNCH(set -u
PATH=/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin:/bin:/sbin
export PATH
umask 077
d=$1 inst=$2 inst_sha=$3 creds=$4 creds_sha=$5 wrap=$6 wrap_sha=$7
shift 7
fail() { echo "kestrune-launch: $1" >&2; exit 125; }
mkdir -m 0700 -- "$d" 2>/dev/null || fail "无法新建私有目录 $d"
trap 'rm -rf -- "$d"' EXIT
copy() {
  cat -- "$1" >"$2" 2>/dev/null || fail "无法复制 $1"
  [ "$(sha256sum <"$2" | cut -d' ' -f1)" = "$3" ] || fail "$1 在写好之后被改动过，已拒绝运行"
}
copy "$inst" "$d/node-install.sh" "$inst_sha"
c=$creds
if [ -n "$creds" ] && [ -n "$creds_sha" ]; then
  copy "$creds" "$d/creds.env" "$creds_sha"
  c=$d/creds.env
fi
if [ -n "$wrap" ]; then
  copy "$wrap" "$d/install-run.sh" "$wrap_sha"
  /bin/bash "$d/install-run.sh"
  exit $?
fi
if [ -n "$c" ]; then
  /bin/bash "$d/node-install.sh" --creds "$c" "$@"
else
  /bin/bash "$d/node-install.sh" "$@"
fi
)LAUNCH";

// The order must match `$1` to `$7` in kLauncherScript; "kestrune-launch" becomes `$0`. `extra`
// follows as the remaining parameters and reaches the installer only when no wrapper is given.
std::vector<std::string> launcherArgv(const LaunchFiles& f) {
  std::vector<std::string> a = {"/bin/bash", "-c",      kLauncherScript, "kestrune-launch",
                                f.privDir,   f.installer, f.installerSha,  f.creds,
                                f.credsSha,  f.wrapper,   f.wrapperSha};
  a.insert(a.end(), f.extra.begin(), f.extra.end());
  return a;
}

std::string newPrivDir() {
  // A root-only parent, so nobody can rename the directory away between its
  // checks and its use; /tmp (sticky) where there is none.
  std::string parent = "/tmp";
  struct stat st{};
  if (::stat("/run", &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0)
    parent = "/run";
  std::random_device rd;
  // Two 32-bit draws give 16 hex digits. Only the name is made here: the launcher creates the
  // directory and gives up when the name is taken.
  return fmt::format("{}/kestrune-install.{:08x}{:08x}", parent, rd(), rd());
}

// These two paths must match the names the launcher script copies to. The wrapper is written with
// them before the directory exists.
std::string privInstaller(const std::string& privDir) { return privDir + "/node-install.sh"; }
std::string privCreds(const std::string& privDir) { return privDir + "/creds.env"; }

// ---------------------------------------------------------------- runner

Runner::Runner(std::function<void()> inv, std::shared_ptr<AdminRunner> admin)
    : onInvalidate(std::move(inv)), admin_(std::move(admin)) {
  logPath_ = dir() + "/install.log";
}

Runner::~Runner() = default;

// Falls back to the platform's runner when none is given. An old log is deleted so that poll
// cannot show a previous session's run. The object must be owned by a shared_ptr, because
// startPrivileged calls shared_from_this.
std::shared_ptr<Runner> newRunner(std::function<void()> onInvalidate,
                                  std::shared_ptr<AdminRunner> admin) {
  if (!admin) admin = platformAdminRunner();
  auto r = std::make_shared<Runner>(std::move(onInvalidate), std::move(admin));
  ::unlink(r->logPath().c_str());
  return r;
}

RunnerSnapshot Runner::snapshot() const {
  // One lock for all the fields, so that the lines and flags returned belong to the same moment.
  std::lock_guard<std::mutex> g(mu);
  return {title, lines, running, done, ok};
}
std::string Runner::reasonOf() const {
  std::lock_guard<std::mutex> g(mu);
  return reason;
}
std::string Runner::envOnlyOf() const {
  std::lock_guard<std::mutex> g(mu);
  return envOnly;
}
std::string Runner::needRebootOf() const {
  std::lock_guard<std::mutex> g(mu);
  return needReboot;
}
std::string Runner::dataDriveOf() const {
  std::lock_guard<std::mutex> g(mu);
  return dataDrive;
}
bool Runner::noIdleDetectOf() const {
  std::lock_guard<std::mutex> g(mu);
  return noIdleDetect;
}

// The callback is copied under the lock but called without it. It may then call snapshot, which
// takes `mu` again and would otherwise deadlock.
void Runner::invalidate() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(mu);
    f = onInvalidate;
  }
  if (f) f();
}

void Runner::reset(const std::string& t) {
  // The old log goes first: removed after the fields, a poll in between
  // would read the previous run's end sentinel and end the new run with it.
  ::unlink(logPath_.c_str());
  {
    std::lock_guard<std::mutex> g(mu);
    title = t;
    reason.clear();
    envOnly.clear();
    needReboot.clear();
    lines.clear();
    follower_.clear();
    // Makes the next poll read the new log from its beginning.
    haveLast_ = false;
    // A poll that began before this reset, or the worker of an earlier run, now holds an outdated
    // number and drops its result.
    ++gen_;
    running = true;
    done = false;
    ok = false;
  }
}

void Runner::failStart(const std::string& why) {
  {
    std::lock_guard<std::mutex> g(mu);
    // A run that has already ended keeps its first outcome.
    if (!running) return;
    running = false;
    done = true;
    ok = false;
    reason = why;
    lines.emplace_back("");
    lines.push_back("× " + why);
  }
  invalidate();
}

// The caller must hold `mu`. Lines and side values are taken over on each call, but the exit code
// counts only while the run is still running, so a later poll does not decide the outcome again.
void Runner::applyView(LogView v) {
  if (v.needReboot) needReboot = *v.needReboot;
  if (v.envOnly) envOnly = *v.envOnly;
  lines = std::move(v.lines);
  if (!v.doneCode || !running) return;
  const std::string& code = *v.doneCode;
  running = false;
  done = true;
  ok = code == "0";
  // The general text is used only when the log gave no restart message of its own.
  if (code == "3" && needReboot.empty()) needReboot = "Windows 需要重启一次才能继续";
  if (code == "4") {
    reason = "没有拿到管理员权限，安装没有开始（什么都没改）";
    lines.emplace_back("");
    lines.emplace_back("× 需要管理员权限才能装。");
    lines.emplace_back("  怎么办：右键客户端 →「以管理员身份运行」，再点一次安装。");
  }
  if (!ok && reason.empty()) {
    reason = diagnose(lines);
    if (reason.empty()) {
      // The number in the message is the count of lines with text among those kept.
      size_t nonBlank = 0;
      const std::string* lastLine = nullptr;
      for (const auto& l : lines)
        if (!isBlank(l)) {
          ++nonBlank;
          lastLine = &l;
        }
      if (lastLine)
        reason = fmt::format("安装在第 {} 步附近失败：{}", nonBlank, firstLine(*lastLine));
      else
        reason = fmt::format("安装失败（退出码 {}），日志区没有更多线索", code);
    }
  }
}

namespace {

int64_t mtimeNs(const struct stat& st) {
#if defined(__APPLE__)
  const auto& t = st.st_mtimespec;
#else
  const auto& t = st.st_mtim;
#endif
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Reads [from, end of file) of an open descriptor.
bool readFrom(int fd, size_t from, std::string& out) {
  // Reads at explicit offsets and appends to `out`. After a failure `out` may hold part of the
  // data, which the caller has to discard.
  char buf[1 << 16];
  off_t off = static_cast<off_t>(from);
  for (;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    off += n;
  }
}

}  // namespace

// Takes in what the log has gained and returns true when the view was updated. The bookkeeping is
// copied under the lock, the file is read without it, and the lock is taken again to apply the
// result, so slow reading does not block snapshot.
bool Runner::poll() {
  uint64_t gen;
  size_t have;
  bool haveLast;
  uint64_t dev, ino;
  int64_t mt;
  {
    std::lock_guard<std::mutex> g(mu);
    gen = gen_;
    have = follower_.rawSize();
    haveLast = haveLast_;
    dev = lastDev_;
    ino = lastIno_;
    mt = lastMtimeNs_;
  }
  struct stat st{};
  // A log that does not exist yet is no error. lstat does not follow links, so a link in the log's
  // place is ignored, and O_NOFOLLOW covers a swap before the open.
  if (::lstat(logPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  bool sameFile = haveLast && st.st_dev == dev && st.st_ino == ino;
  size_t size = static_cast<size_t>(st.st_size);
  if (sameFile && size == have && mtimeNs(st) == mt) return false;
  // Grown in place: only the new bytes. Shrunk, rewritten or replaced: all.
  bool append = sameFile && size > have;

  int fd = ::open(logPath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat fst{};
  std::string chunk;
  bool okRead = ::fstat(fd, &fst) == 0;
  // The file may have been replaced between lstat and open. A new file must be read from the
  // start, or its tail would be joined to the old one's text.
  if (okRead && append && (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino)) append = false;
  okRead = okRead && readFrom(fd, append ? have : 0, chunk);
  struct stat after{};
  okRead = okRead && ::fstat(fd, &after) == 0;
  ::close(fd);
  if (!okRead) return false;

  {
    std::lock_guard<std::mutex> g(mu);
    // Another poll (or a reset) got here first: its result stands.
    if (gen != gen_ || follower_.rawSize() != have || haveLast_ != haveLast) return false;
    // This is how much of the file the follower will have consumed. If 500 bytes were taken but
    // the file now has 620, a time stamp of -1 is stored, so the next poll does not take the file
    // for unchanged.
    size_t total = (append ? have : 0) + chunk.size();
    lastDev_ = after.st_dev;
    lastIno_ = after.st_ino;
    // Growth after our read shows as a size mismatch next time.
    lastMtimeNs_ = static_cast<size_t>(after.st_size) == total ? mtimeNs(after) : -1;
    haveLast_ = true;
    if (append) {
      if (chunk.empty()) return false;
      follower_.append(chunk);
    } else {
      // A whole read of what we had already (say, only the time stamp
      // changed) is no change.
      LogView before = follower_.view();
      size_t beforeSize = follower_.rawSize();
      follower_.clear();
      follower_.append(chunk);
      if (follower_.rawSize() == beforeSize && follower_.view() == before) return false;
    }
    applyView(follower_.view());
  }
  return true;
}

// Blocks until the run has ended, so it needs a background thread. The callback is invoked only
// when a poll brought a change.
void Runner::watch() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!snapshot().running) return;
    if (poll()) invalidate();
  }
}

void Runner::trace(const std::string& text) {
  std::string path = dir() + "/runner.log";
  // O_APPEND places each write at the current end of the file. Failures are ignored, as tracing
  // must not stop an install.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = fmt::format("[{}] {}\n", localTimestamp(), text);
  ssize_t n = ::write(fd, line.data(), line.size());
  (void)n;
  ::close(fd);
}

uint64_t Runner::generation() const {
  std::lock_guard<std::mutex> g(mu);
  return gen_;
}

// Ends the run without setting a reason. It does not call invalidate, so the caller has to.
// Without `gen`, whichever run is current is ended.
void Runner::markCanceled(const std::string& message, std::optional<uint64_t> gen) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (!running || (gen && *gen != gen_)) return;
    running = false;
    done = true;
    ok = false;
    lines.emplace_back("");
    lines.push_back("× " + message);
  }
}

void Runner::wait(const std::optional<Error>& err, const std::string& out,
                  std::optional<uint64_t> gen) {
  // The last bytes of the log may hold the sentinel, so they are read first. If they do, `running`
  // is already false and the steps below leave the outcome alone.
  poll();
  std::string flat = trimSpace(out);
  {
    std::string t;
    for (size_t i = 0; i < flat.size(); ++i) {
      // Skipping the CR of a CR LF pair gives one separator: "a\r\nb" becomes "a | b", which keeps
      // the trace entry on one line.
      if (flat[i] == '\r' && i + 1 < flat.size() && flat[i + 1] == '\n') continue;
      if (flat[i] == '\n' || flat[i] == '\r') t += " | ";
      else t.push_back(flat[i]);
    }
    trace(fmt::format("finish err={} stdout_stderr={}", err ? err->msg : "0", t));
  }
  RunnerSnapshot snap = snapshot();
  bool anyText = false;
  for (const auto& l : snap.lines) anyText = anyText || !isBlank(l);
  std::string clean = trimSpace(stripColour(out));

  if (err) {
    // The message is put in lower case before the search, so the English entries must be lower
    // case too. The Linux runner's kPkexecCanceled is caught by the first entry.
    std::string t = lower(err->msg) + " " + clean;
    static const char* const kCancel[] = {"user canceled", "-128",     "the operation was canceled",
                                          "1223",          "用户在",   "用户取消",
                                          "已被用户取消"};
    for (const char* c : kCancel)
      if (contains(t, c)) {
        markCanceled(kCanceledText, gen);
        invalidate();
        return;
      }
  }
  {
    std::lock_guard<std::mutex> g(mu);
    if (running && (!gen || *gen == gen_)) {
      running = false;
      done = true;
      ok = false;
      // A log without any text suggests the script never started, so the advice is about
      // authorisation. Otherwise the log's own lines are searched for the cause.
      if (!anyText) {
        reason = "安装程序没能启动（多半是管理员授权被拒绝或被安全软件拦截）";
        lines.emplace_back("× 装机脚本没有任何输出就退出了。");
        if (!clean.empty()) lines.push_back("  系统返回：" + firstLine(clean));
        else if (err) lines.push_back("  退出信息：" + firstLine(err->msg));
        lines.emplace_back("");
        lines.emplace_back("  常见原因：UAC 授权被拒 / 安全软件拦截提权 / 组策略禁止以管理员运行。");
        lines.emplace_back("  手动排查：右键客户端 →「以管理员身份运行」，再点一次安装。");
        lines.push_back("  仍然失败，把 " + dir() + "/runner.log 发给技术支持。");
      } else if (err) {
        reason = diagnose(snap.lines);
        if (reason.empty()) reason = "安装过程异常退出：" + firstLine(err->msg);
        lines.emplace_back("");
        lines.push_back("× 安装进程非正常结束：" + firstLine(err->msg));
      }
    }
  }
  invalidate();
}

// Waits for the worker threads rather than for `running`: tasks_ drops only after a worker's call
// to wait has returned. The result is false when the time runs out first.
bool Runner::waitFinished(int timeoutMs) {
  std::unique_lock<std::mutex> g(mu);
  return finishedCv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return tasks_ == 0; });
}

Status Runner::Start(bool uninstall, const std::string& credsPath, const std::string& drive,
                     bool noIdle, const std::string& folder) {
  std::string d = dir();
  // These checks come before reset, so a failure here leaves the previous run's state on display.
  if (auto s = checkStateDirSafe(d); !s) return s;
  auto inst = installerFile();
  if (!inst) return fail(inst.error());
  auto content = installerText();
  if (!content) return fail(content.error());
  {
    std::lock_guard<std::mutex> g(mu);
    dataDrive = drive;
    dataDir = folder;
    noIdleDetect = noIdle;
  }
  reset(uninstall ? kTitleUninstall : kTitleInstall);
  auto st = startPrivileged(uninstall, *inst, *content, credsPath);
  if (!st) {
    // Left running, the run would never end and block every later start.
    failStart(st.error().msg);
    return st;
  }
  return {};
}

Status Runner::startPrivileged(bool uninstall, const std::string& installer,
                               const std::string& installerContent, const std::string& credsPath) {
  std::string d = dir();
  std::string wrapperPath = d + "/install-run.sh";
  bool nidle;
  std::string folder;
  {
    std::lock_guard<std::mutex> g(mu);
    nidle = noIdleDetect;
    folder = dataDir;
  }
  std::vector<std::string> argv;
  int logFd = -1;
  if (admin_->handsDescriptors()) {
    LaunchFiles f;
    f.privDir = newPrivDir();
    f.installer = installer;
    // The checksum comes from the text in memory, not from the file, so any change to the file
    // after it was written makes the launcher refuse it.
    f.installerSha = sha256Hex(installerContent);
    std::string wrapperCreds;
    if (!uninstall && !credsPath.empty()) {
      f.creds = credsPath;
      wrapperCreds = credsPath;
      // When the file cannot be hashed, the checksum stays empty and the launcher makes no copy,
      // so the wrapper has to name the original path.
      if (auto dg = sha256File(credsPath)) {
        f.credsSha = dg->sha;
        wrapperCreds = privCreds(f.privDir);
      }
    }
    std::string text =
        wrapScript(privInstaller(f.privDir), wrapperArgs(uninstall, wrapperCreds, nidle, folder), "");
    if (auto w = writeFileAtomic(wrapperPath, text, 0700); !w) return fail(w.error());
    f.wrapper = wrapperPath;
    f.wrapperSha = sha256Hex(text);
    // The client opens the log, so a link planted at install.log is refused
    // here instead of being followed by root.
    logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (logFd < 0)
      return fail(fmt::format("打开安装日志 {} 失败：{}", logPath_, std::strerror(errno)));
    argv = launcherArgv(f);
  } else {
    std::string text =
        wrapScript(installer, wrapperArgs(uninstall, credsPath, nidle, folder), logPath_);
    if (auto w = writeFileAtomic(wrapperPath, text, 0700); !w) return fail(w.error());
    argv = {"/bin/bash", wrapperPath};
  }

  uint64_t gen;
  {
    std::lock_guard<std::mutex> g(mu);
    // Counted before the thread exists, so waitFinished cannot see zero while a worker is about to
    // start.
    ++tasks_;
    gen = gen_;
  }
  // The detached thread shares ownership of the runner, which therefore stays alive until the
  // command has ended.
  auto self = shared_from_this();
  auto admin = admin_;
  std::thread([self, admin, argv = std::move(argv), logFd, gen] {
    AdminOutcome o = admin->run(argv, logFd);
    if (logFd >= 0) ::close(logFd);
    if (o.err && o.err->kind == ErrorKind::Canceled && self->generation() == gen) {
      // Nothing ran: leave no empty log behind.
      struct stat st{};
      if (::lstat(self->logPath().c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
        ::unlink(self->logPath().c_str());
    }
    self->wait(o.err, o.out, gen);
    std::lock_guard<std::mutex> g(self->mu);
    --self->tasks_;
    self->finishedCv_.notify_all();
  }).detach();
  return {};
}

}  // namespace kestrune
