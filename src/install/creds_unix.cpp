// The credentials file on POSIX systems: created exclusively through the Os
// (0600, never through a link) under a name from the system's random source;
// SIGTERM and SIGHUP remove the files still pending.
//
// The signal path alone calls the system directly: a handler may only make
// async-signal-safe calls (unlink, sigaction, raise), which rules out the Os
// and anything that allocates or locks.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "install/creds.h"
#include "install/creds_file.h"
#include "install/creds_sweep.h"
#include "install/elevate.h"
#include "install/launcher.h"

namespace kestrune {

namespace {

// A name nobody can guess or pre-create: 16 hexadecimal characters from the
// system's random source.
Result<std::string> randomName(Os& os, const std::string& dir) {
  auto raw = os.randomBytes(8);
  if (!raw) return fail(raw.error());
  std::string hex;
  for (unsigned char c : *raw) hex += fmt::format("{:02x}", c);
  // The writer's ID in the name lets a later start sweep the file once this
  // process is gone without removing it (sweepStaleCreds).
  return dir + "/" + credsFileName(os.currentPid(), hex);
}

void removeOnSignal(int sig) {
  int saved = errno;
  removePendingCreds();
  errno = saved;
  // SA_RESETHAND put the default action back: end as the signal would.
  ::raise(sig);
}

}  // namespace

void removeSecretFile(Os& os, const std::string& path) { (void)os.remove(path); }

void removeSecretFileNow(const char* path) { ::unlink(path); }

void removeCredsOnTermination() {
  struct sigaction sa {};
  sa.sa_handler = removeOnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // An ignored signal stays ignored (nohup): ignoring it was asked for.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &sa, nullptr);
  }
}

Status stateDirFitForRun(Os& os, const std::string& dir) { return checkStateDirSafe(os, dir); }

Status platformElevationReady(Os& os) { return platformAdminRunner(os)->ready(); }

SecretFile createSecretFile(Os& os, const std::string& dir, const std::string& text) {
  SecretFile f;
  std::optional<NativeHandle> h;
  std::string openError;
  // A name taken already (by chance or by someone planting it) is passed
  // over for a fresh one; anything else ends the attempt.
  for (int i = 0; i < 16 && !h; ++i) {
    auto name = randomName(os, dir);
    if (!name) {
      f.error = fmt::format("open {}/kestrune-creds-*.env: 读不到系统的随机数：{}", dir,
                            name.error().msg);
      return f;
    }
    f.path = *name;
    // 0600 from the start, never through a planted name or link.
    auto made = os.createExclusive(f.path, 0600);
    if (made) {
      h = *made;
      break;
    }
    openError = made.error().msg;
    if (os.fileInfo(f.path) == std::nullopt) break;
  }
  if (!h) {
    f.error = openError;
    f.path.clear();
    return f;
  }
  f.created = true;
  Status st = os.writeAll(*h, text);
  if (st) st = os.syncHandle(*h);
  os.closeHandle(*h);
  if (!st) {
    (void)os.remove(f.path);
    f.error = st.error().msg;
  }
  return f;
}

}  // namespace kestrune
