// The platform's part of the credentials file: a new file that only this
// user can read, created exclusively (never through a planted link), with
// the text written in full. POSIX: mode 0600 (creds_unix.cpp); Windows: an
// owner-only access list (creds_windows.cpp).
#pragma once

#include <string>

namespace kestrune {

struct SecretFile {
  bool created = false;  // a file was made in the folder (removed again on error)
  std::string path;      // the new file
  std::string error;     // empty on success; the creation or the write error
};

// A unique "kestrune-creds-*.env" in `dir` holding `text`.
SecretFile createSecretFile(const std::string& dir, const std::string& text);
void removeSecretFile(const std::string& path);
// The system's folder for temporary files (the second place tried), from
// the os seam.
std::string secretTempDir();

}  // namespace kestrune
