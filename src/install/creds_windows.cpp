// The credentials file on Windows: created new (CREATE_NEW: never through an
// existing name or link) with an access list for this user alone, not shared
// while it is written; a closed console window, log-off and shut-down remove
// the files still pending.
#include <windows.h>

#include <fmt/format.h>

#include "install/creds.h"
#include "install/creds_file.h"
#include "install/creds_sweep.h"
#include "os/win_acl.h"
#include "os/win_text.h"

namespace kestrune {

namespace {

// Runs on a thread of its own while the process is about to be ended.
BOOL WINAPI removeOnClose(DWORD type) {
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    removePendingCreds();
  // Not handled: the next handler (or the default one, which ends the
  // process) decides as before.
  return FALSE;
}

}  // namespace

void removeSecretFile(Os& os, const std::string& path) { (void)os.remove(path); }

void removeSecretFileNow(const char* path) {
  wchar_t wide[4096];
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 4096);
  if (n > 0) ::DeleteFileW(wide);
}

void removeCredsOnTermination() { ::SetConsoleCtrlHandler(removeOnClose, TRUE); }

Status stateDirFitForRun(Os& /*os*/, const std::string& dir) {
  // The folder is made owner-only by the os seam; a junction or link in its
  // place would send the elevated script's files elsewhere.
  DWORD a = ::GetFileAttributesW(widen(dir).c_str());
  if (a == INVALID_FILE_ATTRIBUTES)
    return fail(fmt::format("状态目录 {} 读不到：{}", dir, winErrorText(::GetLastError())));
  if (!(a & FILE_ATTRIBUTE_DIRECTORY) || (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(fmt::format(
        "状态目录 {} 不安全（不是普通文件夹，而是链接或文件），已拒绝以管理员身份运行安装脚本",
        dir));
  return {};
}

// The install pack's batch file elevates before the command line runs;
// there is no elevation program of ours to look for.
Status platformElevationReady(Os& /*os*/) { return {}; }

SecretFile createSecretFile(Os& os, const std::string& dir, const std::string& text) {
  SecretFile f;
  OwnerOnly owner;
  if (!owner.ok()) {
    f.error = fmt::format("open {}\\kestrune-creds-*.env: 读不到当前用户的身份", dir);
    return f;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
    // The writer's ID in the name: a later start sweeps the file once this
    // process is gone (sweepStaleCreds).
    f.path = dir + "\\" + credsFileName(static_cast<long>(::GetCurrentProcessId()), randomHex());
    h = ::CreateFileW(widen(f.path).c_str(), GENERIC_WRITE, 0, owner.attrs(), CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (h == INVALID_HANDLE_VALUE) {
    f.error = fmt::format("open {}: {}", f.path, winErrorText(::GetLastError()));
    f.path.clear();
    return f;
  }
  f.created = true;
  DWORD n = 0;
  bool ok =
      ::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) && n == text.size();
  if (!ok) f.error = fmt::format("write: {}", winErrorText(::GetLastError()));
  if (!::CloseHandle(h) && f.error.empty())
    f.error = fmt::format("close {}: {}", f.path, winErrorText(::GetLastError()));
  if (!f.error.empty()) removeSecretFile(os, f.path);
  return f;
}

}  // namespace kestrune
