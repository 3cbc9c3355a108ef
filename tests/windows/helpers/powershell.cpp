// A stand-in for Windows PowerShell in the Wine tests. Given -Command, it
// plays the batch file's elevation (startProcess below). Otherwise each run writes
// %KESTRUNE_STANDIN_DIR%\run-N.txt with what it was given: its command line,
// the arguments, the text and the access list (SDDL) of the file after
// -CredsFile, the size of the file after -File, the program that started it
// (parent-exe, its full path) and its working folder (cwd). It prints a few
// lines (UTF-8, on standard output and error, as the real script does) and ends
// with 0, 3, 4 and 1 in turn (run 1, 2, 3, 4, 5 ...), or with the statuses
// listed in KESTRUNE_STANDIN_EXITS ("3,0": 3 first, then 0, then 3 ...).
#include <windows.h>
// after windows.h, which defines its types
#include <sddl.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/win_text.h"

namespace {

std::string fileText(const std::wstring& path) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<unreadable>";
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  ::CloseHandle(h);
  return s;
}

std::string sddlOf(const std::wstring& path) {
  DWORD need = 0;
  SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  ::GetFileSecurityW(path.c_str(), what, nullptr, 0, &need);
  std::vector<unsigned char> sd(need ? need : 1);
  if (!::GetFileSecurityW(path.c_str(), what, sd.data(), need, &need)) return "<none>";
  LPWSTR text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, what,
                                                              &text, nullptr))
    return "<none>";
  std::string s = kestrune::narrow(text);
  ::LocalFree(text);
  return s;
}

std::wstring envVar(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = ::GetEnvironmentVariableW(name, buf, 32768);
  return n ? std::wstring(buf, n) : std::wstring();
}

// The full path of the program that started this one; empty when unknown.
std::string parentExe() {
  HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return "";
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  DWORD me = ::GetCurrentProcessId(), parent = 0;
  for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe))
    if (pe.th32ProcessID == me) parent = pe.th32ParentProcessID;
  ::CloseHandle(snap);
  HANDLE h = parent ? ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent) : nullptr;
  if (!h) return "";
  wchar_t path[32768];
  DWORD n = 32768;
  bool got = ::QueryFullProcessImageNameW(h, 0, path, &n);
  ::CloseHandle(h);
  return got ? kestrune::narrow(std::wstring(path, n)) : "";
}

}  // namespace

// The pack batch file's elevation, -Command "Start-Process -FilePath '<file>'
// -Verb RunAs": the file (a batch file) is run through cmd at once, as the
// user's click on Yes would, and waited for. Each one is noted in
// elevated.txt. Any other -Command is refused.
int startProcess(const std::wstring& dir, const std::wstring& command) {
  const std::wstring head = L"Start-Process -FilePath '", tail = L"' -Verb RunAs";
  if (!command.starts_with(head) || !command.ends_with(tail)) return 97;
  std::wstring quoted = command.substr(head.size(), command.size() - head.size() - tail.size());
  std::wstring file;
  for (size_t i = 0; i < quoted.size(); ++i) {
    if (quoted[i] == L'\'') {
      if (i + 1 >= quoted.size() || quoted[i + 1] != L'\'') return 96;  // the string ended early
      ++i;
    }
    file += quoted[i];
  }
  std::string note = "file=" + kestrune::narrow(file) + "\n";
  HANDLE log = ::CreateFileW((dir + L"\\elevated.txt").c_str(), FILE_APPEND_DATA, 0, nullptr,
                             OPEN_ALWAYS, 0, nullptr);
  DWORD wrote = 0;
  ::WriteFile(log, note.data(), static_cast<DWORD>(note.size()), &wrote, nullptr);
  ::CloseHandle(log);
  std::wstring line = L"C:\\windows\\system32\\cmd.exe /c \"" + file + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
    return 1;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

int wmain(int argc, wchar_t** argv) {
  std::wstring dir = envVar(L"KESTRUNE_STANDIN_DIR");
  if (dir.empty()) return 99;
  for (int i = 1; i + 1 < argc; ++i)
    if (::lstrcmpW(argv[i], L"-Command") == 0) return startProcess(dir, argv[i + 1]);
  int run = 1;
  while (::GetFileAttributesW((dir + L"\\run-" + std::to_wstring(run) + L".txt").c_str()) !=
         INVALID_FILE_ATTRIBUTES)
    ++run;
  std::vector<int> exits = {0, 3, 4, 1};
  if (std::wstring list = envVar(L"KESTRUNE_STANDIN_EXITS"); !list.empty()) {
    exits.clear();
    for (size_t pos = 0; pos <= list.size();) {
      size_t comma = list.find(L',', pos);
      if (comma == std::wstring::npos) comma = list.size();
      exits.push_back(std::stoi(list.substr(pos, comma - pos)));
      pos = comma + 1;
    }
  }
  int code = exits[static_cast<size_t>(run - 1) % exits.size()];

  std::string rec = "cmdline=" + kestrune::narrow(::GetCommandLineW()) + "\n";
  for (int i = 0; i < argc; ++i) rec += "arg=" + kestrune::narrow(argv[i]) + "\n";
  for (int i = 1; i + 1 < argc; ++i) {
    std::wstring a = argv[i];
    if (a == L"-CredsFile") {
      rec += "creds-path=" + kestrune::narrow(argv[i + 1]) + "\n";
      rec += "creds-sddl=" + sddlOf(argv[i + 1]) + "\n";
      rec += "creds-text<<\n" + fileText(argv[i + 1]) + ">>\n";
    } else if (a == L"-File") {
      rec += "script-size=" + std::to_string(fileText(argv[i + 1]).size()) + "\n";
    }
  }
  rec += "parent-exe=" + parentExe() + "\n";
  wchar_t cwd[MAX_PATH + 1] = {};
  rec += "cwd=" + kestrune::narrow(std::wstring(cwd, ::GetCurrentDirectoryW(MAX_PATH + 1, cwd))) +
         "\n";
  rec += "exit=" + std::to_string(code) + "\n";
  HANDLE out = ::CreateFileW((dir + L"\\run-" + std::to_wstring(run) + L".txt").c_str(),
                             GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 98;
  DWORD wrote = 0;
  ::WriteFile(out, rec.data(), static_cast<DWORD>(rec.size()), &wrote, nullptr);
  ::CloseHandle(out);

  std::printf("\n==> 0/5 读入凭据\n  stand-in run %d\n", run);
  std::fflush(stdout);
  std::fprintf(stderr, "stand-in: a line on standard error\n");
  std::fflush(stderr);
  if (code == 3) std::printf("__KESTRUNE_NEED_REBOOT__=Windows 功能已打开，重启后才会生效\n");
  if (code == 4) std::printf("__KESTRUNE_NEED_ADMIN__=1\n");
  std::fflush(stdout);
  return code;
}
