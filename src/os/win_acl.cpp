/*
 * Builds Win32 security attributes around the current user's SID, and makes random hex strings.
 * The constructor works in steps and sets ok_ last, so a failure at any step leaves attrs() null.
 * The descriptor points into user_ and acl_ instead of copying them, so neither buffer may be
 * resized once it is set up.
 */
#include "os/win_acl.h"

#include <windows.h>
// after windows.h, which defines its types
#include <bcrypt.h>

#include <fmt/format.h>

namespace kestrune {

OwnerOnly::OwnerOnly() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  // The first query only reports the size needed, since the SID stored behind TOKEN_USER varies in
  // length.
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user_.resize(size);
  bool got = size && ::GetTokenInformation(token, TokenUser, user_.data(), size, &size);
  ::CloseHandle(token);
  if (!got) return;
  PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
  if (!::IsValidSid(sid)) return;

  // ACCESS_ALLOWED_ACE already includes the SID's first DWORD, so this is four bytes more than the
  // list needs.
  DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + ::GetLengthSid(sid);
  acl_.resize(aclSize);
  auto* acl = reinterpret_cast<PACL>(acl_.data());
  if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) return;
  if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return;
  if (!::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION)) return;
  if (!::SetSecurityDescriptorOwner(&sd_, sid, FALSE)) return;
  if (!::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE)) return;
  if (!::SetSecurityDescriptorControl(&sd_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) return;
  sa_.nLength = sizeof sa_;
  sa_.lpSecurityDescriptor = &sd_;
  sa_.bInheritHandle = FALSE;
  ok_ = true;
}

std::string randomHex() {
  unsigned long long v = 0;
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&v), sizeof v,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    v = ::GetTickCount64() ^ (static_cast<unsigned long long>(::GetCurrentProcessId()) << 32);
  return fmt::format("{:016x}", v);
}

}  // namespace kestrune
