// The platform's part of the credentials file: a new file that only this
// user can read, created exclusively (never through a planted link), with
// the text written in full. POSIX: mode 0600 (creds_unix.cpp); Windows: an
// owner-only access list (creds_windows.cpp).
#pragma once

#include <string>

#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

struct SecretFile {
  bool created = false;  // a file was made in the folder (removed again on error)
  std::string path;      // the new file
  std::string error;     // empty on success; the creation or the write error
};

// A unique "kestrune-creds-<16 hex from the system's random source>.env"
// in `dir` holding `text`.
SecretFile createSecretFile(Os& os, const std::string& dir, const std::string& text);
void removeSecretFile(Os& os, const std::string& path);
// The same for a path in a fixed buffer, without allocating: safe in a
// signal handler (POSIX) and a console control handler (Windows).
void removeSecretFileNow(const char* path);
// The state directory is fit for a run with administrator rights (POSIX:
// checkStateDirSafe; Windows: a real folder, not a link elsewhere).
Status stateDirFitForRun(Os& os, const std::string& dir);
// The platform's elevation program is there (POSIX: AdminRunner::ready of
// the platform's runner; Windows: nothing to find, the install pack's batch
// file elevates).
Status platformElevationReady(Os& os);

}  // namespace kestrune
