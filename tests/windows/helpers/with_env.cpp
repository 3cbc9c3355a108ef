// with-env.exe NAME=VALUE... -- PROGRAM ARGS...: sets the variables, runs the
// program (full path) with the rest of this command line unchanged, and
// ends with its exit status.
#include <windows.h>

#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  int i = 1;
  for (; i < argc && std::wcscmp(argv[i], L"--") != 0; ++i) {
    std::wstring kv = argv[i];
    auto eq = kv.find(L'=');
    if (eq == std::wstring::npos) return 125;
    ::SetEnvironmentVariableW(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
  }
  if (i + 1 >= argc) return 125;
  // The rest of our own command line, as it was quoted, after " -- ".
  std::wstring line = ::GetCommandLineW();
  auto at = line.find(L" -- ");
  if (at == std::wstring::npos) return 125;
  std::wstring rest = line.substr(at + 4);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(argv[i + 1], rest.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                        &pi))
    return 126;
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}
