// The Windows store of redeem results: %ProgramData%\kestrune\redeem\redeemed.dat.
//
// The installer reads these results with administrator rights, and ordinary
// users may create folders in ProgramData (they own what they create there),
// so the store is trusted only when Administrators or SYSTEM own it and no
// one else may change it: the folder and the file are made with an explicit
// access list (Administrators and SYSTEM, full control, nothing inherited),
// and both are checked on the open handle before every use. A folder that
// fails the check is moved aside and made afresh; a file that fails it is
// never read. The bytes are sealed with DPAPI for this machine, so a copy of
// the disk or a backup does not carry the secrets in clear.
//
// Under Wine every file belongs to the one Unix user, whatever its list
// says, and a list comes back as Unix mode bits: there (only there) that
// user counts as a trusted owner too, and the other checks stay as they are.
#include <windows.h>
// after windows.h, which defines its types
#include <aclapi.h>
#include <dpapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <memory>
#include <vector>

#include "install/redeemed.h"
#include "install/redeemed_guard.h"
#include "install/redeemed_store.h"
#include "os/win_acl.h"
#include "os/win_text.h"

namespace kestrune {
namespace {

constexpr const wchar_t* kFolderSddl = L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)";
constexpr const wchar_t* kFileSddl = L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)";
constexpr const wchar_t* kStoreFile = L"redeemed.dat";
constexpr DWORD kMaxStore = 1u << 20;

struct LocalFreeDel {
  void operator()(void* p) const { ::LocalFree(p); }
};
using LocalPtr = std::unique_ptr<void, LocalFreeDel>;

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Handle(HANDLE v) : h(v) {}
  Handle(Handle&& o) noexcept : h(o.h) { o.h = INVALID_HANDLE_VALUE; }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
};

std::string sidText(PSID sid) {
  LPWSTR s = nullptr;
  if (!sid || !::ConvertSidToStringSidW(sid, &s)) return "";
  LocalPtr keep(s);
  return narrow(s);
}

// The SIDs trusted to own and change the store.
std::vector<std::string> trustedSids() {
  std::vector<std::string> t{std::string(kSidAdministrators), std::string(kSidSystem)};
  // Wine: see the top of this file.
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (ntdll && ::GetProcAddress(ntdll, "wine_get_version")) {
    OwnerOnly me;
    if (me.ok()) t.push_back(sidText(me.user()));
  }
  return t;
}

// The owner and access list of an open file or folder.
std::optional<AccessView> accessOf(HANDLE h) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return std::nullopt;
  LocalPtr keep(sd);
  AccessView v;
  v.ownerSid = sidText(owner);
  v.hasList = dacl != nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return std::nullopt;
    auto* head = static_cast<ACE_HEADER*>(raw);
    AccessEntry e;
    e.inheritOnly = head->AceFlags & INHERIT_ONLY_ACE;
    if (head->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      e.mask = a->Mask;
      e.sid = sidText(&a->SidStart);
    } else if (head->AceType == ACCESS_DENIED_ACE_TYPE) {
      auto* a = static_cast<ACCESS_DENIED_ACE*>(raw);
      e.allow = false;
      e.mask = a->Mask;
      e.sid = sidText(&a->SidStart);
    } else {
      // Object and callback entries have no place on a file: read as
      // granting everything to an unknown someone.
      e.mask = GENERIC_ALL;
    }
    v.entries.push_back(std::move(e));
  }
  return v;
}

// An open handle to the store folder or file, checked: the right kind, no
// link, trusted owner and list.
Handle openChecked(const std::wstring& path, DWORD access, bool folder, bool secret,
                   Guard& verdict) {
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (folder ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  Handle h(::CreateFileW(path.c_str(), access | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, flags, nullptr));
  verdict = Guard::NoList;
  if (!h.ok()) return Handle(INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.h, &info)) return Handle(INVALID_HANDLE_VALUE);
  bool isFolder = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT || isFolder != folder)
    return Handle(INVALID_HANDLE_VALUE);
  auto v = accessOf(h.h);
  if (!v) return Handle(INVALID_HANDLE_VALUE);
  verdict = judgeAccess(*v, trustedSids(), secret);
  if (verdict != Guard::Ok) return Handle(INVALID_HANDLE_VALUE);
  return h;
}

std::wstring programData(Os& os) {
  // The same place the batch file and install.log use.
  if (auto v = os.env("ProgramData"); v && !v->empty()) return widen(*v);
  PWSTR p = nullptr;
  std::wstring out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &p)) && p) out = p;
  if (p) ::CoTaskMemFree(p);
  return out;
}

std::wstring storeFolder(Os& os) {
  std::wstring base = programData(os);
  return base.empty() ? base : base + L"\\kestrune\\redeem";
}

struct Sd {
  PSECURITY_DESCRIPTOR sd = nullptr;
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  explicit Sd(const wchar_t* sddl) {
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
      sa.lpSecurityDescriptor = sd;
  }
  Sd(const Sd&) = delete;
  Sd& operator=(const Sd&) = delete;
  ~Sd() {
    if (sd) ::LocalFree(sd);
  }
  SECURITY_ATTRIBUTES* attrs() { return sd ? &sa : nullptr; }
};

// The checked store folder, made when missing; one that fails the check is
// moved aside (never emptied: what it holds is not ours to follow) and made
// afresh.
Result<std::wstring> readyFolder(Os& os) {
  std::wstring dir = storeFolder(os);
  if (dir.empty()) return fail("找不到 ProgramData 文件夹");
  Sd sd(kFolderSddl);
  if (!sd.attrs()) return fail("建不了只有管理员能改的文件夹：" + winErrorText(::GetLastError()));
  std::wstring parent = dir.substr(0, dir.rfind(L'\\'));
  ::CreateDirectoryW(parent.c_str(), nullptr);  // an existing one is fine: it is not trusted
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!::CreateDirectoryW(dir.c_str(), sd.attrs()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
      return fail("建不了保存兑换结果的文件夹：" + winErrorText(::GetLastError()));
    Guard verdict;
    if (Handle h = openChecked(dir, FILE_LIST_DIRECTORY, true, false, verdict); h.ok()) return dir;
    std::wstring aside = dir + L".untrusted-" + widen(randomHex());
    if (!::MoveFileExW(dir.c_str(), aside.c_str(), 0))
      return fail("保存兑换结果的文件夹不安全（不是管理员专用），也挪不开：" +
                  winErrorText(::GetLastError()));
  }
  return fail("保存兑换结果的文件夹不安全（不是管理员专用）");
}

std::string unseal(const std::string& sealed) {
  DATA_BLOB in{static_cast<DWORD>(sealed.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(sealed.data()))};
  DATA_BLOB out{};
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
    return "";  // damaged: read as such, and replaced by the next write
  LocalPtr keep(out.pbData);
  std::string text(reinterpret_cast<char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  return text;
}

Result<std::string> seal(const std::string& text) {
  DATA_BLOB in{static_cast<DWORD>(text.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))};
  DATA_BLOB out{};
  if (!::CryptProtectData(&in, L"kestrune redeemed", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail("加密兑换结果失败：" + winErrorText(::GetLastError()));
  LocalPtr keep(out.pbData);
  return std::string(reinterpret_cast<char*>(out.pbData), out.cbData);
}

bool writeAll(HANDLE h, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr) ||
        n == 0)
      return false;
    done += n;
  }
  return ::FlushFileBuffers(h);
}

}  // namespace

std::optional<std::string> readRedeemedStore(Os& os) {
  // Only the elevated installer's side keeps and reads results.
  if (!os.isAdmin()) return std::nullopt;
  std::wstring dir = storeFolder(os);
  if (dir.empty()) return std::nullopt;
  Guard verdict;
  if (Handle d = openChecked(dir, FILE_LIST_DIRECTORY, true, false, verdict); !d.ok())
    return std::nullopt;
  Handle f = openChecked(dir + L"\\" + kStoreFile, GENERIC_READ, false, true, verdict);
  if (!f.ok()) return std::nullopt;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(f.h, &size) || size.QuadPart > kMaxStore) return std::string();
  std::string sealed(static_cast<size_t>(size.QuadPart), '\0');
  DWORD got = 0;
  if (!sealed.empty() &&
      (!::ReadFile(f.h, sealed.data(), static_cast<DWORD>(sealed.size()), &got, nullptr) ||
       got != sealed.size()))
    return std::string();
  return unseal(sealed);
}

Status writeRedeemedStore(Os& os, const std::string& text) {
  if (!os.isAdmin()) return fail("没有管理员权限，兑换结果不保存");
  auto dir = readyFolder(os);
  if (!dir) return std::unexpected(dir.error());
  auto sealed = seal(text);
  if (!sealed) return std::unexpected(sealed.error());
  Sd sd(kFileSddl);
  if (!sd.attrs()) return fail("保存兑换结果失败：" + winErrorText(::GetLastError()));
  std::wstring tmp = *dir + L"\\redeemed." + widen(randomHex()) + L".tmp";
  std::wstring path = *dir + L"\\" + kStoreFile;
  {
    Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, sd.attrs(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.ok()) return fail("保存兑换结果失败：" + winErrorText(::GetLastError()));
    if (!writeAll(h.h, *sealed)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h.h);
      h.h = INVALID_HANDLE_VALUE;
      ::DeleteFileW(tmp.c_str());
      return fail("保存兑换结果失败：" + winErrorText(e));
    }
  }
  if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD e = ::GetLastError();
    ::DeleteFileW(tmp.c_str());
    return fail("保存兑换结果失败：" + winErrorText(e));
  }
  return {};
}

Status removeRedeemedStore(Os& os) {
  if (!os.isAdmin()) return {};
  std::wstring dir = storeFolder(os);
  if (dir.empty()) return {};
  Guard verdict;
  // Removed only from the checked folder: elsewhere it is no file of ours.
  if (Handle d = openChecked(dir, FILE_LIST_DIRECTORY, true, false, verdict); !d.ok()) return {};
  std::wstring path = dir + L"\\" + kStoreFile;
  if (!::DeleteFileW(path.c_str()) && ::GetLastError() != ERROR_FILE_NOT_FOUND)
    return fail("删除兑换结果失败：" + winErrorText(::GetLastError()));
  return {};
}

}  // namespace kestrune
