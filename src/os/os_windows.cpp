// The Windows twin of the environment seam (the kestrune-agent.exe build):
// CreateProcess with a handle list and a job object, UTF-16 file calls,
// owner-only access lists where the POSIX twin uses modes without group and
// other bits, the profile folder as home.
#include <windows.h>
// after windows.h, which defines its types
#include <aclapi.h>
#include <bcrypt.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "os/fspath.h"
#include "os/os.h"
#include "os/os_real.h"
#include "os/win_acl.h"
#include "os/win_text.h"

namespace kestrune {

namespace {

namespace fs = std::filesystem;

// Reads the thread's last error, so call it right after the failed API call: a CloseHandle or
// DeleteFileW in between could replace the code. That is why callers with clean-up to do build
// this text first and close afterwards.
std::string lastError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, winErrorText(::GetLastError()));
}

HANDLE asHandle(NativeHandle h) { return reinterpret_cast<HANDLE>(h); }

// What an open handle names; the owner is read when the handle allows it.
std::optional<FileInfo> infoOfHandle(HANDLE h) {
  // Works on the open handle, not on a path, so the answer describes the very object the caller
  // holds. Nullopt only when the basic query fails; an unreadable owner just leaves `ownedByUs` at
  // its default.
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi)) return std::nullopt;
  FileInfo fi;
  DWORD a = bi.dwFileAttributes;
  // The link test comes first because a junction or directory link carries both attributes, and it
  // must not be reported as a plain directory.
  fi.type = (a & FILE_ATTRIBUTE_REPARSE_POINT) ? FileInfo::Type::Link
            : (a & FILE_ATTRIBUTE_DIRECTORY)   ? FileInfo::Type::Directory
                                               : FileInfo::Type::Regular;
  // The size arrives as two 32-bit halves: high 1 and low 5 make 4294967296 + 5 = 4294967301. The
  // cast before the shift is needed, since shifting a 32-bit value by 32 is undefined.
  fi.size = (static_cast<std::uint64_t>(bi.nFileSizeHigh) << 32) | bi.nFileSizeLow;
  fi.device = bi.dwVolumeSerialNumber;
  // The file index identifies a file only within its volume, so compare `inode` together with
  // `device`.
  fi.inode = (static_cast<std::uint64_t>(bi.nFileIndexHigh) << 32) | bi.nFileIndexLow;
  std::uint64_t ft = (static_cast<std::uint64_t>(bi.ftLastWriteTime.dwHighDateTime) << 32) |
                     bi.ftLastWriteTime.dwLowDateTime;
  // FILETIME counts 100 ns from 1601; Unix time starts 11644473600 s later.
  fi.mtimeNs = (static_cast<std::int64_t>(ft) - 116444736000000000LL) * 100;
  // There are no POSIX modes to read here, so one is made up from the read-only attribute. Group
  // and other bits are always zero, whatever the access list really grants.
  fi.mode = (a & FILE_ATTRIBUTE_READONLY) ? 0500 : 0700;
  // `owner` points into the descriptor `sd`, so `sd` may be freed only after EqualSid has compared
  // it. The query needs READ_CONTROL on the handle, which is why openRegular and fileInfo ask for
  // that right.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                        nullptr, &sd) == ERROR_SUCCESS &&
      owner) {
    OwnerOnly me;
    fi.ownedByUs = me.ok() && ::EqualSid(owner, me.user());
  }
  if (sd) ::LocalFree(sd);
  return fi;
}

// Opens `path` itself (never what a link points to) and refuses anything but
// a regular file.
Result<HANDLE> openRegular(const std::string& path, DWORD access, DWORD share, DWORD disposition,
                           SECURITY_ATTRIBUTES* sa) {
  // FILE_READ_ATTRIBUTES is for the type check below, READ_CONTROL for a later owner query through
  // infoOfHandle. `sa` takes effect only when this call creates the file; an existing one keeps
  // its access list.
  HANDLE h =
      ::CreateFileW(widen(path).c_str(), access | FILE_READ_ATTRIBUTES | READ_CONTROL, share, sa,
                    disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
  // The check is made on the handle after opening, so the name cannot be swapped between check and
  // use. Nothing has been written or cut yet, so a refused file keeps its content. On success the
  // caller owns the handle.
  BY_HANDLE_FILE_INFORMATION bi{};
  if (!::GetFileInformationByHandle(h, &bi) ||
      (bi.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    ::CloseHandle(h);
    return fail(fmt::format("open {}: 不是普通文件（链接不跟随）", path));
  }
  return h;
}

// Modes without group and other bits get the owner-only list; any other
// mode, the folder's inherited one.
struct Protection {
  // Built for every mode, but its failure counts only when `wanted` is set: a mode such as 0644
  // goes on even if the user's identity cannot be read.
  OwnerOnly owner;
  bool wanted;
  // 0600 & 077 is 0, so the owner-only list is wanted; 0644 & 077 is 044, so attrs() gives null
  // and the new object inherits from its folder.
  explicit Protection(unsigned mode) : wanted((mode & 077) == 0) {}
  bool ok() const { return !wanted || owner.ok(); }
  SECURITY_ATTRIBUTES* attrs() { return wanted ? owner.attrs() : nullptr; }
};

// True for anything that exists and is not a directory, so a folder named like the program does
// not end findProgram's search.
bool isFile(const std::wstring& p) {
  DWORD a = ::GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// An inheritable copy of a handle for the child; null on failure.
HANDLE inheritableCopy(HANDLE h) {
  // A copy is made rather than marking `h` itself inheritable, so the original's inherit flag
  // stays as it was. The caller closes the copy.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE dup = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), h, ::GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
    return nullptr;
  return dup;
}

// One captured stream of a running child, read when data is there.
struct Capture {
  // Owned by the Capture until readSome sees the end and nulls it; spawn closes whatever is still
  // set when it finishes. Null also means "ended", so an unused Capture reports false at once.
  HANDLE read = nullptr;
  std::string* into = nullptr;
  // The most bytes kept in `into`; what comes after is read and dropped.
  std::size_t cap = 0;
  // Reads what the pipe holds; false once it ended (every writer closed).
  bool readSome() {
    if (!read) return false;
    DWORD avail = 0;
    // ReadFile on an empty pipe would block, and spawn has a second pipe and a deadline to watch.
    // Peeking tells how much can be read without waiting; it fails once the pipe is broken and
    // drained.
    if (!::PeekNamedPipe(read, nullptr, 0, nullptr, &avail, nullptr)) {
      ::CloseHandle(read);
      read = nullptr;
      return false;
    }
    // Reads only the amount seen by the peek, so a child that writes without pause cannot hold the
    // loop here.
    while (avail > 0) {
      char buf[8192];
      DWORD got = 0;
      if (!::ReadFile(read, buf, std::min<DWORD>(avail, sizeof buf), &got, nullptr) || got == 0)
        break;
      avail -= got;
      // With a cap of 10000, 8192 bytes held and 8192 more read, keep is 1808; the next round
      // keeps 0. Reading goes on past the cap because a full pipe would block the child in its
      // write.
      std::size_t keep = into->size() < cap ? std::min<std::size_t>(cap - into->size(), got) : 0;
      into->append(buf, keep);
    }
    // True means the pipe is still open, even if it held nothing this time.
    return true;
  }
};

// Quotes one argument so that the usual Windows argument parsing gives it back unchanged.
// Backslashes are special there only in front of a double quote, so each run is counted first and
// written once the next character is known. An empty argument becomes a bare pair of quotes, as it
// would vanish otherwise.
std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  for (auto it = a.begin();; ++it) {
    size_t slashes = 0;
    while (it != a.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == a.end()) {
      out.append(slashes * 2, L'\\');  // doubled before the closing quote
      break;
    }
    if (*it == L'"') {
      // Double the run, plus one backslash to escape the quote itself: one backslash before a
      // quote becomes three, and a quote on its own gets one.
      out.append(slashes * 2 + 1, L'\\');
      out.push_back(L'"');
    } else {
      // Before an ordinary character backslashes stand for themselves, so the path C:\my dir keeps
      // its single one.
      out.append(slashes, L'\\');
      out.push_back(*it);
    }
  }
  out.push_back(L'"');
  return out;
}

// Has no fields of its own: whatever outlives a call is in the handles it gives out. Those belong
// to the caller, who ends them with closeHandle; on a failed call the method has closed its handle
// itself.
class WindowsOs final : public RealClockOs {
 public:
  SpawnResult spawn(const SpawnSpec& launch) override;

  std::optional<std::string> findProgram(const std::string& program) override {
    if (program.empty()) return std::nullopt;
    // The name as given wins over the one with .exe added, so "tool.exe" is found directly and
    // "tool" falls through to "tool.exe".
    auto candidate = [](const std::string& p) -> std::optional<std::string> {
      if (isFile(widen(p))) return p;
      if (isFile(widen(p + ".exe"))) return p + ".exe";
      return std::nullopt;
    };
    // A name with a separator is a path and skips the search; if relative, it is resolved against
    // the working directory.
    if (program.find_first_of("/\\") != std::string::npos) return candidate(program);
    std::string path = env("PATH").value_or("");
    size_t pos = 0;
    // `<=` lets the piece after a last semicolon be looked at too. That piece, like any empty
    // entry, is an empty string and is skipped as not absolute. For C:\a;bin;C:\b only the first
    // and third entries are tried, in that order.
    while (pos <= path.size()) {
      size_t semi = path.find(';', pos);
      std::string dir =
          path.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
      // Only absolute entries: never a program from the working directory.
      if (fsPath(dir).is_absolute())
        if (auto c = candidate(dir + "\\" + program)) return c;
      if (semi == std::string::npos) break;
      pos = semi + 1;
    }
    return std::nullopt;
  }

  bool processAlive(long pid) override {
    if (pid <= 0) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                             static_cast<DWORD>(pid));
    if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;  // someone else's
    // A process handle is signalled once the process ends, so a zero wait that times out means it
    // still runs. An ended process can still be opened while someone holds a handle to it, so
    // opening it alone proves nothing.
    bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
  }
  // Ends this one process with exit code 1, not the children it started. It reports nothing,
  // neither a missing process nor a denied one.
  void killProcess(long pid) override {
    if (pid <= 0) return;
    if (HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
      ::TerminateProcess(h, 1);
      ::CloseHandle(h);
    }
  }
  long currentPid() override { return static_cast<long>(::GetCurrentProcessId()); }
  // Walks a snapshot of all processes for our own entry; 0 when it cannot be found. Windows keeps
  // the id after the parent has ended, so it may name no process, or a newer one that got the same
  // number.
  long parentPid() override {
    DWORD self = ::GetCurrentProcessId();
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W e{};
    // Process32FirstW fails unless the size is filled in first.
    e.dwSize = sizeof e;
    long parent = 0;
    for (BOOL more = ::Process32FirstW(snap, &e); more; more = ::Process32NextW(snap, &e))
      if (e.th32ProcessID == self) {
        parent = static_cast<long>(e.th32ParentProcessID);
        break;
      }
    ::CloseHandle(snap);
    return parent;
  }
  // Tells whether this process runs elevated, not whether the user is in the administrators group:
  // an administrator's ordinary, unelevated process gives false. A failed query gives false as
  // well.
  bool isAdmin() override {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION el{};
    DWORD n = 0;
    bool admin =
        ::GetTokenInformation(token, TokenElevation, &el, sizeof el, &n) && el.TokenIsElevated;
    ::CloseHandle(token);
    return admin;
  }

  std::optional<std::string> env(const std::string& name) override {
    std::wstring w = widen(name);
    ::SetLastError(0);
    // With no buffer the call returns the size needed, terminator included: 4 for "abc". A return
    // of 0 is ambiguous, so the last error, cleared beforehand, tells an unset variable from an
    // empty one.
    DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    std::wstring v(n, L'\0');
    // The second call returns the length without the terminator, so resizing to it drops the
    // trailing null: 4 becomes 3 for "abc".
    v.resize(::GetEnvironmentVariableW(w.c_str(), v.data(), n));
    return narrow(v);
  }
  std::string homeDir() override {
    // The variable comes first, so the environment can redirect the home folder; the system's
    // profile folder is asked only when it is unset or empty. Empty when both fail.
    std::string h = env("USERPROFILE").value_or("");
    if (!h.empty()) return h;
    PWSTR p = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &p)) && p) h = narrow(p);
    // The API wants the buffer freed whether or not the call succeeded.
    if (p) ::CoTaskMemFree(p);
    return h;
  }
  std::string tempDir() override {
    wchar_t buf[MAX_PATH + 2] = {};
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    std::string d = narrow(std::wstring_view(buf, n));
    while (d.size() > 3 && (d.back() == '\\' || d.back() == '/')) d.pop_back();
    return d;
  }
  std::string selfExe() override {
    // Room for the longest path Windows allows. On a buffer that is too small the call cuts the
    // path and returns the buffer size, so `n >= buf.size()` is treated as unknown rather than as
    // a name.
    std::wstring buf(32768, L'\0');
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return {};
    buf.resize(n);
    return narrow(buf);
  }
  Result<std::string> hostName() override {
    wchar_t buf[256] = {};
    // In: the buffer size with room for the terminator. Out: the length without it.
    DWORD n = 256;
    if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n))
      return fail(winErrorText(::GetLastError()));
    return narrow(std::wstring_view(buf, n));
  }

  int processorCount() override {
    // Counts every processor group, since one group holds at most 64 logical processors. The call
    // returns 0 on failure, which becomes 1 so that callers can divide by it or size a pool with
    // it.
    DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n > 0 ? static_cast<int>(n) : 1;
  }

  Result<std::string> randomBytes(std::size_t n) override {
    std::string out(n, '\0');
    for (std::size_t off = 0; off < n;) {
      // The API takes a 32-bit length, so large requests go in pieces of at most 1 MiB.
      ULONG want = static_cast<ULONG>(std::min<std::size_t>(n - off, 1u << 20));
      if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + off),
                                            want, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        return fail("BCryptGenRandom: 系统随机数不可用");
      off += want;
    }
    return out;
  }

  Result<std::string> readFile(const std::string& path, std::size_t max) override {
    // Follows links, unlike readFileNoFollow. Sharing everything means this read does not stop
    // others from writing, renaming or deleting the file meanwhile.
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    std::string out;
    char buf[8192];
    // A file longer than `max` is cut without an error: with max 10000 the reads ask for 8192 and
    // then 1808 bytes.
    while (out.size() < max) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min(sizeof buf, max - out.size()));
      if (!::ReadFile(h, buf, want, &n, nullptr)) {
        std::string e = lastError("read", path);
        ::CloseHandle(h);
        return fail(e);
      }
      if (n == 0) break;
      out.append(buf, n);
    }
    ::CloseHandle(h);
    return out;
  }

  // Writes a new file next to the target, flushes and closes it, then renames it over the target,
  // so a reader of `path` finds the old content or the new, not a half-written file. The result
  // carries the new file's access list, not that of the file it replaces.
  Status writeFileAtomic(const std::string& path, const std::string& content,
                         unsigned mode) override {
    fs::path target = fsPath(path);
    Protection prot(mode);
    if (!prot.ok()) return fail(fmt::format("open {}: 读不到当前用户的身份", path));
    std::wstring tmp;
    HANDLE h = INVALID_HANDLE_VALUE;
    // Only a name already taken leads to another try, up to 16; other errors would come back with
    // any name and are returned at once.
    for (int i = 0; i < 16 && h == INVALID_HANDLE_VALUE; ++i) {
      // The temporary file must be in the target's folder: MoveFileExW is called without leave to
      // copy, so a rename to another volume would fail.
      tmp = (target.parent_path() /
             widen(fmt::format(".{}.tmp-{}", utf8Path(target.filename()), randomHex())))
                .wstring();
      h = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, prot.attrs(), CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
      if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
        return fail(lastError("open", narrow(tmp)));
    }
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", narrow(tmp)));
    // Common exit for failures after the file was created. The message is built first, while the
    // last error is still that of the failed step; the handle is closed before the delete because
    // it was opened without sharing.
    auto drop = [&](std::string_view what) {
      std::string e = lastError(what, path);
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      ::DeleteFileW(tmp.c_str());
      return fail(e);
    };
    for (size_t off = 0; off < content.size();) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(content.size() - off, 1u << 20));
      if (!::WriteFile(h, content.data() + off, want, &n, nullptr) || n == 0) return drop("write");
      off += n;
    }
    // Flushed before the rename, so that the new name does not reach the disk ahead of the data it
    // stands for.
    if (!::FlushFileBuffers(h)) return drop("sync");
    // `h` is cleared before closing, so that drop does not close the same handle again if
    // CloseHandle fails.
    HANDLE closing = h;
    h = INVALID_HANDLE_VALUE;
    if (!::CloseHandle(closing)) return drop("close");
    if (!::MoveFileExW(tmp.c_str(), target.wstring().c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return drop("rename");
    return {};
  }
  // Replaces an existing file at `to`. Without leave to copy, a move of a file to another volume
  // fails.
  Status rename(const std::string& from, const std::string& to) override {
    if (!::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
      return fail(lastError("rename", from));
    return {};
  }
  Status remove(const std::string& path) override {
    std::wstring w = widen(path);
    DWORD a = ::GetFileAttributesW(w.c_str());
    // A name that is not there counts as removed, so removing twice is no error.
    if (a == INVALID_FILE_ATTRIBUTES) return {};
    // Directories need a call of their own, and it removes only an empty one; removeAll is for
    // whole trees.
    BOOL ok =
        (a & FILE_ATTRIBUTE_DIRECTORY) ? ::RemoveDirectoryW(w.c_str()) : ::DeleteFileW(w.c_str());
    if (!ok && ::GetLastError() != ERROR_FILE_NOT_FOUND) return fail(lastError("remove", path));
    return {};
  }
  Status removeAll(const std::string& path) override {
    std::error_code ec;
    fs::remove_all(fsPath(path), ec);
    if (ec) return fail(fmt::format("remove {}: {}", path, ec.message()));
    return {};
  }
  Status makeDirs(const std::string& path, unsigned mode) override {
    Protection prot(mode);
    if (!prot.ok()) return fail(fmt::format("mkdir {}: 读不到当前用户的身份", path));
    // Each missing level gets its list from the moment it exists.
    fs::path p;
    // Builds the path level by level: for C:\a\b it skips C: and C:\, then creates C:\a and
    // C:\a\b. A level that already exists is passed over and keeps its own access list.
    for (const auto& part : fsPath(path)) {
      p /= part;
      if (!p.has_relative_path()) continue;  // the drive or root
      if (!::CreateDirectoryW(p.c_str(), prot.attrs()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return fail(lastError("mkdir", utf8Path(p)));
    }
    // ERROR_ALREADY_EXISTS is also what a plain file of that name gives, so the last level is
    // checked to be a directory.
    DWORD a = ::GetFileAttributesW(widen(path).c_str());
    if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
      return fail(fmt::format("mkdir {}: not a directory", path));
    return {};
  }
  Result<std::string> makeTempDir(const std::string& parent, const std::string& prefix) override {
    OwnerOnly owner;
    if (!owner.ok()) return fail(fmt::format("mkdtemp {}: 读不到当前用户的身份", parent));
    // The create call itself tests whether the name is free, so two processes cannot both get one
    // folder. A taken name gets fresh random characters, up to 16 times.
    for (int i = 0; i < 16; ++i) {
      std::string d = utf8Path(fsPath(parent) / fsPath(prefix + randomHex().substr(0, 6)));
      if (::CreateDirectoryW(widen(d).c_str(), owner.attrs())) return d;
      if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(lastError("mkdtemp", d));
    }
    return fail(fmt::format("mkdtemp {}: no free name", parent));
  }
  // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory at all. Asking only for attributes
  // and READ_CONTROL lets this work on files whose content cannot be read. Nullopt covers a
  // missing path and a denied one alike.
  std::optional<FileInfo> fileInfo(const std::string& path) override {
    // The link itself, not what it points to.
    HANDLE h = ::CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    auto fi = infoOfHandle(h);
    ::CloseHandle(h);
    return fi;
  }
  Result<std::vector<std::string>> listDir(const std::string& path) override {
    WIN32_FIND_DATAW fd{};
    HANDLE h = ::FindFirstFileExW((fsPath(path) / L"*").c_str(), FindExInfoBasic, &fd,
                                  FindExSearchNameMatch, nullptr, 0);
    std::vector<std::string> names;
    if (h == INVALID_HANDLE_VALUE) {
      // A folder without entries (a drive's root can be one) matches nothing.
      if (::GetLastError() == ERROR_FILE_NOT_FOUND) return names;
      return fail(lastError("list", path));
    }
    do {
      std::wstring_view n = fd.cFileName;
      // The entries for the folder itself and its parent are dropped, so recursing over the result
      // ends. Names come without the folder and in the file system's order, not sorted.
      if (n != L"." && n != L"..") names.push_back(narrow(n));
    } while (::FindNextFileW(h, &fd));
    ::FindClose(h);
    return names;
  }
  std::optional<FsStat> diskSpace(const std::string& path) override {
    ULARGE_INTEGER avail{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(widen(path).c_str(), &avail, &total, &free)) return std::nullopt;
    auto fi = fileInfo(path);
    // `avail` is what this user may still use, quotas included, and is already in bytes, so the
    // block size is 1. The device is 0 when the path's information cannot be read.
    return FsStat{avail.QuadPart, 1, fi ? fi->device : 0};
  }
  Result<NativeHandle> openAppend(const std::string& path, unsigned mode) override {
    Protection prot(mode);
    if (!prot.ok()) return fail(fmt::format("open {}: 读不到当前用户的身份", path));
    // With FILE_APPEND_DATA and no general write right, each write goes to the current end of the
    // file, also when another process appends to it. Delete sharing is left out, so the file
    // cannot be renamed or removed while this handle is open.
    auto h = openRegular(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                         prot.attrs());
    if (!h) return fail(h.error());
    return reinterpret_cast<NativeHandle>(*h);
  }
  void closeHandle(NativeHandle h) override {
    // Both "no handle" values are accepted, so callers need not test before closing.
    if (h != kNoHandle && h != 0) ::CloseHandle(asHandle(h));
  }
  // Windows has no numeric user id; ownership is told through FileInfo's `ownedByUs` instead.
  std::int64_t userId() override { return -1; }

  Result<FileRead> readFileNoFollow(const std::string& path, std::size_t max) override {
    auto h = openRegular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, nullptr);
    if (!h) return fail(h.error());
    FileRead r;
    // Taken from the same handle the content is read from, so both describe one file even if the
    // path is replaced meanwhile.
    auto info = infoOfHandle(*h);
    if (info) r.info = *info;
    while (r.content.size() < max) {
      // One call returns at most 1 MiB, so the loop goes on until `max` bytes are there or an
      // empty piece marks the end.
      auto got = readSome(reinterpret_cast<NativeHandle>(*h), max - r.content.size());
      if (!got) {
        ::CloseHandle(*h);
        return fail(fmt::format("read {}: {}", path, got.error().msg));
      }
      if (got->empty()) break;
      r.content += *got;
    }
    ::CloseHandle(*h);
    return r;
  }
  Result<NativeHandle> createExclusive(const std::string& path, unsigned mode) override {
    Protection prot(mode);
    if (!prot.ok()) return fail(fmt::format("open {}: 读不到当前用户的身份", path));
    // CREATE_NEW fails on any existing name, a link's included.
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, prot.attrs(), CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open", path));
    return reinterpret_cast<NativeHandle>(h);
  }
  Result<NativeHandle> openTruncate(const std::string& path, unsigned mode) override {
    Protection prot(mode);
    if (!prot.ok()) return fail(fmt::format("open {}: 读不到当前用户的身份", path));
    // Opened as it stands, checked, then emptied: CREATE_ALWAYS would write
    // through a link.
    auto h = openRegular(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS,
                         prot.attrs());
    if (!h) return fail(h.error());
    // A newly opened handle stands at position 0, and SetEndOfFile cuts at the current position,
    // so the file becomes empty.
    if (!::SetEndOfFile(*h)) {
      std::string e = lastError("truncate", path);
      ::CloseHandle(*h);
      return fail(e);
    }
    return reinterpret_cast<NativeHandle>(*h);
  }
  Result<NativeHandle> openRead(const std::string& path) override {
    auto h = openRegular(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         OPEN_EXISTING, nullptr);
    if (!h) return fail(h.error());
    return reinterpret_cast<NativeHandle>(*h);
  }
  // One read of at most 1 MiB, which may return less than asked. An empty string means the end, so
  // pass a `max` above 0 to tell the end from a request for nothing.
  Result<std::string> readSome(NativeHandle h, std::size_t max) override {
    std::string out(std::min<std::size_t>(max, 1u << 20), '\0');
    DWORD n = 0;
    if (!::ReadFile(asHandle(h), out.data(), static_cast<DWORD>(out.size()), &n, nullptr)) {
      DWORD e = ::GetLastError();
      // When the last writer of a pipe closes, ReadFile fails with ERROR_BROKEN_PIPE; that is the
      // normal end of a stream, not an error.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::string();
      return fail(fmt::format("read: {}", winErrorText(e)));
    }
    out.resize(n);
    return out;
  }
  Result<std::string> readAt(NativeHandle h, std::uint64_t offset, std::size_t max) override {
    std::string out(std::min<std::size_t>(max, 1u << 20), '\0');
    // On a handle opened for synchronous use the OVERLAPPED only carries the offset, split in two
    // halves: 4294967301 gives OffsetHigh 1 and Offset 5. Reading still moves the handle's file
    // position, so do not mix this with readSome on one handle.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!::ReadFile(asHandle(h), out.data(), static_cast<DWORD>(out.size()), &n, &at)) {
      DWORD e = ::GetLastError();
      // A read given an offset at or past the end fails with this code instead of returning 0
      // bytes; both come out as an empty string.
      if (e == ERROR_HANDLE_EOF) return std::string();
      return fail(fmt::format("read: {}", winErrorText(e)));
    }
    out.resize(n);
    return out;
  }
  Status writeAll(NativeHandle h, std::string_view data) override {
    while (!data.empty()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
      // A write may take only part of the data, hence the loop. Zero bytes written counts as
      // failure, or the loop could go round for ever.
      if (!::WriteFile(asHandle(h), data.data(), want, &n, nullptr) || n == 0)
        return fail(fmt::format("write: {}", winErrorText(::GetLastError())));
      data.remove_prefix(n);
    }
    return {};
  }
  Status writeAt(NativeHandle h, std::uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
      if (!::WriteFile(asHandle(h), data.data(), want, &n, &at) || n == 0)
        return fail(fmt::format("write: {}", winErrorText(::GetLastError())));
      data.remove_prefix(n);
      // The offset moves along with the data; otherwise the next piece would overwrite the one
      // just written.
      offset += n;
    }
    return {};
  }
  Status resizeHandle(NativeHandle h, std::uint64_t size) override {
    FILE_END_OF_FILE_INFO eof{};
    // Sets the length directly and leaves the file position alone, unlike SetEndOfFile, which cuts
    // wherever the handle stands.
    eof.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(asHandle(h), FileEndOfFileInfo, &eof, sizeof eof))
      return fail(fmt::format("resize: {}", winErrorText(::GetLastError())));
    return {};
  }
  Status syncHandle(NativeHandle h) override {
    if (!::FlushFileBuffers(asHandle(h)))
      return fail(fmt::format("sync: {}", winErrorText(::GetLastError())));
    return {};
  }
  std::optional<FileInfo> handleInfo(NativeHandle h) override { return infoOfHandle(asHandle(h)); }

  // ---- run locks ----

  Result<std::optional<NativeHandle>> tryLockFile(const std::string& path, unsigned mode) override {
    Protection prot(mode);
    if (!prot.ok()) return fail(fmt::format("open {}: 读不到当前用户的身份", path));
    auto opened = openRegular(path, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, prot.attrs());
    if (!opened) return fail(opened.error());
    HANDLE h = *opened;
    OVERLAPPED ov{};
    // Locks one byte at offset 0, the same byte lockTaken probes. Windows allows a lock beyond the
    // end of a file, so an empty file will do.
    if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov))
      return std::optional<NativeHandle>(reinterpret_cast<NativeHandle>(h));
    // Saved before CloseHandle can change it.
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION) return std::optional<NativeHandle>();
    return fail(fmt::format("lock {}: {}", path, winErrorText(err)));
  }

  Result<bool> lockTaken(const std::string& path) override {
    // Opens without creating, so asking leaves no lock file behind. Write sharing is required,
    // because the holder has the file open for writing and the open would otherwise fail.
    HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = ::GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
      return fail(fmt::format("open {}: {}", path, winErrorText(err)));
    }
    OVERLAPPED ov{};
    // Without the exclusive flag this asks for a shared lock: it clashes with tryLockFile's
    // exclusive one, but not with another probe running at the same time.
    bool got = ::LockFileEx(h, LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov);
    DWORD err = got ? 0 : ::GetLastError();
    if (got) ::UnlockFileEx(h, 0, 1, 0, &ov);
    ::CloseHandle(h);
    if (got) return false;
    if (err == ERROR_LOCK_VIOLATION) return true;
    return fail(fmt::format("lock {}: {}", path, winErrorText(err)));
  }
};

// Sets up the three streams, starts the program and then polls its output and exit in one thread
// until it is done or the deadline passes. A program that never ran is told by `r.startError`,
// with `started` not set.
SpawnResult WindowsOs::spawn(const SpawnSpec& launch) {
  SpawnResult r;
  auto prog = programToSpawn(*this, launch, r, "%PATH%");
  if (!prog) return r;

  std::vector<HANDLE> childEnds;  // inheritable; closed here once the child has them
  Capture caps[2];
  auto cleanup = [&] {
    for (HANDLE h : childEnds)
      if (h) ::CloseHandle(h);
    childEnds.clear();
  };
  // Makes the child's end of one stream and notes it in `childEnds`, which serves both as the list
  // of handles to pass on and as the list to close afterwards. `stdId` also picks the direction
  // for the null device.
  auto place = [&](const Stream& s, DWORD stdId, Capture* cap, std::string* into) -> HANDLE {
    HANDLE h = nullptr;
    switch (s.kind) {
      case Stream::Kind::Inherit:
        h = inheritableCopy(::GetStdHandle(stdId));
        break;
      case Stream::Kind::Null: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        h = ::CreateFileW(L"NUL", stdId == STD_INPUT_HANDLE ? GENERIC_READ : GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE) h = nullptr;
        break;
      }
      case Stream::Kind::Capture: {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE rd = nullptr, wr = nullptr;
        if (!::CreatePipe(&rd, &wr, &sa, 0)) break;
        ::SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
        *cap = Capture{rd, into, s.cap};
        h = wr;
        break;
      }
      case Stream::Kind::Handle:
        h = inheritableCopy(asHandle(s.handle));
        break;
      case Stream::Kind::ToOut:
        break;  // placed by the caller
    }
    if (h) childEnds.push_back(h);
    return h;
  };
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = place(launch.in, STD_INPUT_HANDLE, nullptr, nullptr);
  si.StartupInfo.hStdOutput = place(launch.out, STD_OUTPUT_HANDLE, &caps[0], &r.out);
  // Shares the handle already made for standard output. It is in `childEnds` once, so it is closed
  // once, and both streams arrive interleaved in `r.out`.
  si.StartupInfo.hStdError = launch.err.kind == Stream::Kind::ToOut
                                 ? si.StartupInfo.hStdOutput
                                 : place(launch.err, STD_ERROR_HANDLE, &caps[1], &r.err);

  // Only these handles reach the child, not every inheritable one this
  // process holds (another task may be starting a child of its own).
  SIZE_T attrSize = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  // The call above has no buffer on purpose: it fails but reports the size needed. The list then
  // keeps a pointer to the data of `childEnds`, so that vector must not change until the list is
  // deleted.
  std::vector<unsigned char> attrBuf(attrSize);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  bool haveList =
      !childEnds.empty() && ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, childEnds.data(),
                                  childEnds.size() * sizeof(HANDLE), nullptr, nullptr);
  if (haveList) si.lpAttributeList = attrs;

  // The job has no limits set, so closing its handle ends nothing; only TerminateJobObject at the
  // deadline does.
  HANDLE job = launch.ownGroup ? ::CreateJobObjectW(nullptr, nullptr) : nullptr;
  std::wstring program = widen(*prog);
  std::wstring line;
  // Windows passes one command line, not an array, so the arguments are quoted and joined. The
  // child sees argv[0] as the caller wrote it, while the file found by the search goes to
  // CreateProcessW separately.
  for (const auto& a : launch.argv) {
    if (!line.empty()) line.push_back(L' ');
    line += quoteArg(widen(a));
  }
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | (haveList ? EXTENDED_STARTUPINFO_PRESENT : 0) |
                (launch.ownGroup ? CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED : 0);
  // A foreground program gets the console's Ctrl+C; we stay to clean up.
  struct CtrlCIgnored {
    bool on;
    explicit CtrlCIgnored(bool o) : on(o) {
      if (on) ::SetConsoleCtrlHandler(nullptr, TRUE);
    }
    ~CtrlCIgnored() {
      if (on) ::SetConsoleCtrlHandler(nullptr, FALSE);
    }
  } keys(launch.foreground);
  PROCESS_INFORMATION pi{};
  // The command line must be a writable buffer, as CreateProcessW may change it in place.
  BOOL started = ::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                  nullptr, nullptr, &si.StartupInfo, &pi);
  // Taken at once, before the clean-up calls below can replace it.
  DWORD startErr = ::GetLastError();
  if (haveList) ::DeleteProcThreadAttributeList(attrs);
  cleanup();  // the child's ends: a captured stream ends when the child's copies close
  if (!started) {
    for (auto& c : caps)
      if (c.read) ::CloseHandle(c.read);
    if (job) ::CloseHandle(job);
    r.startError = fmt::format("exec: \"{}\": {}", launch.argv[0], winErrorText(startErr));
    return r;
  }
  r.started = true;
  // The child joins the job while still suspended, so the processes it starts later belong to the
  // job too and the timeout reaches them.
  if (job) {
    ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
  }
  ::CloseHandle(pi.hThread);

  // A timeout of 0 or less means no deadline. The steady clock keeps a change of the wall clock
  // from shortening or stretching it.
  auto deadline = launch.timeout.count() > 0 ? std::chrono::steady_clock::now() + launch.timeout
                                             : std::chrono::steady_clock::time_point::max();
  bool exited = false;
  for (;;) {
    bool open = false;
    // readSome stands left of `||` so that both pipes are read on each round; the other way round,
    // an open first pipe would skip the second and let it fill up.
    for (auto& c : caps) open = c.readSome() || open;
    if (!exited) exited = ::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
    // Done: exited and (the captured streams ended, or their end is not awaited).
    if (exited && (!open || !launch.waitForOutputEnd || !launch.ownGroup)) {
      // The child may have written between the read above and the exit check, so what is left is
      // collected once more.
      for (auto& c : caps) c.readSome();
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      r.timedOut = true;
      if (job)
        ::TerminateJobObject(job, 1);
      else
        ::TerminateProcess(pi.hProcess, 1);
      ::WaitForSingleObject(pi.hProcess, 5000);
      for (auto& c : caps) c.readSome();
      break;
    }
    // With no pipe to watch, waiting on the process wakes as soon as it exits. An anonymous pipe
    // cannot be waited on for data, so open pipes are polled every 5 ms.
    if (!open)
      ::WaitForSingleObject(pi.hProcess, 20);
    else
      ::Sleep(5);
  }
  for (auto& c : caps)
    if (c.read) ::CloseHandle(c.read);
  DWORD code = 0;
  // After a timeout the code would be the 1 given to the terminate call, so it is not reported. A
  // crash code turns negative in the cast: 0xC0000005 becomes -1073741819.
  if (!r.timedOut && ::GetExitCodeProcess(pi.hProcess, &code)) r.exitCode = static_cast<int>(code);
  ::CloseHandle(pi.hProcess);
  if (job) ::CloseHandle(job);
  return r;
}

}  // namespace

std::unique_ptr<Os> platformOs() { return std::make_unique<WindowsOs>(); }

}  // namespace kestrune
