/*
 * Prepares an installer run as root and hands it over as one argument list for bash. The text from
 * installerText goes to disk through installerFile, launchFilesFor hashes that same text, and
 * launcherArgv passes paths and hashes to the fixed script, which runs its own copies only if they
 * match. A caller that wants output in a log also builds a wrapper with wrapperArgs and
 * wrapScript. Nothing here starts a process; failures come back as results.
 */
#include "install/launcher.h"

#include <random>

#include <fmt/format.h>

#include "center/state.h"
#include "install/embedded.h"
#include "install/sha256.h"

namespace kestrune {

std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // A single-quoted shell string cannot contain a quote, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out.push_back(c);
  }
  out += "'";
  return out;
}

std::string appleQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Each input character is looked at once, so the backslash added before a quote is not doubled
    // in turn: a"b becomes "a\"b".
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else
      out.push_back(c);
  }
  out += "\"";
  return out;
}

// ---------------------------------------------------------------- wrapper

std::string wrapperArgs(bool uninstall, const std::string& credsPath, bool noIdleDetect,
                        const std::string& dataDir) {
  std::string a;
  // Each piece starts with a space because wrapScript puts the result straight after the installer
  // path. Uninstall wins over a credentials path, which is then ignored.
  if (uninstall)
    a = " --uninstall";
  else if (!credsPath.empty())
    a = " --creds " + shellQuote(credsPath);
  if (noIdleDetect) a += " --no-idle-detect";
  if (!uninstall && !dataDir.empty()) a += " --data-dir " + shellQuote(dataDir);
  return a;
}

std::string wrapScript(const std::string& installer, const std::string& argText,
                       const std::string& logPath) {
  // Without a log path the launcher has made the log our standard output.
  std::string redirect =
      logPath.empty() ? "} 2>&1\n" : fmt::format("}} > {} 2>&1\n", shellQuote(logPath));
  // Doubled braces are fmt's escape for literal ones. c=$? must directly follow the installer or
  // its status is lost, and the empty echo ends an unfinished output line so the sentinel starts
  // its own. The final exit 0 means the installer's status is found only after the sentinel.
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

// ---------------------------------------------------------------- files

Result<std::string> installerText(const std::optional<std::string>& standIn) {
  if (standIn) return *standIn;
  auto content = embeddedFile("node-install.sh");
  if (!content) return fail("这个版本没有内置安装脚本 node-install.sh");
  return std::string(*content);
}

Result<std::string> installerFile(Os& os, const std::string& text) {
  std::string path = stateDir(os) + "/node-install.sh";
  auto st = os.writeFileAtomic(path, text, 0700);
  if (!st) return fail(st.error());
  return path;
}

// The mask 022 covers the write bits of group and others: mode 0755 passes, while 0775 leaves 020
// and is refused.
Status checkStateDirSafe(Os& os, const std::string& d) {
  // "/." follows a link to the folder itself, as the installer will.
  auto st = os.fileInfo(d + "/.");
  if (!st) {
    // Listing is tried only for the reason its error carries; the check fails either way.
    auto why = os.listDir(d);
    return fail(why ? fmt::format("状态目录 {} 读不到", d)
                    : fmt::format("状态目录 {} 读不到：{}", d, why.error().msg));
  }
  // As root, the invoking user's own folder is fine: root runs only checked
  // copies of what it holds.
  if (st->type != FileInfo::Type::Directory || !trustedOwner(os, st->owner) ||
      (st->mode & 022) != 0)
    return fail(fmt::format(
        "状态目录 {} "
        "不安全（必须归当前用户所有，且组和其他用户不可写），已拒绝以管理员身份运行安装脚本",
        d));
  return {};
}

// Hashes are taken from the copies, so changing a source afterwards has no effect. The trap is set
// only after mkdir succeeds, so an existing directory is never deleted, and the copies run without
// exec so that the trap still fires.
const char* const kLauncherScript = R"LAUNCH(set -u
PATH=/usr/local/bin:/usr/local/sbin:/usr/bin:/usr/sbin:/bin:/sbin
export PATH
umask 077
d=$1 inst=$2 inst_sha=$3 creds=$4 creds_sha=$5 wrap=$6 wrap_sha=$7
shift 7
fail() { echo "kestrune-launch: $1" >&2; exit 125; }
mkdir -m 0700 -- "$d" 2>/dev/null || fail "无法新建私有目录 $d"
trap 'rm -rf -- "$d"' EXIT
sha256() {
  { sha256sum || shasum -a 256; } <"$1" 2>/dev/null | cut -d' ' -f1
}
copy() {
  cat -- "$1" >"$2" 2>/dev/null || fail "无法复制 $1"
  [ "$(sha256 "$2")" = "$3" ] || fail "$1 在写好之后被改动过，已拒绝运行"
}
copy "$inst" "$d/node-install.sh" "$inst_sha"
[ -z "$wrap" ] || copy "$wrap" "$d/install-run.sh" "$wrap_sha"
c=$creds
if [ "$creds" = - ]; then
  # The credentials come on standard input, asked for only now that this
  # runs as root: the client redeems its claim code after "ready".
  printf 'ready\n' >&0 2>/dev/null || fail "没有凭据通道"
  cat >"$d/creds.env" 2>/dev/null || fail "凭据没有收到"
  [ -s "$d/creds.env" ] || fail "没有收到凭据，什么都没有运行"
  exec 0</dev/null
  c=$d/creds.env
elif [ -n "$creds" ] && [ -n "$creds_sha" ]; then
  copy "$creds" "$d/creds.env" "$creds_sha"
  c=$d/creds.env
  rm -f -- "$creds"
fi
if [ -n "$wrap" ]; then
  /bin/bash "$d/install-run.sh"
  exit $?
fi
if [ -n "$c" ]; then
  /bin/bash "$d/node-install.sh" --creds "$c" "$@"
else
  /bin/bash "$d/node-install.sh" "$@"
fi
)LAUNCH";

LaunchFiles launchFilesFor(Os& os, const std::string& installerPath,
                           const std::string& installerText, const std::string& credsPath) {
  LaunchFiles f;
  f.privDir = newPrivDir(os);
  f.installer = installerPath;
  // Hashed from memory, not from the file, so installerFile must have written this same text or
  // the launcher refuses.
  f.installerSha = sha256Hex(installerText);
  f.creds = credsPath;
  if (!credsPath.empty() && credsPath != "-")
    if (auto d = sha256File(os, credsPath)) f.credsSha = d->sha;
  return f;
}

std::vector<std::string> launcherArgv(const LaunchFiles& f) {
  // The order must match $1 to $7 in kLauncherScript, with kestrune-launch as $0. Empty values
  // still take their place, since the script shifts by seven.
  std::vector<std::string> a = {"/bin/bash", "-c",        kLauncherScript, "kestrune-launch",
                                f.privDir,   f.installer, f.installerSha,  f.creds,
                                f.credsSha,  f.wrapper,   f.wrapperSha};
  a.insert(a.end(), f.extra.begin(), f.extra.end());
  return a;
}

std::string newPrivDir(Os& os) {
  // A root-only parent, so nobody can rename the directory away between its
  // checks and its use; /tmp (sticky) where there is none.
  std::string parent = "/tmp";
  if (auto st = os.fileInfo("/run/.");
      st && st->type == FileInfo::Type::Directory && st->owner == 0 && (st->mode & 022) == 0)
    parent = "/run";
  // Two 32-bit values give 16 hex digits. The directory is not created here; the script's mkdir
  // fails if the name is taken.
  std::random_device rd;
  return fmt::format("{}/kestrune-install.{:08x}{:08x}", parent, rd(), rd());
}

// These file names are also written out in kLauncherScript and must change together with it.
std::string privInstaller(const std::string& privDir) { return privDir + "/node-install.sh"; }
std::string privCreds(const std::string& privDir) { return privDir + "/creds.env"; }

}  // namespace kestrune
