// The credentials file on Windows: created new (CREATE_NEW: never through an
// existing name or link) with an access list for this user alone, not shared
// while it is written.
#include <windows.h>

#include <fmt/format.h>

#include "install/creds.h"
#include "install/creds_file.h"
#include "os/win_acl.h"
#include "os/win_text.h"

namespace kestrune {

void removeSecretFile(const std::string& path) { ::DeleteFileW(widen(path).c_str()); }

SecretFile createSecretFile(const std::string& dir, const std::string& text) {
  SecretFile f;
  OwnerOnly owner;
  if (!owner.ok()) {
    f.error = fmt::format("open {}\\kestrune-creds-*.env: 读不到当前用户的身份", dir);
    return f;
  }
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
    f.path = fmt::format("{}\\kestrune-creds-{}.env", dir, randomHex().substr(0, 10));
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
  if (!f.error.empty()) removeSecretFile(f.path);
  return f;
}

}  // namespace kestrune
