// The per-user state directory (~/.kestrune), the stored session and the
// crash log.
//
// Several client processes may share the directory without locks; the last
// writer of session.json wins. Secret files are created 0600 with
// O_CREAT|O_EXCL|O_NOFOLLOW and replaced atomically (temp file in the same
// folder, fsync, rename), so a crash or a full disk never leaves a torn file.
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "center/records.h"
#include "os/base/error.h"
#include "os/os.h"

namespace kestrune {

// The state directory of `os` (stateDir), created 0700 when missing.
std::string dir(Os& os);
// session.json in the state directory of `os`.
std::string sessionPath(Os& os);

#ifndef _WIN32
// Whether a file or folder owned by `uid` in the state directory may be
// trusted: ours, or, when running as root, the invoking user's (SUDO_UID,
// PKEXEC_UID, else the owner of the home folder), whose directory it is.
bool trustedOwner(Os& os, std::int64_t uid);
#endif

// A regular file's content (at most `max` bytes), never through a link, only
// when the owner of the file read is trusted (POSIX: trustedOwner; Windows:
// the current user); none otherwise.
std::optional<std::string> readOwnedFile(Os& os, const std::string& path, size_t max = 1u << 20);

// The stored session, or none when the file is missing, unreadable, not
// owned by a trusted user or not valid JSON for the record. Never reports an
// error.
std::optional<Session> loadSession(Os& os);
// Replaces session.json atomically through `os` (0600, two-space indent). On
// failure the old file is left as it was.
Status saveSession(Os& os, const Session& s);
// Removes session.json (POSIX: and the temporary files a dead writer left);
// failures are ignored.
void clearSession(Os& os);

// The block writeCrashLog appends: a header with the time, platform and
// version, then the text.
std::string crashBlock(const std::string& msg);
// Appends a crash block to crash.log (0600, never through a link) and tells
// standard error.
void writeCrashLog(Os& os, const std::string& msg);
// The same, telling standard error `shown` instead of the whole `msg`.
void writeCrashLog(Os& os, const std::string& msg, const std::string& shown);
// Prints "\n=== title ===\ndetail\n" to standard output.
void showFatalError(const std::string& title, const std::string& detail);

// Local time as "YYYY-MM-DD HH:MM:SS".
std::string localTimestamp();

}  // namespace kestrune
