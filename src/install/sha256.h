// SHA-256 (OpenSSL; the system's CNG on Windows) of a byte string as 64 lower-case hex digits: the
// fingerprint the privileged launcher checks its copies against (sha256sum on the other side).
#pragma once

#include <string>
#include <string_view>

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

std::string sha256Hex(std::string_view data);
// The file's content and its fingerprint, read once (so the two agree).
struct FileDigest {
  std::string content, sha;
};
// The file itself is read, never what a link there points to.
inline Result<FileDigest> sha256File(Os& os, const std::string& path) {
  auto r = os.readFileNoFollow(path, std::size_t(1) << 30);
  if (!r) return fail(r.error());
  FileDigest d{std::move(r->content), {}};
  d.sha = sha256Hex(d.content);
  return d;
}

}  // namespace kestrune
