// SHA-256 through the system's CNG (bcrypt.dll) for the Windows build.
#include <windows.h>
// after windows.h, which defines its types
#include <bcrypt.h>

#include <fmt/format.h>

#include "install/sha256.h"
#include "os/win_text.h"

namespace kestrune {

std::string sha256Hex(std::string_view data) {
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
    return "";
  unsigned char md[32];
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0));
  // BCryptHashData takes at most 4 GiB per call.
  for (size_t off = 0; ok && off < data.size();) {
    ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - off, 1u << 30));
    ok = BCRYPT_SUCCESS(::BCryptHashData(
        hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + off)), n, 0));
    off += n;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, md, sizeof md, 0));
  if (hash) ::BCryptDestroyHash(hash);
  ::BCryptCloseAlgorithmProvider(alg, 0);
  if (!ok) return "";
  std::string hex;
  hex.reserve(64);
  for (unsigned char b : md) hex += fmt::format("{:02x}", b);
  return hex;
}

}  // namespace kestrune
