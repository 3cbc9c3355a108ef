// Files and folders that only their owner may open (the Windows build): the
// counterpart of mode 0600/0700. The access list names the current user alone
// with full control, takes nothing from the parent folder (protected), and
// makes that user the owner, so neither other users nor an administrator's
// group entry inherited from the profile can read a secret.
#pragma once

#ifdef _WIN32

#include <windows.h>

#include <string>
#include <vector>

namespace kestrune {

class OwnerOnly {
 public:
  OwnerOnly();
  // For CreateFileW / CreateDirectoryW; null when the user's identity could
  // not be read (then nothing is created: callers fail rather than fall back
  // to an inherited list).
  SECURITY_ATTRIBUTES* attrs() { return ok_ ? &sa_ : nullptr; }
  bool ok() const { return ok_; }
  // The current user's SID (valid while this object lives); null when !ok().
  PSID user() const {
    return ok_ ? reinterpret_cast<const TOKEN_USER*>(user_.data())->User.Sid : nullptr;
  }

 private:
  std::vector<unsigned char> user_;  // TOKEN_USER with the SID
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR sd_{};
  SECURITY_ATTRIBUTES sa_{};
  bool ok_ = false;
};

// A fresh random name part (16 hex digits) for temporary files.
std::string randomHex();

}  // namespace kestrune

#endif  // _WIN32
