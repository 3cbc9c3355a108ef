// The installer on Windows: the embedded node-install.ps1 through the
// system's Windows PowerShell, in the foreground (the batch file of the pack
// has already elevated), its output shown on this console and copied into
// %ProgramData%\kestrune\install.log, the log the batch file names.
#include <windows.h>
// after windows.h, which defines its types
#include <shlobj.h>

#include <thread>

#include <fmt/format.h>

#include "center/state.h"
#include "cli/install_cmd.h"
#include "install/embedded.h"
#include "install/sha256.h"
#include "os/fspath.h"
#include "os/os.h"
#include "os/win_text.h"

namespace kestrune {
namespace {

constexpr const char* kScriptName = "node-install.ps1";

ChildStatus otherError(std::string msg) {
  return std::unexpected(ChildError{ChildError::Kind::Other, 0, std::move(msg)});
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = narrow(p);
  if (p) ::CoTaskMemFree(p);
  return out;
}

// Windows PowerShell from the system folder, never one found on PATH or in
// the working directory (this runs elevated).
std::string systemPowerShell() {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
  return narrow(std::wstring_view(buf, n)) + "\\WindowsPowerShell\\v1.0\\powershell.exe";
}

// Writes the embedded script fresh into the state directory (owner-only)
// and checks that what landed there is what the program carries.
Result<std::string> installerScript(Os& os) {
  auto text = embeddedFile(kScriptName);
  if (!text) return fail("这个版本没有带 Windows 安装脚本（node-install.ps1）");
  std::string path = utf8Path(fsPath(stateDir(os)) / kScriptName);
  if (auto st = os.writeFileAtomic(path, std::string(*text), 0700); !st)
    return fail("写安装脚本失败：" + st.error().msg);
  auto back = sha256File(os, path);
  if (!back) return fail("写安装脚本失败：" + back.error().msg);
  if (back->sha != sha256Hex(*text)) return fail("写安装脚本失败：写进去的内容和程序里带的不一致");
  return path;
}

// %ProgramData%\kestrune\install.log, begun afresh; none when it cannot be
// made (the run goes on, shown on the console only).
HANDLE openRunLog() {
  // The batch file names %ProgramData%: the same place, read the same way.
  std::string base;
  if (DWORD n = ::GetEnvironmentVariableW(L"ProgramData", nullptr, 0)) {
    std::wstring v(n, L'\0');
    v.resize(::GetEnvironmentVariableW(L"ProgramData", v.data(), n));
    base = narrow(v);
  }
  if (base.empty()) base = knownFolder(FOLDERID_ProgramData);
  if (base.empty()) return INVALID_HANDLE_VALUE;
  std::string folder = base + "\\kestrune";
  ::CreateDirectoryW(widen(folder).c_str(), nullptr);
  return ::CreateFileW(widen(folder + "\\install.log").c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                       nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void writeAll(HANDLE h, std::string_view data) {
  while (h != INVALID_HANDLE_VALUE && h != nullptr && !data.empty()) {
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr) || n == 0)
      return;
    data.remove_prefix(n);
  }
}

// Ctrl-C on the console reaches the script; this process stays to remove the
// credentials file and report the interrupted run (a handler, not the
// inherited "ignore" flag, so the script still gets the signal).
BOOL WINAPI stayAlive(DWORD type) { return type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT; }

ChildStatus runScript(Os& os, std::vector<std::string> scriptArgs, bool uninstall) {
  auto script = installerScript(os);
  if (!script) return otherError(script.error().msg);
  SpawnSpec job;
  job.argv = {systemPowerShell(), "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", *script};
  job.argv.insert(job.argv.end(), scriptArgs.begin(), scriptArgs.end());
  // On this console in the foreground: Ctrl-C reaches the script.
  job.ownGroup = false;
  job.in = Stream::inherit();

  // The script writes into a pipe; a reader shows each piece on the console
  // and copies it into the log as it arrives.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0))
    return otherError(fmt::format("pipe: {}", winErrorText(::GetLastError())));
  job.out = Stream::of(reinterpret_cast<NativeHandle>(writeEnd));
  job.err = Stream::toOut();
  HANDLE log = openRunLog();
  HANDLE console = ::GetStdHandle(STD_OUTPUT_HANDLE);
  std::thread tee([&] {
    char buf[8192];
    DWORD n = 0;
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
      writeAll(console, std::string_view(buf, n));
      writeAll(log, std::string_view(buf, n));
    }
  });
  ::SetConsoleCtrlHandler(stayAlive, TRUE);
  SpawnResult r = os.spawn(job);
  ::SetConsoleCtrlHandler(stayAlive, FALSE);
  ::CloseHandle(writeEnd);  // the reader ends once the script's copies are closed too
  tee.join();
  ::CloseHandle(readEnd);
  if (log != INVALID_HANDLE_VALUE) ::CloseHandle(log);

  ChildStatus st = childStatusOf(r, {});
  if (!st && st.error().kind == ChildError::Kind::Exited && st.error().exitStatus == 4)
    st.error().msg = uninstall ? "没有拿到管理员权限，卸载没有开始（什么都没改）"
                               : "没有拿到管理员权限，安装没有开始（什么都没改）";
  return st;
}

}  // namespace

// The script needs administrator rights and stops without them; the pack's
// batch file asks for them. Not elevated: say so before a code is spent.
Status adminReady(Os& os) {
  if (os.isAdmin()) return {};
  return fail(
      "没有管理员权限，装机码还没有用掉：请双击装机包里的 bat，或右键「以管理员身份运行」后再装");
}

ChildStatus runInstaller(Os& os, const std::string& credsPath, bool noIdleDetect,
                         const std::optional<std::string>& /*installer*/,
                         NativeHandle /*runLock*/) {
  std::vector<std::string> args{"-CredsFile", credsPath};
  if (noIdleDetect) args.push_back("-NoIdleDetect");
  return runScript(os, std::move(args), false);
}

ChildStatus runInstallerUninstall(Os& os, const std::optional<std::string>& /*installer*/,
                                  NativeHandle /*runLock*/) {
  return runScript(os, {"-Uninstall"}, true);
}

}  // namespace kestrune
