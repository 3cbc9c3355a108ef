/*
 * Starts a child with CreateProcessW and waits for it to end. runWinChild prepares the standard
 * handles, limits inheritance to them, builds the command line through commandLine and quoteArg,
 * and closes its own copies right after the start. With `onOutput` set it then drains the pipe on
 * the calling thread before it waits for the exit code, so the callback has finished by the time
 * the function returns.
 */
#include "install/process_windows.h"

#include <windows.h>

#include <fmt/format.h>

#include "center/win_text.h"

namespace kestrune {

namespace {

// An inheritable duplicate of one of this process's standard handles (the
// console's handles are not always inheritable themselves).
HANDLE inheritable(DWORD which) {
  // The caller owns the duplicate. Null stands for a missing handle, which closeAll and the
  // inheritance list both skip.
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

void closeAll(std::vector<HANDLE>& hs) {
  for (HANDLE h : hs)
    if (h) ::CloseHandle(h);
  hs.clear();
}

}  // namespace

std::wstring quoteArg(const std::wstring& a) {
  // An empty argument must be quoted too, or it would vanish from the command line.
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (auto it = a.begin();; ++it) {
    // Backslashes are special only before a quote, so a run is counted first and written once the
    // next character is known. `a\b` inside quotes stays as it is, `a\"b` becomes `a\\\"b`, and a
    // trailing `\` is doubled so that it does not escape the closing quote.
    size_t slashes = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == a.end()) {
      out.append(slashes * 2, L'\\');  // before the closing quote
      break;
    }
    if (*it == L'"') {
      out.append(slashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      out.append(slashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
  return out;
}

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const auto& a : argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quoteArg(widen(a));
  }
  return line;
}

ChildStatus runWinChild(const WinChild& job) {
  auto other = [](std::string msg) {
    return std::unexpected(ChildError{ChildError::Kind::Other, 0, std::move(msg)});
  };
  if (job.argv.empty() || job.program.empty()) return other("没有要运行的程序");

  std::vector<HANDLE> mine;  // handles the child inherits; closed here after the start
  HANDLE readEnd = nullptr;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = inheritable(STD_INPUT_HANDLE);
  mine.push_back(si.StartupInfo.hStdInput);
  if (job.onOutput) {
    // Both pipe ends start out inheritable; the read end is then withdrawn, since only the write
    // end belongs in the child.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE writeEnd = nullptr;
    if (!::CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
      closeAll(mine);
      return other(fmt::format("{}: pipe: {}", job.argv[0], winErrorText(::GetLastError())));
    }
    ::SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = writeEnd;
    mine.push_back(writeEnd);
  } else {
    si.StartupInfo.hStdOutput = inheritable(STD_OUTPUT_HANDLE);
    si.StartupInfo.hStdError = inheritable(STD_ERROR_HANDLE);
    mine.push_back(si.StartupInfo.hStdOutput);
    mine.push_back(si.StartupInfo.hStdError);
  }

  // Only these handles reach the child, not every inheritable one we hold.
  std::vector<HANDLE> list;
  for (HANDLE h : mine)
    if (h) list.push_back(h);
  // The first call has no buffer and only reports the size needed.
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  // The attribute refers to the array inside `list` without copying it, so `list` must stay
  // unchanged until the attribute list is deleted. If this setup fails, the child is still
  // started, with ordinary handle inheritance.
  bool haveList =
      !list.empty() && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list.data(),
                                  list.size() * sizeof(HANDLE), nullptr, nullptr);
  if (haveList) si.lpAttributeList = attrs;

  std::wstring program = widen(job.program);
  // CreateProcessW may write into the command line buffer, so it needs a string of its own, not a
  // constant.
  std::wstring line = commandLine(job.argv);
  PROCESS_INFORMATION pi{};
  BOOL started =
      ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0),
                       nullptr, nullptr, &si.StartupInfo, &pi);
  // Taken before the cleanup calls, which may overwrite the thread's last error.
  DWORD startErr = ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(attrs);
  closeAll(mine);  // the pipe's write end too: the read below ends with the child
  if (!started) {
    if (readEnd) ::CloseHandle(readEnd);
    return other(fmt::format("{}: {}", job.program, winErrorText(startErr)));
  }
  ::CloseHandle(pi.hThread);

  if (readEnd) {
    char buf[8192];
    DWORD n = 0;
    // Reading comes before waiting: a child blocked on a full pipe would never exit. Pieces follow
    // the reads, not lines, and each view is valid only during its callback, as `buf` is reused.
    while (::ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0)
      job.onOutput(std::string_view(buf, n));
    ::CloseHandle(readEnd);
  }
  ::WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  if (code == 0) return {};
  // The cast can turn large codes negative: 3221225477 becomes -1073741819, while the message
  // prints the unsigned value.
  return std::unexpected(ChildError{ChildError::Kind::Exited, static_cast<int>(code),
                                    fmt::format("exit status {}", code)});
}

}  // namespace kestrune
