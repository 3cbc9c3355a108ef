// Launching the installer as root: the wrapper script, the installer file
// written from the embedded copy, the state directory check, and the fixed
// privileged launcher that copies the files into a fresh root-owned folder,
// checks their SHA-256 and runs the copies.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/log_follower.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// 'text' in single quotes, each ' written as '\''.
std::string shellQuote(std::string_view s);
// An AppleScript string literal: backslashes doubled, then quotes escaped.
std::string appleQuote(std::string_view s);

// The wrapper's ten lines. `installer` and `logPath` are quoted here;
// `argText` is inserted as it stands. `logPath` empty: the wrapper's output is
// its own standard output (the log descriptor handed over by the launcher).
std::string wrapScript(const std::string& installer, const std::string& argText,
                       const std::string& logPath);
// " --uninstall" or " --creds 'path'" (nothing without a path), then
// " --no-idle-detect" when asked, then " --data-dir 'folder'" for an install
// with a chosen folder.
std::string wrapperArgs(bool uninstall, const std::string& credsPath, bool noIdleDetect,
                        const std::string& dataDir = "");

// The installer a run writes and the launcher checks its copy against:
// `standIn` when given (tests, which must never run the real one), else the
// embedded node-install.sh.
Result<std::string> installerText(const std::optional<std::string>& standIn = std::nullopt);
// Writes `text` as node-install.sh into the state directory (0700, replacing
// an older copy); returns its path.
Result<std::string> installerFile(Os& os, const std::string& text);

// The state directory must belong to the current user (as root: or to the
// invoking user, trustedOwner) and must not be writable by group or others
// before anything runs as root from it, or an agent serves from it. A link to
// such a folder is followed.
Status checkStateDirSafe(Os& os, const std::string& dir);

// The fixed privileged launcher (a constant bash program; data only through
// its positional parameters): make the fresh root-owned directory, copy and
// check the files, run, remove. Shared with the command line.
extern const char* const kLauncherScript;
// The launcher's exit status when it refused to run anything.
inline constexpr int kLauncherRefused = 125;

struct LaunchFiles {
  std::string privDir;       // fresh directory root creates (must not exist)
  std::string installer;     // installer file the client wrote
  std::string installerSha;  // its SHA-256 (hex)
  std::string creds;         // credentials file; "" none; "-" handed over on standard input
  std::string credsSha;      // its SHA-256; "" = pass `creds` through uncopied (unreadable here)
  std::string wrapper;       // "" = run the installer copy directly with `extra`
  std::string wrapperSha;
  std::vector<std::string> extra;  // installer arguments (direct mode)
};
// The files of one privileged run, in one place for every front end: a fresh
// private directory, the installer written (`installerPath`) from
// `installerText` and its SHA-256, and the credentials: "-" handed over on
// standard input, a readable file copied and checked, an unreadable one
// passed through as it is (the installer then reports it). No wrapper yet.
LaunchFiles launchFilesFor(Os& os, const std::string& installerPath,
                           const std::string& installerText, const std::string& credsPath);
// /bin/bash -c kLauncherScript kestrune-launch <positional parameters>.
std::vector<std::string> launcherArgv(const LaunchFiles& f);
// A fresh, unguessable directory name under /run when only root may write
// there, else under /tmp.
std::string newPrivDir(Os& os);
// Where the installer copy / credentials copy live inside privDir.
std::string privInstaller(const std::string& privDir);
std::string privCreds(const std::string& privDir);

}  // namespace kestrune
