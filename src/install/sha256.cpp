/*
 * Hashes the bytes in one OpenSSL call and spells the digest as hex, or returns "" on failure.
 */
#include "install/sha256.h"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kestrune {

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) return "";
  std::string hex;
  hex.reserve(std::size_t{len} * 2);
  // Two digits per byte, zero-padded: 10 gives "0a", not "a".
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace kestrune
