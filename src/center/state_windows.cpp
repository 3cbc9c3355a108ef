// The state directory and its files on Windows: `.kestrune` in the user's
// profile folder, owner-only access lists instead of modes 0600/0700.
#include <windows.h>
// after windows.h, which defines its types
#include <shlobj.h>

#include <ctime>

#include <fmt/format.h>

#include "center/state.h"
#include "os/fspath.h"
#include "os/win_acl.h"
#include "os/win_text.h"

namespace kestrune {

namespace {

std::string envText(const wchar_t* name) {
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring v(n, L'\0');
  n = ::GetEnvironmentVariableW(name, v.data(), n);
  v.resize(n);
  return narrow(v);
}

std::string lastErrorText(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, winErrorText(::GetLastError()));
}

}  // namespace

std::string homeDir() {
  std::string h = envText(L"USERPROFILE");
  if (!h.empty()) return h;
  PWSTR p = nullptr;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p)) && p) h = narrow(p);
  if (p) ::CoTaskMemFree(p);
  return h;
}

std::string dir() {
  std::string base = homeDir();
  if (base.empty()) {
    std::error_code ec;
    base = utf8Path(std::filesystem::current_path(ec));
  }
  std::string d = utf8Path(fsPath(base) / ".kestrune");
  std::wstring w = widen(d);
  DWORD attr = ::GetFileAttributesW(w.c_str());
  if (attr == INVALID_FILE_ATTRIBUTES || !(attr & FILE_ATTRIBUTE_DIRECTORY)) {
    // Owner-only from the moment it exists; a failure shows at the first file.
    OwnerOnly owner;
    if (owner.ok()) ::CreateDirectoryW(w.c_str(), owner.attrs());
  }
  return d;
}

Status writeFileAtomic(const std::string& path, const std::string& content, unsigned) {
  std::filesystem::path target = fsPath(path);
  OwnerOnly owner;
  if (!owner.ok()) return fail(fmt::format("open {}: 读不到当前用户的身份", path));
  std::wstring tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
    tmp = (target.parent_path() /
           widen(fmt::format(".{}.tmp-{}", utf8Path(target.filename()), randomHex())))
              .wstring();
    h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, owner.attrs(), CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
      return fail(lastErrorText("open", narrow(tmp)));
  }
  if (h == INVALID_HANDLE_VALUE) return fail(lastErrorText("open", narrow(tmp)));
  auto drop = [&](std::string_view what) {
    std::string e = lastErrorText(what, path);
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return fail(e);
  };
  size_t off = 0;
  while (off < content.size()) {
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - off, 1u << 20));
    if (!::WriteFile(h, content.data() + off, want, &n, nullptr) || n == 0) return drop("write");
    off += n;
  }
  if (!::FlushFileBuffers(h)) return drop("sync");
  if (!::CloseHandle(h)) {
    h = INVALID_HANDLE_VALUE;
    return drop("close");
  }
  h = INVALID_HANDLE_VALUE;
  if (!::MoveFileExW(tmp.c_str(), target.wstring().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return drop("rename");
  return {};
}

void clearSession() { ::DeleteFileW(widen(sessionPath()).c_str()); }

std::string localTimestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_s(&tm, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void writeCrashLog(const std::string& msg) {
  std::string path = utf8Path(fsPath(dir()) / "crash.log");
  OwnerOnly owner;
  HANDLE h = owner.ok() ? ::CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                        owner.attrs(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr)
                        : INVALID_HANDLE_VALUE;
  if (h == INVALID_HANDLE_VALUE) {
    fmt::print(stderr, "crash: {}\n", msg);
    return;
  }
  std::string block = crashBlock(msg);
  DWORD n = 0;
  ::WriteFile(h, block.data(), static_cast<DWORD>(block.size()), &n, nullptr);
  ::CloseHandle(h);
  fmt::print(stderr, "crash: {} （已写入 {} ）\n", msg, path);
}

}  // namespace kestrune
