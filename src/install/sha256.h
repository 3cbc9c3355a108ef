// SHA-256 (OpenSSL; the system's CNG on Windows) of a byte string as 64 lower-case hex digits: the
// fingerprint the privileged launcher checks its copies against (sha256sum on the other side).
#pragma once

#include <string>
#include <string_view>

#include "os/base/error.h"

namespace kestrune {

std::string sha256Hex(std::string_view data);
// The file's content and its fingerprint, read once (so the two agree).
struct FileDigest {
  std::string content, sha;
};
Result<FileDigest> sha256File(const std::string& path);

}  // namespace kestrune
